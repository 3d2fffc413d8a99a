#!/usr/bin/env bash
# Builds the unit tests with ThreadSanitizer and runs every gtest suite under it, in shards. Any
# report fails the run. KAVEL_TSAN_FILTER narrows the suites (a gtest filter); KAVEL_TSAN_BUILD names
# the build folder.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${KAVEL_TSAN_BUILD:-build-tsan}
filter=${KAVEL_TSAN_FILTER:-*}
shards=${KAVEL_TSAN_SHARDS:-$(nproc)}
flags="-fsanitize=thread -fno-omit-frame-pointer"
cxx=${CXX:-c++}

# A compiler without the runtime cannot link or run this; say so and skip.
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
echo 'int main () { return 0; }' > "$probe/probe.cpp"
if ! "$cxx" $flags "$probe/probe.cpp" -o "$probe/probe" > /dev/null 2>&1 || ! "$probe/probe" > /dev/null 2>&1; then
  echo "test-tsan: skipped, $cxx has no thread sanitizer runtime"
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
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" \
    -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=thread" \
    -DCMAKE_MODULE_LINKER_FLAGS="-fsanitize=thread" \
    -DKAVEL_BUILD_BENCH=OFF > /dev/null
fi
ninja -C "$build" -j"${KAVEL_JOBS:-$(nproc)}" kavel_tests

# Child processes inherit these too. second_deadlock_stack helps read a lock-order report.
export TSAN_OPTIONS="halt_on_error=0:exitcode=66:second_deadlock_stack=1:suppressions=$root/tests/sanitizers/tsan.supp"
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
    grep -E -A40 "WARNING: ThreadSanitizer|^\[  FAILED" "$logs/shard$i.txt" | head -120 || tail -40 "$logs/shard$i.txt"
  fi
done
grep -h "^\[  PASSED" "$logs"/shard*.txt | awk '{ n += $4 } END { print "test-tsan: " n " tests passed under the thread sanitizer" }'
rm -rf "$logs"
exit $failed
