#!/usr/bin/env bash
# Makes a release: builds the program and the simulator afresh, in build-release/, for
# Linux on x86_64, arm64 and armhf (statically linked), Windows (with mingw-w64) and
# both Macs (with Zig), and writes into dist/ the Debian packages, the RPMs and the
# archives of each Linux architecture, the Windows zip, the two macOS archives and
# SHA256SUMS, all of the version in CMakeLists.txt (tools/build_release.sh); then checks
# each file as the test command does, the README's build from source, and that the
# release built again elsewhere gives the same bytes. However it ends (a failure,
# Ctrl+C, SIGTERM), nothing it started is left running or mounted.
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

run_job tools/build_release.sh build-release dist
echo "==> Checking each file in dist/"
run_job tests/package/check_dist.sh dist "$(project_version build-release/linux)" "$DEBIAN_11_ROOT"
# The README's build from source as users meet it, not part of the test command (it
# builds three times over): in the Debian 11 root with its own cmake and g++, and here
# with the static libraries hidden from the linker.
echo "==> The README's build from source: Debian 11, and without static libraries"
run_job tests/package/check_from_source.sh "$DEBIAN_11_ROOT"
# Too slow for the test command (it builds the release twice more): the release built
# again from clones of the commit, elsewhere and otherwise, must give the same bytes.
echo "==> The release built twice more, in other folders, times and settings: the same bytes"
run_job tests/package/check_reproducible.sh dist
echo "release $(project_version build-release/linux) is in dist/"
