#!/usr/bin/env bash
# Builds the program and shows it at work.
set -euo pipefail
cd "$(dirname "$0")"
. tools/deps.sh
ensure_packages "${BUILD_PACKAGES[@]}"
build_tree build
./build/src/zentrava || true
