#!/usr/bin/env bash
# Prints the slowest tests of the last ctest run in a build folder, so a test creeping towards its time
# limit is seen before it fails. Usage: slowest-tests.sh [build folder] [count]
set -euo pipefail
build=${1:-build}
count=${2:-10}
log="$build/Testing/Temporary/LastTest.log"
[ -f "$log" ] || { echo "no test log in $build"; exit 0; }
echo "== slowest $count tests of this run (seconds)"
# Each test's block in the log opens with "N/M Testing: name" and carries "Test time = S sec".
awk '/^[0-9]+\/[0-9]+ Testing: / { sub (/^[0-9]+\/[0-9]+ Testing: /, ""); name = $0 }
     /^Test time = / && name != "" { printf "%10.2f  %s\n", $4, name; name = "" }' "$log" |
    sort -rn | sed -n "1,${count}p"  # sed reads to the end: head would end sort with SIGPIPE under pipefail
