#!/usr/bin/env bash
# The cost of each plug-in format's glue per block, against the processor alone: callgrind's
# instruction counts (exact, unaffected by other work on the machine) of each format's process
# entry point less those of Processor::process inside it, per stereo block of 16 and 64 frames at
# 48 kHz with the example model and cabinet. LV2, VST3 and CLAP run in their test hosts (the rows of
# tests/formats), the JACK program for six seconds under jackd's dummy backend (on silence).
# Usage: bench/formats_glue_cost.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
export LV2_PATH="$build/lv2:/usr/lib/lv2"

# inclusive FUNCTION_REGEX CALLER_REGEX FILE: the inclusive cost and calls of FUNCTION as called by CALLER.
inclusive() {
    callgrind_annotate --inclusive=yes --tree=caller "$3" 2>/dev/null |
        awk -v f="$1" -v c="$2" '$0 ~ "< .*" c { cost = $1; calls = $0; sub(/.*\(/, "", calls); sub(/x\).*/, "", calls) }
                                 $0 ~ "[*]  .*" f { if (cost != "") { gsub(",", "", cost); gsub(",", "", calls); print cost, calls; exit } }
                                 /^$/ { cost = "" }'
}
# entry FUNCTION_REGEX FILE: the inclusive cost of FUNCTION.
entry() {
    callgrind_annotate --inclusive=yes --tree=caller "$2" 2>/dev/null |
        awk -v f="$1" '$0 ~ "[*]  .*" f { gsub(",", "", $1); print $1; exit }'
}
row() { # FORMAT FRAMES ENTRY_COST PROCESSOR_COST CALLS
    awk -v f="$1" -v n="$2" -v e="$3" -v p="$4" -v k="$5" \
        'BEGIN { printf "%-5s %4d %12.0f %12.0f %8.1f%%\n", f, n, p / k, (e - p) / k, 100 * (e - p) / p }'
}

printf "%-5s %4s %12s %12s %9s\n" format block "processor" "glue" "glue/proc"
for n in 16 64; do
    valgrind --tool=callgrind --callgrind-out-file="$out/clap.out" "$build/tests/formats/clap_host_test" \
        --gtest_filter="Formats/ClapRow.*48000Hz_$n" >/dev/null 2>&1
    read -r lv2_p lv2_k < <(inclusive 'Processor::process' 'plugin::\(anonymous namespace\)::run\(void' "$out/clap.out")
    row lv2 "$n" "$(entry 'ryk::plugin::\(anonymous namespace\)::run\(void' "$out/clap.out")" "$lv2_p" "$lv2_k"
    read -r clap_p clap_k < <(inclusive 'Processor::process' 'RykPlugin::run' "$out/clap.out")
    row clap "$n" "$(entry 'DISTRHO::clap_plugin_process' "$out/clap.out")" "$clap_p" "$clap_k"

    valgrind --tool=callgrind --callgrind-out-file="$out/vst3.out" "$build/tests/formats/vst3_host_test" \
        --gtest_filter="Formats/Vst3Row.*juce_2ch_48000Hz_$n" >/dev/null 2>&1
    read -r vst3_p vst3_k < <(inclusive 'Processor::process' 'RykPlugin::run' "$out/vst3.out")
    row vst3 "$n" "$(entry 'DISTRHO::dpf_audio_processor::process' "$out/vst3.out")" "$vst3_p" "$vst3_k"

    server="ryk-bench-$$"
    jackd --no-realtime -S -t 5000 -n "$server" -d dummy -r 48000 -p "$n" -w $((1000000 * n / 48000)) \
        >"$out/jackd.log" 2>&1 &
    jackd_pid=$!
    sleep 1
    JACK_DEFAULT_SERVER=$server valgrind --tool=callgrind --callgrind-out-file="$out/jack.out" "$build/bin/ryk-jack" \
        --model "$root/examples/example.ryk" --ir "$root/examples/example_cabinet.wav" >"$out/jack.log" 2>&1 &
    program=$!
    sleep 6
    kill -TERM "$program"
    wait "$program" || true
    kill -TERM "$jackd_pid"
    wait "$jackd_pid" || true
    read -r jack_p jack_k < <(inclusive 'Processor::process' 'RykPlugin::run' "$out/jack.out")
    row jack "$n" "$(entry 'DISTRHO::PluginJack::jackProcessCallback' "$out/jack.out")" "$jack_p" "$jack_k"
done
