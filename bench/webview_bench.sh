#!/bin/bash
# Web view benchmarks in one command: bench/webview_bench.sh [build folder, default build]
# Needs chromium, node with tests/e2e's packages installed (npm ci there), xvfb-run and xprop.
# The page-at-rest benchmark also needs jackd.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
fixture="$build/tests/kavel-webview-fixture"
node "$here/webview_bench.mjs" roundtrip "$fixture"
node "$here/page_rest_bench.mjs" "$build/bin/Kavel"
xvfb-run -a -s "-screen 0 1024x768x24 -noreset" \
    bash -c '"$1/../tests/e2e/window_manager_atoms.sh" && node "$1/webview_bench.mjs" idle "$2"' _ "$here" "$fixture"
