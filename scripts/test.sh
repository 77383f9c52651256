#!/usr/bin/env bash
# Installs what is missing, then, in this order: checks that every C++ file follows .clang-format
# (a second; a failure ends the script at once); builds everything with warnings as errors and runs
# the whole test suite; opens the plug-in's window in the standalone and in jalv under a virtual X server;
# builds the library, its tests and the web page for WebAssembly and runs those tests under Node and the
# page in headless Chromium; runs that build's programs and tests under emulated x86-64 CPUs and a
# cross-built aarch64 build (the LV2 plug-in among it) under qemu-aarch64; builds the library, the programs and the test suite again with address and
# undefined-behaviour sanitizers and runs the suite there; builds the programs and the threaded
# tests with ThreadSanitizer and runs them; builds the fuzz targets with clang and
# runs each for a bounded time. Any failure, sanitizer report, fuzzer crash, leak, timeout or
# out-of-memory ends the script with a non-zero status.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ryk_install_packages
jobs=$(nproc)

echo "== Format: every C++ source and header against .clang-format" >&2
"$RYK_ROOT/scripts/check-format.sh"

echo "== Release build and test suite" >&2
ryk_build "$RYK_ROOT/build/test" -DCMAKE_BUILD_TYPE=Release -DRYK_WERROR=ON -DRYK_NATIVE=OFF
(cd "$RYK_ROOT/build/test" && ctest --output-on-failure -j "$jobs")

echo "== The plug-in's window in the standalone and in jalv, under a virtual X server" >&2
"$RYK_ROOT/tests/ui/window_test.sh" "$RYK_ROOT/build/test"

echo "== WebAssembly: the library's tests under Node, and the web page in headless Chromium" >&2
# The SIMD128 level must give the native baseline level's bits; the page's renders must equal ryk
# render's. The browser test runs on its own and verbosely, so that its figures, or the reason it
# was skipped, are always printed.
ryk_wasm_build "$RYK_ROOT/build/wasm" "$RYK_ROOT/build/test"
(cd "$RYK_ROOT/build/wasm" && ctest --output-on-failure -j "$jobs" -E '^browser:' &&
    ctest --output-on-failure -V -R '^browser:' | sed -n 's/^[0-9]*: //p')

echo "== Other CPUs: x86-64 Haswell and qemu64, and aarch64, under qemu" >&2
# On each, render runs and the tests pass at the level the library chose, with no illegal
# instruction. Haswell gets the AVX2 level, whose renders must equal this machine's bit for bit;
# qemu64 has no fused multiply-add, so its baseline bits are not compared; aarch64 output, render's
# and the LV2 plug-in's (in a host of ours that needs no lilv), must equal this machine's where it has
# FMA. The Haswell model leaves out the system features qemu's TCG lacks, which it would warn about on
# standard error at every thread start. Left out under emulation:
# - WaveNetConfigEndToEnd.AllocationFailureNamesTheConfiguration: RLIMIT_AS bounds qemu's own address
#   space, not the emulated program's;
# - on aarch64, Render.*, WaveNetRender.*, OutputSafety.* and RenderRefusals.*: they start the
#   aarch64 programs as child processes, which qemu-user cannot run without binfmt_misc; render
#   itself runs under qemu-aarch64 below instead.
emulated_excluded="WaveNetConfigEndToEnd.AllocationFailureNamesTheConfiguration"
haswell="Haswell,-hle,-rtm,-invpcid,-pcid,-x2apic,-tsc-deadline"
ryk_emulated_suite "$RYK_ROOT/build/test" "$emulated_excluded" qemu-x86_64 -cpu "$haswell" >/dev/null &
haswell_run=$!
ryk_emulated_suite "$RYK_ROOT/build/test" "$emulated_excluded" qemu-x86_64 -cpu qemu64 >/dev/null &
qemu64_run=$!
wait $haswell_run
wait $qemu64_run
ryk_aarch64_build "$RYK_ROOT/build/aarch64"
# The cross toolchain's own C and C++ libraries first (as the toolchain file says): where Debian's arm64
# packages are installed too (multiarch), the host's loader cache would hand the cross loader their libc,
# and a mixed pair hangs under qemu.
aarch64=(qemu-aarch64 -L /usr/aarch64-linux-gnu -E LD_LIBRARY_PATH=/usr/aarch64-linux-gnu/lib)
ryk_emulated_suite "$RYK_ROOT/build/aarch64" \
    "Render.*:WaveNetRender.*:OutputSafety.*:RenderRefusals.*:$emulated_excluded" "${aarch64[@]}" >/dev/null
