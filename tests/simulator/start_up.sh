#!/usr/bin/env bash
# The simulator's start as a user meets it: --link never harms what is at its path, an
# --expect file that gives no image is reported at once, and without --idle the
# simulator waits for a user who is slow to type the program's command.
#   tests/simulator/start_up.sh SIMULATOR PROGRAM SAMPLE_HEX
set -euo pipefail
sim=$1 program=$2 sample=$3
. "$(dirname "$0")/../scripts/checks.sh"

# Started first: the slow user's case takes longest, and waits beside the others.
"$sim" --expect "$sample" --baud 115200 >"$tmp/slow.log" 2>&1 &
slow=$!
slow_from=$SECONDS

echo "--- --link where something else is"
printf '0003AABBCC\n' >"$tmp/fw.hex"
mkdir "$tmp/dir"
ln -s "$tmp/fw.hex" "$tmp/to-file"
ln -s /dev/null "$tmp/to-null"
# place | what must be left there (a file's content, or a link's target) | the message
cases=(
    "$tmp/fw.hex|content:0003AABBCC|a regular file is there"
    "$tmp/dir|directory|a directory is there"
    "$tmp/to-file|link:$tmp/fw.hex|a symbolic link to $tmp/fw.hex, which is no terminal device"
    "$tmp/to-null|link:/dev/null|a symbolic link to /dev/null, which is no terminal device"
)
for c in "${cases[@]}"; do
    IFS='|' read -r place kept message <<<"$c"
    rc=0
    timeout 10 "$sim" --link "$place" --idle 2 >"$tmp/out" 2>"$tmp/err" || rc=$?
    case $kept in
        content:*) [ -f "$place" ] && [ "$(cat "$place")" = "${kept#content:}" ] ;;
        directory) [ -d "$place" ] && [ ! -L "$place" ] ;;
        link:*) [ "$(readlink "$place")" = "${kept#link:}" ] ;;
    esac || failed "--link $place: what was there is changed or gone"
    [ "$rc" -eq 1 ] || failed "--link $place: exit $rc, wanted 1"
    [ ! -s "$tmp/out" ] || failed "--link $place: it started anyway: $(cat "$tmp/out")"
    grep -qF "zentrava-target: --link $place: $message" "$tmp/err" ||
        failed "--link $place: the message says: $(cat "$tmp/err")"
done
[ "$(cat "$tmp/fw.hex")" = 0003AABBCC ] || failed "the firmware file is changed"

echo "--- --link over a link an earlier run left, its device gone"
ln -s /dev/pts/999999 "$tmp/left"
rm -f "$tmp/out"  # the cases above wrote it; their text would pass for the device
"$sim" --link "$tmp/left" --idle 20 >"$tmp/out" 2>"$tmp/err" &
pid=$!
for _ in $(seq 200); do [ -s "$tmp/out" ] && break; sleep 0.05; done
device=$(head -n 1 "$tmp/out")
[ -n "$device" ] && [ "$(readlink "$tmp/left")" = "$device" ] ||
    failed "the old link is not replaced: $(readlink "$tmp/left"); $(cat "$tmp/err")"
kill -TERM $pid
wait $pid || true
[ ! -e "$tmp/left" ] && [ ! -L "$tmp/left" ] || failed "the simulator's own link is left behind"

echo "--- --expect that gives no image"
printf '01 2\n' >"$tmp/half.hex"
printf '010' >"$tmp/odd.hex"
printf ':10000000\n' >"$tmp/text.hex"
# file | the message
cases=(
    "$tmp/none.hex|cannot be read"
    "$tmp/dir|cannot be read"
    "$tmp/half.hex|has a line break or blank inside a pair"
    "$tmp/odd.hex|ends in half a pair"
    "$tmp/text.hex|holds something other than hexadecimal digit pairs"
)
for c in "${cases[@]}"; do
    IFS="|" read -r file message <<<"$c"
    rc=0
    timeout 10 "$sim" --expect "$file" >"$tmp/out" 2>"$tmp/err" || rc=$?
    [ "$rc" -eq 1 ] || failed "--expect $file: exit $rc, wanted 1 at once"
    [ ! -s "$tmp/out" ] || failed "--expect $file: it started anyway: $(cat "$tmp/out")"
    grep -qE "^zentrava-target: --expect $file: $message\$" "$tmp/err" ||
        failed "--expect $file: the message says: $(cat "$tmp/err")"
done

echo "--- --idle, when given, counts before the host comes too"
rc=0
timeout 20 "$sim" --idle 2 >"$tmp/out" 2>&1 || rc=$?
[ "$rc" -eq 2 ] && [ "$(tail -n 1 "$tmp/out")" = "zentrava-target: no byte from the host for 2 s" ] ||
    failed "--idle 2 with no host: exit $rc, $(tail -n 1 "$tmp/out")"

echo "--- without --idle, the user may take longer than its 30 s to start the program"
while [ $((SECONDS - slow_from)) -lt 33 ]; do sleep 1; done
if ! kill -0 $slow 2>/dev/null; then
    failed "the simulator gave up on a slow user: $(cat "$tmp/slow.log")"
else
    host_rc=0
    "$program" "$sample" "$(head -n 1 "$tmp/slow.log")" 115200 >"$tmp/host.log" 2>&1 || host_rc=$?
    rc=0
    wait $slow || rc=$?
    [ "$host_rc" -eq 0 ] && [ "$rc" -eq 0 ] ||
        failed "the upload after the wait: program exit $host_rc, simulator exit $rc:
$(cat "$tmp/host.log" "$tmp/slow.log")"
fi

finish "start-up checks passed"
