#!/usr/bin/env bash
# The real-driver tests alone: prepares the guest, builds the test program and runs
# every scenario, two guests at a time, printing the figures they measure.
#   tests/qemu/run.sh [ctest options, e.g. -R Unplug]
set -euo pipefail
cd "$(dirname "$0")/../.."
tests/qemu/prepare.sh
. tools/deps.sh
build_tree build -DZENTRAVA_TESTS=ON
ctest --test-dir build --no-tests=error -L qemu -j 2 --output-on-failure -V "$@" |
    grep -E '^[0-9]+: (8250|ftdi|unplug|two)|Test +#|tests passed|tests failed|Failed'
