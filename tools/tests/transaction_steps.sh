#!/usr/bin/env bash
# transaction_steps.sh BUILD_DIR - every transaction step of tarvo_core_sim against the real
# module programs (tvocorvanetl0503, tvocorvanetl0502, tvodrav4), each in a tree made by
# tarvo_install, with the host simulator approving everything; neither tarvo_install nor the core
# simulator is told a company, so each scenario also checks that their defaults meet:
#   - the host sees the frame each step causes (the bank module's pre-authorisation and capture
#     are 0200, a capture's confirmation in the Corvanet layouts is the advice's 0222);
#   - each transaction step's reply is the approval of its code, printed with its short line
#     (answer code "00" and the module's approval text); the bank module answers an undo with
#     "Desfaz. recebido".
# A scenario ends by itself: the host simulator once it has handled the last frame expected
# (--until), the core simulator once its steps are done; a scenario that does not end within a
# minute fails. The scenarios of one module run side by side, the modules one after another.
# Exit 0 when every scenario passed.
set -u
BUILD=$(realpath "$1")
WORK=$(mktemp -d /tmp/transaction_steps_XXXXXX)
trap 'rm -rf "$WORK"' EXIT

CARD=(--card 4111111111111111 --expiry 1229 --amount 000000001000)
DEBIT=(--card 5111111111111111 --expiry 1229 --amount 000000001500)

# scenario NAME FAMILY UNTIL STEPS...: runs it in WORK/FAMILY-NAME/ (module.out, host.out,
# core.out); exit code 0 when both simulators ended well.
scenario() {
  local name=$1 family=$2 until=$3
  shift 3
  local dir=$WORK/$family-$name program network install layout=()
  case $family in
    L0503) program=corvanet/tvocorvanetl0503 network=5 install=(--module 5) ;;
    L0502) program=corvanet/tvocorvanetl0502 network=5 install=(--module 5 --layout L0502) ;;
    bank) program=dravonel/tvodrav4 network=21 install=(--module 21) layout=(--layout bank) ;;
  esac
  mkdir -p "$dir"
  local env
  env=$("$BUILD/tools/tarvo_install" "$dir/tarvo" "${install[@]}") || return 1
  (
    set -a; . "$env"; set +a
    (cd "$dir/tarvo" && exec "$BUILD/$program") >"$dir/module.out" 2>&1 &
    module=$!
    "$BUILD/tools/tarvo_host_sim" --base "$dir/tarvo" --network $network "${layout[@]}" --approve \
      --until "$until" --duration 60000 >"$dir/host.out" 2>&1 &
    host=$!
    timeout 60 "$BUILD/tools/tarvo_core_sim" --base "$dir/tarvo" --module $network \
      --timeout 50000 --open-terminal "$@" >"$dir/core.out" 2>&1
    core=$?
    wait $host
    hostrc=$?
    kill $module 2>/dev/null
    wait $module 2>/dev/null
    [ $core -eq 0 ] && [ $hostrc -eq 0 ]
  )
}

failed=0
# check FAMILY NAME RC: the frames FRAMES (the host's request MTIs, in order) and the approved
# replies CODES (transaction codes) of the scenario.
check() {
  local family=$1 name=$2 rc=$3 dir=$WORK/$1-$2 bad=0
  local why=()
  [ "$rc" -eq 0 ] || why+=("a simulator did not end well (exit $rc)")
  local seen
  seen=$(sed -n 's/^frame .* mti=\([0-9]*\) .*/\1/p' "$dir/host.out" | grep -v '^08' | tr '\n' ' ')
  [ "$seen" = "$FRAMES " ] || why+=("host frames \"$seen\", expected \"$FRAMES \"")
  for code in $CODES; do
    grep -q "result=0 code=$code " "$dir/core.out" || why+=("no approved reply of code $code")
  done
  local approved
  approved=$(grep -c '^  answer code="00" text="Transacao ' "$dir/core.out")
  [ "$approved" -eq $(wc -w <<<"$CODES") ] ||
    why+=("$approved approvals printed with code and text, expected $(wc -w <<<"$CODES")")
  if [ -n "${UNDO:-}" ]; then
    grep -q "$UNDO" "$dir/core.out" || why+=("the undo's reply is not $UNDO")
  fi
  if [ ${#why[@]} -gt 0 ]; then
    failed=1
    echo "FAILED $family $name: ${why[*]}"
    for f in host core module; do echo "---- $f.out"; cat "$dir/$f.out"; done
    echo "----"
  else
    echo "passed $family $name"
  fi
}

for family in L0503 L0502 bank; do
  bank=; [ $family = bank ] && bank=1
  # A capture's confirmation: the advice's 0222, the bank module's 0202.
  captured=0222; [ -n "$bank" ] && captured=0202
  scenario debit $family 0202 "${DEBIT[@]}" --debit --confirm & p1=$!
  scenario preauth $family $captured "${CARD[@]}" --preauth --capture --confirm & p2=$!
  scenario cancel $family 0400 "${CARD[@]}" --credit --confirm --cancel & p3=$!
  scenario undo $family 0420 "${CARD[@]}" --credit --undo & p4=$!
  scenario pending $family 0202 "${CARD[@]}" --credit --pending-confirm & p5=$!
  wait $p1; r1=$?; wait $p2; r2=$?; wait $p3; r3=$?; wait $p4; r4=$?; wait $p5; r5=$?
  FRAMES="0200 0202" CODES=32 check $family debit $r1
  if [ -n "$bank" ]; then
    FRAMES="0200 0200 0202" CODES="18 18" check $family preauth $r2
    FRAMES="0200 0202 0400" CODES="48 54" check $family cancel $r3
    FRAMES="0200 0420" CODES=48 UNDO='answer code="00" text="Desfaz. recebido"' check $family undo $r4
  else
    FRAMES="0100 0220 0222" CODES="18 25" check $family preauth $r2
    FRAMES="0200 0202 0400" CODES="48 58" check $family cancel $r3
    FRAMES="0200 0420" CODES=48 UNDO='result=0 code=48 terminal-id="TERM0001" terminal-number="001" nid=2 ' \
      check $family undo $r4
  fi
  FRAMES="0200 0202" CODES=48 check $family pending $r5
done
exit $failed
