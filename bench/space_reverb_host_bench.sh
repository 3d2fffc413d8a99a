#!/bin/bash
# The space reverb in every character against Calf's reverb (Debian's calf-plugins, LV2), in the same
# run of Ardour's Lua host: bench/space_reverb_host_bench.sh [build folder, default build]
# Needs Ardour 7, calf-plugins and the built effect edition (ninja -C build kavel_fx_vst3).
# KAVEL_BENCH_SECONDS (default 20), KAVEL_BENCH_TRACKS (instances per group, default 4),
# KAVEL_BENCH_ROUNDS (default 5) and KAVEL_BENCH_BLOCK (default 256) set the exports. Ardour runs its
# DSP on one thread here, so a plug-in's cycle time is one core's work.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home/.config/ardour7"
cat > "$work/home/.config/ardour7/config" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<Ardour>
  <Config>
    <Option name="hide-dummy-backend" value="0"/>
    <Option name="plugin-path-vst3" value="$build/plugins"/>
    <Option name="processor-usage" value="1"/>
  </Config>
</Ardour>
XML
# Ardour follows the XDG folders where they are set: a caller's own would hide this config and scan cache.
export XDG_CONFIG_HOME="$work/home/.config" XDG_CACHE_HOME="$work/home/.cache" XDG_DATA_HOME="$work/home/.local/share"
export HOME="$work/home" KAVEL_SESSION_DIR="$work/session" KAVEL_EXPORT_DIR="$work/export"
LD_LIBRARY_PATH=/usr/lib/ardour7 /usr/lib/ardour7/ardour-vst3-scanner -f -q "$build/plugins/Kavel FX.vst3" > /dev/null
KAVEL_LUA_STEP=create ardour7-lua "$here/space_reverb_host_bench.lua" > "$work/create.log" 2>&1 \
  || { cat "$work/create.log"; exit 1; }
grep -q '^create' "$work/create.log" || { cat "$work/create.log"; exit 1; }
python3 "$here/put_reverb_patches.py" "$work/session/reverbs.ardour"
KAVEL_LUA_STEP=measure ardour7-lua "$here/space_reverb_host_bench.lua" 2>&1 | tee "$work/log" \
  | grep -E "rounds of|Calf Reverb|space |every character" || { cat "$work/log"; exit 1; }
grep -q '^measure' "$work/log" || { cat "$work/log"; exit 1; }
