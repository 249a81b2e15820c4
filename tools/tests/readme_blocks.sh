#!/usr/bin/env bash
# readme_blocks.sh SOURCE_DIR BUILD_DIR [console] - runs the shell blocks of README.md and
# tools/README.md (the ```sh fenced ones) as a user pastes them at the top of the clone after
# `make demo`, and checks that each does what the text around it says:
#   - a module block (one with a step of tarvo_core_sim that makes a transaction): each step's
#     frame at the host (a --credit or --debit 0200, --preauth 0100, --capture 0220 (the bank
#     module's both 0200), --cancel 0400, --undo 0420, --confirm and --pending-confirm 0202, the
#     confirmation of a capture 0222) and each transaction step's approved reply ("result=0
#     code=N" with its code, and its short "answer code=\"00\"" line), the block ending by itself;
#     a block with --probe: the module's answers "00" (confirmed) when the block confirms a sale and
#     "86" (undone) when it undoes one, each with its meaning;
#   - the console block (one starting Mirante; run only with "console", when the console is
#     built): started before the simulator and without XDG_RUNTIME_DIR (so that its only place
#     for the single-instance lock is the tree's tmp/), the console talks with the simulator (its
#     first request, 26), writes no refusal and names no missing file, and, stopped by the
#     block's kill, keeps its view mode in the tree's config/console.ini (the block prints it);
#   - the reprint store's sqlite3 recipe of README.md (when sqlite3 is installed): pasted after the
#     L0503 block without its last line, it prints the row the README shows;
#   - a sample output (an indented block after a paragraph ending "prints:"): its lines are
#     printed by the ```sh block before it, in that order (other lines may come between: the
#     programs of a block print into one terminal); a "..." line only says that lines are left
#     out, and a <...> in a line stands for what changes from run to run;
#   - every block: it ends by removing the tree it made, leaving nothing under its TMPDIR (the
#     console's too), leaves none of the programs it started running, and leaves no variable of
#     its own in the shell (the tree's TARVO_DIR and key variable above all: a simulator run
#     afterwards without --base would look for the removed tree).
# Each block is fed to an interactive shell, as a paste into a terminal is (a job that has ended
# and was reaped is no longer known to `wait %N` there, unlike in a script), and that shell
# already runs two background jobs of its own, as a user's may: the block must stop and wait for
# what it started alone, leaving those two running.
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

# The sample outputs of a markdown file, each into PREFIX<n>.sample<k> for the n-th ```sh block
# before it.
samples() {
  awk -v prefix="$2" '
    /^```sh[[:space:]]*$/ { n++; inside = 1; next }
    inside && /^```[[:space:]]*$/ { inside = 0; last = ""; next }
    inside { next }
    sample && /^    / { sub(/^    /, ""); print > file; next }
    sample { sample = 0; close(file); last = "" }
    /^    / && n > 0 && last ~ /prints:[[:space:]]*$/ {
      k++; sample = 1; file = prefix n ".sample" k; sub(/^    /, ""); print > file; next
    }
    /[^[:space:]]/ { last = $0 }
  ' "$1"
}
samples "$SRC/README.md" "$WORK/readme-"
samples "$SRC/tools/README.md" "$WORK/tools-readme-"

# Whether the output holds the sample's lines in its order: the first line of the sample that it
# does not, else nothing.
missing_line() {
  awk -v sample="$1" '
    # The line as the pattern says: its literal pieces in order, each <...> standing for at least
    # one character.
    function fits(line, p,    pos, piece) {
      if (!match(p, /<[^<>]*>/)) return line == p
      piece = substr(p, 1, RSTART - 1)
      if (substr(line, 1, length(piece)) != piece) return 0
      pos = length(piece) + 1
      p = substr(p, RSTART + RLENGTH)
      while (match(p, /<[^<>]*>/)) {
        piece = substr(p, 1, RSTART - 1)
        p = substr(p, RSTART + RLENGTH)
        if (piece == "") continue
        i = index(substr(line, pos + 1), piece)
        if (i == 0) return 0
        pos = pos + i + length(piece)
      }
      return length(line) - length(p) >= pos && substr(line, length(line) - length(p) + 1) == p
    }
    BEGIN {
      while ((getline l < sample) > 0) if (l !~ /^[[:space:]]*\.\.\.[[:space:]]*$/) want[++n] = l
      j = 1
    }
    j <= n && fits($0, want[j]) { j++ }
    END { if (j <= n) print want[j] }
  ' "$2"
}

