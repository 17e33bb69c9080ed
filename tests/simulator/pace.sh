#!/usr/bin/env bash
# A talk before the announcement keeps the line's pace, counted from its start, when
# the simulator is late to run: a late wake-up does not push the rest of it back.
#
# The simulator's summary gives an efficiency only for a line that was paced: its own
# pseudo-terminal with --baud (the model), never a line nothing paces: its own without
# --baud, or with --device one end of a pseudo-terminal pair (socat's), which passes
# bytes as fast as they come whatever bit rate it is set to.
# It says too how late the machine let the simulator run, at worst.
#   tests/simulator/pace.sh SIMULATOR PROGRAM SAMPLE_HEX
set -euo pipefail
# Times from $EPOCHREALTIME, whose decimal point follows the locale.
export LC_NUMERIC=C
sim=$1 program=$2 sample=$3
. "$(dirname "$0")/../scripts/checks.sh"
. "$(dirname "$0")/../../tools/deps.sh"
if ! command -v socat >/dev/null; then
    echo "socat is not installed (Debian: apt-get install socat)"
    [ -n "${ZENTRAVA_NO_SKIP:-}" ] && exit 1
    exit 77
fi

# upload NAME SUMMARY_PATTERN SIMULATOR_OPTIONS...: the sample uploaded whole, and the
# summary line as the pattern wants it.
upload() {
    local name=$1 pattern=$2
    shift 2
    local log=$tmp/target.log
    # The device's name is printed once it is open: with --device, the program's end of
    # the pair is then ready too.
    sim_start "$log" "$sim" --expect "$sample" "$@" ||
        { failed "$name: no device (above)"; return 0; }
    local pid=$sim_pid device=$sim_device
    [ "${1:-}" = --device ] && device=$host_end
    local host_rc=0 rc=0
    "$program" "$sample" "$device" 115200 >"$tmp/host.log" 2>&1 || host_rc=$?
    wait $pid || rc=$?
    [ $host_rc -eq 0 ] && [ $rc -eq 0 ] ||
        { failed "$name: program exit $host_rc, simulator exit $rc: $(cat "$tmp/host.log" "$log")"; return; }
    grep -qE "^zentrava-target: records .*$pattern" "$log" ||
        failed "$name: the summary is not as wanted ($pattern): $(grep records "$log")"
    if [[ $pattern == *"not paced"* ]] && grep -q "efficiency [0-9]" "$log"; then
        failed "$name: an efficiency is given"
    fi
    echo "    $name: $(grep -o 'elapsed.*' "$log")"
}

# The pair: the simulator on one end, the program on the other.
socat pty,raw,echo=0,link="$tmp/target_end" pty,raw,echo=0,link="$tmp/host_end" 2>"$tmp/socat.log" &
for _ in $(seq 400); do [ -L "$tmp/target_end" ] && [ -L "$tmp/host_end" ] && break; sleep 0.05; done
[ -L "$tmp/host_end" ] || { failed "socat made no pair: $(cat "$tmp/socat.log")"; finish ""; }
host_end=$tmp/host_end

echo "--- what the summary says of the line's pace"
upload "own pseudo-terminal at 115200 bit/s" ", wire [0-9.]+ s, efficiency 0\.[0-9]+" --baud 115200
upload "own pseudo-terminal, no bit rate" ", line not paced: no efficiency"
upload "--device on a socat pair at 115200 bit/s" ", line not paced: no efficiency" \
    --device "$tmp/target_end" --baud 115200

