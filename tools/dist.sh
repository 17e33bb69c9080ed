#!/usr/bin/env bash
# Makes the release's files from four built trees and writes their checksums:
#   tools/dist.sh DIST LINUX_TREE WINDOWS_TREE MACOS_X86_64_TREE MACOS_ARM64_TREE
# DIST gets the Debian package and the RPM (from the Linux tree), the zip (from the
# mingw-w64 tree), the two macOS archives, and SHA256SUMS over them.
set -euo pipefail
[ $# -eq 5 ] || { echo "usage: tools/dist.sh DIST LINUX WINDOWS MACOS_X86_64 MACOS_ARM64" >&2; exit 2; }
mkdir -p "$1"
dist=$(cd "$1" && pwd)
shift
log=$(mktemp)
trap 'rm -f "$log"' EXIT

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

rm -f "$dist"/zentrava[-_]* "$dist"/SHA256SUMS
pack "$1" DEB 'zentrava_*.deb'
pack "$1" RPM 'zentrava-*.rpm'
pack "$2" ZIP 'zentrava-*-win64.zip'
pack "$3" TGZ 'zentrava-*-macos-x86_64.tar.gz'
pack "$4" TGZ 'zentrava-*-macos-arm64.tar.gz'
(cd "$dist" && sha256sum zentrava[-_]* >SHA256SUMS)
ls -l "$dist"
