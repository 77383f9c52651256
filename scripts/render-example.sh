#!/usr/bin/env bash
# Installs what is missing, builds, and renders the bundled example model over the bundled input.
# Usage: scripts/render-example.sh [output.wav]   (default: example_output.wav)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ryk_install_packages
ryk_build "$RYK_ROOT/build/release" -DCMAKE_BUILD_TYPE=Release -DRYK_BUILD_TESTS=OFF -DRYK_BUILD_BENCHMARKS=OFF
"$RYK_ROOT/build/release/render" "$RYK_ROOT/examples/example.ryk" "$RYK_ROOT/examples/example_input.wav" \
    "${1:-example_output.wav}"
