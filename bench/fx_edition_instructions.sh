#!/bin/bash
# Instructions a sample the built effect edition takes through JUCE's VST3 host (host side included), with
# an input-to-output patch ("empty") and in each space character: callgrind counts only the measured
# blocks, so the figures do not move with the machine's load.
#   bench/fx_edition_instructions.sh [build folder, default build]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
seconds=1
measured=$(( 48000 * seconds / 256 ))
for subject in empty hall blossom mist nebula plate room massive void; do
  KAVEL_BENCH_ONLY="$subject" KAVEL_BENCH_ROUNDS=1 KAVEL_BENCH_SECONDS=$seconds valgrind --tool=callgrind \
    --toggle-collect='*renderThroughPlugin*' --callgrind-out-file="$work/out" \
    "$build/bench/fx_edition_bench" > /dev/null 2> "$work/log" || { cat "$work/log"; exit 1; }
  n=$(sed -n 's/^==[0-9]*== Collected : //p' "$work/log")
  printf "%-8s %5d instructions a sample\n" "$subject" $(( n / (measured * 256) ))
done
