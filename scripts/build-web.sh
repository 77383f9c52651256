#!/usr/bin/env bash
# Builds the web page: the library compiled to WebAssembly with Emscripten and the static site around
# it, in build/web/site. Serve that folder with any static server, for example
#   python3 -m http.server -d build/web/site 8000
# and open http://localhost:8000/.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ryk_install_packages
ryk_wasm_build "$RYK_ROOT/build/web"
echo "The site is in $RYK_ROOT/build/web/site; serve it with: python3 -m http.server -d build/web/site 8000" >&2
