#!/usr/bin/env bash
# A short fuzzing pass over the DSP script compiler and machine, and one over the patch readers (page JSON,
# bundles and packs, state XML). KAVEL_FUZZ_SECONDS sets each pass's length. Each fuzzer runs on one core, so
# the two passes run at once, each for its whole length; their output is shown one after the other once both
# have ended, and either one's failure fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${KAVEL_FUZZ_SECONDS:-50}
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

# The patch target links the release libraries: build them before either pass starts, so its build does
# not compete with a running fuzzer for longer than it must.
if [[ -f build/build.ninja ]]; then
  ninja -C build -j"$(nproc)" kavel_core kavel_webview kavel_juce > /dev/null
fi

bash scripts/fuzz-dsp.sh "$seconds" > "$logs/dsp.txt" 2>&1 &
dsp=$!
bash scripts/fuzz-patch.sh "$seconds" > "$logs/patch.txt" 2>&1 &
patch=$!
status=0
wait "$dsp" || status=$((status | 1))
wait "$patch" || status=$((status | 2))

echo "== fuzz-dsp.sh $seconds"
cat "$logs/dsp.txt"
echo "== fuzz-patch.sh $seconds"
cat "$logs/patch.txt"
((status & 1)) && echo "fuzz: the DSP script pass failed (its output is above)"
((status & 2)) && echo "fuzz: the patch reader pass failed (its output is above)"
[ "$status" -eq 0 ]
