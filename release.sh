#!/usr/bin/env bash
# Makes a release: builds the program and the simulator afresh, in build-release/, for
# Linux on x86_64, arm64 and armhf (statically linked), Windows (with mingw-w64) and
# both Macs (with Zig), and writes into dist/ the Debian packages, the RPMs and the
# archives of each Linux architecture, the Windows zip, the two macOS archives, the
# build information and SHA256SUMS, all of the version in CMakeLists.txt
# (tools/build_release.sh); then checks each file as the test command does, the
# README's build from source, and that the release built again elsewhere gives the
# same bytes; and, given a minisign key, signs SHA256SUMS (tools/sign.sh):
#   ./release.sh [--sign SECRET_KEY [PUBLIC_KEY]]
# PUBLIC_KEY: by default SECRET_KEY's name with .pub for .key, as `minisign -G` names
# them. However it ends (a failure, Ctrl+C, SIGTERM), nothing it started is left
# running or mounted.
set -euo pipefail
secret="" public=""
if [ "${1:-}" = --sign ] && [ $# -ge 2 ] && [ $# -le 3 ]; then
    secret=$(realpath -m "$2")
    public=$(realpath -m "${3:-${2%.key}.pub}")
elif [ $# -ne 0 ]; then
    echo "usage: ./release.sh [--sign SECRET_KEY [PUBLIC_KEY]]" >&2
    exit 2
fi
cd "$(dirname "$0")"
root=1
[ "$(id -u)" -eq 0 ] || root=""
if [ -n "$secret" ]; then
    for key in "$secret" "$public"; do
        [ -f "$key" ] || { echo "no key $key (a pair: minisign -G -s NAME.key -p NAME.pub)" >&2; exit 2; }
    done
fi
. tools/deps.sh
. tools/zig.sh
. tools/jobs.sh
# Below the line above, which runs what is above it twice.
if [ -z "$root" ]; then
    echo "not root: installing the amd64 package in a Debian 11 root and the README's build from source there need root (debootstrap, mount, chroot): those two checks are left out; all else runs (as root or with sudo, all of it)"
fi
ensure_packages "${BUILD_PACKAGES[@]}" "${WINDOWS_PACKAGES[@]}" "${PACKAGE_PACKAGES[@]}" \
    "${LINUX_PACKAGES[@]}"
ensure_zig
if [ -n "$(tree_git status --porcelain 2>/dev/null)" ]; then
    echo "warning: the working tree has changes that are not committed; they go into the release"
fi
# Once, for the release and both builds of its check: the caller's, or the commit's.
SOURCE_DATE_EPOCH=$(release_date)
export SOURCE_DATE_EPOCH

run_job tools/build_release.sh build-release dist
echo "==> Checking each file in dist/"
run_job tests/package/check_dist.sh dist "$(project_version build-release/linux)" "${root:+$DEBIAN_11_ROOT}"
if [ -n "$root" ]; then
    # The README's build from source as users meet it, not part of the test command (it
    # builds three times over): in the Debian 11 root with its own cmake and g++, and
    # here with the static libraries hidden from the linker.
    echo "==> The README's build from source: Debian 11, and without static libraries"
    run_job tests/package/check_from_source.sh "$DEBIAN_11_ROOT"
fi
# Too slow for the test command (it builds the release twice more): the release built
# again from clones of the commit, elsewhere and otherwise, must give the same bytes.
echo "==> The release built twice more, in other folders, times and settings: the same bytes"
run_job tests/package/check_reproducible.sh dist
version=$(project_version build-release/linux)
if [ -n "$secret" ]; then
    # In the foreground: minisign may ask for the key's password.
    echo "==> Signing SHA256SUMS"
    tools/sign.sh dist "$secret" "$public"
    echo "release $version is in dist/, signed: dist/SHA256SUMS.minisig (minisign; public key $public)"
else
    echo "release $version is in dist/, UNSIGNED: no key given (./release.sh --sign SECRET_KEY)"
fi
