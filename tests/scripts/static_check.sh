#!/usr/bin/env bash
# -DZENTRAVA_STATIC=ON without the static C and C++ libraries stops at configure time;
# once they are there (the user installs them, as the message says), the same tree
# configures, with its cache kept.
#   tests/scripts/static_check.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/tests/scripts/checks.sh"
# Run alone by a user who cannot mount, it says why and is skipped; under the test
# command, which runs as root, that is a failure.
if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null; then
    echo "This check needs root and unshare (util-linux): it hides the static libraries under"
    echo "an overlay in a mount namespace of its own. Run it as root:"
    echo "  sudo tests/scripts/static_check.sh"
    [ -n "${ZENTRAVA_NO_SKIP:-}" ] && exit 1
    exit 77
fi
# In a mount namespace of its own: the overlays go with it however it ends.
unshare --mount --propagation private bash -euc '
    root=$1 tmp=$2 hidden=()
    for archive in libc.a libstdc++.a; do
        dir=$(dirname "$(g++ -print-file-name=$archive)")
        [ -f "$dir/$archive" ] || { echo "g++ names no $archive"; exit 1; }
        layer=$(mktemp -d "$tmp/layer-XXXX")
        mkdir "$layer/upper" "$layer/work"
        mount -t overlay overlay -o "lowerdir=$dir,upperdir=$layer/upper,workdir=$layer/work" "$dir"
        hidden+=("$dir")
        rm -f "$dir/$archive"
    done
    configure() { cmake -S "$root" -B "$tmp/tree" -G Ninja -DZENTRAVA_STATIC=ON -DZENTRAVA_TESTS=OFF \
        -DZENTRAVA_BENCH=OFF -DZENTRAVA_QEMU_TESTS=OFF >"$tmp/configure.log" 2>&1; }
    if configure || ! grep -q "cannot link a static program" "$tmp/configure.log"; then
        cat "$tmp/configure.log"; echo "FAILED: without the static libraries, configure did not stop saying why"
        exit 1
    fi
    for dir in "${hidden[@]}"; do umount -l "$dir"; done
    configure || { cat "$tmp/configure.log"; echo "FAILED: with the static libraries back, configure failed again"; exit 1; }
' - "$root" "$tmp" || failed "the static-link check (above)"
finish "the static-link check is made again once it failed"
