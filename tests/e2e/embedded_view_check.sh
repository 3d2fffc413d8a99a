#!/bin/bash
# The embedded view program shows the page inside a JUCE window: run on a virtual X server, screenshot the screen
# with ImageMagick and count the page's colour. Usage (with DISPLAY set): embedded_view_check.sh <fixture>
set -u
fixture=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$(dirname "$0")/window_manager_atoms.sh"

mkfifo "$work/in"
"$fixture" --window <"$work/in" >"$work/out" 2>"$work/err" &
pid=$!
exec 3>"$work/in" # holds the fixture's input open; closing it ends the fixture

for _ in $(seq 1 150); do
    grep -q "page ready" "$work/out" && break
    kill -0 $pid 2>/dev/null || break
    sleep 0.1
done
# The page said it is ready; WebKit paints a moment later, later still on a busy machine.
in_range() { awk -v s="$1" 'BEGIN { exit !(s > 0.30 && s < 0.45) }'; }
share=0
for _ in $(seq 1 30); do
    sleep 0.5
    import -window root "$work/shot.png"
    share=$(convert "$work/shot.png" -fuzz 4% -fill black +opaque "#12c48b" -fill white -opaque "#12c48b" -format "%[fx:mean]" info:)
    in_range "$share" && break
done
exec 3>&-
wait $pid
status=$?

cat "$work/out"
if ! grep -q "fixture: embedded" "$work/out"; then
    echo "FAIL: the fixture did not embed the view program"; tail -20 "$work/err"; exit 1
fi
if ! grep -q "page ready" "$work/out"; then
    echo "FAIL: the page never called its first native"; tail -20 "$work/err"; exit 1
fi
# Share of the screen in the page's background colour: the 640x480 window is 39% of 1024x768.
echo "page colour covers $share of the screen"
if ! in_range "$share"; then
    echo "FAIL: the page is not drawn inside the window"; tail -20 "$work/err"; exit 1
fi
[ $status -eq 0 ] || { echo "FAIL: the fixture ended with $status"; tail -20 "$work/err"; exit 1; }
echo "ok - the embedded view shows the page inside the JUCE window"
