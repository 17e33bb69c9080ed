#!/usr/bin/env bash
# Builds the release's six trees afresh and packs its files, nothing more:
#   tools/build_release.sh [-j JOBS] TREES DIST
# TREES gets linux, linux-arm64, linux-armhf, win64, macos-x86_64 and macos-aarch64
# (programs only); DIST the packages, the archives, the build information and
# SHA256SUMS (tools/dist.sh). JOBS: how many compiles at a time (all the processors'
# worth without it). release.sh runs it and then checks the files;
# tests/package/check_reproducible.sh runs it twice, in two clones, and compares what
# it made.
#
# The build takes nothing from the caller's environment but what is named below: a
# CMAKE_BUILD_TYPE, CXXFLAGS or LDFLAGS of the developer's shell would change the
# release (CMake reads them), and GZIP or TAR_OPTIONS the archives. What of that kind is
# set is said in one line, and left out.
set -euo pipefail
usage() { echo "usage: tools/build_release.sh [-j JOBS] TREES DIST" >&2; exit 2; }
jobs=""
if [ "${1:-}" = -j ]; then
    [[ ${2:-} =~ ^[1-9][0-9]*$ ]] || usage
    jobs=$2
    shift 2
fi
[ $# -eq 2 ] || usage
trees=$1 dist=$2
cd "$(dirname "$0")/.."
. tools/deps.sh

if [ -z "${_ZENTRAVA_RELEASE_ENV:-}" ]; then
    date=$(release_date)
    kept=(PATH="$PATH" SOURCE_DATE_EPOCH="$date" TZ=UTC LC_ALL=C.UTF-8 _ZENTRAVA_RELEASE_ENV=1)
    # Where files go: the home (npm's cache, when Zig is fetched), the temporary folder,
    # and the marks by which the scripts that run this one (tools/jobs.sh) find its
    # processes and their scratch folders.
    for name in HOME TMPDIR ${!ZENTRAVA_JOBS_@} ZENTRAVA_SKIP_PACKAGES; do
        [ -z "${!name+set}" ] || kept+=("$name=${!name}")
    done
    # faketime's, by which the reproducibility check builds a day later.
    if [ -n "${FAKETIME:-}" ]; then
        for name in FAKETIME ${!FAKETIME_@} LD_PRELOAD; do
            [ -z "${!name+set}" ] || kept+=("$name=${!name}")
        done
    fi
    [ -z "$jobs" ] || kept+=(CMAKE_BUILD_PARALLEL_LEVEL="$jobs")
    dropped=()
    for name in $(compgen -e); do
        case $name in
        CC | CXX | CPP | AR | RANLIB | CFLAGS | CXXFLAGS | CPPFLAGS | LDFLAGS | LDLIBS | RCFLAGS | \
            ASMFLAGS | CMAKE_* | CPACK_* | CTEST_* | DESTDIR | MAKEFLAGS | NINJA_* | ZIG_* | GCC_* | \
            COMPILER_PATH | LIBRARY_PATH | CPATH | C_INCLUDE_PATH | CPLUS_INCLUDE_PATH | DEB_* | \
            DPKG_* | RPM_* | GZIP | TAR_OPTIONS | ZIP | ZIPOPT | LD_LIBRARY_PATH | PKG_CONFIG* | GIT_*)
            dropped+=("$name") ;;
        LD_PRELOAD) [ -n "${FAKETIME:-}" ] || dropped+=("$name") ;;
        esac
    done
    [ ${#dropped[@]} -eq 0 ] ||
        echo "tools/build_release.sh: left out of the release's build, which takes none of the caller's settings: ${dropped[*]}"
    exec env -i "${kept[@]}" bash "$PWD/tools/build_release.sh" ${jobs:+-j "$jobs"} "$@"
fi

# The modes the builds and the packing give their files, whatever the caller's umask.
umask 022
. tools/zig.sh
ensure_packages "${BUILD_PACKAGES[@]}" "${WINDOWS_PACKAGES[@]}" "${PACKAGE_PACKAGES[@]}" \
    "${LINUX_PACKAGES[@]}"
ensure_zig

# The build type the top CMakeLists.txt defaults to, named: CMake would take one from
# the environment, and a cache may hold another.
release=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
rm -rf "$trees" "$dist"
echo "==> Linux x86_64"
build_tree "$trees/linux" "${release[@]}" -DZENTRAVA_STATIC=ON -DZENTRAVA_TESTS=OFF -DZENTRAVA_BENCH=OFF
echo "==> Linux arm64 (Debian's cross toolchain)"
build_linux_arm "$trees/linux-arm64" arm64 "${release[@]}"
echo "==> Linux armhf, down to ARMv6 (Debian's armel cross toolchain)"
build_linux_arm "$trees/linux-armhf" armhf "${release[@]}"
echo "==> Windows (mingw-w64)"
build_windows "$trees/win64" "${release[@]}"
for arch in x86_64 aarch64; do
    echo "==> macOS $arch (Zig; the first time, a minute or two for its C++ runtime)"
    build_macos "$trees/macos-$arch" $arch "${release[@]}"
done
echo "==> Packing into $dist"
tools/dist.sh "$dist" "$trees/linux" "$trees/linux-arm64" "$trees/linux-armhf" \
    "$trees/win64" "$trees/macos-x86_64" "$trees/macos-aarch64"
