#!/usr/bin/env bash
# Installs what the project needs, builds, and starts the agent on the console in developer
# mode, in place (no install step). Extra arguments go to the agent; Ctrl-C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build >/dev/null
DEV_MODE=true exec build/src/cmd/agent/agent -no-install -no-embedded-ui "$@"
