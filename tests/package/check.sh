#!/usr/bin/env bash
# The program as users get it: the manual pages render without warnings and document
# every option; `cmake --install` puts the files where they belong; the Debian package
# passes lintian without errors, and the packaged program uploads to the packaged
# simulator; the Windows zip holds the program, the README and the licence.
#   tests/package/check.sh BUILD_DIR [WINDOWS_BUILD_DIR]
set -euo pipefail
build=$(cd "$1" && pwd)
win_build=${2:-}
src=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAILED: $*"; exit 1; }

echo "--- manual pages"
for page in "$build"/man/*.1; do
    mandoc -T lint -W warning "$page" || fail "mandoc finds fault with $(basename "$page")"
    if command -v groff >/dev/null; then
        warnings=$(groff -man -ww -z "$page" 2>&1)
        [ -z "$warnings" ] || fail "groff warns on $(basename "$page"): $warnings"
    elif [ -n "${ZENTRAVA_NO_SKIP:-}" ]; then
        fail "groff is missing: the manual pages cannot be checked with it"
    else
        echo "SKIPPED: the groff check of $(basename "$page") (no groff)"
    fi
done
for option in $("$build/tools/zentrava-target" --help | grep -oE -- '--[a-z][a-z-]*' | sort -u); do
    grep -qF -- "${option//-/\\-}" "$build/man/zentrava-target.1" ||
        fail "zentrava-target(1) does not document $option"
done

echo "--- cmake --install"
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
for f in bin/zentrava bin/zentrava-target share/man/man1/zentrava.1.gz \
         share/man/man1/zentrava-target.1.gz share/doc/zentrava/README.md \
         share/doc/zentrava/LICENSE; do
    [ -f "$tmp/prefix/$f" ] || fail "cmake --install gave no $f"
done

echo "--- Debian package"
(cd "$build" && cpack -G DEB >"$tmp/cpack.log" 2>&1) || { cat "$tmp/cpack.log"; fail "cpack -G DEB"; }
deb=$(ls "$build"/zentrava_*.deb)
dpkg-deb -f "$deb" Package Version Architecture Maintainer Section Depends Description |
    sed 's/^/    /'
report=$(lintian --fail-on error "$deb" 2>&1) ||
    { echo "$report"; fail "lintian reports errors on $(basename "$deb")"; }
echo "$report" | grep -v '^running with root' | sed 's/^/    /' || true

echo "--- the packaged program against the packaged simulator"
dpkg-deb -x "$deb" "$tmp/deb"
"$tmp/deb/usr/bin/zentrava-target" --expect "$src/samples/demo.hex" --baud 115200 \
    >"$tmp/target.log" &
target=$!
for _ in $(seq 100); do [ -s "$tmp/target.log" ] && break; sleep 0.05; done
device=$(head -n 1 "$tmp/target.log")
"$tmp/deb/usr/bin/zentrava" "$src/samples/demo.hex" "$device" 115200 >"$tmp/upload.log" ||
    { cat "$tmp/upload.log"; fail "the packaged program's upload"; }
wait "$target" || { cat "$tmp/target.log"; fail "the packaged simulator"; }
grep -q "image received whole" "$tmp/target.log" || fail "the image did not arrive whole"
tail -n 1 "$tmp/upload.log"

if [ -n "$win_build" ]; then
    echo "--- Windows zip"
    (cd "$win_build" && cpack -G ZIP >"$tmp/cpack-win.log" 2>&1) ||
        { cat "$tmp/cpack-win.log"; fail "cpack -G ZIP"; }
    zip=$(ls "$win_build"/zentrava-*-win64.zip)
    listing=$(cmake -E tar tf "$zip" | sort)
    expected=$(printf '%s\n' "$(basename "$zip" .zip)"/{LICENSE,README.md,zentrava.exe} | sort)
    [ "$listing" = "$expected" ] || fail "the zip holds: $listing"
    echo "    $(basename "$zip"): $(echo $listing)"
fi
echo "package checks passed"
