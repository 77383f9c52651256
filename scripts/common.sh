# Shared by the set-up scripts: install what the build needs, then configure and build.
# Sourced, not run.

RYK_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
RYK_PACKAGES="g++ cmake ninja-build libeigen3-dev nlohmann-json3-dev libgtest-dev libgmock-dev libbenchmark-dev pkg-config"
# The companion tool: its command-line parser, audio files and resampling (its spectra use Eigen's FFT).
RYK_PACKAGES="$RYK_PACKAGES libcli11-dev libsndfile1-dev libsoxr-dev"
# The tool's tests: an XML reader for the pictures it draws.
RYK_PACKAGES="$RYK_PACKAGES libexpat1-dev"
# The LV2 plug-in and its tests: the LV2 headers and schemas, a resampler (also the processor's, which
# the tool plays too), a host library and its programs (lv2ls, lv2apply, lv2info), and the Turtle validator.
RYK_PACKAGES="$RYK_PACKAGES lv2-dev libspeexdsp-dev liblilv-dev lilv-utils sordi"
# VST3, CLAP and the JACK standalone: the DISTRHO Plugin Framework's sources (ISC), which the
# plug-ins compile in; the standalone opens libjack when it starts.
RYK_PACKAGES="$RYK_PACKAGES dpf-source"
# Their tests: JUCE's modules (GPL-3) for the VST3 test host, with the headers its GUI modules need
# to compile (never opened), and jackd for the standalone's rows on the dummy backend. jalv plays the
# LV2 plug-in there too, fed and recorded through the JACK client library.
RYK_PACKAGES="$RYK_PACKAGES juce-modules-source libfreetype-dev libpng-dev libjpeg-dev zlib1g-dev libx11-dev"
RYK_PACKAGES="$RYK_PACKAGES jackd2 libjack-jackd2-dev"
# The plug-in's window: OpenGL and X11 headers for the framework's NanoVG drawing; its test runs the
# standalone and jalv's GTK frontend on a virtual X server (Mesa's software OpenGL), drives them with
# xdotool and reads the screenshots with ImageMagick.
RYK_PACKAGES="$RYK_PACKAGES libgl-dev libgl1-mesa-dri libxcursor-dev libxrandr-dev libxext-dev"
RYK_PACKAGES="$RYK_PACKAGES xvfb xdotool imagemagick jalv"
# The tool's tests: sox reads its outputs back, GNU parallel runs its shards.
RYK_PACKAGES="$RYK_PACKAGES sox parallel"
# The format check (scripts/check-format.sh): Debian's clang-format, version 14, whose output
# .clang-format is written for.
RYK_PACKAGES="$RYK_PACKAGES clang-format"
# The fuzz targets: clang and its libFuzzer runtime.
RYK_PACKAGES="$RYK_PACKAGES clang libclang-rt-14-dev"
# The Python module and its tests; torch only for the check against a WaveNet written in PyTorch
# (about 45 s to install on a fresh machine; the check is skipped without it).
RYK_PACKAGES="$RYK_PACKAGES python3-dev python3-pybind11 python3-numpy python3-pytest python3-torch"
# Its packaging: pip into a fresh virtual environment, a wheel through python3 -m build, and mypy for
# the type stubs the package carries.
RYK_PACKAGES="$RYK_PACKAGES python3-venv python3-build mypy"
# Other CPUs: the emulators, the aarch64 cross toolchain, and GoogleTest's sources to build for it.
RYK_PACKAGES="$RYK_PACKAGES qemu-user g++-aarch64-linux-gnu googletest"
# The web build: Emscripten compiles the library and its tests to WebAssembly, Node runs the tests,
# and the page is tested in headless Chromium.
RYK_PACKAGES="$RYK_PACKAGES emscripten nodejs chromium"
# The plug-in and the processor in the aarch64 cross build: Debian's arm64 packages of their libraries,
# installed beside the host's through multiarch (dpkg --add-architecture arm64; the amd64 packages stay
# as they are). 32 packages, 6.6 MB; about 7 s for the update and the install here. They bring an arm64 libc
# and libstdc++ too: the emulator is told to load the cross toolchain's first (see cmake/aarch64-linux-gnu.cmake).
RYK_ARM64_PACKAGES="lv2-dev:arm64 libspeexdsp-dev:arm64 libsndfile1-dev:arm64 libsoxr-dev:arm64"

