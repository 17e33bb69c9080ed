#!/usr/bin/env bash
# The simulator as it runs where the host's opens and closes cannot be seen (macOS, the
# BSDs): it must end by what it receives. Built on Linux with that stand-in.
#   tests/simulator/stand_in.sh SIMULATOR PROGRAM SAMPLE_HEX
set -euo pipefail
sim=$1 program=$2 sample=$3
. "$(dirname "$0")/../scripts/checks.sh"
printf '0102\n' >"$tmp/other.hex"

# name | what the simulator expects | its --idle | its exit status | its last line
# A given --idle counts from the simulator's start, and the stand-in sees no open: the
# program's first byte comes after its 5 s settle. 15 s leave a program slow to start
# on a loaded machine ten seconds before it would find the line hung up.
cases=(
    "the image it expects: it ends a second after the last record|$sample|60|0|image received whole"
    "another image: it waits out --idle and fails|$tmp/other.hex|15|2|no byte from the host for 15 s"
)
for c in "${cases[@]}"; do
    IFS='|' read -r name expect idle want_rc want_last <<<"$c"
    # Gone first: the last case's log would pass for this one's device.
    rm -f "$tmp/sim.log"
    "$sim" --expect "$expect" --idle "$idle" --baud 115200 >"$tmp/sim.log" &
    pid=$!
    for _ in $(seq 200); do [ -s "$tmp/sim.log" ] && break; sleep 0.05; done
    host_rc=0
    "$program" "$sample" "$(head -n 1 "$tmp/sim.log")" 115200 >"$tmp/host.log" 2>&1 || host_rc=$?
    rc=0
    wait "$pid" || rc=$?
    last=$(tail -n 1 "$tmp/sim.log")
    if [ "$host_rc" -ne 0 ] || [ "$rc" -ne "$want_rc" ] ||
        [ "$last" != "zentrava-target: $want_last" ] || grep -q 'line settings' "$tmp/sim.log"; then
        failed "$name: program exit $host_rc, simulator exit $rc (wanted $want_rc)"
        cat "$tmp/host.log" "$tmp/sim.log"
    else
        echo "ok: $name"
    fi
done
finish "stand-in checks passed"
