#!/usr/bin/env bash
# Makes the release's files from six built trees and writes their checksums:
#   tools/dist.sh DIST LINUX_X86_64 LINUX_ARM64 LINUX_ARMHF WINDOWS MACOS_X86_64 MACOS_ARM64
# DIST gets, from each Linux tree, a Debian package, an RPM (not for armhf, which RPM
# distributions do not carry) and an archive for systems with neither; the zip (from
# the mingw-w64 tree); the two macOS archives; and SHA256SUMS over them.
set -euo pipefail
[ $# -eq 7 ] || {
    echo "usage: tools/dist.sh DIST LINUX_X86_64 LINUX_ARM64 LINUX_ARMHF WINDOWS MACOS_X86_64 MACOS_ARM64" >&2
    exit 2
}
# One clock for every time stamp the files carry (CPack's Debian packages and archives,
# rpmbuild, tar): the caller's SOURCE_DATE_EPOCH, or the time of the commit built, so
# that the files are the same bytes on any day.
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    SOURCE_DATE_EPOCH=$(git -C "$(dirname "$0")" log -1 --format=%ct 2>/dev/null) || {
        echo "tools/dist.sh: not in a git clone: set SOURCE_DATE_EPOCH (seconds since 1970) to date the files" >&2
        exit 2
    }
fi
export SOURCE_DATE_EPOCH
mkdir -p "$1"
dist=$(cd "$1" && pwd)
shift
log=$(mktemp)
stage=$(mktemp -d)
trap 'rm -rf "$log" "$stage"' EXIT

# pack TREE GENERATOR PATTERN: runs CPack in TREE and moves what it made into DIST.
pack() {
    local tree=$1 generator=$2 pattern=$3
    rm -f "$tree"/$pattern
    (cd "$tree" && cpack -G "$generator") >"$log" 2>&1 || {
        cat "$log"
        echo "cpack -G $generator FAILED in $tree" >&2
        return 1
    }
    local made=("$tree"/$pattern)
    [ -f "${made[0]}" ] || { cat "$log"; echo "cpack -G $generator made no $pattern" >&2; return 1; }
    mv "${made[@]}" "$dist"/
}

# linux_archive TREE ARCH: the tree's programs and pages in a folder laid out as the
# macOS archives are (bin/, share/man/man1/, the README and the licence on top), from
# what the tree installs, stripped.
linux_archive() {
    local tree=$1 arch=$2 version name
    version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$tree/CMakeCache.txt")
    name=zentrava-$version-linux-$arch
    cmake --install "$tree" --prefix "$stage/$arch/usr" --strip >"$log" 2>&1 || {
        cat "$log"
        echo "cmake --install FAILED in $tree" >&2
        return 1
    }
    local from=$stage/$arch/usr to=$stage/$arch/$name
    mkdir -p "$to/bin" "$to/share/man/man1"
    cp "$from"/bin/zentrava "$from"/bin/zentrava-target "$to/bin/"
    for page in zentrava zentrava-target; do
        gzip -dc "$from/share/man/man1/$page.1.gz" >"$to/share/man/man1/$page.1"
    done
    cp "$from"/share/doc/zentrava/{README.md,LICENSE} "$to/"
    # Whatever this machine's umask, clock and user: the modes as installed, one time,
    # owner 0, names in order, no name or time in gzip's header.
    tar --sort=name --owner=0 --group=0 --numeric-owner --mode=u+rwX,go+rX,go-w \
        --mtime="@$SOURCE_DATE_EPOCH" --format=gnu -C "$stage/$arch" -cf - "$name" |
        gzip -9n >"$dist/$name.tar.gz"
}

rm -f "$dist"/zentrava[-_]* "$dist"/SHA256SUMS
pack "$1" DEB 'zentrava_*_amd64.deb'
pack "$1" RPM 'zentrava-*.x86_64.rpm'
linux_archive "$1" x86_64
pack "$2" DEB 'zentrava_*_arm64.deb'
pack "$2" RPM 'zentrava-*.aarch64.rpm'
linux_archive "$2" arm64
pack "$3" DEB 'zentrava_*_armhf.deb'
linux_archive "$3" armhf
pack "$4" ZIP 'zentrava-*-win64.zip'
pack "$5" TGZ 'zentrava-*-macos-x86_64.tar.gz'
pack "$6" TGZ 'zentrava-*-macos-arm64.tar.gz'
# In the C locale's order, whatever the caller's: others sort - and _ otherwise.
(cd "$dist" && export LC_ALL=C && sha256sum zentrava[-_]* >SHA256SUMS)
ls -l "$dist"
