#!/usr/bin/env bash
# Lays out the stand-in crypto service and provider packages exactly as the real ones, and their
# archives in a store folder:  package.sh OUT MAIN_JAR PROVIDER_JAR JAVA
#   OUT/packages/corvik-agent/   version.txt, bin/java, lib/main.jar
#   OUT/packages/orvajceprov/    orvajceprov.jar, version.properties, sha1
#   OUT/store/tarvelo/...        the two archives under their download paths
set -euo pipefail
out=$1 main_jar=$2 provider_jar=$3 java=$4
corvik="$out/packages/corvik-agent"
provider="$out/packages/orvajceprov"
rm -rf "$corvik" "$provider"
mkdir -p "$corvik/bin" "$corvik/lib" "$provider" "$out/store/tarvelo/corvik-agent" "$out/store/tarvelo/orvajceprov"

printf '0.9.0' > "$corvik/version.txt"
# The service starts with no PATH: the launcher names the JDK by its absolute path.
printf '#!/bin/sh\nexec %s "$@"\n' "$java" > "$corvik/bin/java"
chmod 0755 "$corvik/bin/java"
cp "$main_jar" "$corvik/lib/main.jar"

cp "$provider_jar" "$provider/orvajceprov.jar"
printf '# stand-in JCE provider\nOrvaJCEProv=1.4.3\n' > "$provider/version.properties"
sha1sum "$provider/orvajceprov.jar" | cut -c1-40 | tr -d '\n' > "$provider/sha1"

rm -f "$out/store/tarvelo/corvik-agent/corvik-agent-0.9.0-linux-x64.zip" "$out/store/tarvelo/orvajceprov/orvajceprov-1.4.3-linux.zip"
(cd "$corvik" && zip -q -r -X "$out/store/tarvelo/corvik-agent/corvik-agent-0.9.0-linux-x64.zip" .)
(cd "$provider" && zip -q -r -X "$out/store/tarvelo/orvajceprov/orvajceprov-1.4.3-linux.zip" .)