ryk_install_packages() {
    local missing=()
    for p in $RYK_PACKAGES $RYK_ARM64_PACKAGES; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local add_arm64=""
    dpkg --print-foreign-architectures | grep -qx arm64 || add_arm64="dpkg --add-architecture arm64"
    if [ "$(id -u)" -ne 0 ]; then
        echo "Missing packages. Install them with:" >&2
        echo "  ${add_arm64:+sudo $add_arm64 && }sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
        exit 1
    fi
    echo "Installing ${missing[*]}" >&2
    [ -z "$add_arm64" ] || $add_arm64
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

# ryk_aarch64_build DIR: GoogleTest from Debian's sources, then the library, programs, processor,
# LV2 plug-in and tests, cross-compiled for aarch64 (the tests are listed under qemu-aarch64 while
# building; the plug-in's tests that need lilv are left out).
ryk_aarch64_build() {
    local dir=$1
    local toolchain="$RYK_ROOT/cmake/aarch64-linux-gnu.cmake"
    cmake -S /usr/src/googletest -B "$dir/googletest" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF -DCMAKE_INSTALL_PREFIX="$dir/googletest/install" >&2
    cmake --build "$dir/googletest" >&2
    cmake --install "$dir/googletest" >/dev/null
    ryk_build "$dir" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_PREFIX_PATH="$dir/googletest/install" \
        -DCMAKE_BUILD_TYPE=Release -DRYK_WERROR=ON -DRYK_NATIVE=OFF -DRYK_BUILD_BENCHMARKS=OFF -DRYK_INSTALL=OFF \
        -DRYK_BUILD_TOOL=OFF -DRYK_BUILD_PLUGIN=ON -DRYK_BUILD_PYTHON=OFF
}

# ryk_emulated_suite DIR EXCLUDED EMULATOR...: under the emulator, renders the example (any signal,
# an illegal instruction among them, fails), asks the library which level it chose, and runs every
# test executable of the build in DIR with that level forced, leaving out the gtest patterns in
# EXCLUDED (colon-separated). The exhaustive tests never run here. Prints the level chosen.
ryk_emulated_suite() {
    local dir excluded=$2
    dir=$(cd "$1" && pwd)
    shift 2
    local out
    out=$(mktemp -d)
    "$@" "$dir/render" "$RYK_ROOT/examples/example.ryk" "$RYK_ROOT/examples/example_input.wav" "$out/out.wav" \
        2>"$out/err" || { cat "$out/err" >&2; echo "render failed under $*" >&2; return 1; }
    local level
    # That test prints the level, and fails where it is excluded.
    level=$({ "$@" "$dir/tests/runtime/test_runtime" --gtest_filter=VectorMathSelection.ReportsTheLevelInUse 2>/dev/null ||
        true; } | sed -n 's/^instruction-set level: \([a-z0-9]*\).*/\1/p')
    [ -n "$level" ] || { echo "no level reported under $*" >&2; return 1; }
    echo "$* chose $level" >&2
    local exe failed=0
    for exe in "$dir"/tests/*/test_*; do
        [ -x "$exe" ] && [ -f "$exe" ] || continue
        # The tool's tests run the tool natively; the library inside it is what the others test.
        case $(basename "$exe") in test_tool*) continue ;; esac
        if ! (cd "$(dirname "$exe")" && RYK_ISA=$level "$@" "$exe" --gtest_brief=1 \
            "--gtest_filter=-*Exhaustive*:$excluded" >"$out/$(basename "$exe").log" 2>&1); then
            tail -n 40 "$out/$(basename "$exe").log" >&2
            failed=1
        fi
    done
    [ $failed -eq 0 ] || { echo "tests failed under $*" >&2; return 1; }
    rm -rf "$out"
    echo "$level"
}

# ryk_compare_renders NATIVE_DIR EMULATED_DIR SKIPPED EMULATOR...: renders the example input through
# the example and every model of the fuzz corpus but those named in SKIPPED (space-separated) with
# NATIVE_DIR's render on this machine and with EMULATED_DIR's under the emulator; the statuses,
# messages and output files must be identical.
ryk_compare_renders() {
    local native=$1 emulated=$2 skipped=" $3 "
    shift 3
    local out model name side compared=0
    out=$(mktemp -d)
    for model in "$RYK_ROOT/examples/example.ryk" "$RYK_ROOT"/fuzz/corpus/model_json/*.ryk; do
        name=$(basename "$model" .ryk)
        if [[ "$skipped" == *" $name "* ]]; then
            echo "$name: not compared" >&2
            continue
        fi
        for side in native emulated; do
            mkdir -p "$out/$side"
            local status=0
            if [ $side = native ]; then
                "$native/render" "$model" "$RYK_ROOT/examples/example_input.wav" "$out/$name.wav" 2>"$out/$side/$name.err" || status=$?
            else
                "$@" "$emulated/render" "$model" "$RYK_ROOT/examples/example_input.wav" "$out/$name.wav" 2>"$out/$side/$name.err" || status=$?
            fi
            echo "status $status" >>"$out/$side/$name.err"
            [ ! -f "$out/$name.wav" ] || mv "$out/$name.wav" "$out/$side/$name.wav"
        done
        if ! diff -r -q "$out/native" "$out/emulated" >/dev/null; then
            diff -r "$out/native" "$out/emulated" >&2 || true
            echo "$name: render differs under $*" >&2
            return 1
        fi
        compared=$((compared + 1))
    done
    echo "$compared models: the same bits, messages and statuses under $*" >&2
    rm -rf "$out"
}

# ryk_wasm_build DIR [NATIVE_BUILD]: the library, its JavaScript module and the web page (DIR/site)
# built for WebAssembly with Emscripten; given a native build folder (which holds ryk and the tests'
# model_digests), also GoogleTest for WebAssembly from Debian's sources and the library's tests
# under Node, the comparison with the native baseline level and the browser test.
ryk_wasm_build() {
    local dir=$1 native=${2:-}
    local toolchain="$RYK_ROOT/cmake/wasm.cmake"
    local tests=(-DRYK_BUILD_TESTS=OFF)
    if [ -n "$native" ]; then
        cmake -S /usr/src/googletest -B "$dir/googletest" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
            -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF -Dgtest_disable_pthreads=ON \
            -DCMAKE_INSTALL_PREFIX="$dir/googletest/install" >&2
        cmake --build "$dir/googletest" >&2
        cmake --install "$dir/googletest" >/dev/null
        tests=(-DRYK_BUILD_TESTS=ON -DGTest_DIR="$dir/googletest/install/lib/cmake/GTest" -DRYK_NATIVE_BUILD="$native")
    fi
    ryk_build "$dir" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release -DRYK_WERROR=ON "${tests[@]}"
}

# ryk_compare_plugin_renders NATIVE_DIR EMULATED_DIR EMULATOR...: plays the example input through the
# LV2 plug-in with lv2_minimal_host, the mono plug-in with the example model in 64-frame blocks and the
# stereo one with the model and the example cabinet in 37-frame blocks, with NATIVE_DIR's bundle on
# this machine and EMULATED_DIR's under the emulator: the outputs must be the same bits.
ryk_compare_plugin_renders() {
    local native=$1 emulated=$2
    shift 2
    local out
    out=$(mktemp -d)
    local uri block ir
    for uri in mono stereo; do
        block=64 ir=()
        [ $uri = mono ] || { block=37; ir=("$RYK_ROOT/examples/example_cabinet.wav"); }
        local args=("https://ryk.dev/lv2/ryk#$uri" $block "$RYK_ROOT/examples/example_input.wav")
        "$native/tests/plugin/lv2_minimal_host" "$native/lv2/ryk.lv2" "${args[@]}" "$out/native.raw" \
            "$RYK_ROOT/examples/example.ryk" "${ir[@]}" || { echo "the $uri plug-in failed here" >&2; return 1; }
        "$@" "$emulated/tests/plugin/lv2_minimal_host" "$emulated/lv2/ryk.lv2" "${args[@]}" "$out/emulated.raw" \
            "$RYK_ROOT/examples/example.ryk" "${ir[@]}" || { echo "the $uri plug-in failed under $*" >&2; return 1; }
        cmp "$out/native.raw" "$out/emulated.raw" >&2 || { echo "the $uri plug-in's output differs under $*" >&2; return 1; }
    done
    echo "the LV2 plug-in, mono and stereo with a cabinet: the same bits under $*" >&2
    rm -rf "$out"
}
