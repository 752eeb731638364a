#!/usr/bin/env bash
# Installs the Debian packages the project needs. Quiet, and quick when all are present.
set -euo pipefail

packages=(
  g++ cmake ninja-build ccache pkg-config clang-format
  libboost1.81-dev libboost-url1.81-dev libfmt-dev
  libssl-dev libcurl4-openssl-dev libzip-dev libgtk-3-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  openjdk-17-jdk-headless zip
  python3 openssl util-linux xvfb xdotool imagemagick
  clang-14 libclang-rt-14-dev llvm-14
  libglib2.0-bin
  libprotobuf-dev protobuf-compiler python3-websockets python3-protobuf python3-cryptography tinyproxy
  iproute2 chromium
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "Installing: ${missing[*]}" >&2
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
