#!/usr/bin/env bash
# A short fuzzing pass over the DSP script compiler and machine, then over the patch readers (page JSON,
# bundles and packs, state XML). KAVEL_FUZZ_SECONDS sets each pass's length.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/fuzz-dsp.sh "${KAVEL_FUZZ_SECONDS:-50}"
bash scripts/fuzz-patch.sh "${KAVEL_FUZZ_SECONDS:-50}"
