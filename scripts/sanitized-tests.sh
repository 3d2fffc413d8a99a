#!/usr/bin/env bash
# Shared by the sanitizer passes: builds the unit tests with a sanitizer into their own folder and runs
# every gtest suite under it in shards; any report fails the run. The caller sets the sanitizer's own
# *SAN_OPTIONS first.
# Usage: sanitized-tests.sh <name> <build folder> <sanitizers, as for -fsanitize=> <gtest filter> <report pattern> <what>
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
name=$1 build=$2 sanitizers=$3 filter=$4 report=$5 what=$6
shards=${KAVEL_SANITIZE_SHARDS:-$(nproc)}
flags="-fsanitize=$sanitizers -fno-omit-frame-pointer"
cxx=${CXX:-c++}

# A compiler without the sanitizer's runtime cannot link or run this; say so and skip.
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
echo 'int main () { return 0; }' > "$probe/probe.cpp"
if ! "$cxx" $flags "$probe/probe.cpp" -o "$probe/probe" > /dev/null 2>&1 || ! "$probe/probe" > /dev/null 2>&1; then
  echo "$name: skipped, $cxx has no $sanitizers sanitizer runtime"
  exit 0
fi

# A fresh clone elsewhere compiles from the cache too: paths under the tree's parent are hashed relative to it,
# the debug information names the tree as "." (so the compiling folder hashes the same), and the precompiled
# headers are cached (ccache needs these sloppiness settings for them). The launcher carries the settings, so
# every later ninja run has them whatever its caller's environment.
basedir=${CCACHE_BASEDIR:-$(dirname "$root")}
ccache_env="CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime;CCACHE_BASEDIR=$basedir"
launcher=()
if command -v ccache > /dev/null; then
  launcher=("-DCMAKE_CXX_COMPILER_LAUNCHER=env;$ccache_env;ccache" "-DCMAKE_C_COMPILER_LAUNCHER=env;$ccache_env;ccache")
fi
if [ ! -f "$build/build.ninja" ]; then
  flags="$flags -fdebug-prefix-map=$root=."
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" \
    -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=$sanitizers" \
    -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=$sanitizers" \
    -DCMAKE_MODULE_LINKER_FLAGS="-fsanitize=$sanitizers" \
    -DKAVEL_BUILD_BENCH=OFF > /dev/null
fi
ninja -C "$build" -j"${KAVEL_JOBS:-$(nproc)}" kavel_tests

export JACK_NO_START_SERVER=1
logs=$(mktemp -d)

# Shards of about equal time: with the test times of an earlier plain run (ctest's log of its last run), each
# test goes, the longest first, to the shard with the least time so far, so no shard holds two long tests while
# others idle. Without them, gtest's own round robin.
costs=${KAVEL_SANITIZE_TIMES:-build/Testing/Temporary/LastTest.log}
if [ -f "$costs" ] && grep -q "^Test time = " "$costs"; then
  "$build/tests/kavel_tests" --gtest_filter="$filter" --gtest_list_tests \
    | awk '/^[^ ]/ { suite = $1 } /^  [^ ]/ { print suite $1 }' > "$logs/tests.txt"
  awk -v shards="$shards" -v out="$logs" '
    # Each test of the log opens with "N/M Testing: name" and carries "Test time = S sec".
    FNR == NR && /^[0-9]+\/[0-9]+ Testing: / { sub (/^[0-9]+\/[0-9]+ Testing: /, ""); sub (/  # GetParam\(\).*$/, ""); name = $0; next }
    # A gtest case names itself exactly in its command (the title shows a parameter by its value).
    FNR == NR && /^Command: / { if (match ($0, /"--gtest_filter=[^"]*"/)) name = substr ($0, RSTART + 16, RLENGTH - 17); next }
    FNR == NR && /^Test time = / { if (name != "") known[name] = $4 + 0; name = ""; next }
    FNR == NR { next }
    { test[++n] = $0; c[n] = ($0 in known) ? known[$0] : 0.01 }
    END {
      # Longest first: a selection sort is quick enough for some thousand tests.
      for (i = 1; i <= n; ++i) order[i] = i
      for (i = 1; i <= n; ++i) {
        best = i
        for (j = i + 1; j <= n; ++j) if (c[order[j]] > c[order[best]]) best = j
        t = order[i]; order[i] = order[best]; order[best] = t
      }
      # A plain run times each test in a process of its own; a shard runs many in one, so what the quickest
      # tenth took (mostly starting the program) is left out of every time.
      base = n > 0 ? c[order[int (0.9 * n) + (n < 10)]] : 0
      for (s = 0; s < shards; ++s) load[s] = 0
      for (i = 1; i <= n; ++i) {
        least = 0
        for (s = 1; s < shards; ++s) if (load[s] < load[least]) least = s
        load[least] += c[order[i]] > base ? c[order[i]] - base : 0.001
        file = out "/filter" least ".txt"
        printf "%s%s", (least in started) ? ":" : "", test[order[i]] > file
        started[least] = 1
      }
    }' "$costs" "$logs/tests.txt"
  balanced=1
  # A shard's names travel as one argument, which Linux caps at 128 KiB.
  for f in "$logs"/filter*.txt; do
    [ ! -f "$f" ] || [ "$(wc -c < "$f")" -lt 100000 ] || balanced=0
  done
else
  balanced=0
fi
pids=()
for ((i = 0; i < shards; ++i)); do
  if [ "$balanced" -eq 1 ]; then
    if [ ! -s "$logs/filter$i.txt" ]; then # fewer tests than shards
      echo "[==========] 0 tests from 0 test suites ran. (0 ms total)" > "$logs/shard$i.txt"
      pids+=(0)
      continue
    fi
    "$build/tests/kavel_tests" --gtest_filter="$(cat "$logs/filter$i.txt")" > "$logs/shard$i.txt" 2>&1 &
  else
    GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$i "$build/tests/kavel_tests" --gtest_filter="$filter" \
      > "$logs/shard$i.txt" 2>&1 &
  fi
  pids+=($!)
done
failed=0
for ((i = 0; i < shards; ++i)); do
  [ "${pids[$i]}" -ne 0 ] || continue
  if ! wait "${pids[$i]}"; then
    failed=1
    echo "== shard $i failed:"
    grep -E -A40 "$report|^\[  FAILED" "$logs/shard$i.txt" | head -120 || tail -40 "$logs/shard$i.txt"
  fi
done
grep -h "^\[  PASSED" "$logs"/shard*.txt | awk -v name="$name" -v what="$what" '{ n += $4 } END { print name ": " n " tests passed under " what }'
# How long the shards took and which tests took longest, so a shard that holds up the pass is seen.
for ((i = 0; i < shards; ++i)); do
  sed -n 's/^\[==========\] .* ran\. (\([0-9]*\) ms total)$/\1/p' "$logs/shard$i.txt"
done | sort -n | awk -v name="$name" '{ t[NR] = $1 } END { if (NR) printf "%s: shards took %.0f to %.0f s\n", name, t[1] / 1000, t[NR] / 1000 }' || true
grep -h -E '^\[       OK \] .* \([0-9]+ ms\)$' "$logs"/shard*.txt | sed -E 's/^\[       OK \] (.*) \(([0-9]+) ms\)$/\2 \1/' |
  sort -rn | sed -n '1,5p' | awk -v name="$name" '{ printf "%s: %8.1f s  %s\n", name, $1 / 1000, $2 }' || true
rm -rf "$logs"
exit $failed
