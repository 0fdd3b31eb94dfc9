#!/usr/bin/env bash
# Runs every fuzz target of a KX_FUZZ build for a bounded time, two at a time,
# from its committed seeds (copied, so the seeds stay as committed). A crash,
# a sanitizer report, a broken invariant, a leak or a hang fails the run and
# prints the input that caused it, in hex and in base64.
#
#   tests/fuzz/run.sh BUILD_DIR [SECONDS] [TARGET...]
set -uo pipefail

build=$(cd "${1:?build folder}" && pwd)
seconds=${2:-30}
shift $(($# > 1 ? 2 : 1))
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/kxfuzz-run-XXXXXX")
trap 'rm -rf "$work"' EXIT

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for bin in "$build"/fuzz/fuzz_*; do targets+=("$(basename "$bin" | sed 's/^fuzz_//')"); done
fi

run_one() {
  local name=$1 dir="$work/$1"
  mkdir -p "$dir/corpus" "$dir/found"
  cp "$here/corpus/$name"/* "$dir/corpus/" 2>/dev/null
  local dict=()
  [ -f "$here/$name.dict" ] && dict=(-dict="$here/$name.dict")
  (cd "$dir" && "$build/fuzz/fuzz_$name" "${dict[@]}" -max_total_time="$seconds" -timeout=10 \
     -rss_limit_mb=2048 -close_fd_mask=1 -print_final_stats=1 -artifact_prefix="$dir/found/" \
     "$dir/corpus" >"$dir/log" 2>&1)
  echo $? >"$dir/rc"
}

running=0
for name in "${targets[@]}"; do
  if [ $running -ge 2 ]; then wait -n; running=$((running - 1)); fi
  run_one "$name" &
  running=$((running + 1))
done
wait

failed=0
for name in "${targets[@]}"; do
  dir="$work/$name"
  rc=$(cat "$dir/rc" 2>/dev/null || echo 1)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -1)
  if [ "$rc" = 0 ] && ! ls "$dir/found"/* >/dev/null 2>&1; then
    echo "fuzz $name: ok (${runs:-?} runs in ${seconds}s)"
    continue
  fi
  failed=1
  echo "fuzz $name: FAILED (exit $rc)"
  tail -n 60 "$dir/log"
  for input in "$dir/found"/*; do
    [ -f "$input" ] || continue
    echo "--- input $(basename "$input") ($(stat -c %s "$input") bytes), hex:"
    od -A x -t x1z -v "$input" | head -n 200
    echo "--- base64 (decode with: base64 -d > input):"
    base64 -w 76 "$input"
  done
done
exit $failed
