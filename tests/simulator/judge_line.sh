#!/usr/bin/env bash
# --judge-line: a target listening at one setting hears a host at another as noise,
# and the summary names the setting the line was at; at the right one, nothing changes.
#   tests/simulator/judge_line.sh SIMULATOR PROGRAM SAMPLE_HEX
set -euo pipefail
sim=$1 program=$2 sample=$3
. "$(dirname "$0")/../scripts/checks.sh"

# upload NAME JUDGE PROGRAM_BAUD WANT_EXIT PATTERN...: the simulator judging at JUDGE,
# the program at PROGRAM_BAUD; the simulator's exit status and lines of its output.
upload() {
    local name=$1 judge=$2 baud=$3 want=$4 pattern
    shift 4
    local log=$tmp/target.log device rc=0
    rm -f "$log"
    "$sim" --expect "$sample" --baud 115200 --judge-line "$judge" --idle 20 >"$log" 2>&1 &
    local pid=$!
    for _ in $(seq 400); do [ -s "$log" ] && break; sleep 0.05; done
    device=$(head -n 1 "$log")
    "$program" "$sample" "$device" "$baud" 2 >"$tmp/host.log" 2>&1 || true
    # A host that let go after bytes not understood is not waited for (--idle's 20 s).
    local before=$SECONDS
    wait $pid || rc=$?
    [ $((SECONDS - before)) -lt 10 ] ||
        failed "$name: the simulator ended $((SECONDS - before)) s after the host"
    [ $rc -eq "$want" ] || failed "$name: simulator exit $rc, not $want: $(cat "$log")"
    for pattern; do
        grep -qF "$pattern" "$log" || failed "$name: no \"$pattern\" in: $(cat "$log")"
    done
    if [ "$want" -eq 0 ] && grep -q "not understood" "$log"; then
        failed "$name: bytes not understood at the right setting: $(cat "$log")"
    fi
}

# Noise: not even the wake-up byte is taken.
upload "the program at 19200, the target at 115200" 115200 19200 2 \
    "zentrava-target: line set to 19200 8N1, the target listens at 115200 8N1" \
    "zentrava-target: records 0, bytes 0" "before download mode"
upload "the target listening for even parity" 115200:8E1 115200 2 \
    "zentrava-target: line set to 115200 8N1, the target listens at 115200 8E1"
upload "the program at the target's rate" 115200:8N1 115200 0 \
    "zentrava-target: image received whole"
# A bad frame is refused at the start.
if "$sim" --judge-line 115200:9N1 >"$tmp/bad.log" 2>&1; then failed "a frame of 9 data bits taken"; fi
grep -q "bad frame for --judge-line" "$tmp/bad.log" || failed "bad frame: $(cat "$tmp/bad.log")"
finish "--judge-line hears a wrong rate and frame as noise, and the right one as before"
