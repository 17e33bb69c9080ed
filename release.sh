#!/usr/bin/env bash
# Makes a release: builds the program and the simulator afresh, in build-release/, for
# Linux on x86_64, arm64 and armhf (statically linked), Windows (with mingw-w64) and
# both Macs (with Zig), and writes into dist/ the Debian packages, the RPMs and the
# archives of each Linux architecture, the Windows zip, the two macOS archives and
# SHA256SUMS, all of the version in CMakeLists.txt; then checks each file as the test
# command does. However it ends (a failure, Ctrl+C, SIGTERM), nothing it started is left
# running or mounted.
set -euo pipefail
cd "$(dirname "$0")"
. tools/deps.sh
. tools/zig.sh
. tools/jobs.sh
ensure_packages "${BUILD_PACKAGES[@]}" "${WINDOWS_PACKAGES[@]}" "${PACKAGE_PACKAGES[@]}" \
    "${LINUX_PACKAGES[@]}"
ensure_zig
if [ -n "$(git status --porcelain 2>/dev/null)" ]; then
    echo "warning: the working tree has changes that are not committed; they go into the release"
fi

rm -rf build-release dist
echo "==> Linux x86_64"
run_job build_tree build-release/linux -DZENTRAVA_STATIC=ON -DZENTRAVA_TESTS=OFF -DZENTRAVA_BENCH=OFF
echo "==> Linux arm64 (Debian's cross toolchain)"
run_job build_linux_arm build-release/linux-arm64 arm64
echo "==> Linux armhf, down to ARMv6 (Debian's armel cross toolchain)"
run_job build_linux_arm build-release/linux-armhf armhf
echo "==> Windows (mingw-w64)"
run_job build_windows build-release/win64
for arch in x86_64 aarch64; do
    echo "==> macOS $arch (Zig; the first time, a minute or two for its C++ runtime)"
    run_job build_macos "build-release/macos-$arch" $arch
done

echo "==> Packing into dist/ and checking each file"
run_job release_files dist build-release/linux build-release/linux-arm64 build-release/linux-armhf \
    build-release/win64 build-release/macos-x86_64 build-release/macos-aarch64
# The README's build from source as users meet it, not part of the test command (it
# builds three times over): in the Debian 11 root with its own cmake and g++, and here
# with the static libraries hidden from the linker.
echo "==> The README's build from source: Debian 11, and without static libraries"
run_job tests/package/check_from_source.sh "$DEBIAN_11_ROOT"
echo "release $(project_version build-release/linux) is in dist/"
