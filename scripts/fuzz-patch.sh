#!/usr/bin/env bash
# Builds the patch-reader fuzz target with clang (libFuzzer, address and undefined-behaviour sanitizers on
# our own code) against the release build's libraries in build/, and runs it for the given number of seconds
# (default 60). Exits non-zero on a crash, a sanitizer report, a broken invariant or a hang; the input that
# caused it is left in build-fuzz/ as crash-*, leak-*, timeout-* or oom-*.
set -euo pipefail

seconds="${1:-60}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="$root/build-fuzz"
cxx="${CXX_FUZZ:-clang++-14}"
build="$root/build"
[[ -f "$build/build.ninja" ]] || bash "$root/scripts/build.sh" >/dev/null
ninja -C "$build" -j6 kavel_core kavel_webview kavel_juce >/dev/null

# The same definitions and include folders as the libraries were built with.
mapfile -t defs < <(ninja -C "$build" -t commands kavel_core | grep -m1 'ui_bridge/PatchImport.cpp' \
                    | tr ' ' '\n' | grep -E '^-(D|I)')
flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
       "${defs[@]}")

mkdir -p "$out/patch-corpus"
target="$out/patch_fuzz"
src="$root/ui_bridge/fuzz/PatchFuzzTarget.cpp"
if [[ ! -f "$target" || "$src" -nt "$target" || "$build/libkavel_core.a" -nt "$target" ]]; then
    "$cxx" "${flags[@]}" "$src" -o "$target" \
        "$build/libkavel_core.a" "$build/platform/webview/libkavel_webview.a" "$build/platform/juce/libkavel_juce.a" \
        $(pkg-config --libs cpp-httplib alsa freetype2 flac vorbis vorbisenc vorbisfile ogg libpng libjpeg zlib \
              libcurl libcrypto 2>/dev/null || true) -lasound -lfreetype -lcurl -lz -lrt -ldl -lpthread
fi

export JACK_NO_START_SERVER=1
unset DISPLAY # the readers need no display, and a display that goes away would end the run
# New inputs go to build-fuzz/patch-corpus; the checked-in seeds are only read.
exec "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -max_len=65536 \
    -artifact_prefix="$out/" -print_final_stats=1 "$out/patch-corpus" "$root/ui_bridge/fuzz/corpus"
