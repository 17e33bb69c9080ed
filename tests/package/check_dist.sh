#!/usr/bin/env bash
# The release's files as users get them, each tried cheaply:
#   tests/package/check_dist.sh DIST VERSION
# - DIST holds exactly the six files of VERSION, and SHA256SUMS holds for them;
# - the Debian package passes lintian without errors or warnings, the RPM rpmlint
#   without errors, and both carry the same files;
# - each, unpacked into a root of its own, shows VERSION in the banner and the manual
#   pages, and its zentrava uploads to its own zentrava-target;
# - the zip holds the program, the README and the licence, and its program uploads
#   under Wine to the simulator;
# - each macOS archive holds the two programs as Mach-O executables of its
#   architecture, the manual pages, the README and the licence.
set -euo pipefail
dist=$(cd "$1" && pwd)
v=$2
src=$(cd "$(dirname "$0")/../.." && pwd)
sample=$src/samples/demo.hex
tmp=$(mktemp -d)
wine_prefix=""
cleanup() {
    kill $(jobs -p) 2>/dev/null || true
    [ -z "$wine_prefix" ] || WINEPREFIX=$wine_prefix wineserver -k 2>/dev/null || true
    rm -rf "$tmp" "$wine_prefix"
}
trap cleanup EXIT
fail() { echo "FAILED: $*"; exit 1; }

# upload_with SIMULATOR MAP PROGRAM...: starts SIMULATOR on a pseudo-terminal, runs MAP
# on its device (it prints the name the program is to use), and uploads the sample with
# PROGRAM to that name. Fails unless both ends say the image arrived whole.
upload_with() {
    local sim=$1 map=$2
    shift 2
    "$sim" --expect "$sample" --baud 115200 >"$tmp/target.log" &
    local pid=$!
    for _ in $(seq 200); do [ -s "$tmp/target.log" ] && break; sleep 0.05; done
    local device
    device=$($map "$(head -n 1 "$tmp/target.log")")
    "$@" "$sample" "$device" 115200 >"$tmp/upload.log" 2>&1 ||
        { cat "$tmp/upload.log" "$tmp/target.log"; fail "$* to $device"; }
    wait "$pid" || { cat "$tmp/target.log"; fail "the simulator $sim"; }
    grep -q "image received whole" "$tmp/target.log" || fail "the image did not arrive whole"
    echo "    $(tail -n 1 "$tmp/upload.log" | tr -d '\r')"
}
as_is() { echo "$1"; }

deb=zentrava_${v}_amd64.deb
rpm=zentrava-${v}.x86_64.rpm
zip=zentrava-${v}-win64.zip
mac_x86=zentrava-${v}-macos-x86_64.tar.gz
mac_arm=zentrava-${v}-macos-arm64.tar.gz

echo "--- the files and their checksums"
listing=$(cd "$dist" && ls | sort)
expected=$(printf '%s\n' "$deb" "$rpm" "$zip" "$mac_x86" "$mac_arm" SHA256SUMS | sort)
[ "$listing" = "$expected" ] || fail "$dist holds: $(echo $listing); wanted: $(echo $expected)"
summed=$(awk '{print $2}' "$dist/SHA256SUMS" | sort)
[ "$summed" = "$(grep -v '^SHA256SUMS$' <<<"$expected")" ] || fail "SHA256SUMS covers: $(echo $summed)"
(cd "$dist" && sha256sum -c --strict SHA256SUMS) | sed 's/^/    /'

echo "--- Debian package"
dpkg-deb -f "$dist/$deb" Package Version Architecture Depends | sed 's/^/    /'
[ "$(dpkg-deb -f "$dist/$deb" Version)" = "$v" ] || fail "$deb is not of version $v"
report=$(lintian --fail-on error,warning "$dist/$deb" 2>&1) ||
    { echo "$report"; fail "lintian finds fault with $deb"; }
dpkg-deb -x "$dist/$deb" "$tmp/deb"

