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

# In the scratch folder, which goes however the demo ends: the simulator removes its
# link as it ends, but not when it is killed.
link=$scratch/zentrava-demo
# Without its device line there is no demo.
sim_start "$scratch/target.log" ./build/tools/zentrava-target --link "$link" --baud 115200 \
    --expect samples/demo.hex --idle 20 || { echo "demo FAILED: the target simulator did not start"; exit 1; }
echo "==> Target simulator ready on $sim_device, linked as $link; uploading to it:"
echo "\$ zentrava samples/demo.hex $link 115200"

# In the foreground, as an operator runs it: Ctrl+C reaches it as it would them.
sim_upload - samples/demo.hex "$link" ./build/src/zentrava || { echo "demo FAILED: the upload (above)"; exit 1; }
tail -n +2 "$sim_log"
echo "demo OK: the target holds exactly the image of samples/demo.hex"
