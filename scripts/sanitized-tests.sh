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

export CCACHE_SLOPPINESS=time_macros CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(dirname "$root")}
launcher=()
if command -v ccache > /dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
if [ ! -f "$build/build.ninja" ]; then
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
pids=()
for ((i = 0; i < shards; ++i)); do
  GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$i "$build/tests/kavel_tests" --gtest_filter="$filter" \
    > "$logs/shard$i.txt" 2>&1 &
  pids+=($!)
done
failed=0
for ((i = 0; i < shards; ++i)); do
  if ! wait "${pids[$i]}"; then
    failed=1
    echo "== shard $i failed:"
    grep -E -A40 "$report|^\[  FAILED" "$logs/shard$i.txt" | head -120 || tail -40 "$logs/shard$i.txt"
  fi
done
grep -h "^\[  PASSED" "$logs"/shard*.txt | awk -v name="$name" -v what="$what" '{ n += $4 } END { print name ": " n " tests passed under " what }'
rm -rf "$logs"
exit $failed