echo "--- RPM"
rpm -qp --queryformat '    %{NAME} %{VERSION}-%{RELEASE} %{ARCH}\n' "$dist/$rpm" 2>/dev/null
[ "$(rpm -qp --queryformat '%{VERSION}' "$dist/$rpm" 2>/dev/null)" = "$v" ] ||
    fail "$rpm is not of version $v"
report=$(rpmlint -r "$src/packaging/rpmlintrc" "$dist/$rpm" 2>&1) ||
    { echo "$report"; fail "rpmlint reports errors on $rpm"; }
grep -E '[0-9]+ errors?, [0-9]+ warnings?' <<<"$report" | sed 's/^ */    /'
mkdir "$tmp/rpm"
rpm2cpio "$dist/$rpm" | (cd "$tmp/rpm" && cpio -idm --quiet)
# The same files, but lintian's overrides, which only Debian reads.
files_of() { (cd "$1" && find . -type f | grep -v '^\./usr/share/lintian/' | sort); }
diff <(files_of "$tmp/deb") <(files_of "$tmp/rpm") || fail "the RPM and the Debian package differ"

for root in deb rpm; do
    echo "--- the $root's programs"
    r=$tmp/$root/usr
    banner=$("$r/bin/zentrava" 2>&1 || true)
    grep -qF "zentrava $v - " <<<"$banner" || fail "the $root's banner lacks $v: $banner"
    for page in zentrava zentrava-target; do
        gzip -dc "$r/share/man/man1/$page.1.gz" | grep -q "^\.TH .*\"zentrava $v\"" ||
            fail "the $root's $page(1) is not of version $v"
    done
    [ -f "$r/share/doc/zentrava/LICENSE" ] || fail "the $root has no licence"
    upload_with "$r/bin/zentrava-target" as_is "$r/bin/zentrava"
done

echo "--- Windows zip"
mkdir "$tmp/zip"
(cd "$tmp/zip" && cmake -E tar xf "$dist/$zip")
listing=$(cd "$tmp/zip" && find . -type f | sort)
expected=$(printf './%s\n' "zentrava-$v-win64"/{LICENSE,README.md,zentrava.exe} | sort)
[ "$listing" = "$expected" ] || fail "the zip holds: $(echo $listing)"
wine_prefix=$(mktemp -d /tmp/zentrava-wine-XXXXXX)
export WINEPREFIX=$wine_prefix WINEDEBUG=-all
wineboot -i >/dev/null 2>&1 || fail "wineboot"
to_com1() {
    ln -sfn "$1" "$WINEPREFIX/dosdevices/com1"
    echo '\\.\COM1'
}
upload_with "$tmp/deb/usr/bin/zentrava-target" to_com1 wine "$tmp/zip/zentrava-$v-win64/zentrava.exe"

for arch in x86_64 arm64; do
    echo "--- macOS $arch archive"
    archive=zentrava-$v-macos-$arch
    mkdir "$tmp/$arch"
    tar -xzf "$dist/$archive.tar.gz" -C "$tmp/$arch"
    listing=$(cd "$tmp/$arch" && find . -type f | sort)
    expected=$(printf "./$archive/%s\n" LICENSE README.md bin/zentrava bin/zentrava-target \
        share/man/man1/zentrava.1 share/man/man1/zentrava-target.1 | sort)
    [ "$listing" = "$expected" ] || fail "$archive holds: $(echo $listing)"
    for program in zentrava zentrava-target; do
        exe=$tmp/$arch/$archive/bin/$program
        kind=$(file -b "$exe")
        case "$kind" in
            "Mach-O 64-bit $arch executable"*) echo "    $program: $kind" ;;
            *) fail "$archive's $program is no $arch Mach-O program: $kind" ;;
        esac
        [ -x "$exe" ] || fail "$archive's $program is not executable"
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
echo "release files checked: $(cd "$dist" && echo zentrava[-_]*)"