echo "--- the summary says how late the machine let it run"
# Stopped for 1.5 s, as a loaded machine can keep it from running: an answer that the
# target could not give in time is then told from one the program missed. Stopped
# while it waits for the host (asleep, in the kernel), its wait ends at least 1.4 s
# past its 0.1 s; stopped in the middle of a talk of 5.3 s, its next byte leaves 1.5 s
# late.
# late_by NAME LOG: checks what the summary in LOG says.
late_by() {
    local late
    late=$(grep -oE 'woken late by up to [0-9.]+ s' "$2" | grep -oE '[0-9]+\.[0-9]+' || true)
    echo "    $1, stopped 1.5 s: woken late by up to ${late:-nothing} s"
    awk -v t="${late:-0}" 'BEGIN { exit !(t >= 1.4) }' ||
        failed "$1, stopped 1.5 s, the summary says: $(grep records "$2")"
}
stop_for_a_while() { kill -STOP "$1"; sleep 1.5; kill -CONT "$1"; }
log=$tmp/late.log
sim_start "$log" "$sim" --idle 40 || { failed "no device (above)"; finish ""; }
late_pid=$sim_pid
for _ in $(seq 400); do [ "$(awk '{ print $3 }' /proc/$late_pid/stat)" = S ] && break; done
stop_for_a_while $late_pid
kill -TERM $late_pid
wait $late_pid || true
late_by "waiting for the host" "$log"
sim_start "$log" "$sim" --baud 9600 --chatter-noise 5120 --idle 40 ||
    { failed "no device (above)"; finish ""; }
late_pid=$sim_pid device=$sim_device
exec {line}<>"$device"
stty -F "$device" raw -echo
printf x >&$line
timeout 30 head -c 1 <&$line >/dev/null || true
stop_for_a_while $late_pid
timeout 30 head -c $((5120 - 1)) <&$line >/dev/null || true
exec {line}>&-
# The host has let go: it may have ended already.
kill -TERM $late_pid 2>/dev/null || true
wait $late_pid || true
late_by "talking" "$log"

echo "--- a long talk keeps its pace though the simulator runs late"
# 5120 bytes of noise at 9600 bit/s (5.33 s), then the announcement 0.5 s later; the
# simulator is let run 5 ms of every 95, so that nearly every wait of its ends late.
# The first byte leaves at once, not with the rest at the end; the announcement comes
# at the line's time, where each wait's lateness added up would take minutes.
log=$tmp/talk.log
sim_start "$log" "$sim" --baud 9600 --chatter-noise 5120 --announce pyr42 --announce-delay 500 \
    --idle 40 || { failed "no device (above)"; finish ""; }
talk_pid=$sim_pid device=$sim_device
exec {line}<>"$device"
stty -F "$device" raw -echo
(
    while kill -STOP $talk_pid 2>/dev/null; do
        sleep 0.09
        kill -CONT $talk_pid 2>/dev/null || break
        sleep 0.005
    done
) &
jam=$!
# seconds_since T: from $EPOCHREALTIME T to now.
seconds_since() { awk -v from="$1" -v to="$EPOCHREALTIME" 'BEGIN { printf "%.2f", to - from }'; }
woke=$EPOCHREALTIME
printf x >&$line
timeout 30 head -c 1 <&$line >"$tmp/talk.bytes" || true
first=$(seconds_since "$woke")
timeout 30 head -c $((5120 + 5 - 1)) <&$line >>"$tmp/talk.bytes" || true
took=$(seconds_since "$woke")
kill $jam 2>/dev/null || true
wait $jam 2>/dev/null || true
kill -CONT $talk_pid 2>/dev/null || true
exec {line}>&-
kill $talk_pid 2>/dev/null || true
wait $talk_pid 2>/dev/null || true
[ "$(tail -c 5 "$tmp/talk.bytes")" = pyr42 ] || failed "the talk did not end with the announcement"
echo "    its first byte came $first s after the wake, the announcement $took s (the line's pace: 5.83 s)"
# Room for a loaded machine on each side: only a talk held back whole, or a lateness
# that adds up, goes past it.
awk -v t="$first" 'BEGIN { exit !(t < 2.5) }' || failed "the talk's first byte took $first s"
awk -v t="$took" 'BEGIN { exit !(t < 5.83 + 2.5) }' ||
    failed "the talk took $took s: its pace slipped"

finish "pace checks passed"
