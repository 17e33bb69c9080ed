#!/usr/bin/env bash
# The benchmarks, on an optimised build: the port's round trip and idle cost, then the
# upload's transfer efficiency against the wire, the macOS shape's as a share of the
# fastest host's (on a pseudo-terminal and on a stand-in adapter whose queue empties at
# the line's pace), its cost while waiting and its memory, and the efficiency over real
# drivers in the QEMU guest; and through a serial server, against a local line.
#   bench/run.sh [RUNS]     RUNS per efficiency case (default 5); the median counts
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/deps.sh
ensure_packages "${BUILD_PACKAGES[@]}" "${WINDOWS_PACKAGES[@]}" ser2net
build_tree build-bench -DCMAKE_BUILD_TYPE=Release -DZENTRAVA_TESTS=OFF >/dev/null
build_tree build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DZENTRAVA_TESTS=OFF >/dev/null

status=0
echo "== Port"
./build-bench/bench/port_latency 3000 3 || status=1
echo "== Upload"
./build-bench/bench/upload_bench build-bench "${1:-5}" "$PWD/build-win/src/zentrava.exe" || status=1
echo "== Upload through a serial server (ser2net, RFC 2217)"
./build-bench/bench/net_bench build-bench "${1:-5}" || status=1
echo "== Upload over real drivers (QEMU guest, paced at 115200 by the simulator)"
tests/qemu/prepare.sh >/dev/null
./build-bench/bench/qemu_efficiency || status=1
exit $status
