#!/usr/bin/env bash
# Builds the unit tests with the address and undefined-behaviour sanitizers and runs every gtest
# suite under them, in shards. Any report fails the run. KAVEL_SANITIZE_FILTER narrows the suites
# (a gtest filter) when CI time is short; KAVEL_SANITIZE_BUILD names the build folder.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
# Child processes (the scanner child, the console modes) inherit these too. UBSan stops at its
# first report so a child's report fails the test that started it.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:suppressions=$root/tests/sanitizers/ubsan.supp
export LSAN_OPTIONS=suppressions=$root/tests/sanitizers/lsan.supp:print_suppressions=0
exec bash scripts/sanitized-tests.sh test-sanitizers "${KAVEL_SANITIZE_BUILD:-build-asan}" address,undefined \
  "${KAVEL_SANITIZE_FILTER:-*}" "ERROR: (Address|Leak)Sanitizer|runtime error" "address and undefined-behaviour sanitizers"
