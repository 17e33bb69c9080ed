#!/usr/bin/env bash
# The amd64 Debian package on Debian 11 (bullseye), whose glibc is 2.31: installed with
# dpkg -i into a minimal root, where its zentrava uploads the sample to its own
# zentrava-target.
#   tests/package/check_old_debian.sh ROOT [DEB]
# ROOT is made with debootstrap only when it is missing, from the Debian archive that
# this machine's apt sources name, in ROOT.partial, renamed once whole; without DEB,
# that is all. debootstrap's mounts and the run's live in a mount namespace of their
# own, so that nothing stays mounted under ROOT (or ROOT.partial) however they end.
set -euo pipefail
root=$1
src=$(cd "$(dirname "$0")/../.." && pwd)
. "$src/tools/deps.sh"
sample=$src/samples/demo.hex
fail() { echo "FAILED: $*"; exit 1; }
bootstrap_log="" sim_pid=""
# Under set -e a failed step here ends the script with its status: a simulator that
# has ended already is no failure.
trap '[ -z "$sim_pid" ] || kill "$sim_pid" 2>/dev/null || true; [ -z "$bootstrap_log" ] || rm -f "$bootstrap_log"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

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
        # What an interrupted run left: its half-made root, and the mounts of a run from
        # before debootstrap had a namespace (rm would go into them).
        mounts_under "$root.partial" | while read -r m; do umount -l "$m" || fail "$m, left mounted, cannot be unmounted"; done
        rm -rf --one-file-system "$root.partial"
        mkdir -p "$(dirname "$root")"
        bootstrap_log=$(mktemp)
        unshare --mount --propagation private \
            debootstrap --variant=minbase bullseye "$root.partial" "$mirror" >"$bootstrap_log" 2>&1 ||
            { tail -n 30 "$bootstrap_log"; fail "debootstrap of Debian 11"; }
        rm -f "$bootstrap_log"
        rm -rf --one-file-system "$root"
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

# By their paths: /usr/local/bin comes first on PATH, where the from-source check installs.
sim_start "$root/tmp/target.log" chroot "$root" /usr/bin/zentrava-target --expect /tmp/demo.hex --baud 115200 ||
    fail "the root's zentrava-target printed no device"
sim_upload "$root/tmp/upload.log" /tmp/demo.hex "$sim_device" chroot "$root" /usr/bin/zentrava ||
    fail "the root's zentrava to $sim_device (above)"
echo "    $(tail -n 1 "$root/tmp/upload.log")"
