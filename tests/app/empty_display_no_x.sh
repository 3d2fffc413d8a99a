#!/bin/bash
# With DISPLAY empty, Kavel reaches no X server, not even ":0" (where JUCE goes when DISPLAY is empty): an X
# server of this test's own listens on :0 and logs every client that connects while the headless program
# starts and prints its page address. Run inside own_instances.sh --private, so that :0 is this test's own.
# Usage: empty_display_no_x.sh <Kavel program>
set -uo pipefail
program=$1
if [ "${KAVEL_OWN_NAMESPACE:-}" != 1 ]; then
    echo "SKIP: no private namespace, and :0 may be another program's display"
    exit 77
fi
command -v Xvfb >/dev/null || { echo "SKIP: Xvfb is not installed"; exit 77; }

work=$(mktemp -d)
server=
program_pid=
# shellcheck disable=SC2317 # run by the trap
finish() {
    [ -n "$program_pid" ] && kill -KILL "$program_pid" 2>/dev/null
    [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
    rm -rf "$work"
}
trap finish EXIT

mkfifo "$work/ready"
Xvfb :0 -displayfd 3 -nolisten tcp -audit 4 3>"$work/ready" 2>"$work/x.log" &
server=$!
if ! read -r -t 120 number <"$work/ready" || [ "$number" != 0 ]; then
    echo "not ok - the test's own X server did not start on :0"
    cat "$work/x.log"
    exit 1
fi

failed=0
mkdir -p "$work/home" "$work/run"
chmod 700 "$work/run"
mkfifo "$work/out"
# The headless program's own steps (the window decision, the dark mode, the page's theme) until its page
# address is printed, with DISPLAY empty and with it unset.
for how in "DISPLAY=" "-u DISPLAY"; do
    lines=$(wc -l <"$work/x.log")
    # shellcheck disable=SC2086 # the words of env's own option
    env $how HOME="$work/home" XDG_RUNTIME_DIR="$work/run" JACK_NO_START_SERVER=1 "$program" >"$work/out" 2>"$work/err" &
    program_pid=$!
    address=
    while read -r -t 120 line; do
        case $line in "Kavel page: http://127.0.0.1:"*) address=$line; break ;; esac
    done <"$work/out"
    kill -TERM "$program_pid" 2>/dev/null
    wait "$program_pid" 2>/dev/null
    program_pid=
    if [ -z "$address" ]; then
        echo "not ok - env $how: the headless program printed no page address"
        cat "$work/err"
        failed=1
    elif tail -n +"$((lines + 1))" "$work/x.log" | grep -q "connected"; then
        echo "not ok - env $how: the headless program connected to :0"
        tail -n +"$((lines + 1))" "$work/x.log"
        failed=1
    else
        echo "ok - env $how: the headless program prints its page address and connects to no X server"
    fi
done
exit $failed
