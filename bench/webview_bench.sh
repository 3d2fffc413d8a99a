#!/bin/bash
# Web view benchmarks in one command: bench/webview_bench.sh [build folder, default build]
# Needs chromium, node with tests/e2e's packages installed (npm ci there), Xvfb and xprop; the page-at-rest
# benchmarks also need jackd. Each runs with a JACK server, loopback and X server of its own.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
own="$here/../tests/support/own_instances.sh"
fixture="$build/tests/kavel-webview-fixture"
node "$here/webview_bench.mjs" roundtrip "$fixture"
"$own" --private -- node "$here/page_rest_bench.mjs" chromium "$build/bin/Kavel"
"$own" --private --xvfb "-screen 0 1280x800x24 -noreset" -- \
    bash -c '"$1/../tests/e2e/window_manager_atoms.sh" \
             && KAVEL_WEBVIEW_HOST="$3/bin/kavel-webview-host" node "$1/webview_bench.mjs" idle "$2" \
             && node "$1/page_rest_bench.mjs" window "$3/bin/Kavel" "$3/bench/view_host_tap"' _ "$here" "$fixture" "$build"
