#!/usr/bin/env bash
# Installs everything Kavel needs to build, run and test, from Debian's archive.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache git
  juce-modules-source
  libasound2-dev libjack-jackd2-dev libfreetype-dev libfontconfig1-dev
  libx11-dev libxrandr-dev libxinerama-dev libxcursor-dev libxext-dev libxcomposite-dev
  libcurl4-openssl-dev libgl-dev libssl-dev
  libflac-dev libvorbis-dev libogg-dev libpng-dev libjpeg-dev zlib1g-dev
  libgtest-dev libgmock-dev clang-format
)
if [ -f "$(dirname "$0")/packages-extra.txt" ]; then
  mapfile -t EXTRA < <(grep -v '^#' "$(dirname "$0")/packages-extra.txt" | tr -s ' \n' '\n' | grep -v '^$')
  PACKAGES+=("${EXTRA[@]}")
fi

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done

# npm comes with some Node.js builds and as its own package with Debian's.
command -v npm >/dev/null 2>&1 || missing+=(npm)

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
