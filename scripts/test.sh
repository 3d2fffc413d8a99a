#!/usr/bin/env bash
# Set up, build and run every test.
set -euo pipefail
cd "$(dirname "$0")/.."

# Each stage's wall time, listed at the end of the run (a failed run lists the stages it finished), so a stage
# that grows is seen from the log alone.
stages=()
trap 'if [ ${#stages[@]} -gt 0 ]; then echo "== stage times (seconds)"; printf "%s\n" "${stages[@]}"; fi' EXIT
timed() {
  local name=$1 start=$SECONDS
  shift
  "$@"
  stages+=("$(printf '%7d  %s' $((SECONDS - start)) "$name")")
}

timed setup bash scripts/setup.sh
timed build bash scripts/build.sh
# Browser tests drive the system's Chromium through playwright-core from npm.
if [ -f tests/e2e/package-lock.json ]; then
  timed "npm ci" bash -c 'cd tests/e2e && npm ci --no-audit --no-fund --loglevel=error'
fi
export JACK_NO_START_SERVER=1
# Every test's time goes into build/Testing/Temporary/LastTest.log; the slowest are shown even when one failed.
status=0
start=$SECONDS
(cd build && ctest --output-on-failure -j"$(nproc)" --timeout 600) || status=$?
stages+=("$(printf '%7d  %s' $((SECONDS - start)) ctest)")
bash scripts/slowest-tests.sh build 10
[ "$status" -eq 0 ] || exit "$status"
for extra in scripts/test-*.sh; do
  [ -e "$extra" ] || continue
  echo "== $extra"
  timed "$extra" bash "$extra"
done
