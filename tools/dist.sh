#!/usr/bin/env bash
# Makes the release's files from six built trees and writes their checksums:
#   tools/dist.sh DIST LINUX_X86_64 LINUX_ARM64 LINUX_ARMHF WINDOWS MACOS_X86_64 MACOS_ARM64
# DIST gets, from each Linux tree, a Debian package, an RPM (not for armhf, which RPM
# distributions do not carry) and an archive for systems with neither; the zip (from
# the mingw-w64 tree); the two macOS archives; the build information (tools/buildinfo.sh:
# what made them); and SHA256SUMS over them all.
set -euo pipefail
[ $# -eq 7 ] || {
    echo "usage: tools/dist.sh DIST LINUX_X86_64 LINUX_ARM64 LINUX_ARMHF WINDOWS MACOS_X86_64 MACOS_ARM64" >&2
    exit 2
}
# One clock for every time stamp the files carry (CPack's Debian packages and archives,
# rpmbuild, tar): the caller's SOURCE_DATE_EPOCH, or the time of the commit built, so
# that the files are the same bytes on any day.
. "$(dirname "$0")/deps.sh"
SOURCE_DATE_EPOCH=$(cd "$(dirname "$0")/.." && release_date) || exit 2
export SOURCE_DATE_EPOCH
# CPack gives the folders it makes, and the Debian package's members, the modes the
# umask leaves: with the one Debian's package builds use, not the caller's.
umask 022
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

# installed_size DEB: DEB with the Installed-Size that dpkg-gencontrol would give it
# (each file in KiB, rounded up; a folder or link 1), made again by dpkg-deb. CPack adds
# up the sizes the file system gives its staging folders too: 4 KiB each on ext4, a few
# bytes on tmpfs, so that the same package would say another size built elsewhere.
installed_size() {
    local deb=$1 dir=$stage/deb size
    rm -rf "$dir"
    dpkg-deb -R "$deb" "$dir"
    size=$(cd "$dir" && find . -mindepth 1 -path ./DEBIAN -prune -o -printf '%y %s\n' |
        awk '$1 == "f" { s += int(($2 + 1023) / 1024); next } { s += 1 } END { print s }')
    sed -i "s/^Installed-Size: .*/Installed-Size: $size/" "$dir/DEBIAN/control"
    dpkg-deb --root-owner-group -Zgzip -b "$dir" "$deb" >"$log" 2>&1 || {
        cat "$log"
        echo "dpkg-deb -b FAILED for $deb" >&2
        return 1
    }
    rm -rf "$dir"
}

# install_tree TREE FOLDER [--strip]: what TREE installs, into FOLDER.
install_tree() {
    cmake --install "$1" --prefix "$2" ${3:-} >"$log" 2>&1 || {
        cat "$log"
        echo "cmake --install FAILED in $1" >&2
        return 1
    }
}

# archive FOLDER FILE: FOLDER, in the staging folder, packed into DIST/FILE (.tar.gz or
# .zip), the same bytes whatever this machine's umask, clock, time zone, user and
# order of a folder's listing: the modes as installed but no write for group and
# others, every time SOURCE_DATE_EPOCH, owner 0, names in order, no name or time in
# gzip's header, no extra fields (owner, times) in the zip. (CPack's archives carry
# the packing user's ids and the order the file system lists.)
archive() {
    local parent name=$2
    parent=$(dirname "$1")
    chmod -R u+rwX,go+rX,go-w "$1"
    find "$1" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
    rm -f "$dist/$name"
    case $name in
    *.tar.gz)
        # tar's own --mtime too: it takes a file's time from stat, which faketime (the
        # check of the release) moves.
        tar --sort=name --owner=0 --group=0 --numeric-owner --format=gnu \
            --mtime="@$SOURCE_DATE_EPOCH" -C "$parent" -cf - "$(basename "$1")" |
            gzip -9n >"$dist/$name" ;;
    *.zip)
        # A zip's times are the local time of day: in UTC, the same everywhere.
        (cd "$parent" && find "$(basename "$1")" -type f | LC_ALL=C sort |
            TZ=UTC zip -q -X -D -9 "$dist/$name" -@) ;;
    esac
}

# linux_archive TREE ARCH: the tree's programs and pages in a folder laid out as the
# macOS archives are (bin/, share/man/man1/, the README and the licence on top), from
# what the tree installs, stripped.
linux_archive() {
    local tree=$1 arch=$2 name
    name=zentrava-$(project_version "$tree")-linux-$arch
    install_tree "$tree" "$stage/$arch/usr" --strip
    local from=$stage/$arch/usr to=$stage/$arch/$name
    mkdir -p "$to/bin" "$to/share/man/man1"
    cp "$from"/bin/zentrava "$from"/bin/zentrava-target "$to/bin/"
    for page in zentrava zentrava-target; do
        gzip -dc "$from/share/man/man1/$page.1.gz" >"$to/share/man/man1/$page.1"
    done
    cp "$from"/share/doc/zentrava/{README.md,LICENSE} "$to/"
    archive "$to" "$name.tar.gz"
}

# macos_archive TREE LABEL: the macOS tree as it installs (bin/, share/man/man1/, the
# README and the licence), unstripped: no strip here knows Mach-O.
macos_archive() {
    local name=zentrava-$(project_version "$1")-macos-$2
    install_tree "$1" "$stage/$name"
    archive "$stage/$name" "$name.tar.gz"
}

# windows_zip TREE: the program, the README and the licence, stripped.
windows_zip() {
    local name=zentrava-$(project_version "$1")-win64
    install_tree "$1" "$stage/$name" --strip
    archive "$stage/$name" "$name.zip"
}

rm -f "$dist"/zentrava[-_]* "$dist"/SHA256SUMS*
pack "$1" DEB 'zentrava_*_amd64.deb'
installed_size "$dist"/zentrava_*_amd64.deb
pack "$1" RPM 'zentrava-*.x86_64.rpm'
linux_archive "$1" x86_64
pack "$2" DEB 'zentrava_*_arm64.deb'
installed_size "$dist"/zentrava_*_arm64.deb
pack "$2" RPM 'zentrava-*.aarch64.rpm'
linux_archive "$2" arm64
pack "$3" DEB 'zentrava_*_armhf.deb'
installed_size "$dist"/zentrava_*_armhf.deb
linux_archive "$3" armhf
windows_zip "$4"
macos_archive "$5" x86_64
macos_archive "$6" arm64
"$(dirname "$0")/buildinfo.sh" "$(project_version "$1")" "$@" \
    >"$dist/zentrava-$(project_version "$1").buildinfo"
# In the C locale's order, whatever the caller's: others sort - and _ otherwise.
(cd "$dist" && export LC_ALL=C && sha256sum zentrava[-_]* >SHA256SUMS)
ls -l "$dist"
