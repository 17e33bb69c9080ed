#!/usr/bin/env bash
# Makes a release: builds the program and the simulator afresh for Linux, Windows (with
# mingw-w64) and both Macs (with Zig), in build-release/, and writes into dist/ the
# Debian package, the RPM, the Windows zip, the two macOS archives and SHA256SUMS, all
# of the version in CMakeLists.txt; then checks each file as the test command does.
set -euo pipefail
cd "$(dirname "$0")"
. tools/deps.sh
. tools/zig.sh
ensure_packages "${BUILD_PACKAGES[@]}" "${WINDOWS_PACKAGES[@]}" "${PACKAGE_PACKAGES[@]}"
ensure_zig
if [ -n "$(git status --porcelain 2>/dev/null)" ]; then
    echo "warning: the working tree has changes that are not committed; they go into the release"
fi

rm -rf build-release dist
only_programs=(-DZENTRAVA_TESTS=OFF -DZENTRAVA_BENCH=OFF -DZENTRAVA_QEMU_TESTS=OFF)
echo "==> Linux"
build_tree build-release/linux "${only_programs[@]}" >/dev/null
echo "==> Windows (mingw-w64)"
build_tree build-release/win64 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
    "${only_programs[@]}" >/dev/null
for arch in x86_64 aarch64; do
    echo "==> macOS $arch (Zig; the first time, minutes for its C++ runtime)"
    build_tree "build-release/macos-$arch" -DCMAKE_TOOLCHAIN_FILE=cmake/zig-macos.cmake \
        -DZENTRAVA_MACOS_ARCH=$arch "${only_programs[@]}" >/dev/null
done

echo "==> Packing into dist/"
tools/dist.sh dist build-release/linux build-release/win64 build-release/macos-x86_64 \
    build-release/macos-aarch64
echo "==> Checking them"
tests/package/check_dist.sh dist "$(project_version build-release/linux)"
echo "release $(project_version build-release/linux) is in dist/"
