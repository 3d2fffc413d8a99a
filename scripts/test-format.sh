#!/usr/bin/env bash
# Every C and C++ file of the tree is formatted as .clang-format says.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.h' '*.c' '*.mm' 2>/dev/null || find . -path ./build -prune -o \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \) -print)
# The files are checked a few at a time on every core; clang-format names each file it would change.
status=0
report=$(printf '%s\0' "${files[@]}" | xargs -0 -n 8 -P "$(nproc)" clang-format --dry-run --Werror 2>&1 > /dev/null) \
  || status=$?
mapfile -t bad < <(sed -nE 's/^(.+\.(cpp|h|c|mm)):[0-9]+:[0-9]+: (error|warning): .*/\1/p' <<< "$report" | sort -u)
if [ ${#bad[@]} -gt 0 ]; then
  printf 'not formatted (clang-format -i): %s\n' "${bad[@]}"
  exit 1
fi
if [ "$status" -ne 0 ]; then
  printf 'format: clang-format failed (exit %d):\n%s\n' "$status" "$report"
  exit 1
fi
echo "format: ${#files[@]} files formatted"
