#!/usr/bin/env bash
# `ryk render` on one long file: SECONDS (3600) of 48 kHz mono float audio through the standard
# WaveNet (two arrays of ten layers, 16 and 8 channels, kernel 3, dilations 1..512, Tanh; seeded
# weights) on every core and on one thread. Reports wall time, the speed-up, peak memory, and checks
# that both outputs hold the same samples. Usage: bench/ryk_render_bench.sh BUILD_DIR [SECONDS]
set -euo pipefail
build=$(cd "${1:?usage: $0 BUILD_DIR [SECONDS]}" && pwd)
seconds=${2:-3600}
work=$(mktemp -d "${TMPDIR:-/tmp}/ryk-render-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

# The weights: 10864 for the first array, 2937 for the second, and the head scale.
awk 'BEGIN {
    srand(1)
    printf "{\"version\":\"0.5.0\",\"architecture\":\"WaveNet\",\"sample_rate\":48000,\"config\":{\"layers\":["
    for (a = 0; a < 2; ++a) {
        printf "%s{\"input_size\":%d,\"condition_size\":1,\"channels\":%d,\"head_size\":%d,\"kernel_size\":3,", \
            (a ? "," : ""), (a ? 16 : 1), (a ? 8 : 16), (a ? 1 : 8)
        printf "\"dilations\":[1,2,4,8,16,32,64,128,256,512],\"activation\":\"Tanh\",\"gated\":false,\"head_bias\":%s}", \
            (a ? "true" : "false")
    }
    printf "],\"head_scale\":0.02},\"weights\":["
    for (i = 0; i < 13802; ++i)
        printf "%s%.6f", (i ? "," : ""), rand() * 0.4 - 0.2
    printf "]}\n"
}' >standard.ryk
sox -n -r 48000 -c 1 -b 32 -e floating-point input.wav synth "$seconds" pinknoise vol 0.5

cores=$(nproc)
run() { # run NAME ARGS...: wall seconds and peak resident kB of one render
    local name=$1
    shift
    /usr/bin/time -f "%e %M" -o "$name.time" "$build/ryk" render -m standard.ryk input.wav -o "$name.wav" "$@" 2>"$name.log"
    read -r wall peak <"$name.time"
    echo "$name: ${wall} s wall, peak ${peak} kB" >&2
    eval "${name}_wall=$wall ${name}_peak=$peak"
}
echo "$seconds s of 48 kHz audio, standard WaveNet, $cores cores" >&2
run all
run one -j 1
cmp -s all.wav one.wav && same=yes || same=no
awk -v a="$all_wall" -v o="$one_wall" -v pa="$all_peak" -v po="$one_peak" -v s="$same" -v c="$cores" 'BEGIN {
    printf "all cores (%d): %.2f s, one thread: %.2f s, speed-up %.1fx; peak memory %.0f MB (all), %.0f MB (one); identical: %s\n",
        c, a, o, o / a, pa / 1024, po / 1024, s
}'
