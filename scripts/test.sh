#!/usr/bin/env bash
# Installs what the project needs, builds, builds the stand-in world's agents (for the end-to-end
# tests), and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build
scripts/build_world.sh
cd build
ctest --output-on-failure --timeout 300 -j "$(nproc)"
