#!/usr/bin/env bash
# The release's files as users get them, each tried cheaply:
#   tests/package/check_dist.sh DIST VERSION DEBIAN_11_ROOT
# - DIST holds exactly the thirteen files of VERSION (and SHA256SUMS.minisig once
#   signed), and SHA256SUMS holds for them;
# - the build information names the commit, SOURCE_DATE_EPOCH, and each tool that made
#   bytes (the compilers, binutils, mingw-w64, CMake, dpkg, rpm, Zig) with its version
#   and checksum;
# - the Debian packages (amd64, arm64, armhf) pass lintian without errors or warnings,
#   the RPMs (x86_64, aarch64) rpmlint without errors; each says the architecture it
#   holds, and depends on no library; the Debian package and the RPM of one
#   architecture carry the same files;
# - every Linux program in them is statically linked for its processor, as `file` and
#   `readelf` see it (armhf: nothing newer than the Pi Zero's ARM1176, ARMv6KZ);
# - each Linux package and archive, unpacked into a root of its own, shows VERSION in
#   the banner and the manual pages, and its zentrava uploads to its own
#   zentrava-target: natively on x86_64, under qemu-user on ARM (armhf on the Pi
#   Zero's ARM1176); the amd64 package also installed with dpkg -i in a Debian 11 root
#   (tests/package/check_old_debian.sh), and uploading there (as root only: with
#   DEBIAN_11_ROOT "", that check is left out);
# - the zip holds the program, the README and the licence, and its program uploads
#   under Wine to the simulator;
# - each macOS archive holds the two programs as Mach-O executables of its
#   architecture, the manual pages, the README and the licence.
set -euo pipefail
dist=$(cd "$1" && pwd)
v=$2
debian_11_root=$3
src=$(cd "$(dirname "$0")/../.." && pwd)
. "$src/tools/deps.sh"
sample=$src/samples/demo.hex
tmp=$(mktemp -d)
wine_prefix="" stand_ins=()
cleanup() {
    kill $(jobs -p) 2>/dev/null || true
    [ -z "$wine_prefix" ] || WINEPREFIX=$wine_prefix wineserver -k 2>/dev/null || true
    rm -rf "$tmp" "$wine_prefix"
    [ ${#stand_ins[@]} -eq 0 ] || rm -f "${stand_ins[@]}"
}
trap cleanup EXIT
fail() { echo "FAILED: $*"; exit 1; }

# upload_with SIMULATOR MAP PROGRAM...: starts SIMULATOR (a command, its words split at
# blanks) on a pseudo-terminal, runs MAP on its device (it prints the name the program
# is to use), and uploads the sample with PROGRAM to that name. Fails unless both ends
# say the image arrived whole.
upload_with() {
    local sim=$1 map=$2
    shift 2
    sim_start "$tmp/target.log" $sim --expect "$sample" --baud 115200 || fail "the simulator $sim"
    local device
    device=$($map "$sim_device")
    sim_upload "$tmp/upload.log" "$sample" "$device" "$@" || fail "$* to $device (above)"
    echo "    $(tail -n 1 "$tmp/upload.log" | tr -d '\r')"
}
as_is() { echo "$1"; }

# A Linux architecture: its Debian name, its RPM name ("" for none), what `file` says
# of its programs, and the emulator that runs them here ("" for none).
linux_arches=(amd64 arm64 armhf)
declare -A rpm_arch=([amd64]=x86_64 [arm64]=aarch64 [armhf]="")
declare -A archive_arch=([amd64]=x86_64 [arm64]=arm64 [armhf]=armhf)
declare -A elf_kind=([amd64]="ELF 64-bit LSB executable, x86-64," [arm64]="ELF 64-bit LSB executable, ARM aarch64,"
                     [armhf]="ELF 32-bit LSB executable, ARM, EABI5")
declare -A emulator=([amd64]="" [arm64]="qemu-aarch64-static" [armhf]="qemu-arm-static -cpu arm1176")
# The newest kernel that a program's C library may ask for, as the README gives it
# (glibc notes it in the program).
declare -A kernel_floor=([amd64]=3.2.0 [arm64]=3.7.0 [armhf]=3.2.0)

zip=zentrava-${v}-win64.zip
mac_x86=zentrava-${v}-macos-x86_64.tar.gz
mac_arm=zentrava-${v}-macos-arm64.tar.gz
buildinfo=zentrava-${v}.buildinfo
debs=() rpms=() archives=()
for a in "${linux_arches[@]}"; do
    debs+=("zentrava_${v}_$a.deb")
    [ -z "${rpm_arch[$a]}" ] || rpms+=("zentrava-$v.${rpm_arch[$a]}.rpm")
    archives+=("zentrava-$v-linux-${archive_arch[$a]}.tar.gz")
done

echo "--- the files and their checksums"
listing=$(cd "$dist" && ls | grep -vx 'SHA256SUMS\.minisig' | sort)
expected=$(printf '%s\n' "${debs[@]}" "${rpms[@]}" "${archives[@]}" "$zip" "$mac_x86" "$mac_arm" \
    "$buildinfo" SHA256SUMS | sort)
[ "$listing" = "$expected" ] || fail "$dist holds: $(echo $listing); wanted: $(echo $expected)"
summed=$(awk '{print $2}' "$dist/SHA256SUMS" | sort)
[ "$summed" = "$(grep -v '^SHA256SUMS$' <<<"$expected")" ] || fail "SHA256SUMS covers: $(echo $summed)"
(cd "$dist" && sha256sum -c --strict SHA256SUMS) | sed 's/^/    /'

echo "--- the build information"
info=$(cat "$dist/$buildinfo")
grep -qx "Version: $v" <<<"$info" || fail "$buildinfo is not of version $v"
grep -qxE 'Commit: [0-9a-f]{40}( with changes not committed)?' <<<"$info" || fail "$buildinfo names no commit"
grep -qxE 'Source-Date-Epoch: [0-9]+' <<<"$info" || fail "$buildinfo has no SOURCE_DATE_EPOCH"
# Every tool with its package, version and checksum; among them each kind that makes
# bytes in the release.
tools=$(sed -n '/^Tools:$/,/^[^ ]/{/^ /p}' <<<"$info")
bad=$(grep -vE '^ /[^ ]+ [a-z0-9][a-z0-9.+-]*(:[a-z0-9]+)? [^ ]+ sha256:[0-9a-f]{64}$' <<<"$tools" || true)
[ -z "$bad" ] || fail "$buildinfo: tools without a package, version or checksum: $bad"
# (a trailing * : any package whose name begins so)
for package in g++-12 binutils-x86-64-linux-gnu libc6-dev libstdc++-12-dev g++-12-aarch64-linux-gnu binutils-aarch64-linux-gnu \
    libc6-dev-arm64-cross g++-12-arm-linux-gnueabi binutils-arm-linux-gnueabi libc6-dev-armel-cross \
    'g++-mingw-w64-x86-64*' binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev cmake dpkg rpm; do
    awk -v want="$package" '{ sub(/:.*/, "", $2) }
        $2 == want || (want ~ /\*$/ && index($2, substr(want, 1, length(want) - 1)) == 1) { found = 1 }
        END { exit !found }' <<<"$tools" || fail "$buildinfo names nothing of $package"
done
grep -qE "^ build-zig/zig/zig sha256:[0-9a-f]{64}$" <<<"$info" || fail "$buildinfo has no checksum of Zig"
echo "    $(grep -c . <<<"$tools") tools, each with its Debian package, version and SHA-256; Zig"

# The two checks that mostly wait go on beside the others from here: the amd64 package
# installed and run in the Debian 11 root, and Wine's first start in a fresh prefix.
# There, programs of the same names in /usr/local/bin (the from-source check's, left by
# a release that was killed) come first on PATH: stand-ins that fail are put there, and
# the package's own programs must still be the ones run.
debian_11=""
if [ -n "$debian_11_root" ]; then
    for program in zentrava zentrava-target; do
        stand_in=$debian_11_root/usr/local/bin/$program
        [ -e "$stand_in" ] && continue
        mkdir -p "${stand_in%/*}"
        printf '#!/bin/sh\necho "the stand-in in /usr/local/bin ran, not the package'"'"'s program" >&2\nexit 1\n' >"$stand_in"
        chmod +x "$stand_in"
        stand_ins+=("$stand_in")
    done
    "$src/tests/package/check_old_debian.sh" "$debian_11_root" "$dist/zentrava_${v}_amd64.deb" \
        >"$tmp/debian-11.log" 2>&1 &
    debian_11=$!
fi
wine_prefix=$(mktemp -d /tmp/zentrava-wine-XXXXXX)
export WINEPREFIX=$wine_prefix WINEDEBUG=-all
# The server stays up until the end: a Wine that starts afresh scans the machine's
# serial ports and points COM1 back at /dev/ttyS0, over the link made below.
wineserver -p >"$tmp/wineserver.log" 2>&1 ||
    { cat "$tmp/wineserver.log"; fail "Wine's server for $wine_prefix did not start (wineserver -p)"; }
wineboot -i >/dev/null 2>&1 &
wineboot=$!

echo "--- Debian packages"
for a in "${linux_arches[@]}"; do
    deb=zentrava_${v}_$a.deb
    dpkg-deb -f "$dist/$deb" Package Version Architecture | paste -sd ' ' | sed 's/^/    /'
    [ "$(dpkg-deb -f "$dist/$deb" Version)" = "$v" ] || fail "$deb is not of version $v"
    [ "$(dpkg-deb -f "$dist/$deb" Architecture)" = "$a" ] || fail "$deb is not for $a"
    [ -z "$(dpkg-deb -f "$dist/$deb" Depends Pre-Depends)" ] ||
        fail "$deb depends on $(dpkg-deb -f "$dist/$deb" Depends Pre-Depends)"
    dpkg-deb -x "$dist/$deb" "$tmp/deb-$a"
done
# One run for all three: lintian's start-up is most of its time.
report=$(cd "$dist" && lintian --fail-on error,warning "${debs[@]}" 2>&1) ||
    { echo "$report"; fail "lintian finds fault with the Debian packages"; }

echo "--- RPMs"
for a in "${linux_arches[@]}"; do
    [ -n "${rpm_arch[$a]}" ] || continue
    rpm=zentrava-$v.${rpm_arch[$a]}.rpm
    rpm -qp --queryformat '    %{NAME} %{VERSION}-%{RELEASE} %{ARCH}\n' "$dist/$rpm" 2>/dev/null
    [ "$(rpm -qp --queryformat '%{VERSION}' "$dist/$rpm" 2>/dev/null)" = "$v" ] ||
        fail "$rpm is not of version $v"
    [ "$(rpm -qp --queryformat '%{ARCH}' "$dist/$rpm" 2>/dev/null)" = "${rpm_arch[$a]}" ] ||
        fail "$rpm is not for ${rpm_arch[$a]}"
    # Only what rpm itself provides: no library, no C library of any version.
    needs=$(rpm -qpR "$dist/$rpm" 2>/dev/null | grep -v '^rpmlib(' || true)
    [ -z "$needs" ] || fail "$rpm requires $(echo $needs)"
    mkdir "$tmp/rpm-$a"
    rpm2cpio "$dist/$rpm" | (cd "$tmp/rpm-$a" && cpio -idm --quiet)
    # The same files, but lintian's overrides, which only Debian reads.
    files_of() { (cd "$1" && find . -type f | grep -v '^\./usr/share/lintian/' | sort); }
    diff <(files_of "$tmp/deb-$a") <(files_of "$tmp/rpm-$a") ||
        fail "the $a RPM and Debian package differ"
done
report=$(cd "$dist" && rpmlint -r "$src/packaging/rpmlintrc" "${rpms[@]}" 2>&1) ||
    { echo "$report"; fail "rpmlint reports errors on the RPMs"; }
grep -E '[0-9]+ errors?, [0-9]+ warnings?' <<<"$report" | sed 's/^ */    /'

# unpack_archive NAME DIR: unpacks NAME.tar.gz into DIR, which must then hold the one
# folder NAME laid out as the archives are: the two programs in bin/, the manual pages
# in share/man/man1/, the README and the licence.
unpack_archive() {
    local archive=$1 into=$2
    mkdir "$into"
    tar -xzf "$dist/$archive.tar.gz" -C "$into"
    local listing expected
    listing=$(cd "$into" && find . -type f | sort)
    expected=$(printf "./$archive/%s\n" LICENSE README.md bin/zentrava bin/zentrava-target \
        share/man/man1/zentrava.1 share/man/man1/zentrava-target.1 | sort)
    [ "$listing" = "$expected" ] || fail "$archive holds: $(echo $listing)"
}

echo "--- Linux archives"
for a in "${linux_arches[@]}"; do
    archive=zentrava-$v-linux-${archive_arch[$a]}
    unpack_archive "$archive" "$tmp/tgz-$a"
    echo "    $archive: laid out as the macOS archives"
done

# linux_forms ARCH: each unpacked form of the architecture's release, as FORM BIN MAN
# COMPRESSION (the folders of the programs and of the manual pages, and whether the
# pages are compressed); the Debian package's first.
linux_forms() {
    local a=$1 archive=zentrava-$v-linux-${archive_arch[$1]}
    echo "deb-$a $tmp/deb-$a/usr/bin $tmp/deb-$a/usr/share/man/man1 gz"
    [ -z "${rpm_arch[$a]}" ] || echo "rpm-$a $tmp/rpm-$a/usr/bin $tmp/rpm-$a/usr/share/man/man1 gz"
    echo "tgz-$a $tmp/tgz-$a/$archive/bin $tmp/tgz-$a/$archive/share/man/man1 plain"
}
for a in "${linux_arches[@]}"; do
    echo "--- the $a programs"
    emulate=${emulator[$a]}
    deb_bin=$tmp/deb-$a/usr/bin
    while read -r form bin man compression; do
        for program in zentrava zentrava-target; do
            kind=$(file -b "$bin/$program")
            case "$kind" in
                "${elf_kind[$a]}"*"statically linked"*) ;;
                *) fail "$form's $program is no static $a program: $kind" ;;
            esac
            asks=$(sed -n 's|.*for GNU/Linux \([0-9.]*\).*|\1|p' <<<"$kind")
            [ -n "$asks" ] && [ "$(printf '%s\n' "$asks" "${kernel_floor[$a]}" | sort -V | tail -n 1)" = \
                "${kernel_floor[$a]}" ] || fail "$form's $program asks for Linux ${asks:-?}: $kind"
            if [ "$a" = armhf ]; then
                # What the linker made of every part, the C library's included: one
                # part for ARMv7 (or Thumb-2) would show here.
                attributes=$(readelf -A "$bin/$program")
                grep -qx '  Tag_CPU_arch: v6KZ' <<<"$attributes" &&
                    grep -qx '  Tag_THUMB_ISA_use: Thumb-1' <<<"$attributes" &&
                    grep -qx '  Tag_FP_arch: VFPv2' <<<"$attributes" ||
                    fail "$form's $program is not for the ARM1176 (ARMv6KZ, VFPv2): $attributes"
            fi
            # Every form carries the very programs that are run below.
            cmp -s "$bin/$program" "$deb_bin/$program" || fail "$form's $program differs from the Debian package's"
        done
        banner=$($emulate "$bin/zentrava" 2>&1 || true)
        grep -qF "zentrava $v - " <<<"$banner" || fail "the $form's banner lacks $v: $banner"
        for page in zentrava zentrava-target; do
            if [ "$compression" = gz ]; then text=$(gzip -dc "$man/$page.1.gz"); else text=$(cat "$man/$page.1"); fi
            grep -q "^\.TH .*\"zentrava $v\"" <<<"$text" || fail "the $form's $page(1) is not of version $v"
        done
        echo "    $form: static, $(cut -d, -f2 <<<"$kind" | sed 's/^ //')"
    done < <(linux_forms "$a")
    [ -f "$tmp/deb-$a/usr/share/doc/zentrava/LICENSE" ] || fail "the $a Debian package has no licence"
    echo "    an upload${emulate:+ under $emulate}:"
    upload_with "$emulate $deb_bin/zentrava-target" as_is $emulate "$deb_bin/zentrava"
