#!/usr/bin/env bash
# Build times: a clean build of everything in a fresh folder without ccache, its total CPU and critical path
# (from ninja's graph and log), and the rebuild after touching one module source. Absolute seconds depend on
# the machine's load, so each figure is also printed as a ratio to one reference translation unit (JUCE's
# juce_audio_basics.cpp, compiled alone with the build's own flags) timed before and after in the same run.
#
# Usage: bench/build_time.sh [-j jobs] [--source tree] [--touch source] [--keep] [-- extra cmake arguments]
# (--source builds another checkout, for example an export of an older commit, with this script's figures.)
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
jobs=6
touch_source=modules/KarplusStringNode.cpp
keep=0
while [[ $# -gt 0 ]]; do
  case $1 in
    -j) jobs=$2; shift 2 ;;
    -j*) jobs=${1#-j}; shift ;;
    --source) source_dir=$(cd "$2" && pwd); shift 2 ;;
    --touch) touch_source=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    --) shift; break ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
cd "$source_dir"
[[ -f $touch_source ]] || { echo "no such source: $touch_source" >&2; exit 2; }

build=$(mktemp -d /tmp/kavel-build-time.XXXXXX)
scratch=$(mktemp -d /tmp/kavel-build-time-ref.XXXXXX)
cleanup() {
  rm -rf "$scratch"
  if [[ $keep == 1 ]]; then echo "build folder kept: $build"; else rm -rf "$build"; fi
}
trap cleanup EXIT
export CCACHE_DISABLE=1

cmake -S "$source_dir" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -UCMAKE_CXX_COMPILER_LAUNCHER \
  -UCMAKE_C_COMPILER_LAUNCHER "$@" >"$build/configure.log"

# The reference: the command ninja would run for one JUCE module, writing its object elsewhere.
ref_object=$(ninja -C "$build" -t targets all | grep -o '^[^:]*juce_audio_basics\.cpp\.o' | head -1)
ref_command=$(ninja -C "$build" -t commands "$ref_object" | tail -1)
ref_command=${ref_command/-o $ref_object/-o $scratch/ref.o}
ref_command=$(sed -E 's/ -MD -MT [^ ]+ -MF [^ ]+//' <<<"$ref_command")
reference() {
  local start end
  start=$(date +%s.%N)
  (cd "$build" && bash -c "$ref_command" 2>/dev/null)
  end=$(date +%s.%N)
  echo "$end - $start" | bc
}
ref_before=$(reference)

/usr/bin/time -f '%e %U %S' -o "$scratch/clean.time" ninja -C "$build" -j"$jobs" >"$build/clean.log"
read -r clean_wall clean_user clean_sys <"$scratch/clean.time"
clean_cpu=$(echo "$clean_user + $clean_sys" | bc)

# The longest chain of steps, each weighted by its time in this build's log (order-only edges included:
# ninja waits for them too).
ninja -C "$build" -t graph all >"$scratch/graph.dot"
critical=$(python3 - "$build/.ninja_log" "$scratch/graph.dot" <<'EOF'
import re, sys
from functools import lru_cache
sys.setrecursionlimit(100000)
log, graph = sys.argv[1], sys.argv[2]
took = {}
for line in open(log):
    if line.startswith('#'):
        continue
    start, end, _, out, _ = line.rstrip('\n').split('\t')
    took[out] = (int(end) - int(start)) / 1000.0
label, inputs = {}, {}
for line in open(graph):
    m = re.match(r'^"(0x[0-9a-f]+)" \[label="(.*?)"', line)
    if m:
        label[m.group(1)] = m.group(2)
        continue
    m = re.match(r'^"(0x[0-9a-f]+)" -> "(0x[0-9a-f]+)"', line)
    if m:
        inputs.setdefault(m.group(2), []).append(m.group(1))

@lru_cache(maxsize=None)
def finish(node):
    before = max((finish(i) for i in inputs.get(node, [])), default=0.0)
    return before + took.get(label.get(node, ''), 0.0)

best = max(label, key=finish)
chain, node = [], best
while node is not None:
    if label.get(node, '') in took:
        chain.append(label[node])
    node = max(inputs.get(node, []), key=finish, default=None)
print(f"{finish(best):.1f}")
for step in reversed(chain):
    print(f"    {took[step]:7.1f} s  {step}", file=sys.stderr)
EOF
)

# The reference unit as the build itself compiled it: the same load as the build's other steps.
in_build=$(awk -v unit="$ref_object" -F'\t' '$4 == unit { printf "%.3f", ($2 - $1) / 1000 }' "$build/.ninja_log")

touch "$touch_source"
/usr/bin/time -f '%e' -o "$scratch/warm.time" ninja -C "$build" -j"$jobs" >"$build/warm.log"
warm_wall=$(cat "$scratch/warm.time")
ref_after=$(reference)
alone=$(echo "scale=3; ($ref_before + $ref_after) / 2" | bc)

ratio() { echo "scale=2; $1 / $2" | bc; }
printf 'jobs %s; reference unit %s\n' "$jobs" "$ref_object"
printf '  within the build %.1f s; alone %.1f s (before %.1f s, after %.1f s)\n' "$in_build" "$alone" "$ref_before" "$ref_after"
printf '%-44s %8s %14s %12s\n' "" seconds "x within build" "x alone"
row() { printf '%-44s %8.1f %14s %12s\n' "$1" "$2" "$(ratio "$2" "$in_build")" "$(ratio "$2" "$alone")"; }
row "clean build, wall" "$clean_wall"
row "clean build, CPU (user + system)" "$clean_cpu"
row "critical path" "$critical"
row "rebuild after touching $(basename "$touch_source")" "$warm_wall"
