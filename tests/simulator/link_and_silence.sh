#!/usr/bin/env bash
# What the simulator does with --link after its start-up look, and the silence of a host
# that opens the device and never writes:
# - something that comes at PATH between the simulator's start and its link survives,
#   and the simulator says why it did not link (it stops itself in that window when
#   ZENTRAVA_TARGET_STOP_BEFORE_LINK is set, and goes on when told);
# - a link made where nothing was, or over an old one, is its own: gone at its end;
# - two simulators with the same --link: the first one's end leaves the second's link;
# - a hang-up at the host's probe keeps the device's number until the simulator ends,
#   so that no other device comes under the name that the host opens next;
# - a host that opens the device and never writes has come: without --idle the
#   simulator ends after its 30 s of silence.
#   tests/simulator/link_and_silence.sh SIMULATOR
set -euo pipefail
sim=$1
. "$(dirname "$0")/../scripts/checks.sh"

# device_of LOG: the device a simulator printed into LOG, waited for up to 20 s.
device_of() {
    for _ in $(seq 400); do [ -s "$1" ] && break; sleep 0.05; done
    head -n 1 "$1"
}

# Started first: the silent host's case takes longest, and waits beside the others.
echo "--- a host that opens the device and never writes (30 s)"
"$sim" >"$tmp/silent.log" 2>&1 &
silent=$!
silent_device=$(device_of "$tmp/silent.log")
[[ $silent_device == /dev/* ]] || failed "the silent host's simulator printed no device"
exec 7<>"$silent_device"

echo "--- a hang-up at the host's probe: the name goes, and no other device comes under it"
# The host opens the name twice: its probe, then its open. The kernel gives a freed
# number to the next terminal that is made, so a simulator that let go of its number at
# the hang-up could have its host open another simulator's device the second time.
"$sim" --hangup-at probe --idle 20 >"$tmp/probe.log" 2>&1 &
probe=$!
probe_device=$(device_of "$tmp/probe.log")
[[ $probe_device == /dev/* ]] || failed "the probe's simulator printed no device"
: <>"$probe_device"
for _ in $(seq 400); do [ -e "$probe_device" ] || break; sleep 0.05; done
[ ! -e "$probe_device" ] || failed "a hang-up at the probe: $probe_device is still there"
"$sim" --idle 5 >"$tmp/next.log" 2>&1 &
next=$!
next_device=$(device_of "$tmp/next.log")
[ "$next_device" != "$probe_device" ] && [ ! -e "$probe_device" ] ||
    failed "a hang-up at the probe: the next simulator's device came under its name"
kill -0 $probe 2>/dev/null || failed "a hang-up at the probe: the simulator ended at once"
kill -TERM $probe $next 2>/dev/null || true
rc=0
wait $probe || rc=$?
wait $next || true
[ "$rc" -eq 2 ] && grep -q "^zentrava-target: hung up at the host's probe as asked, at " "$tmp/probe.log" ||
    failed "a hang-up at the probe: exit $rc, $(tail -n 1 "$tmp/probe.log")"

echo "--- something put at PATH after the start, before the link"
# what is at PATH at the start | what comes there meanwhile | the message
cases=(
    "nothing|file|a regular file is there"
    "nothing|directory|a directory is there"
    "nothing|link to a file|a symbolic link to $tmp/fw.hex, which is no terminal device, is there"
    "old link|file|a regular file is there"
)
printf '0003AABBCC\n' >"$tmp/fw.hex"
for c in "${cases[@]}"; do
    IFS='|' read -r before meanwhile message <<<"$c"
    place=$tmp/port
    rm -rf "$place"
    [ "$before" = "old link" ] && ln -s /dev/pts/999999 "$place"
    ZENTRAVA_TARGET_STOP_BEFORE_LINK=1 "$sim" --link "$place" --idle 5 >"$tmp/out" 2>"$tmp/err" &
    pid=$!
    stopped=""
    for _ in $(seq 400); do
        [[ $(ps -o stat= -p $pid) == T* ]] && { stopped=1; break; }
        sleep 0.05
    done
    [ -n "$stopped" ] || { failed "$before, then $meanwhile: the simulator never stopped before linking"; kill $pid; wait $pid || true; continue; }
    rm -rf "$place"
    case $meanwhile in
        file) cp "$tmp/fw.hex" "$place" ;;
        directory) mkdir "$place" ;;
        "link to a file") ln -s "$tmp/fw.hex" "$place" ;;
    esac
    kill -CONT $pid
    rc=0
    wait $pid || rc=$?
    case $meanwhile in
        file) [ -f "$place" ] && [ ! -L "$place" ] && [ "$(cat "$place")" = 0003AABBCC ] ;;
        directory) [ -d "$place" ] && [ ! -L "$place" ] ;;
        "link to a file") [ "$(readlink "$place")" = "$tmp/fw.hex" ] ;;
    esac || failed "$before, then $meanwhile: it is changed or gone: $(ls -ld "$place" 2>&1)"
    [ "$rc" -eq 1 ] || failed "$before, then $meanwhile: exit $rc, wanted 1"
    [ ! -s "$tmp/out" ] || failed "$before, then $meanwhile: it started anyway: $(cat "$tmp/out")"
    grep -qF "zentrava-target: --link $place: $message; " "$tmp/err" ||
        failed "$before, then $meanwhile: the message says: $(cat "$tmp/err")"
    if ls "$tmp" | grep -q zentrava-target-; then failed "$before, then $meanwhile: a link made beside PATH is left"; fi
done

echo "--- its own link goes at its end, made where nothing was or over an old one"
for before in nothing "old link"; do
    rm -rf "$tmp/port"
    [ "$before" = "old link" ] && ln -s /dev/pts/999999 "$tmp/port"
    "$sim" --link "$tmp/port" --idle 20 >"$tmp/own.log" 2>&1 &
    own=$!
    own_device=$(device_of "$tmp/own.log")
    [ -n "$own_device" ] && [ "$(readlink "$tmp/port")" = "$own_device" ] ||
        failed "$before there: no link to its device '$own_device': $(ls -ld "$tmp/port" 2>&1)"
    kill -TERM $own
    wait $own || true
    [ ! -L "$tmp/port" ] || failed "$before there: its own link is left after its end"
done

echo "--- two simulators with the same --link: the first one's end leaves the second's"
rm -rf "$tmp/port"
"$sim" --link "$tmp/port" --idle 20 >"$tmp/first.log" 2>&1 &
first=$!
first_device=$(device_of "$tmp/first.log")
"$sim" --link "$tmp/port" --idle 20 >"$tmp/second.log" 2>&1 &
second=$!
second_device=$(device_of "$tmp/second.log")
[ -n "$first_device" ] && [ -n "$second_device" ] && [ "$first_device" != "$second_device" ] ||
    failed "two devices wanted: '$first_device', '$second_device'"
[ "$(readlink "$tmp/port")" = "$second_device" ] || failed "the second did not link: $(readlink "$tmp/port")"
kill -TERM $first
wait $first || true
[ "$(readlink "$tmp/port")" = "$second_device" ] ||
    failed "after the first's end, the link names '$(readlink "$tmp/port")', not the second's $second_device"
kill -TERM $second
wait $second || true
[ ! -L "$tmp/port" ] || failed "the second's own link is left after its end"

# The silent host's simulator: 30 s after the open, with some room for a loaded machine.
rc=0
for _ in $(seq 90); do kill -0 $silent 2>/dev/null || break; sleep 1; done
if kill -0 $silent 2>/dev/null; then
    failed "a host that opened the device and wrote nothing: the simulator still waits after 90 s"
    kill -TERM $silent
fi
wait $silent || rc=$?
exec 7>&-
[ "$rc" -eq 2 ] && grep -qx "zentrava-target: no byte from the host for 30 s" "$tmp/silent.log" ||
    failed "a silent host: exit $rc, $(tail -n 1 "$tmp/silent.log")"

finish "link and silence checks passed"
