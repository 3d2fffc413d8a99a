#!/usr/bin/env bash
# Builds the DSP script fuzz target with clang (libFuzzer, address and undefined-behaviour
# sanitizers) in build-fuzz/ and runs it for the given number of seconds (default 60).
# Exits non-zero when the fuzzer finds a crash, a sanitizer report, a broken invariant or a hang;
# the input that caused it is left in build-fuzz/ as crash-*, leak-*, timeout-* or oom-*.
set -euo pipefail

seconds="${1:-60}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="$root/build-fuzz"
cxx="${CXX_FUZZ:-clang++-14}"
flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined
       -fno-sanitize-recover=all -I"$root")
sources=(dsp_script/DspCompiler.cpp dsp_script/DspTokenizer.cpp dsp_script/DspScriptSource.cpp
         dsp_script/DspVm.cpp dsp_script/fuzz/DspFuzzTarget.cpp)

mkdir -p "$out/obj" "$out/corpus"
objects=()
compiles=()
for src in "${sources[@]}"; do
    obj="$out/obj/$(basename "${src%.cpp}").o"
    # Rebuild an object when its source or any header (or included step file) of the folder is newer.
    if [[ ! -f "$obj" || "$root/$src" -nt "$obj" ]] \
        || [[ -n "$(find "$root/dsp_script" -maxdepth 1 \( -name '*.h' -o -name '*.inc' \) -newer "$obj" -print -quit)" ]]; then
        # The machine's run loops dispatch to some nine hundred steps by computed goto; with the
        # sanitizers clang takes many minutes over them when optimising, seconds when not.
        level=()
        [[ "$src" == dsp_script/DspVm.cpp ]] && level=(-O0)
        rm -f "$obj" # a failed compile leaves no object that a later run would take for current
        "$cxx" "${flags[@]}" "${level[@]}" -c "$root/$src" -o "$obj" &
        compiles+=($!)
    fi
    objects+=("$obj")
done
# The objects compile at once; any one failing fails the build.
for pid in "${compiles[@]}"; do
    wait "$pid"
done
"$cxx" "${flags[@]}" "${objects[@]}" -o "$out/dsp_fuzz"

# New inputs go to build-fuzz/corpus; the checked-in seeds are only read.
exec "$out/dsp_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
    -dict="$root/dsp_script/fuzz/dsp.dict" -artifact_prefix="$out/" -print_final_stats=1 \
    "$out/corpus" "$root/dsp_script/fuzz/corpus"
