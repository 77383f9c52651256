# Shared by the set-up scripts: install what the build needs, then configure and build.
# Sourced, not run.

RYK_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
RYK_PACKAGES="g++ cmake ninja-build libeigen3-dev nlohmann-json3-dev libgtest-dev libgmock-dev libbenchmark-dev"

ryk_install_packages() {
    local missing=()
    for p in $RYK_PACKAGES; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "Missing packages. Install them with:" >&2
        echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
        exit 1
    fi
    echo "Installing ${missing[*]}" >&2
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >&2
}

# ryk_build DIR [cmake options...]
ryk_build() {
    local dir=$1
    shift
    cmake -S "$RYK_ROOT" -B "$dir" -G Ninja "$@" >&2
    cmake --build "$dir" >&2
}
