#!/usr/bin/env bash
# The README's build from source where users meet it without the release's scripts:
# - in a Debian 11 root (glibc 2.31), with that system's own cmake and g++, the three
#   commands exactly as written, and then a static build (-DZENTRAVA_STATIC=ON, as the
#   release's) from the same sources;
# - on this machine with the static C and C++ libraries hidden from the linker, as
#   Fedora, RHEL and openSUSE install their compilers, the same commands (installed into
#   a prefix of their own rather than this machine's /usr/local); there a static build
#   must stop at configure time, saying what is missing.
# Each time the program built uploads the sample to the simulator built beside it, which
# must find the line's settings restored and the device released.
#   tests/package/check_from_source.sh ROOT
# ROOT is the Debian 11 root (made by check_old_debian.sh when missing); cmake, g++, make
# and sudo are installed into it from Debian's archive when missing, and what the
# README's install puts into its /usr/local is removed again, so that the release's
# package checked there later is the one run. The mounts live in a mount namespace of
# their own, so that nothing stays mounted and no file of this machine is changed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_tree=$(cd "$here/../.." && pwd -P)
root=$(realpath -m "$1")
. "$source_tree/tools/deps.sh"
fail() { echo "FAILED: $*"; exit 1; }

if [ -z "${ZENTRAVA_IN_NAMESPACE:-}" ]; then
    "$here/check_old_debian.sh" "$root"
    exec env ZENTRAVA_IN_NAMESPACE=1 unshare --mount --propagation private "$0" "$@"
fi

tmp=$(mktemp -d)
installed="" overlays=()
cleanup() {
    kill $(jobs -p) 2>/dev/null || true
    wait 2>/dev/null || true
    local dir
    for dir in "${overlays[@]}"; do umount -l "$dir" || true; done
    # What the README's install put into the root's /usr/local, by CMake's own list.
    [ -n "$installed" ] && [ -f "$installed" ] &&
        sed "s|^|$root|" "$installed" | xargs -r -d '\n' rm -f
    rm -rf "$root/tmp/zentrava-source" "$tmp"
}
trap cleanup EXIT

