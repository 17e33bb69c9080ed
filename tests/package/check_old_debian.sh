#!/usr/bin/env bash
# The amd64 Debian package on Debian 11 (bullseye), whose glibc is 2.31: installed with
# dpkg -i into a minimal root, where its zentrava uploads the sample to its own
# zentrava-target.
#   tests/package/check_old_debian.sh ROOT [DEB]
# ROOT is made with debootstrap only when it is missing, from the Debian archive that
# this machine's apt sources name; without DEB, that is all. The mounts the run needs live in a mount namespace
# of its own, so that nothing of the host stays mounted under ROOT.
set -euo pipefail
root=$1
sample=$(cd "$(dirname "$0")/../.." && pwd)/samples/demo.hex
fail() { echo "FAILED: $*"; exit 1; }

# The Debian archive that apt reads here (not its security archive), from the
# one-line and the deb822 forms of its sources.
debian_mirror() {
    {
        sed -n 's/^URIs:[[:space:]]*//p' /etc/apt/sources.list.d/*.sources 2>/dev/null | tr ' ' '\n'
        sed -n 's/\[[^]]*\]//; s/^deb[[:space:]]\+\([^[:space:]]*\).*/\1/p' \
            /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null
    } | grep -E '^https?://.*/debian/?$' | head -n 1
}

if [ -z "${ZENTRAVA_IN_NAMESPACE:-}" ]; then
    if [ ! -x "$root/usr/bin/dpkg" ]; then
        # Whatever else a source file lacks (pipefail sees grep's or sed's complaint),
        # the archive found is all that counts.
        mirror=$(debian_mirror) || true
        [ -n "$mirror" ] || fail "no Debian archive among this machine's apt sources"
        echo "    making a Debian 11 root in $root from $mirror"
        rm -rf "$root.partial"
        mkdir -p "$(dirname "$root")"
        log=$(mktemp)
        debootstrap --variant=minbase bullseye "$root.partial" "$mirror" >"$log" 2>&1 ||
            { tail -n 30 "$log"; rm -f "$log"; fail "debootstrap of Debian 11"; }
        rm -f "$log"
        rm -rf "$root"
        mv "$root.partial" "$root"
    fi
    [ $# -ge 2 ] || exit 0
    exec env ZENTRAVA_IN_NAMESPACE=1 unshare --mount --propagation private "$0" "$@"
fi

deb=$(realpath "$2")
mount --rbind /dev "$root/dev"
mount -t proc proc "$root/proc"
echo "    $(chroot "$root" sh -c '. /etc/os-release; echo "$PRETTY_NAME"'), $(chroot "$root" ldd --version | head -n 1)"
cp "$deb" "$sample" "$root/tmp/"
chroot "$root" dpkg --purge zentrava >/dev/null 2>&1 || true
out=$(chroot "$root" dpkg -i "/tmp/$(basename "$deb")" 2>&1) || { echo "$out"; fail "dpkg -i $(basename "$deb")"; }
echo "    dpkg -i $(basename "$deb"): installed"

log=$root/tmp/target.log
# Gone first: the root is kept, and the last run's log would pass for this one's device.
rm -f "$log"
chroot "$root" zentrava-target --expect /tmp/demo.hex --baud 115200 >"$log" &
sim=$!
for _ in $(seq 200); do [ -s "$log" ] && break; sleep 0.05; done
device=$(head -n 1 "$log")
[ -n "$device" ] || { kill $sim; fail "the root's zentrava-target printed no device"; }
chroot "$root" zentrava /tmp/demo.hex "$device" 115200 >"$root/tmp/upload.log" 2>&1 ||
    { kill $sim; cat "$root/tmp/upload.log" "$log"; fail "the root's zentrava to $device"; }
wait $sim || { cat "$log"; fail "the root's zentrava-target"; }
grep -q "image received whole" "$log" || { cat "$log"; fail "the image did not arrive whole"; }
echo "    $(tail -n 1 "$root/tmp/upload.log")"
