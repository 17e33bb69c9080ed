#!/usr/bin/env bash
# Builds the release's six trees afresh and packs its twelve files, nothing more:
#   tools/build_release.sh TREES DIST
# TREES gets linux, linux-arm64, linux-armhf, win64, macos-x86_64 and macos-aarch64
# (programs only); DIST the packages, the archives and SHA256SUMS (tools/dist.sh).
# release.sh runs it and then checks the files; tests/package/check_reproducible.sh
# runs it twice, in two clones, and compares what it made.
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: tools/build_release.sh TREES DIST" >&2; exit 2; }
trees=$1 dist=$2
cd "$(dirname "$0")/.."
. tools/deps.sh
. tools/zig.sh
ensure_packages "${BUILD_PACKAGES[@]}" "${WINDOWS_PACKAGES[@]}" "${PACKAGE_PACKAGES[@]}" \
    "${LINUX_PACKAGES[@]}"
ensure_zig

rm -rf "$trees" "$dist"
echo "==> Linux x86_64"
build_tree "$trees/linux" -DZENTRAVA_STATIC=ON -DZENTRAVA_TESTS=OFF -DZENTRAVA_BENCH=OFF
echo "==> Linux arm64 (Debian's cross toolchain)"
build_linux_arm "$trees/linux-arm64" arm64
echo "==> Linux armhf, down to ARMv6 (Debian's armel cross toolchain)"
build_linux_arm "$trees/linux-armhf" armhf
echo "==> Windows (mingw-w64)"
build_windows "$trees/win64"
for arch in x86_64 aarch64; do
    echo "==> macOS $arch (Zig; the first time, a minute or two for its C++ runtime)"
    build_macos "$trees/macos-$arch" $arch
done
echo "==> Packing into $dist"
tools/dist.sh "$dist" "$trees/linux" "$trees/linux-arm64" "$trees/linux-armhf" \
    "$trees/win64" "$trees/macos-x86_64" "$trees/macos-aarch64"
