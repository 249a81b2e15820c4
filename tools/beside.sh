#!/usr/bin/env bash
# Runs a side job at low priority while the main command runs, and fails when either failed.
#   tools/beside.sh "<what the side job is>" "<side command>" -- <main command...>
# The side job's output goes to a file, printed whole when it failed; the main command's output
# goes where this script's does. The side job takes the processors the main one leaves idle (the
# waits of the end-to-end tests, the last tests of a run); once the main command is done it goes
# on alone until it ends.
set -u
if [ $# -lt 4 ] || [ "$3" != "--" ]; then
    echo "usage: $0 \"<what>\" \"<side command>\" -- <main command...>" >&2
    exit 2
fi
what=$1
side=$2
shift 3

log=$(mktemp "${TMPDIR:-/tmp}/beside.XXXXXX") || exit 2
nice -n 15 bash -c "$side" >"$log" 2>&1 &
pid=$!
# A stop of this script (Ctrl-C, SIGTERM) ends the side job too.
trap 'kill -- "$pid" 2>/dev/null; rm -f "$log"; exit 130' INT TERM

"$@"
main=$?

if [ $main -eq 0 ]; then
    echo "== waiting for $what (started beside the run above)"
fi
wait "$pid"
sideRc=$?
trap - INT TERM
if [ $sideRc -ne 0 ]; then
    echo "== $what failed (exit $sideRc); its output:"
    cat "$log"
else
    echo "== $what done"
fi
rm -f "$log"
[ $main -eq 0 ] && [ $sideRc -eq 0 ]
