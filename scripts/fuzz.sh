#!/usr/bin/env bash
# Builds the libFuzzer targets into build-fuzz (clang 14) and runs each for SECONDS, starting from
# its seeds in fuzz/corpus/NAME: scripts/fuzz.sh [-j JOBS] [SECONDS] (default 20; a long run: 600).
# -j runs that many targets at a time (default 1), each for SECONDS of wall time.
# What a run learns stays in build-fuzz/fuzz-work/NAME/corpus and seeds the next run; a crash
# leaves its input in build-fuzz/fuzz-work/NAME/ and fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=1
if [ "${1:-}" = "-j" ]; then
  jobs="${2:-}"
  shift 2 || true
fi
seconds="${1:-20}"
if ! [[ "$seconds" =~ ^[1-9][0-9]{0,5}$ ]] || ! [[ "$jobs" =~ ^[1-9]$ ]]; then
  echo "usage: $0 [-j JOBS] [SECONDS]" >&2
  exit 2
fi

compiler="$(command -v clang++-14)" || { echo "fuzz: clang++-14 not found (scripts/setup.sh installs it)" >&2; exit 1; }
scripts/build.sh build-fuzz -DTARVELO_FUZZ=ON -DCMAKE_CXX_COMPILER="$compiler"

symbolizer=/usr/lib/llvm-14/bin/llvm-symbolizer
[ -x "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH="${ASAN_SYMBOLIZER_PATH:-$symbolizer}"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# One target from its seeds; its verdict is the file "$work/verdict" (ok or failed).
run_target() {
  local bin=$1 name=$2 work=$3 runs
  local args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work/")
  [ -f "fuzz/dict/$name.dict" ] && args+=(-dict="fuzz/dict/$name.dict")
  # A peer may announce up to 2 GiB: memory taken on its word, not on bytes that came, is caught.
  case "$name" in corvik_response | gateway_envelope | ui_envelope) args+=(-malloc_limit_mb=64) ;; esac
  if "$bin" "${args[@]}" "$work/corpus" "fuzz/corpus/$name" >"$work/log" 2>&1; then
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log")"
    echo "fuzz: $name: ${runs:-?} runs in ${seconds}s, no finding"
    echo ok >"$work/verdict"
  else
    echo "fuzz: $name: FAILED; log $work/log, input saved in $work/" >&2
    tail -n 60 "$work/log" >&2
    echo failed >"$work/verdict"
  fi
}

names=()
for bin in build-fuzz/fuzz/fuzz_*; do
  [ -x "$bin" ] || continue
  name="${bin##*/fuzz_}"
  work="$PWD/build-fuzz/fuzz-work/$name"
  mkdir -p "$work/corpus"
  rm -f "$work/verdict"
  names+=("$name")
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run_target "$bin" "$name" "$work" &
done
wait
count=${#names[@]}
failed=()
for name in "${names[@]}"; do
  [ "$(cat "build-fuzz/fuzz-work/$name/verdict" 2>/dev/null)" = ok ] || failed+=("$name")
done

if [ "$count" -eq 0 ]; then
  echo "fuzz: no fuzz targets were built" >&2
  exit 1
fi
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: findings in ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: $count targets ran ${seconds}s each with no finding"
