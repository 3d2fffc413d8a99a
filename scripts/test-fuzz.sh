#!/usr/bin/env bash
# A short fuzzing pass over the DSP script compiler and machine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/fuzz-dsp.sh "${KAVEL_FUZZ_SECONDS:-60}"
