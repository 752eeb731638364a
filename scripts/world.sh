#!/usr/bin/env bash
# The stand-in world: installs what the project needs, builds the agent and the stand-ins, and runs
# the real agent against loopback stand-ins of everything it talks to (tools/world/world.py).
#   scripts/world.sh               walks the road of a sign request, then keeps running for a person;
#                                  Ctrl-C stops everything
#   scripts/world.sh --headless    walks the road, stops, exits 0 on success, 1 with the reason
#   scripts/world.sh --help        the other options
set -euo pipefail
cd "$(dirname "$0")/.."
for arg in "$@"; do
  case $arg in
    --) break ;;
    -h | --help) exec /usr/bin/python3 tools/world/world.py --help ;;
  esac
done
scripts/setup.sh
echo "Building (the first time takes a while)..." >&2
scripts/build.sh build >/dev/null
scripts/build_world.sh >/dev/null
exec /usr/bin/python3 tools/world/world.py "$@"
