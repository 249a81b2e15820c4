#!/usr/bin/env bash
# demo.sh - one credit sale end to end through each module program: for each, a fresh
# installation tree made by tarvo_install under BUILD_DIR/demo/ (kept afterwards, to look at), the
# module with the simulated core and host, an approved code-48 sale, its receipt and the
# terminal's confirmation.
#   1. tvocorvanetl0503  (module 5, host layout L0503)
#   2. tvocorvanetl0502  (module 5, host layout L0502)
#   3. tvodrav4          (module 21, the bank layout)
# Prints, per module, the host's view of the sale and of its confirmation, the reply and its
# receipt lines and what was checked (the approval, the receipt line, the 0202 at the host), then
# stops everything and names the trees. Exit 0 only when all three sales were approved and
# confirmed. Each run replaces the trees of the one before.
#
# Usage: tools/demo.sh [BUILD_DIR]      (default: build)
set -u
BUILD=${1:-build}
CORE=$BUILD/tools/tarvo_core_sim
HOST=$BUILD/tools/tarvo_host_sim
INSTALL=$BUILD/tools/tarvo_install
L0503=$BUILD/corvanet/tvocorvanetl0503
L0502=$BUILD/corvanet/tvocorvanetl0502
BANK=$BUILD/dravonel/tvodrav4
for p in "$L0503" "$L0502" "$BANK" "$CORE" "$HOST" "$INSTALL"; do
  [ -x "$p" ] || { echo "demo: $p is missing (make demo builds it)" >&2; exit 1; }
done
CORE=$(realpath "$CORE"); HOST=$(realpath "$HOST"); INSTALL=$(realpath "$INSTALL")
L0503=$(realpath "$L0503"); L0502=$(realpath "$L0502"); BANK=$(realpath "$BANK")

WORK=$(realpath "$BUILD")/demo
rm -rf "$WORK" && mkdir -p "$WORK" || exit 1
MODULE_PID=""; HOST_PID=""
stop() {
  for pid in $MODULE_PID $HOST_PID; do
    kill -TERM "$pid" 2>/dev/null
  done
  for pid in $MODULE_PID $HOST_PID; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  MODULE_PID=""; HOST_PID=""
}
trap stop EXIT

# Waits (at most SECONDS) until FILE holds a line matching the pattern.
wait_for() {
  local file=$1 pattern=$2 seconds=$3 end
  end=$((SECONDS + seconds))
  while [ $SECONDS -lt $end ]; do
    grep -qE "$pattern" "$file" 2>/dev/null && return 0
    [ -n "$MODULE_PID" ] && ! kill -0 "$MODULE_PID" 2>/dev/null && return 1
    sleep 0.1
  done
  return 1
}

# The core's output from the sale on, without the module's registrations with the core (code
# 254: the card ranges it serves, sent at start, after the opening and now and then): every one
# of them, before the sale or after it, is left out and counted.
terminal_view() {
  awk '
    /^sent length=.* code=48/ { shown = 1 }
    /^unmatched reply/ { held = $0; next }
    held != "" && / code=254 / { held = ""; dropping = 1; registrations++; next }
    held != "" && shown { print held }
    { held = "" }
    dropping && /^  / { next }
    { dropping = 0 }
    shown { print }
    END { printf "(%d registration message(s) of the module with the core, code 254, left out)\n", registrations }
  ' "$1"
}

# A sale that failed: the reason on stderr and in the summary.
fail_sale() {
  echo "demo: $1: $3" >&2
  SUMMARY+=("  $1: $2"$'\n'"      FAILED: $3")
  return 1
}

