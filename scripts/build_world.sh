#!/usr/bin/env bash
# Builds the stand-in world's agents, after `scripts/build.sh build` has made the stand-in packages:
#   build-world/keys/      made once: a loopback CA, the store's certificate for 127.0.0.1 and
#                          localhost, and the Ed25519 key pair that signs the world's agent builds
#   build-world/current/   the agent pinned to the stand-in packages' digests, trusting the world's
#                          CA for the store and its release key for updates
#   build-world/next/      the same with a higher version, published to the store for the update path
# With --asan it builds only build-world/asan: the current build under AddressSanitizer and
# UndefinedBehaviorSanitizer, for the end-to-end tests (TARVELO_WORLD_AGENT_BUILD=asan).
# Quick when nothing changed: a folder is configured again only when one of its settings differs.
set -euo pipefail
cd "$(dirname "$0")/.."
asan=false
case "${1:-}" in
  --asan) asan=true ;;
  "") ;;
  *) echo "usage: $0 [--asan]" >&2; exit 2 ;;
esac
# Paths relative to the checkout, so that every clone on this machine shares one compiler cache.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1

standin_store=build/standin/store/tarvelo
archives=(agent-ui/agent-ui-1.3.13-linux-x64.zip corvik-agent/corvik-agent-0.9.0-linux-x64.zip
          orvajceprov/orvajceprov-1.4.3-linux.zip)
for a in "${archives[@]}"; do
  [ -f "$standin_store/$a" ] || { echo "$standin_store/$a is missing: run scripts/build.sh build first" >&2; exit 1; }
done

keys="$PWD/build-world/keys"
mkdir -p "$keys"
if [ ! -f "$keys/ca.pem" ] || [ ! -f "$keys/store.pem" ] || [ ! -f "$keys/release.pub.pem" ]; then
  tmp=$(mktemp -d "$keys/.new.XXXXXX")
  trap 'rm -rf "$tmp"' EXIT
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650 \
    -subj "/CN=Tarvelo stand-in world CA" -keyout "$tmp/ca.key" -out "$tmp/ca.pem" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -subj "/CN=127.0.0.1" -keyout "$tmp/store.key" -out "$tmp/store.csr" 2>/dev/null
  printf '%s\n' "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature" \
    "extendedKeyUsage=serverAuth" "subjectAltName=IP:127.0.0.1,DNS:localhost" > "$tmp/store.ext"
  openssl x509 -req -in "$tmp/store.csr" -CA "$tmp/ca.pem" -CAkey "$tmp/ca.key" -set_serial "0x$(openssl rand -hex 8)" \
    -days 3650 -extfile "$tmp/store.ext" -out "$tmp/store.pem" 2>/dev/null
  openssl genpkey -algorithm ed25519 -out "$tmp/release.key" 2>/dev/null
  openssl pkey -in "$tmp/release.key" -pubout -out "$tmp/release.pub.pem"
  chmod 0600 "$tmp"/*.key
  # The CA has signed all it ever will: its key stays in the temporary folder, removed on exit.
  rm -f "$tmp/store.csr" "$tmp/store.ext"
  # The public key last: its presence marks a complete set.
  for f in ca.pem store.key store.pem release.key release.pub.pem; do mv "$tmp/$f" "$keys/$f"; done
fi

rm -f "$keys/ca.key"  # left by an earlier version of this script

digest() { sha256sum "$standin_store/$1" | cut -c1-64; }
common=(
  "TARVELO_UI_SHA256=$(digest "${archives[0]}")"
  "TARVELO_CORVIK_SHA256=$(digest "${archives[1]}")"
  "TARVELO_PROVIDER_SHA256=$(digest "${archives[2]}")"
  "TARVELO_STORE_CA_FILE=$keys/ca.pem"
  "TARVELO_RELEASE_PUBLIC_KEY_FILE=$keys/release.pub.pem"
)

# True when the folder's cache already holds every NAME=VALUE given.
configured_with() {
  local cache=$1/CMakeCache.txt setting
  [ -f "$1/build.ninja" ] && [ -f "$cache" ] || return 1
  shift
  for setting in "$@"; do
    grep -qxF -- "${setting%%=*}:$(grep -o -m1 "^${setting%%=*}:[A-Z]*" "$cache" | cut -d: -f2)=${setting#*=}" "$cache" ||
      return 1
  done
}

build_agent() {
  local dir=$1 args=() setting
  shift
  if ! configured_with "$dir" "$@"; then
    for setting in "$@"; do args+=("-D$setting"); done
    echo "Configuring $dir" >&2
    cmake -S . -B "$dir" -G Ninja "${args[@]}" >/dev/null
  fi
  cmake --build "$dir" --target agent
}

# The current build has the checkout's own version; the next one the same with the patch number one higher.
version=$(sed -n 's/^set(TARVELO_VERSION "\([0-9]*\.[0-9]*\.[0-9]*\)".*/\1/p' cmake/BuildConfig.cmake)
[ -n "$version" ] || { echo "no TARVELO_VERSION default in cmake/BuildConfig.cmake" >&2; exit 1; }
if $asan; then
  # Debug, as build-asan: the same compiler flags, so the compiler cache serves both.
  build_agent build-world/asan "${common[@]}" "TARVELO_VERSION=$version" CMAKE_BUILD_TYPE=Debug TARVELO_SANITIZE=ON
  exit 0
fi
build_agent build-world/current "${common[@]}" "TARVELO_VERSION=$version" CMAKE_BUILD_TYPE=RelWithDebInfo
build_agent build-world/next "${common[@]}" "TARVELO_VERSION=${version%.*}.$((${version##*.} + 1))" \
  CMAKE_BUILD_TYPE=RelWithDebInfo