# The sqlite3 recipe (an indented command line and the row it prints) after the first block of
# README.md, the L0503 one, without its last line; then the tree goes, as the text says.
recipe=$(sed -n 's/^    \(sqlite3 .*\)$/\1/p' "$SRC/README.md")
row=$(sed -n '/^    sqlite3 /{n;s/^    //p;}' "$SRC/README.md")
if [ -z "$recipe" ] || [ -z "$row" ]; then
  echo "no sqlite3 recipe with its row in README.md"; exit 1
elif command -v sqlite3 >/dev/null; then
  { sed '$d' "$WORK/readme-1.sh"; echo "$recipe"; tail -n 1 "$WORK/readme-1.sh"; } >"$WORK/readme-sqlite.sh"
else
  echo "skipped the sqlite3 recipe: sqlite3 is not installed"
fi

pids=()
blocks=()
for block in "$WORK"/*.sh; do
  name=$(basename "$block" .sh)
  if grep -q 'Mirante' "$block" && [ "$CONSOLE" != console ]; then
    echo "skipped $name: the console is not built"
    continue
  fi
  # Before the block, two jobs of the shell's own; after it, where its tree was (each block makes
  # its own in TREE), the shell's children then (its own two, the ps, and whatever the block left
  # running), and whether its own two still run.
  # The block's tree is named as soon as the block has made it (the block's last line unsets
  # TREE with its other variables); the shell's variables are listed before and after the block.
  { echo 'sleep 1000 & readme_own1=$!; sleep 1001 & readme_own2=$!'
    printf 'compgen -v | sort >%q\n' "$WORK/$name.vars-before"
    awk '{ print } !named && /^TREE=/ { print "echo \"block tree=$TREE\""; named = 1 }' "$block"
    printf '\ncompgen -v | sort >%q\n' "$WORK/$name.vars-after"
    printf 'ps -o pid=,args= --ppid $$ >%q\n' "$WORK/$name.children"
    echo 'kill -0 $readme_own1 $readme_own2 && echo "own jobs still running=$readme_own1 $readme_own2"'
    echo 'kill $readme_own1 $readme_own2'
  } >"$WORK/$name.paste"
  mkdir "$WORK/$name.tmp"
  # A block that preloads libfaketime into a module of a sanitizer build (the sanitizer's runtime
  # then no longer first among its libraries) runs as it does in a plain build.
  (cd "$WORK/top" && exec env -u XDG_RUNTIME_DIR -u QT_QPA_PLATFORM TMPDIR="$WORK/$name.tmp" \
     ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" PS1= PS2= timeout -k 5 90 bash --norc --noprofile -i <"$WORK/$name.paste" >"$WORK/$name.out" 2>&1) &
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
  # The shell's own two jobs outlived the block, and nothing else the shell started still runs.
  own=$(sed -n 's/^own jobs still running=//p' "$out" | tail -1)
  [ -n "$own" ] || fail "$name" "the block stopped the shell's own background jobs"
  if [ -f "$WORK/$name.children" ]; then
    left=$(awk -v own=" $own " 'index(own, " " $1 " ") == 0 && $2 != "ps"' "$WORK/$name.children")
    [ -z "$left" ] || fail "$name" "the block left running: $left"
  fi
  # A variable the block set and left behind (the tree's own, or one of the block's).
  if [ -f "$WORK/$name.vars-before" ] && [ -f "$WORK/$name.vars-after" ]; then
    added=$(comm -13 "$WORK/$name.vars-before" "$WORK/$name.vars-after" | grep -vxE '_|BASH_.*|PIPESTATUS|LINES|COLUMNS' | tr '\n' ' ')
    [ -z "$added" ] || fail "$name" "the block left these variables in the shell: $added"
  fi
  # An error of the shell itself (a job that is gone by the time the block waits for it, a
  # command not found); the notices of a shell without a terminal are not errors.
  grep -E '^bash: ' "$out" | grep -vE 'cannot set terminal process group|no job control in this shell' &&
    fail "$name" "the shell reported an error"
  steps=$(grep -oE -- '--(credit|debit|preauth|capture|cancel|undo|confirm|pending-confirm)( |$)' "$block" | sort -u)
  for sample in "$WORK/$name".sample*; do
    [ -f "$sample" ] || continue
    line=$(missing_line "$sample" "$out")
    [ -z "$line" ] || fail "$name" "the sample output after it shows a line it did not print (or not there): $line"
  done
  if [ "$name" = readme-sqlite ]; then
    grep -qxF "$row" "$out" || fail "$name" "the sqlite3 recipe did not print $row"
  fi
  if [ -n "$steps" ]; then
    bank=; grep -q -- '--layout bank' "$block" && bank=1
    for step in $steps; do
      # The frame the step makes the module send, and the code of the approved reply it gets.
      case $step in
        --credit) mti=0200 code=48 ;;
        --debit) mti=0200 code=32 ;;
        --preauth) mti=${bank:+0200}; mti=${mti:-0100}; code=18 ;;
        --capture) mti=${bank:+0200}; mti=${mti:-0220}; code=${bank:+18}; code=${code:-25} ;;
        --cancel) mti=0400 code=${bank:+54}; code=${code:-58} ;;
        --undo) mti=0420 code= ;;
        --confirm|--pending-confirm) mti=0202 code= ;;
      esac
      # A capture's confirmation is the advice's 0222 (the bank module's: 0202).
      case $step in
        --confirm) grep -q -- '--capture' "$block" && [ -z "$bank" ] && mti=0222 ;;
      esac
      grep -qE "^frame .* mti=$mti " "$out" || fail "$name" "the host never printed the $mti of $step"
      if [ -n "$code" ]; then
        grep -q "result=0 code=$code " "$out" || fail "$name" "no approved reply to $step (code $code)"
      fi
    done
    if grep -qE -- '--(credit|debit|preauth|capture|cancel)( |$)' "$block"; then
      grep -q '^  answer code="00" text="' "$out" || fail "$name" "no approved reply printed with its code and text"
    fi
    if grep -q -- '--probe' "$block"; then
      if grep -qE -- '--confirm( |$)' "$block"; then
        grep -q '^probe answer mti=0610 code=00 .* meaning="approved and confirmed"' "$out" ||
          fail "$name" "the confirmed sale was not answered \"00\" with its meaning"
      fi
      if grep -qE -- '--undo( |$)' "$block"; then
        grep -q '^probe answer mti=0610 code=86 .* meaning="undone, ' "$out" ||
          fail "$name" "the undone sale was not answered \"86\" with its meaning"
      fi
      grep -q '^probe answer mti=0610 ' "$out" || fail "$name" "no probe was answered"
    fi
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
  # The block removed the tree it made: nothing of it is left under its TMPDIR (nor the
  # runtime-$USER folder Qt makes in the temporary folder for a program started without
  # XDG_RUNTIME_DIR).
  [ -n "$tree" ] || fail "$name" "the block named no tree"
  left=$(find "$WORK/$name.tmp" -mindepth 1 -maxdepth 1 -printf '%f ')
  [ -z "$left" ] || fail "$name" "the block left $left under its TMPDIR ($tree)"
  if [ $bad -ne 0 ]; then
    echo "---- $name"; cat "$block"; echo "---- its output"; cat "$out"; echo "----"
  else
    echo "passed $name"
  fi
done
exit $failed