# sale LABEL PROGRAM MODULE_ID INSTALL_OPTIONS HOST_OPTIONS RECEIPT_TEXT
#   RECEIPT_TEXT: a text the sale's receipt lines must show
sale() {
  local label=$1 program=$2 id=$3 install_opts=$4 host_opts=$5 receipt=$6
  local dir=$WORK/$label base=$WORK/$label/tarvo env_file core_rc
  mkdir -p "$dir"
  # shellcheck disable=SC2086
  env_file=$("$INSTALL" "$base" --module "$id" $install_opts) || { fail_sale "$label" "$base" "tarvo_install failed"; return 1; }
  echo
  echo "==== $label: $(basename "$program") (module $id) in $base"
  (
    set -a
    # shellcheck disable=SC1090
    . "$env_file"
    set +a
    (cd "$base" && exec "$program") >"$dir/module.out" 2>"$dir/module.err" &
    echo $! >"$dir/module.pid"
    # shellcheck disable=SC2086
    "$HOST" --base "$base" --network "$id" --verbose --duration 120000 $host_opts --approve \
      >"$dir/host.out" 2>"$dir/host.err" &
    echo $! >"$dir/host.pid"
    "$CORE" --base "$base" --module "$id" --timeout 30000 --open-timeout 30000 \
      --company DEMO0001 --terminal-id TERM0001 --terminal-number 001 --nid 1 --open-terminal \
      --amount 000000012345 --card 4111111111111111 --expiry 1230 --installments 00 --fee 0 \
      --credit --confirm >"$dir/core.out" 2>"$dir/core.err"
  )
  core_rc=$?
  MODULE_PID=$(cat "$dir/module.pid"); HOST_PID=$(cat "$dir/host.pid")
  # The confirmation leaves the module for the host after the core simulator has ended.
  local confirmed=0
  [ $core_rc -eq 0 ] && wait_for "$dir/host.out" " mti=0202 " 30 && confirmed=1
  stop

  echo "== host (the sale's 0200 and its answer, then the confirmation 0202)"
  # Every frame after the opening's 0810, with the fields that tell what it is.
  sed -n '/^answer mti=0810/,$p' "$dir/host.out" | grep -E "^frame|^answer mti=02|^silent|field (3|4|11|39) " || true
  echo "== terminal (the reply to the sale with its receipt lines, then the confirmation)"
  terminal_view "$dir/core.out"

  if [ $core_rc -ne 0 ]; then
    cat "$dir/core.err" "$dir/module.err" >&2
    fail_sale "$label" "$base" "the core simulator ended with $core_rc"; return 1
  fi
  if ! grep -A1 "^reply " "$dir/core.out" | grep -q "result=0 code=48"; then
    fail_sale "$label" "$base" "the sale was not approved"; return 1
  fi
  if ! grep "^  item tag=I " "$dir/core.out" | grep -qF -- "$receipt"; then
    fail_sale "$label" "$base" "the receipt does not show \"$receipt\""; return 1
  fi
  if [ $confirmed -ne 1 ]; then
    fail_sale "$label" "$base" "the host never saw the confirmation"; return 1
  fi
  local checked="the sale approved (reply result=0 code=48), the receipt line \"$receipt\", the confirmation 0202 at the host"
  echo "demo: $label: checked $checked"
  SUMMARY+=("  $label ($(basename "$program")): $base"$'\n'"      $checked")
}

failed=0
SUMMARY=()
sale L0503 "$L0503" 5 "" "" "CARTAO: 411111******1111" || failed=1
sale L0502 "$L0502" 5 "--layout L0502" "" "CARTAO: 411111******1111" || failed=1
# The bank receipt names the card's brand (from the installed brand table).
sale bank "$BANK" 21 "" "--layout bank" "VEVO DRAVOCREDITO - VISA" || failed=1
stop
echo
echo "demo: the installation trees are kept under $WORK (each with the module's, the host's and"
echo "the core's output beside it: module.out, host.out, core.out):"
for line in "${SUMMARY[@]}"; do echo "$line"; done
if [ $failed -ne 0 ]; then
  echo "demo: not every sale was approved and confirmed" >&2
  exit 1
fi
echo "demo: three sales approved and confirmed (L0503, L0502, bank)"
exit 0
