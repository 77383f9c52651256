#!/usr/bin/env bash
# Installs what is missing, builds everything with warnings as errors, and runs the whole test suite.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ryk_install_packages
ryk_build "$RYK_ROOT/build/test" -DCMAKE_BUILD_TYPE=Release -DRYK_WERROR=ON
cd "$RYK_ROOT/build/test"
ctest --output-on-failure -j "$(nproc)"
