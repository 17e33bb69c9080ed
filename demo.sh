#!/usr/bin/env bash
# Builds everything, starts the target simulator on a pseudo-terminal and uploads the
# sample firmware to it, as an operator would; then checks what the target received.
# However it ends, the simulator is ended with it.
set -euo pipefail
cd "$(dirname "$0")"
. tools/deps.sh
. tools/jobs.sh
echo "==> Checking the Debian packages the build needs"
ensure_packages "${BUILD_PACKAGES[@]}"
echo "==> Building the program and the target simulator in build/ (the first time: about a minute)"
run_job build_tree build
echo "==> Starting the target simulator"

log=$scratch/target.log
errors=$scratch/target.errors
link=$(mktemp -u /tmp/zentrava-demo-XXXXXX)
# The simulator removes its link as it ends, unless it is killed: then only a link that
# is still its own goes (to the device it printed), not what another put there.
device=""
at_exit '[ -z "$device" ] || [ "$(readlink "$link" 2>/dev/null)" != "$device" ] || rm -f "$link"'
start_job ./build/tools/zentrava-target --link "$link" --baud 115200 --expect samples/demo.hex \
    --idle 20 >"$log" 2>"$errors"
sim=$!
# It prints its device's path once the device is there; without it there is no demo.
for _ in $(seq 100); do
    [ -s "$log" ] && break
    kill -0 $sim 2>/dev/null || break
    sleep 0.1
done
device=$(head -n 1 "$log")
if [ -z "$device" ]; then
    cat "$errors" "$log"
    echo "demo FAILED: the target simulator did not start (its output, if any, is above)"
    exit 1
fi
echo "==> Target simulator ready on $device, linked as $link; uploading to it:"
echo "\$ zentrava samples/demo.hex $link 115200"

rc=0
# In the foreground, as an operator runs it: Ctrl+C reaches it as it would them.
./build/src/zentrava samples/demo.hex "$link" 115200 || rc=$?
simrc=0
wait $sim || simrc=$?
tail -n +2 "$log"
cat "$errors"
if [ $rc -ne 0 ] || [ $simrc -ne 0 ]; then
    echo "demo FAILED: zentrava exit $rc, target exit $simrc"
    exit 1
fi
echo "demo OK: the target holds exactly the image of samples/demo.hex"
