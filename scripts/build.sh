#!/usr/bin/env bash
# Configures and builds into a build folder: scripts/build.sh [FOLDER] [extra cmake options...]
set -euo pipefail
cd "$(dirname "$0")/.."
# Paths relative to the checkout, so that every clone on this machine shares one compiler cache.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
dir="${1:-build}"
shift || true
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
elif [ $# -gt 0 ]; then
  cmake -S . -B "$dir" "$@" >/dev/null
fi
cmake --build "$dir"
