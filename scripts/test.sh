#!/usr/bin/env bash
# Set up, build and run every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
# Browser tests drive the system's Chromium through playwright-core from npm.
if [ -f tests/e2e/package-lock.json ]; then
  (cd tests/e2e && npm ci --no-audit --no-fund --loglevel=error)
fi
export JACK_NO_START_SERVER=1
# Every test's time goes into build/Testing/Temporary/LastTest.log; the slowest are shown even when one failed.
status=0
(cd build && ctest --output-on-failure -j"$(nproc)" --timeout 600) || status=$?
bash scripts/slowest-tests.sh build 10
[ "$status" -eq 0 ] || exit "$status"
for extra in scripts/test-*.sh; do
  [ -e "$extra" ] || continue
  echo "== $extra"
  bash "$extra"
done
