#!/bin/bash
# Instructions the space reverb takes a sample in each character against juce::Reverb, counted by
# callgrind over the same render as space_reverb_bench (one second of noise per subject, less a run
# of the bench with no subject): a figure that the machine's load does not move.
#   bench/space_reverb_instructions.sh [build folder, default build]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
count() {
  KAVEL_BENCH_ONLY="$1" KAVEL_BENCH_ROUNDS=1 KAVEL_BENCH_SECONDS=1 valgrind --tool=callgrind \
    --callgrind-out-file="$work/out" "$build/bench/space_reverb_bench" > /dev/null 2> "$work/log" \
    || { cat "$work/log"; exit 1; }
  sed -n 's/^==[0-9]*== Collected : //p' "$work/log"
}
none=$(count none)
base=$(( $(count juce::Reverb) - none ))
samples=$(( 48000 / 256 * 256 ))
printf "juce::Reverb   %6d instructions a sample\n" $(( base / samples ))
worst=0
for mode in hall blossom mist nebula plate room massive void; do
  n=$(( $(count "$mode") - none ))
  ratio=$(( 100 * n / base ))
  [ "$ratio" -gt "$worst" ] && worst=$ratio
  printf "space %-8s %6d instructions a sample, %d.%02dx juce::Reverb\n" "$mode" $(( n / samples )) \
    $(( ratio / 100 )) $(( ratio % 100 ))
done
printf "slowest character: %d.%02dx juce::Reverb in instructions\n" $(( worst / 100 )) $(( worst % 100 ))
