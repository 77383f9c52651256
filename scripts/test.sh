#!/usr/bin/env bash
# Installs what is missing, then, in this order: builds everything with warnings as errors and runs
# the whole test suite; builds the library, the programs and the test suite again with address and
# undefined-behaviour sanitizers and runs the suite there; builds the fuzz targets with clang and
# runs each for a bounded time. Any failure, sanitizer report, fuzzer crash, leak, timeout or
# out-of-memory ends the script with a non-zero status.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ryk_install_packages
jobs=$(nproc)

echo "== Release build and test suite" >&2
ryk_build "$RYK_ROOT/build/test" -DCMAKE_BUILD_TYPE=Release -DRYK_WERROR=ON
(cd "$RYK_ROOT/build/test" && ctest --output-on-failure -j "$jobs")

echo "== Sanitizer build (address, undefined behaviour) and test suite" >&2
# Warnings are the release build's business: gcc reports false ones in instrumented vector code.
# The exhaustive tests walk every 32-bit input, too slow under the sanitizers; the release run has them.
ryk_build "$RYK_ROOT/build/sanitize" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRYK_SANITIZE=ON -DRYK_BUILD_BENCHMARKS=OFF
(cd "$RYK_ROOT/build/sanitize" && ctest --output-on-failure -j "$jobs" -E Exhaustive)

echo "== Fuzz targets, ${RYK_FUZZ_SECONDS:-60} s each" >&2
ryk_build "$RYK_ROOT/build/fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DRYK_FUZZ=ON \
    -DRYK_BUILD_TESTS=OFF -DRYK_BUILD_BENCHMARKS=OFF
passed=0
for target in wav_reader model_json render; do
    ryk_fuzz "$target"
    passed=$((passed + 1))
done
echo "fuzz: $passed passed, 0 failed"
