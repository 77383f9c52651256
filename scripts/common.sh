# Shared by the set-up scripts: install what the build needs, then configure and build.
# Sourced, not run.

RYK_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
RYK_PACKAGES="g++ cmake ninja-build libeigen3-dev nlohmann-json3-dev libgtest-dev libgmock-dev libbenchmark-dev pkg-config"
# The companion tool: its command-line parser, audio files, resampling and spectra.
RYK_PACKAGES="$RYK_PACKAGES libcli11-dev libsndfile1-dev libsoxr-dev libfftw3-dev"
# The tool's tests: an XML reader for the pictures it draws.
RYK_PACKAGES="$RYK_PACKAGES libexpat1-dev"
# The LV2 plug-in and its tests: the LV2 headers and schemas, a resampler, a host library and its
# programs (lv2ls, lv2apply), and the Turtle validator.
RYK_PACKAGES="$RYK_PACKAGES lv2-dev libsamplerate0-dev liblilv-dev lilv-utils sordi"
# The tool's tests: sox reads its outputs back, GNU parallel runs its shards.
RYK_PACKAGES="$RYK_PACKAGES sox parallel"
# The fuzz targets: clang and its libFuzzer runtime.
RYK_PACKAGES="$RYK_PACKAGES clang libclang-rt-14-dev"
# The Python module and its tests; torch only for the check against a WaveNet written in PyTorch
# (about 45 s to install on a fresh machine; the check is skipped without it).
RYK_PACKAGES="$RYK_PACKAGES python3-dev python3-pybind11 python3-numpy python3-pytest python3-torch"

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

# ryk_fuzz TARGET: runs build/fuzz/fuzz/fuzz_TARGET for RYK_FUZZ_SECONDS (60) seconds from the seeds
# in fuzz/corpus/TARGET. New inputs and any crash input go to build/fuzz/run/TARGET, never into the
# source tree. A crash, leak, timeout (10 s per input) or out-of-memory (2 GiB) fails.
ryk_fuzz() {
    local target=$1
    local run="$RYK_ROOT/build/fuzz/run/$target"
    local dict=()
    [ "$target" = wav_reader ] || dict=("-dict=$RYK_ROOT/fuzz/model.dict")
    rm -rf "$run"
    mkdir -p "$run/corpus" "$run/artifacts"
    echo "fuzz_$target: ${RYK_FUZZ_SECONDS:-60} s" >&2
    if ! "$RYK_ROOT/build/fuzz/fuzz/fuzz_$target" "$run/corpus" "$RYK_ROOT/fuzz/corpus/$target" "${dict[@]}" \
        -max_total_time="${RYK_FUZZ_SECONDS:-60}" -rss_limit_mb=2048 -timeout=10 -max_len=8192 \
        -artifact_prefix="$run/artifacts/" -print_final_stats=1 >"$run/log" 2>&1; then
        tail -n 60 "$run/log" >&2
        echo "fuzz_$target failed; the input is in $run/artifacts/" >&2
        return 1
    fi
    grep -E '^stat::(number_of_executed_units|peak_rss_mb)' "$run/log" >&2
}
