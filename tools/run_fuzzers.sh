#!/usr/bin/env bash
# Runs every libFuzzer program in <build>/fuzz for <seconds> each, <jobs> of them at a time (each one
# process), from the repository's root. Each target's corpus is <build>/corpus/<target>, seeded from
# <component>/fuzz/corpus/<target>; a crash's input is kept as <build>/corpus/<target>-crash-...
# One line per target as it ends; the whole output of every target that failed is printed once all
# have ended, and the script then exits non-zero.
#   tools/run_fuzzers.sh <build> <seconds> <jobs>
set -euo pipefail
if [ $# -ne 3 ]; then
  echo "usage: $0 <fuzz build folder> <seconds per target> <targets at a time>" >&2
  exit 2
fi
build=$1 seconds=$2 jobs=$3
logs=$build/fuzz-logs
rm -rf "$logs"
mkdir -p "$logs"

run_one() {
  local t=$1 n seeds start rc
  n=$(basename "$t")
  mkdir -p "$build/corpus/$n"
  seeds=$(ls -d */fuzz/corpus/"$n" 2>/dev/null || true)
  start=$SECONDS
  rc=0
  # shellcheck disable=SC2086  # $seeds: no folder, or one
  "$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$build/corpus/$n-" \
    "$build/corpus/$n" $seeds </dev/null >"$logs/$n.log" 2>&1 || rc=$?
  if [ "$rc" = 0 ]; then
    echo "fuzz $n: ok, $(grep -o 'Done [0-9]* runs' "$logs/$n.log" | tail -1 | cut -d' ' -f2) runs in $((SECONDS - start)) s"
  else
    echo "$rc" >"$logs/$n.failed"
    echo "fuzz $n: FAILED (exit $rc) after $((SECONDS - start)) s"
  fi
}
export -f run_one
export build seconds logs

targets=()
for t in "$build"/fuzz/*; do
  [ -f "$t" ] && [ -x "$t" ] && targets+=("$t")
done
if [ ${#targets[@]} = 0 ]; then
  echo "no fuzz target in $build/fuzz" >&2
  exit 1
fi
echo "fuzz ${#targets[@]} targets for $seconds s each, $jobs at a time"
printf '%s\0' "${targets[@]}" | xargs -0 -n 1 -P "$jobs" bash -c 'run_one "$1"' _

failed=0
for f in "$logs"/*.failed; do
  [ -e "$f" ] || continue
  n=$(basename "$f" .failed)
  echo "===== fuzz $n failed (exit $(cat "$f")); its output ($logs/$n.log):"
  cat "$logs/$n.log"
  failed=$((failed + 1))
done
if [ "$failed" != 0 ]; then
  echo "fuzz: $failed of ${#targets[@]} targets failed"
  exit 1
fi
echo "fuzz: all ${#targets[@]} targets ran $seconds s without a failure"
