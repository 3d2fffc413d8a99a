#!/usr/bin/env bash
# Configures and builds Kavel into ./build (Release).
set -euo pipefail
cd "$(dirname "$0")/.."
launcher=()
if command -v ccache >/dev/null 2>&1; then
  # JUCE uses __DATE__; the precompiled headers need the pch ones (the launcher sets them for every
  # later ninja run too, whatever the caller's environment says).
  # Paths under the tree's parent are hashed relative to it, so a fresh clone elsewhere compiles from the cache.
  sloppiness=CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
  basedir=CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(dirname "$PWD")}
  export "$sloppiness" "$basedir"
  launcher=("-DCMAKE_CXX_COMPILER_LAUNCHER=env;$sloppiness;$basedir;ccache"
            "-DCMAKE_C_COMPILER_LAUNCHER=env;$sloppiness;$basedir;ccache")
fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" "$@"
ninja -C build -j"$(nproc)"
