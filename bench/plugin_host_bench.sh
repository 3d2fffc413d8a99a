#!/bin/bash
# The effect edition with an empty patch in Ardour's Lua host, against Ardour's own pass-through in the
# same run: bench/plugin_host_bench.sh [build folder, default build]
# Needs Ardour 7 (apt-get install ardour) and the built VST3 (ninja -C build kavel_fx_vst3).
# KAVEL_BENCH_SECONDS (default 60) and KAVEL_BENCH_BLOCK (default 256) set the length and block size.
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
  </Config>
</Ardour>
XML
# Ardour follows the XDG folders where they are set: a caller's own would hide this config and scan cache.
export XDG_CONFIG_HOME="$work/home/.config" XDG_CACHE_HOME="$work/home/.cache" XDG_DATA_HOME="$work/home/.local/share"
export HOME="$work/home" KAVEL_SESSION_DIR="$work/session" KAVEL_EXPORT_DIR="$work/export"
LD_LIBRARY_PATH=/usr/lib/ardour7 /usr/lib/ardour7/ardour-vst3-scanner -f -q "$build/plugins/Kavel FX.vst3" > /dev/null
ardour7-lua "$here/plugin_host_bench.lua" 2>&1 | tee "$work/log" | grep -E "export of|ratio|Kavel FX with" || { cat "$work/log"; exit 1; }
