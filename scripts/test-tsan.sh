#!/usr/bin/env bash
# Builds the unit tests with ThreadSanitizer and runs the gtest suites under it, in shards. Any report
# fails the run. Left out by default: the two long single-threaded renders of the real-time checks,
# where no second thread exists to race with. KAVEL_TSAN_FILTER replaces the filter (a gtest filter);
# KAVEL_TSAN_BUILD names the build folder.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
# Child processes inherit these too. second_deadlock_stack helps read a lock-order report.
export TSAN_OPTIONS="halt_on_error=0:exitcode=66:second_deadlock_stack=1:suppressions=$root/tests/sanitizers/tsan.supp"
exec bash scripts/sanitized-tests.sh test-tsan "${KAVEL_TSAN_BUILD:-build-tsan}" thread \
  "${KAVEL_TSAN_FILTER:--EnginePath.*:Smoke/EveryNode.*}" "WARNING: ThreadSanitizer" "the thread sanitizer"
