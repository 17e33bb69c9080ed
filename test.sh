#!/usr/bin/env bash
# Runs the whole test suite: the normal build, then AddressSanitizer with UBSan over
# everything, then ThreadSanitizer over the tests that run threads.
set -euo pipefail
cd "$(dirname "$0")"
. tools/deps.sh
ensure_packages "${BUILD_PACKAGES[@]}" util-linux

# The end-to-end cases mostly wait out the program's settle time; run several per core.
jobs=$(( $(nproc) * 4 ))
for variant in "build" "build-asan -DZENTRAVA_SANITIZE=address" "build-tsan -DZENTRAVA_SANITIZE=thread"; do
    set -- $variant
    echo "=== $1"
    build_tree "$@"
    label=()
    [ "$1" = build-tsan ] && label=(-L "threads|e2e")
    ctest --test-dir "$1" --output-on-failure -j "$jobs" "${label[@]}"
done
