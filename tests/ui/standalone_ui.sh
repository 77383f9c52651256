#!/usr/bin/env bash
# The plug-in's window in the JACK standalone under a virtual X server and JACK's dummy backend:
# the window is drawn, its header changes from "no model" to the loaded model, and a drag on the
# output knob changes the recorded output by the gain the drag asks for. Usage: standalone_ui.sh BUILD
# The screenshots land in BUILD/ui/; RYK_UPDATE_SCREENSHOT=1 also copies the loaded one to docs/ui.png.
set -euo pipefail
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
    echo "standalone_ui: $*" >&2
    exit 1
}

# The server picks a free display and writes its number to a file.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$out/display" 2>"$out/xvfb.log" &
pids+=($!)
for _ in $(seq 100); do
    [ -s "$out/display" ] && break
    sleep 0.1
done
[ -s "$out/display" ] || fail "Xvfb did not start"
export DISPLAY=":$(cat "$out/display")"
export JACK_DEFAULT_SERVER="ryk-ui-$$"
export LIBGL_ALWAYS_SOFTWARE=1
jackd --no-realtime -n "$JACK_DEFAULT_SERVER" -d dummy -r 48000 -p 256 >"$out/jackd.log" 2>&1 &
pids+=($!)
jack_wait -w -t 10 >/dev/null 2>&1 || fail "jackd did not start"

window=
start_app() {
    "$app" "$@" >"$out/app.log" 2>&1 &
    app_pid=$!
    pids+=($app_pid)
    window=$(timeout 20 xdotool search --sync --name '^ryk$' | head -n 1) || fail "no window"
    sleep 1.5 # the status reaches the window on the host's idle calls
}
stop_app() {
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

start_app
shot no_model
geometry=$(xdotool getwindowgeometry "$window" | sed -n 's/ *Geometry: //p')
[ "$geometry" = 800x400 ] || fail "window is $geometry at scale 1, not 800x400"
stop_app

start_app --model "$root/examples/example.ryk" --ir "$root/examples/example_cabinet.wav"
jack_simple_client >/dev/null 2>&1 &
pids+=($!)
sleep 0.5
jack_connect jack_simple_client:output1 ryk:audio_in_1
jack_connect jack_simple_client:output2 ryk:audio_in_2
sleep 1
shot loaded

for name in no_model loaded; do
    n=$(colours "$name")
    [ "$n" -ge 50 ] || fail "$name.png has $n colours: the window is not drawn"
done
# The header (model name, details, status light) must differ between the two.
header=800x84+0+0
changed=$(compare -metric AE "$out/no_model.png[$header]" "$out/loaded.png[$header]" null: 2>&1 || true)
[ "${changed%% *}" -ge 500 ] || fail "the header changed in only $changed pixels between no model and loaded"

# The output knob sits at (620, 215); a drag of 200 pixels sweeps its 80 dB: 50 pixels down is -20 dB.
before=$(rms ryk:audio_out_1)
xdotool mousemove --window "$window" 620 215 mousedown 1
for y in 225 235 245 255 265; do
    xdotool mousemove --window "$window" 620 "$y"
    sleep 0.05
done
xdotool mouseup 1
sleep 0.5 # the gain's ramp
after=$(rms ryk:audio_out_1)
shot dragged
awk -v b="$before" -v a="$after" 'BEGIN { d = a - b; exit !(d > -20.2 && d < -19.8) }' ||
    fail "the drag changed the output from $before to $after dBFS, not by -20 dB"
echo "standalone_ui: drawn, header changed in ${changed%% *} pixels, drag: $before -> $after dBFS" >&2

if [ "${RYK_UPDATE_SCREENSHOT:-0}" = 1 ]; then
    cp "$out/loaded.png" "$root/docs/ui.png"
fi
