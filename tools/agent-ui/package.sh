#!/usr/bin/env bash
# Lays out the stand-in UI application package exactly as the real one, and its archive in a
# store folder:  package.sh OUT
#   OUT/packages/agent-ui/   version.txt, agent-ui (the reference client), ui_wire.py
#   OUT/store/tarvelo/agent-ui/agent-ui-1.3.13-linux-x64.zip
# The archive is the same bytes for the same sources (fixed times, fixed order, no extra fields),
# so its SHA-256 changes only when the client does.
set -euo pipefail
out=$1
here=$(cd "$(dirname "$0")" && pwd)
ui="$out/packages/agent-ui"
zip_path="$out/store/tarvelo/agent-ui/agent-ui-1.3.13-linux-x64.zip"
rm -rf "$ui"
mkdir -p "$ui" "$(dirname "$zip_path")"

printf '1.3.13' > "$ui/version.txt"
install -m 0755 "$here/agent_ui.py" "$ui/agent-ui"
install -m 0644 "$here/ui_wire.py" "$ui/ui_wire.py"

rm -f "$zip_path"
export TZ=UTC
touch -d '1980-01-02 00:00:00' "$ui"/*
(cd "$ui" && printf '%s\n' agent-ui ui_wire.py version.txt | zip -q -X -D "$zip_path" -@)
