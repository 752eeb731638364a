#!/usr/bin/env bash
# Installs what the project needs, builds, and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build
cd build
ctest --output-on-failure --timeout 300 -j "$(nproc)"
