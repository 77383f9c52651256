#!/usr/bin/env bash
# The plug-in's window in two real hosts under a virtual X server and JACK's dummy backend: the JACK
# standalone (the DPF UI) and jalv's GTK frontend (the LV2 UI). In each, the window is drawn, its
# header changes from "no model" to the loaded example, and a drag on the output knob changes the
# recorded output by the gain the drag asks for. Usage: window_test.sh BUILD
# The screenshots land in BUILD/ui/; RYK_UPDATE_SCREENSHOT=1 also copies the standalone's loaded one
# to docs/ui.png.
set -euo pipefail
# JACK keeps its servers in a registry in /dev/shm with room for eight: as root the test takes a
# /dev/shm of its own, so that no other JACK user of the machine (another run of this test among
# them) shares its server's name or fills the registry.
if [ "$(id -u)" -eq 0 ] && [ -z "${RYK_WINDOW_TEST_ISOLATED:-}" ] && command -v unshare >/dev/null; then
    export RYK_WINDOW_TEST_ISOLATED=1
    exec unshare --mount --propagation private \
        sh -c 'mount -t tmpfs -o mode=1777 ryk-window-shm /dev/shm && exec "$0" "$@"' "$0" "$@"
fi
build=$(cd "$1" && pwd)
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
out="$build/ui"
app="$build/bin/ryk-jack"
rm -rf "$out"
mkdir -p "$out"

pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
}
trap cleanup EXIT
fail() {
    echo "window_test: $*" >&2
    exit 1
}

# The server picks a free display and writes its number to a file.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$out/display" 2>"$out/xvfb.log" &
pids+=($!)
for _ in $(seq 100); do
    [ -s "$out/display" ] && break
    sleep 0.1
done
[ -s "$out/display" ] || fail "Xvfb did not start"
export DISPLAY=":$(cat "$out/display")"
# One fixed name: a server that died without unregistering leaves its slot to the next of that name.
export JACK_DEFAULT_SERVER=ryk-window-test
export LIBGL_ALWAYS_SOFTWARE=1
jackd --no-realtime -n "$JACK_DEFAULT_SERVER" -d dummy -r 48000 -p 256 >"$out/jackd.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
    jack_lsp >/dev/null 2>&1 && break
    sleep 0.2
done
jack_lsp >/dev/null 2>&1 || fail "jackd did not start"

export LV2_PATH="$build/lv2"
example=("--model" "$root/examples/example.ryk" "--ir" "$root/examples/example_cabinet.wav")
jalv_client=(jalv.gtk3 -n -x --jack-name rykj)

# start HOST no_model|loaded: opens the window; sets $window, $app_pid and the JACK ports $ins, $port.
start() {
    case "$1 $2" in
    "standalone no_model") exec "$app" ;;
    "standalone loaded") exec "$app" "${example[@]}" ;;
    "jalv no_model") exec "${jalv_client[@]}" https://ryk.dev/lv2/ryk#stereo ;;
    "jalv loaded") exec "${jalv_client[@]}" -p https://ryk.dev/lv2/ryk#preset_example_drive_cabinet https://ryk.dev/lv2/ryk#stereo ;;
    esac >"$out/$1_$2.log" 2>&1 &
    app_pid=$!
    pids+=($app_pid)
    if [ "$1" = standalone ]; then
        name='^ryk$' ins=(ryk:audio_in_1 ryk:audio_in_2) port=ryk:audio_out_1
    else
        name='^ryk stereo( - .*)?$' ins=(rykj:in_l rykj:in_r) port=rykj:out_l
    fi
    window=$(timeout 20 xdotool search --sync --name "$name" | head -n 1) ||
        fail "$1: no window named $name among: $(xdotool search --name . getwindowname %@ 2>&1 | tr '\n' ',')"
    sleep 1.5 # the status and the files reach the window on the host's idle calls
}
stop() {
    kill "$app_pid"
    wait "$app_pid" 2>/dev/null || true
}
shot() { import -window "$window" "$out/$1.png"; }
colours() { convert "$out/$1.png" -format %k info:; }

# rms PORT: the RMS level (dBFS) of one second recorded from PORT.
rms() {
    rm -f "$out/rec.wav"
    jack_rec -f "$out/rec.wav" -d 1 -b 32 "$1" >/dev/null 2>&1
    sox "$out/rec.wav" -n stat 2>&1 | awk '/^RMS +amplitude/ { printf "%.3f\n", 20 * log($3) / log(10) }'
}

jack_simple_client >/dev/null 2>&1 &
pids+=($!)
for host in ${RYK_WINDOW_HOSTS:-standalone jalv}; do
    start "$host" no_model
    shot "${host}_no_model"
    geometry=$(xdotool getwindowgeometry "$window" | sed -n 's/ *Geometry: //p')
    [ "$geometry" = 800x400 ] || fail "$host: the window is $geometry at scale 1, not 800x400"
    stop

    start "$host" loaded
    jack_connect jack_simple_client:output1 "${ins[0]}"
    jack_connect jack_simple_client:output2 "${ins[1]}"
    sleep 1
    shot "${host}_loaded"
    for name in "${host}_no_model" "${host}_loaded"; do
        n=$(colours "$name")
        [ "$n" -ge 50 ] || fail "$name.png has $n colours: the window is not drawn"
    done
    # The header (model name, details, status light) must differ between the two.
    header=800x84+0+0
    changed=$(compare -metric AE "$out/${host}_no_model.png[$header]" "$out/${host}_loaded.png[$header]" null: 2>&1 || true)
    [ "${changed%% *}" -ge 500 ] || fail "$host: the header changed in only $changed pixels from no model to loaded"

    # The output knob sits at (620, 215); a drag of 200 pixels sweeps its 80 dB: 50 pixels down is -20 dB.
    before=$(rms "$port")
    xdotool mousemove --window "$window" 620 215 mousedown 1
    for y in 225 235 245 255 265; do
        xdotool mousemove --window "$window" 620 "$y"
        sleep 0.05
    done
    xdotool mouseup 1
    sleep 0.5 # the gain's ramp
    after=$(rms "$port")
    shot "${host}_dragged"
    awk -v b="$before" -v a="$after" 'BEGIN { d = a - b; exit !(d > -20.2 && d < -19.8) }' ||
        fail "$host: the drag changed the output from $before to $after dBFS, not by -20 dB"
    echo "window_test: $host: drawn, header changed in ${changed%% *} pixels, drag: $before -> $after dBFS" >&2
    stop
done

if [ "${RYK_UPDATE_SCREENSHOT:-0}" = 1 ]; then
    cp "$out/standalone_loaded.png" "$root/docs/ui.png"
fi