done

echo "--- Windows zip"
mkdir "$tmp/zip"
(cd "$tmp/zip" && cmake -E tar xf "$dist/$zip")
listing=$(cd "$tmp/zip" && find . -type f | sort)
expected=$(printf './%s\n' "zentrava-$v-win64"/{LICENSE,README.md,zentrava.exe} | sort)
[ "$listing" = "$expected" ] || fail "the zip holds: $(echo $listing)"
# No DLL beside it: only what every Windows has.
dlls=$(llvm-objdump-14 -p "$tmp/zip/zentrava-$v-win64/zentrava.exe" | sed -n 's/.*DLL Name: //p' | sort | paste -sd ' ')
[ "$dlls" = "KERNEL32.dll WINMM.dll WS2_32.dll msvcrt.dll" ] || fail "the zip's program needs $dlls"
echo "    zentrava.exe needs $dlls"
wait $wineboot || fail "wineboot"
to_com1() {
    ln -sfn "$1" "$WINEPREFIX/dosdevices/com1"
    echo '\\.\COM1'
}
upload_with "$tmp/deb-amd64/usr/bin/zentrava-target" to_com1 wine "$tmp/zip/zentrava-$v-win64/zentrava.exe"

for arch in x86_64 arm64; do
    echo "--- macOS $arch archive"
    archive=zentrava-$v-macos-$arch
    unpack_archive "$archive" "$tmp/$arch"
    for program in zentrava zentrava-target; do
        exe=$tmp/$arch/$archive/bin/$program
        kind=$(file -b "$exe")
        case "$kind" in
            "Mach-O 64-bit $arch executable"*) ;;
            *) fail "$archive's $program is no $arch Mach-O program: $kind" ;;
        esac
        [ -x "$exe" ] || fail "$archive's $program is not executable"
        # The oldest macOS it runs on, as it declares it: at most the README's.
        minos=$(llvm-objdump-14 --macho --private-headers "$exe" | awk '$1 == "minos" {print $2; exit}')
        [ -n "$minos" ] && [ "$(printf '%s\n' "$minos" 11.7 | sort -V | tail -n 1)" = 11.7 ] ||
            fail "$archive's $program asks for macOS ${minos:-?}"
        echo "    $program: $kind, macOS $minos or later"
        # An Apple silicon Mac runs no arm64 program without at least an ad-hoc signature.
        if [ "$arch" = arm64 ]; then
            llvm-objdump-14 --macho --private-headers "$exe" | grep -q LC_CODE_SIGNATURE ||
                fail "$archive's $program carries no signature"
        fi
    done
    for page in zentrava zentrava-target; do
        grep -q "^\.TH .*\"zentrava $v\"" "$tmp/$arch/$archive/share/man/man1/$page.1" ||
            fail "$archive's $page(1) is not of version $v"
    done
done
echo "--- the amd64 Debian package on Debian 11"
if [ -n "$debian_11" ]; then
    debian_11_status=0
    wait $debian_11 || debian_11_status=$?
    [ ${#stand_ins[@]} -eq 0 ] || rm -f "${stand_ins[@]}"
    cat "$tmp/debian-11.log"
    [ $debian_11_status -eq 0 ] || fail "the amd64 Debian package on Debian 11"
else
    echo "    left out: it takes root (debootstrap, mount, chroot)"
fi
echo "release files checked: $(cd "$dist" && echo zentrava[-_]*)"
