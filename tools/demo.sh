#!/usr/bin/env bash
# demo.sh - one credit sale end to end: a fresh installation tree in a temporary directory, the
# L0503 module with the simulated core and host, an approved code-48 sale and its confirmation.
# Prints the host's view of the 0200 and the 0202, the reply and the receipt lines, then stops
# everything. Exit 0 only when the sale was approved.
#
# Usage: tools/demo.sh [BUILD_DIR]      (default: build)
set -u
BUILD=${1:-build}
MODULE=$BUILD/corvanet/tvocorvanetl0503
CORE=$BUILD/tools/tarvo_core_sim
HOST=$BUILD/tools/tarvo_host_sim
INSTALL=$BUILD/tools/tarvo_install
for p in "$MODULE" "$CORE" "$HOST" "$INSTALL"; do
  [ -x "$p" ] || { echo "demo: $p is missing (make build first)" >&2; exit 1; }
done
MODULE=$(realpath "$MODULE"); CORE=$(realpath "$CORE"); HOST=$(realpath "$HOST"); INSTALL=$(realpath "$INSTALL")

WORK=$(mktemp -d /tmp/tarvo_demo_XXXXXX)
BASE=$WORK/tarvo
MODULE_PID=""; HOST_PID=""
cleanup() {
  for pid in $MODULE_PID $HOST_PID; do
    kill -TERM "$pid" 2>/dev/null
  done
  for pid in $MODULE_PID $HOST_PID; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  rm -rf "$WORK"
}
trap cleanup EXIT

ENV_FILE=$("$INSTALL" "$BASE" --module 5 --company DEMO0001) || exit 1
set -a
# shellcheck disable=SC1090
. "$ENV_FILE"
set +a

echo "== installation $BASE (keys under etc/, owner-only)"
(cd "$BASE" && exec "$MODULE") >"$WORK/module.out" 2>"$WORK/module.err" &
MODULE_PID=$!
"$HOST" --base "$BASE" --network 5 --verbose --duration 60000 --rule "0800 approve" --approve \
  >"$WORK/host.out" 2>"$WORK/host.err" &
HOST_PID=$!

"$CORE" --base "$BASE" --module 5 --timeout 30000 --open-timeout 30000 \
  --company DEMO0001 --terminal-id TERM0001 --terminal-number 001 --nid 1 \
  --amount 000000012345 --card 4111111111111111 --expiry 1230 --installments 00 --fee 0 \
  --credit --confirm --sleep 1500 >"$WORK/core.out" 2>"$WORK/core.err"
CORE_RC=$?

echo
echo "== host (0200 of the sale, 0202 of the confirmation)"
# Every frame after the opening's 0810, with the fields that tell what it is.
sed -n '/^answer mti=0810/,$p' "$WORK/host.out" | grep -E "^frame|^answer mti=02|^silent|field (3|4|11|39) " || true
echo
echo "== terminal (reply to the sale, receipt lines)"
sed -n '/^sent length=.* code=48/,$p' "$WORK/core.out"

if [ $CORE_RC -ne 0 ]; then
  echo "demo: the core simulator ended with $CORE_RC" >&2
  cat "$WORK/core.err" "$WORK/module.err" >&2
  exit 1
fi
if grep -A1 "^reply " "$WORK/core.out" | grep -q "result=0 code=48"; then
  echo
  echo "demo: sale approved"
  exit 0
fi
echo "demo: the sale was not approved" >&2
exit 1
