#!/bin/bash
# Runs one test command with instances no parallel test shares.
#   --private-shm       a /dev/shm of its own: JACK keeps its server registry there, which holds eight servers
#                       for the whole machine, and a default server someone else runs would be found too.
#   --xvfb "ARGS"       an Xvfb of its own, started with ARGS on a display number no other server holds
#                       (Xvfb takes the number's lock itself and reports through -displayfd once it is up).
# Usage: own_instances.sh [--private-shm] [--xvfb "-screen 0 1024x768x24"] -- command [args...]
set -uo pipefail

private_shm=0
want_xvfb=0
xvfb_args=""
while [ $# -gt 0 ]; do
    case $1 in
        --private-shm) private_shm=1; shift ;;
        --xvfb) want_xvfb=1; xvfb_args=$2; shift 2 ;;
        --) shift; break ;;
        *) break ;;
    esac
done
[ $# -gt 0 ] || { echo "own_instances.sh: no command" >&2; exit 2; }

if [ $private_shm = 1 ]; then
    if [ "${KAVEL_OWN_SHM:-}" != 1 ]; then
        # A mount namespace of our own; a user namespace makes that possible without root.
        if unshare --mount --map-root-user true 2>/dev/null; then
            again=("$0" --private-shm)
            [ $want_xvfb = 1 ] && again+=(--xvfb "$xvfb_args")
            KAVEL_OWN_SHM=1 exec unshare --mount --map-root-user "${again[@]}" -- "$@"
        fi
        echo "# unshare refused a mount namespace: this test shares the machine's /dev/shm"
    else
        mount -t tmpfs -o mode=1777,size=512m kavel-shm /dev/shm || { echo "could not mount a private /dev/shm"; exit 1; }
    fi
fi

if [ $want_xvfb = 0 ]; then
    exec "$@"
fi

work=$(mktemp -d)
xvfb=""
stop_xvfb() {
    [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
    rm -rf "$work"
}
trap stop_xvfb EXIT
# A display number far from the low ones: a program that finds no DISPLAY may still try :0 (JUCE does),
# and must not reach a test's server there. Xvfb takes the number's lock itself, so a number another
# server holds makes it exit and the next try draws another. It reports the number once it accepts clients.
number=""
for attempt in 1 2 3 4 5 6 7 8; do
    candidate=$(( 200 + RANDOM % 30000 ))
    rm -f "$work/display"
    mkfifo "$work/display"
    # shellcheck disable=SC2086 # the server's arguments are words
    Xvfb ":$candidate" -displayfd 3 -nolisten tcp $xvfb_args 3>"$work/display" 2>"$work/xvfb.log" &
    xvfb=$!
    if read -r -t 120 number <"$work/display" && [ -n "$number" ]; then
        break
    fi
    number=""
    wait "$xvfb" 2>/dev/null
    xvfb=""
done
if [ -z "$number" ]; then
    echo "Xvfb reported no display"
    cat "$work/xvfb.log"
    exit 1
fi
export DISPLAY=":$number"
unset XAUTHORITY WAYLAND_DISPLAY

"$@" &
child=$!
trap 'kill -TERM "$child" 2>/dev/null' TERM INT
wait "$child"
status=$?
# A signal interrupted the first wait; wait for the command itself.
if kill -0 "$child" 2>/dev/null; then
    wait "$child"
    status=$?
fi
exit $status
