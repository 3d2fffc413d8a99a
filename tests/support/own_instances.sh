#!/bin/bash
# Runs one test command with instances no parallel test shares.
#   --private           a machine of its own as far as the test can tell: its own /dev/shm (JACK keeps its
#                       server registry there, eight servers for the whole machine, and would find a default
#                       server someone else runs), its own loopback network and its own /tmp/.X11-unix, so a
#                       program meant to run without a display cannot reach another test's X server (JUCE
#                       tries :0 when DISPLAY is empty) and nothing outside can reach its servers.
#   --xvfb "ARGS"       an Xvfb of its own, started with ARGS on a display number its own lock secures, and
#                       used once it reports ready through -displayfd (xvfb-run -a checks a number, then
#                       starts a server on it later, so two tests can race for the same one).
# Usage: own_instances.sh [--private] [--xvfb "-screen 0 1024x768x24"] -- command [args...]
set -uo pipefail

private=0
want_xvfb=0
xvfb_args=""
while [ $# -gt 0 ]; do
    case $1 in
        --private) private=1; shift ;;
        --xvfb) want_xvfb=1; xvfb_args=$2; shift 2 ;;
        --) shift; break ;;
        *) break ;;
    esac
done
[ $# -gt 0 ] || { echo "own_instances.sh: no command" >&2; exit 2; }

if [ $private = 1 ]; then
    if [ "${KAVEL_OWN_NAMESPACE:-}" != 1 ]; then
        # Mount and network namespaces of our own; a user namespace makes that possible without root.
        if unshare --mount --net --map-root-user true 2>/dev/null; then
            again=("$0" --private)
            [ $want_xvfb = 1 ] && again+=(--xvfb "$xvfb_args")
            KAVEL_OWN_NAMESPACE=1 exec unshare --mount --net --map-root-user "${again[@]}" -- "$@"
        fi
        echo "# unshare refused namespaces: this test shares the machine's /dev/shm, network and X servers"
    else
        mount -t tmpfs -o mode=1777,size=512m kavel-shm /dev/shm || { echo "could not mount a private /dev/shm"; exit 1; }
        mkdir -p /tmp/.X11-unix && mount -t tmpfs -o mode=1777 kavel-x11 /tmp/.X11-unix || { echo "could not mount a private /tmp/.X11-unix"; exit 1; }
        ip link set lo up || { echo "could not bring up the private loopback"; exit 1; }
    fi
fi

if [ $want_xvfb = 0 ]; then
    exec "$@"
fi

work=$(mktemp -d)
xvfb=
stop_xvfb() {
    [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
    rm -rf "$work"
}
trap stop_xvfb EXIT
# A display number far from :0, which JUCE falls back to when DISPLAY is empty: a test meant to run without a
# display must never find ours. The server's own lock decides: one that finds its number taken exits at once,
# and the next number is tried; -displayfd reports the number once the server accepts clients.
number=
for _ in $(seq 1 50); do
    candidate=$((1000 + RANDOM % 30000))
    rm -f "$work/display"
    mkfifo "$work/display"
    # shellcheck disable=SC2086 # the server's arguments are words
    Xvfb ":$candidate" -displayfd 3 -nolisten tcp $xvfb_args 3>"$work/display" 2>"$work/xvfb.log" &
    xvfb=$!
    if read -r -t 120 number <"$work/display" && [ -n "$number" ]; then
        break
    fi
    wait "$xvfb" 2>/dev/null
    xvfb=
    number=
    grep -q "already" "$work/xvfb.log" || break # taken: "already active" or "already running"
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