native_level=$("$RYK_ROOT/build/test/tests/runtime/test_runtime" --gtest_filter=VectorMathSelection.ReportsTheLevelInUse |
    sed -n 's/^instruction-set level: \([a-z0-9]*\).*/\1/p')
if [ "$native_level" = baseline ]; then
    echo "this CPU has no FMA: aarch64 and Haswell bits (render's and the plug-in's) not compared" >&2
else
    ryk_compare_renders "$RYK_ROOT/build/test" "$RYK_ROOT/build/aarch64" "" "${aarch64[@]}"
    ryk_compare_plugin_renders "$RYK_ROOT/build/test" "$RYK_ROOT/build/aarch64" "${aarch64[@]}"
    ryk_compare_renders "$RYK_ROOT/build/test" "$RYK_ROOT/build/test" "" qemu-x86_64 -cpu "$haswell"
fi

echo "== Sanitizer build (address, undefined behaviour) and test suite" >&2
# Warnings are the release build's business: gcc reports false ones in instrumented vector code.
# The exhaustive tests walk every 32-bit input, too slow under the sanitizers; the release run has them.
# -O1 (enough for the sanitizers to run at a useful speed) and line tables only: half the build time
# of -O2 -g, and reports still name file and line.
ryk_build "$RYK_ROOT/build/sanitize" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRYK_SANITIZE=ON -DRYK_BUILD_BENCHMARKS=OFF \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
(cd "$RYK_ROOT/build/sanitize" && ctest --output-on-failure -j "$jobs" -E Exhaustive)

echo "== ThreadSanitizer build: the tool's batches and the plug-in's worker" >&2
# Only what the threaded tests need: the library, render (their reference), the tool, the bundle,
# and the tool's and plug-in's test executables, at the sanitizer stage's -O1 with line tables. Each
# report, from a test or from a program it starts, goes to a file of its own, and any fails.
tsan="$RYK_ROOT/build/tsan"
cmake -S "$RYK_ROOT" -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRYK_SANITIZE=thread \
    -DRYK_BUILD_BENCHMARKS=OFF -DRYK_BUILD_PYTHON=OFF -DRYK_INSTALL=OFF "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" >&2
cmake --build "$tsan" --target render render-slim ryk-tool ryk_lv2 test_tool plugin_test >&2
rm -rf "$tsan/reports"
mkdir -p "$tsan/reports"
export TSAN_OPTIONS="halt_on_error=1 log_path=$tsan/reports/tsan"
tsan_failed=0
(cd "$tsan/tests/tool" && ./test_tool --gtest_brief=1) || tsan_failed=1
(cd "$tsan/tests/plugin" && LV2_PATH="$tsan/lv2:/usr/lib/lv2" ./plugin_test --gtest_brief=1) || tsan_failed=1
unset TSAN_OPTIONS
if compgen -G "$tsan/reports/*" >/dev/null; then
    cat "$tsan"/reports/* >&2
    echo "ThreadSanitizer reported the above" >&2
    tsan_failed=1
fi
[ $tsan_failed -eq 0 ] || exit 1

echo "== Fuzz targets, ${RYK_FUZZ_SECONDS:-60} s each" >&2
ryk_build "$RYK_ROOT/build/fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DRYK_FUZZ=ON \
    -DRYK_BUILD_TESTS=OFF -DRYK_BUILD_BENCHMARKS=OFF
passed=0
for target in wav_reader model_json render; do
    ryk_fuzz "$target"
    passed=$((passed + 1))
done
echo "fuzz: $passed passed, 0 failed"