# The README's commands, as a user copies them.
readme=$(awk '/^\*\*From source\*\*/ { f = 1 } f && /^```sh/ { b = 1; next } b && /^```/ { exit }
              b { print }' "$source_tree/README.md")
[ -n "$readme" ] || fail "the README has no build from source"
# The tree's files as they are (committed or not, but what git ignores: the build folders).
copy_source() {
    mkdir -p "$1"
    (cd "$source_tree" && tree_git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf -) |
        tar -xf - -C "$1"
}

# upload WHERE HEX PREFIX...: the sample HEX from the program PREFIX runs to the
# simulator it runs, and the simulator's verdict on the line it was given back.
upload() {
    local where=$1 hex=$2
    shift 2
    sim_start "$tmp/target.log" "$@" zentrava-target --expect "$hex" --baud 115200 ||
        fail "$where: the simulator printed no device"
    sim_upload "$tmp/upload.log" "$hex" "$sim_device" "$@" zentrava || fail "$where: the upload (above)"
    local want
    for want in "line settings restored" "device released"; do
        grep -q "^zentrava-target: $want\$" "$sim_log" ||
            { cat "$tmp/upload.log" "$sim_log"; fail "$where: the simulator: not \"$want\""; }
    done
    echo "    $where: \"$(tail -n 1 "$tmp/upload.log")\"; the simulator: line settings restored, device released"
}

echo "--- Debian 11: the README's commands with its own cmake and g++"
mount --rbind /dev "$root/dev"
mount -t proc proc "$root/proc"
cp /etc/resolv.conf "$root/etc/resolv.conf"
if ! chroot "$root" sh -c 'command -v cmake && command -v g++ && command -v make && command -v sudo' >/dev/null; then
    log=$tmp/apt.log
    chroot "$root" env DEBIAN_FRONTEND=noninteractive sh -c \
        'apt-get update -qq && apt-get install -y -qq --no-install-recommends cmake g++ make sudo' \
        >"$log" 2>&1 || { tail -n 20 "$log"; fail "apt-get install cmake g++ make sudo in the root"; }
fi
echo "    $(chroot "$root" cmake --version | head -n 1), $(chroot "$root" g++ --version | head -n 1), $(chroot "$root" ldd --version | head -n 1)"
copy_source "$root/tmp/zentrava-source"
cp "$source_tree/samples/demo.hex" "$root/tmp/zentrava-demo.hex"
log=$tmp/build.log
installed=$root/tmp/zentrava-source/build-local/install_manifest.txt
chroot "$root" bash -ec "cd /tmp/zentrava-source; $readme" >"$log" 2>&1 ||
    { tail -n 40 "$log"; fail "Debian 11: the README's build"; }
chroot "$root" sh -c 'command -v zentrava zentrava-target' | grep -qx /usr/local/bin/zentrava ||
    fail "Debian 11: the README's install put no zentrava in /usr/local/bin"
upload "Debian 11" /tmp/zentrava-demo.hex chroot "$root"
# The release's kind of program, static, on this glibc too: it must carry the whole of
# libpthread, or std::thread::join() calls address 0 as the port closes.
chroot "$root" bash -ec 'cd /tmp/zentrava-source
    cmake -S . -B build-static -DZENTRAVA_STATIC=ON -DZENTRAVA_TESTS=OFF
    cmake --build build-static' >"$log" 2>&1 || { tail -n 40 "$log"; fail "Debian 11: the static build"; }
file "$root/tmp/zentrava-source/build-static/src/zentrava" | grep -q "statically linked" ||
    fail "Debian 11: -DZENTRAVA_STATIC=ON gave no static program"
upload "Debian 11, static" /tmp/zentrava-demo.hex chroot "$root" \
    env PATH=/tmp/zentrava-source/build-static/src:/tmp/zentrava-source/build-static/tools:/usr/bin:/bin
umount -l "$root/proc" "$root/dev"

echo "--- this system with its static C and C++ libraries hidden from the linker"
# An overlay over each folder that holds one of them, the archives removed in it.
for archive in libc.a libstdc++.a; do
    dir=$(dirname "$(g++ -print-file-name=$archive)")
    [ -f "$dir/$archive" ] || fail "g++ names no $archive"
    layer=$(mktemp -d "$tmp/layer-XXXX")
    mkdir "$layer/upper" "$layer/work"
    mount -t overlay overlay -o "lowerdir=$dir,upperdir=$layer/upper,workdir=$layer/work" "$dir"
    overlays+=("$dir")
    rm -f "$dir/$archive"
done
copy_source "$tmp/source"
prefix=$tmp/prefix
log=$tmp/build.log
(cd "$tmp/source" &&
    sed -e 's/^sudo //' -e 's/ *#.*$//' -e "s|cmake --install \([^ ]*\)$|cmake --install \1 --prefix $prefix|" \
        <<<"$readme" | bash -e) >"$log" 2>&1 || { tail -n 40 "$log"; fail "without static libraries: the README's build"; }
upload "without static libraries" "$source_tree/samples/demo.hex" env PATH="$prefix/bin:$PATH"
rc=0
cmake -S "$tmp/source" -B "$tmp/static" -DZENTRAVA_STATIC=ON -DZENTRAVA_TESTS=OFF >"$log" 2>&1 || rc=$?
[ $rc -ne 0 ] && grep -q "cannot link a static program" "$log" ||
    { tail -n 20 "$log"; fail "without static libraries: -DZENTRAVA_STATIC=ON did not stop saying why"; }
echo "    without static libraries: -DZENTRAVA_STATIC=ON stops: $(grep -m1 -o 'cannot link a static program[^(]*' "$log")"
echo "from-source checks passed"
