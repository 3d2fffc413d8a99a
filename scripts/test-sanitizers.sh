#!/usr/bin/env bash
# Builds the unit tests with the address and undefined-behaviour sanitizers and runs every gtest
# suite under them, in shards. Any report fails the run. KAVEL_SANITIZE_FILTER narrows the suites
# (a gtest filter) when CI time is short; KAVEL_SANITIZE_BUILD names the build folder.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${KAVEL_SANITIZE_BUILD:-build-asan}
filter=${KAVEL_SANITIZE_FILTER:-*}
shards=${KAVEL_SANITIZE_SHARDS:-$(nproc)}
flags="-fsanitize=address,undefined -fno-omit-frame-pointer"
cxx=${CXX:-c++}

# A compiler without the sanitizer runtimes cannot link or run this; say so and skip.
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
echo 'int main () { return 0; }' > "$probe/probe.cpp"
if ! "$cxx" $flags "$probe/probe.cpp" -o "$probe/probe" > /dev/null 2>&1 || ! "$probe/probe" > /dev/null 2>&1; then
  echo "test-sanitizers: skipped, $cxx has no address/undefined sanitizer runtime"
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
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
    -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" \
    -DCMAKE_MODULE_LINKER_FLAGS="-fsanitize=address,undefined" \
    -DKAVEL_BUILD_BENCH=OFF > /dev/null
fi
ninja -C "$build" -j"${KAVEL_JOBS:-$(nproc)}" kavel_tests

# Child processes (the scanner child, the console modes) inherit these too. UBSan stops at its
# first report so a child's report fails the test that started it.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:suppressions=$root/tests/sanitizers/ubsan.supp
export LSAN_OPTIONS=suppressions=$root/tests/sanitizers/lsan.supp:print_suppressions=0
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
    grep -E -A40 "ERROR: (Address|Leak)Sanitizer|runtime error|^\[  FAILED" "$logs/shard$i.txt" | head -120 || tail -40 "$logs/shard$i.txt"
  fi
done
grep -h "^\[  PASSED" "$logs"/shard*.txt | awk '{ n += $4 } END { print "test-sanitizers: " n " tests passed under address and undefined-behaviour sanitizers" }'
rm -rf "$logs"
exit $failed
