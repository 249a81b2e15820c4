#!/usr/bin/env bash
# readme_blocks.sh SOURCE_DIR BUILD_DIR [console] - runs the shell blocks of README.md and
# tools/README.md (the ```sh fenced ones) as a user pastes them at the top of the clone after
# `make demo`, and checks that each does what the text around it says:
#   - a module block (one with --confirm): the sale approved (a reply "result=0 code=48") and the
#     host's line of the confirmation's 0202, the block ending by itself;
#   - the console block (one starting Mirante; run only with "console", when the console is
#     built): started before the simulator and without XDG_RUNTIME_DIR (so that its only place
#     for the single-instance lock is the tree's tmp/), the console talks with the simulator (its
#     first request, 26), writes no refusal and names no missing file, and, stopped by the
#     block's kill, keeps its view mode in the tree's config/console.ini (the block prints it);
#   - every block: it ends by removing the tree it made, leaving nothing under its TMPDIR.
# Each block is fed to an interactive shell, as a paste into a terminal is (a job that has ended
# and was reaped is no longer known to `wait %N` there, unlike in a script).
# The blocks run side by side, each in a directory whose "build" is BUILD_DIR and with a TMPDIR
# of its own in a scratch folder (its tree lands there, so whatever is left there after the block
# is the block's). A block that does not end within a minute and a half is stopped and fails.
# Exit 0 when every block passed.
set -u
SRC=$1
BUILD=$(realpath "$2")
CONSOLE=${3:-}
WORK=$(mktemp -d /tmp/readme_blocks_XXXXXX)
trap 'rm -rf "$WORK"' EXIT
mkdir "$WORK/top" && ln -s "$BUILD" "$WORK/top/build"

# The ```sh blocks of a markdown file, each into its own file PREFIX<n>.sh.
extract() {
  awk -v prefix="$2" '
    /^```sh[[:space:]]*$/ { n++; inside = 1; file = prefix n ".sh"; printf "" > file; next }
    inside && /^```[[:space:]]*$/ { inside = 0; close(file); next }
    inside { print > file }
  ' "$1"
}
extract "$SRC/README.md" "$WORK/readme-"
extract "$SRC/tools/README.md" "$WORK/tools-readme-"

pids=()
blocks=()
for block in "$WORK"/*.sh; do
  name=$(basename "$block" .sh)
  if grep -q 'Mirante' "$block" && [ "$CONSOLE" != console ]; then
    echo "skipped $name: the console is not built"
    continue
  fi
  # After the block: where its tree was (each block makes its own in TREE).
  printf '\necho "block tree=$TREE"\n' >>"$block"
  mkdir "$WORK/$name.tmp"
  (cd "$WORK/top" && exec env -u XDG_RUNTIME_DIR -u QT_QPA_PLATFORM TMPDIR="$WORK/$name.tmp" \
     PS1= PS2= timeout -k 5 90 bash --norc --noprofile -i <"$block" >"$WORK/$name.out" 2>&1) &
  pids+=($!)
  blocks+=("$name")
done
[ ${#blocks[@]} -gt 0 ] || { echo "no \`\`\`sh block found in the READMEs"; exit 1; }

failed=0
fail() {
  echo "FAILED $1: $2"
  bad=1
  failed=1
}
for i in "${!blocks[@]}"; do
  name=${blocks[$i]}
  bad=0
  wait "${pids[$i]}"
  rc=$?
  out=$WORK/$name.out
  block=$WORK/$name.sh
  tree=$(sed -n 's/^block tree=//p' "$out" | tail -1)
  [ $rc -eq 124 ] || [ $rc -eq 137 ] && fail "$name" "did not end within 90 s"
  # An error of the shell itself (a job that is gone by the time the block waits for it, a
  # command not found); the notices of a shell without a terminal are not errors.
  grep -E '^bash: ' "$out" | grep -vE 'cannot set terminal process group|no job control in this shell' &&
    fail "$name" "the shell reported an error"
  if grep -q -- '--confirm' "$block"; then
    grep -q 'result=0 code=48' "$out" || fail "$name" "no approved reply to the sale"
    grep -qE '^frame .* mti=0202 ' "$out" || fail "$name" "the host never printed the confirmation's 0202"
  elif grep -q 'Mirante' "$block"; then
    grep -q '^console connected' "$out" || fail "$name" "the console never connected to the simulator"
    grep -q '^console request code=26 ' "$out" || fail "$name" "the console sent no first request"
    grep -E '^Mirante: .*(not found|not used)' "$out" && fail "$name" "the console missed a file of the tree"
    grep -E '^Mirante: .*(instância|instance)' "$out" && fail "$name" "the console refused to start"
    # Stopped by the block's kill, the console keeps its view mode in the tree's console.ini,
    # which the block prints once the console has ended.
    grep -q '^TipoVisualizacao=' "$out" || fail "$name" "the view mode is not in $tree/config/console.ini"
  else
    fail "$name" "a block this test does not know how to check"
  fi
  kill -KILL -- -"${pids[$i]}" 2>/dev/null  # whatever of the block still runs
  # The block removed the tree it made: nothing of it is left under its TMPDIR. (Qt makes its
  # own runtime-$USER there for a program started without XDG_RUNTIME_DIR: not the block's.)
  [ -n "$tree" ] || fail "$name" "the block named no tree"
  left=$(find "$WORK/$name.tmp" -mindepth 1 -maxdepth 1 ! -name "runtime-$(id -un)" -printf '%f ')
  [ -z "$left" ] || fail "$name" "the block left $left under its TMPDIR ($tree)"
  if [ $bad -ne 0 ]; then
    echo "---- $name"; cat "$block"; echo "---- its output"; cat "$out"; echo "----"
  else
    echo "passed $name"
  fi
done
exit $failed
