#!/usr/bin/env bash
# Many of Ardour's headless Lua sessions rendering at once, to tell whether an abort under that load is
# Ardour's own or comes with Kavel: the same sessions run with the effect edition, with a stock LV2 plug-in
# (Calf Reverb) or with no plug-in at all after a test tone.
# Render "capture" is the tests' path (the transport rolls in real time, a script on the master keeps what
# it played); "export" is Ardour's own export with the tests' former preset (KAVEL_EXPORT_PRESET=
# 75969a1c-3133-4694-864b-a1fa50e43348 takes Ardour's "WAV @ session-rate" instead: 16-bit, dithered, analysed).
# Busy loops (one process each, bounded by the run) keep the machine loaded meanwhile.
# Usage: scripts/ardour-export-stress.sh kavel|calf|none [sessions at once, 12] [rounds, 10] [build folder, build]
#                                        [capture|export, capture] [busy loops, 0]
# Prints each failed session (exit code, last line of its output) and a count; exits 1 when any failed. With
# the tone alone or the empty effect, a captured session fails too when its three takes are not the same.
# KEEP_WORK=1 keeps the sessions' folder (printed) for a look afterwards.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 2
kind=${1:?kavel, calf or none}
parallel=${2:-12}
rounds=${3:-10}
build=$(cd "${4:-build}" && pwd)
render=${5:-capture}
busy=${6:-0}
case $render in capture | export) ;; *) echo "render is capture or export"; exit 2 ;; esac
lua_dir=$PWD/tests/plugin/lua
command -v ardour7-lua >/dev/null || { echo "ardour7-lua is not installed"; exit 2; }
work=$(mktemp -d)
loads=()
cleanup() {
    for pid in "${loads[@]}"; do kill "$pid" 2>/dev/null; done
    [ -n "${KEEP_WORK:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
[ -n "${KEEP_WORK:-}" ] && echo "sessions in $work"
for _ in $(seq "$busy"); do
    (while :; do :; done) &
    loads+=($!)
done

session() {
    local w=$1
    mkdir -p "$w/home/.config/ardour7/scripts" "$w/export"
    mkdir -p "$w/home/.config/ardour7/export"
    cp "$lua_dir"/dsp/*.lua "$w/home/.config/ardour7/scripts/"
    cp "$lua_dir"/export/* "$w/home/.config/ardour7/export/"
    printf '<?xml version="1.0" encoding="UTF-8"?>\n<Ardour>\n  <Config>\n    <Option name="hide-dummy-backend" value="0"/>\n    <Option name="plugin-path-vst3" value="%s"/>\n  </Config>\n</Ardour>\n' \
        "$build/plugins" >"$w/home/.config/ardour7/config"
    export HOME=$w/home XDG_CONFIG_HOME=$w/home/.config XDG_CACHE_HOME=$w/home/.cache \
        XDG_DATA_HOME=$w/home/.local/share KAVEL_SESSION_DIR=$w/session KAVEL_EXPORT_DIR=$w/export \
        KAVEL_LUA_DIR=$lua_dir KAVEL_EDITION="Kavel FX" KAVEL_LUA_STEP=render KAVEL_STRESS_PLUGIN=$kind \
        KAVEL_STRESS_RENDER=$render
    if [ "$kind" = kavel ]; then
        LD_LIBRARY_PATH=/usr/lib/ardour7 /usr/lib/ardour7/ardour-vst3-scanner -f -q "$build/plugins/Kavel FX.vst3" \
            >/dev/null 2>&1
    fi
    timeout 300 ardour7-lua "$lua_dir/export_stress.lua" >"$w/out" 2>&1
    echo $? >"$w/rc"
}

runs=0
failures=0
for round in $(seq "$rounds"); do
    pids=()
    for j in $(seq "$parallel"); do
        rm -rf "${work:?}/$j"
        session "$work/$j" &
        pids+=($!)
    done
    wait "${pids[@]}"
    for j in $(seq "$parallel"); do
        runs=$((runs + 1))
        w=$work/$j
        if [ "$(cat "$w/rc")" != 0 ] || ! grep -q "^render" "$w/out"; then
            failures=$((failures + 1))
            echo "round $round session $j: exit $(cat "$w/rc"): $(grep -m 1 -E "^Error|abort|free\(\)|corrupt" "$w/out" || tail -n 1 "$w/out")"
        elif [ "$render" = capture ] && [ "$kind" != calf ] &&
            ! { cmp -s "$w/export/take1.wav" "$w/export/take2.wav" && cmp -s "$w/export/take1.wav" "$w/export/take3.wav"; }; then
            failures=$((failures + 1))
            echo "round $round session $j: the three captured takes differ"
        fi
    done
done
echo "$kind ($render, $busy busy loops): $failures of $runs sessions failed ($parallel at once, $rounds rounds)"
[ "$failures" -eq 0 ]
