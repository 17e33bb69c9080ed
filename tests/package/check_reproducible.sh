#!/usr/bin/env bash
# The release rebuilt bit for bit: builds it twice from clones of this tree's commit
# (tools/build_release.sh) and compares the twelve files byte for byte.
#   tests/package/check_reproducible.sh [DIST]
# The second build differs from the first in everything a user's machine may differ
# in: the clone's path (another depth and length), the time (a day later through
# faketime, and started at least a minute after the first), TZ, the locale, the umask,
# the home folder, the order in which the file system lists a folder (disorderfs shuffles
# it), and, as root, the user (nobody) and the host name (a UTS namespace of its own).
# On a difference it fails and prints diffoscope's account of the first file that
# differs. With DIST (release.sh's dist/) it also compares DIST with the first build.
# Each build takes SOURCE_DATE_EPOCH as release.sh does: the caller's, or the commit's
# time. What is not committed is not built: the check is of the commit.
set -euo pipefail
cd "$(dirname "$0")/../.."
. tools/deps.sh
. tools/zig.sh
. tools/jobs.sh
given_dist=""
[ $# -eq 0 ] || given_dist=$(cd "$1" && pwd)
fail() { echo "FAILED: $*"; exit 1; }

ensure_packages git faketime disorderfs fuse3 diffoscope-minimal locales util-linux
ensure_zig
commit=$(git rev-parse HEAD)
if [ -n "$(git status --porcelain)" ]; then
    echo "note: the working tree has changes that are not committed; the check builds $commit"
    # What was built from those changes is no build of the commit.
    [ -z "$given_dist" ] || echo "note: $given_dist is not compared: it holds those changes"
    given_dist=""
fi

# The scratch folder must be open to the second build's user; the clones' paths differ
# in depth and length.
chmod 755 "$scratch"
first=$scratch/1/zentrava
second_disk=$scratch/disk
second=$scratch/rebuild/in/a/longer/and/deeper/folder/zentrava-second-build
home1=$scratch/home-1 home2=$scratch/home-of-the-second-build
mkdir -p "$home1" "$home2" "$second" "$(dirname "$first")"
chmod -R 755 "$scratch"
clone() {
    git clone -q --no-hardlinks "$PWD" "$1"
    git -C "$1" checkout -q --detach "$commit"
    # Zig's package, verified by tools/zig.sh where it was fetched; its cache (the C++
    # runtimes it builds) is not copied, so that each build makes its own.
    mkdir -p "$1/build-zig"
    cp -a build-zig/zig "$1/build-zig/"
}
clone "$first"
clone "$second_disk"
[ "$(id -u)" -ne 0 ] || chown -R nobody:nogroup "$second_disk" "$home2"

# A locale other than the first build's: French, made into a folder of the check's own.
locales=$scratch/locales
mkdir -p "$locales"
second_locale=C
if localedef -i fr_FR -f UTF-8 "$locales/fr_FR.UTF-8" >/dev/null 2>&1; then
    second_locale=fr_FR.UTF-8
else
    echo "note: no French locale could be made here; the second build runs in the C locale"
fi

# build LOG COMMAND...: runs COMMAND (a build), its output into LOG, printed if it fails.
build() {
    local log=$1
    shift
    if ! run_job "$@" >"$log" 2>&1; then
        tail -n 60 "$log"
        fail "a build of the release failed (above: the end of its log)"
    fi
}

echo "==> First build, in $first"
started=$SECONDS
build "$scratch/first.log" env HOME="$home1" TZ=UTC LC_ALL=C.UTF-8 \
    bash -c 'umask 022 && cd "$1" && exec tools/build_release.sh build-release dist' _ "$first"
echo "    $((SECONDS - started)) s"
# At least a minute between the two starts, so that even a fast machine's clock has
# moved on in every field a file might carry.
while [ $((SECONDS - started)) -lt 65 ]; do sleep 1; done

# The second build's variations, each only where this machine has it.
# A clean environment.
variations=(env -i PATH="$PATH" HOME="$home2" TZ=Pacific/Kiritimati LC_ALL="$second_locale"
            LOCPATH="$locales" USER=nobody LOGNAME=nobody)
said="path, TZ (UTC+14), locale ($second_locale), umask 077, home"
if [ "$(faketime -f +1d date +%s 2>/dev/null || echo 0)" -gt $(($(date +%s) + 80000)) ]; then
    variations+=(faketime -f +1d)
    said+=", a day later (faketime)"
else
    echo "note: faketime does not work here; the second build is only later by the clock"
    said+=", later by the clock"
fi
if disorderfs --multi-user=yes --shuffle-dirents=yes "$second_disk" "$second" >/dev/null 2>&1; then
    # Its daemon ends with the jobs, and the mount with the script's mount namespace
    # (tools/jobs.sh) however the script ends; unmounted first, so that the scratch
    # folder's removal inside does not meet a mount whose daemon is gone.
    at_exit "fusermount3 -u -q '$second' 2>/dev/null || umount -l '$second' 2>/dev/null"
    said+=", folder order (disorderfs)"
else
    echo "note: disorderfs cannot mount here; the second build sees the folders in their own order"
    rmdir "$second"
    mv "$second_disk" "$second"
fi
as_other=()
if [ "$(id -u)" -eq 0 ]; then
    as_other=(unshare --uts sh -c 'hostname rebuild-elsewhere && exec "$@"' sh
              setpriv --reuid=nobody --regid=nogroup --clear-groups)
    said+=", user (nobody) and host name"
else
    echo "note: not root: the second build runs as the same user on the same host name"
fi
echo "==> Second build, in $second ($said)"
started=$SECONDS
build "$scratch/second.log" "${as_other[@]}" "${variations[@]}" \
    bash -c 'umask 077 && cd "$1" && exec tools/build_release.sh build-release dist' _ "$second"
echo "    $((SECONDS - started)) s"

# compare ONE TWO: every file of ONE and TWO alike, byte for byte; diffoscope's account
# of the first that is not.
compare() {
    local one=$1 two=$2 names_one names_two name differs=""
    # SHA256SUMS last: it differs wherever another file does, and says less why.
    names_one=$(cd "$one" && ls -A | LC_ALL=C sort | grep -vx SHA256SUMS; [ ! -e SHA256SUMS ] || echo SHA256SUMS)
    names_two=$(cd "$two" && ls -A | LC_ALL=C sort | grep -vx SHA256SUMS; [ ! -e SHA256SUMS ] || echo SHA256SUMS)
    [ "$names_one" = "$names_two" ] || {
        diff <(echo "$names_one") <(echo "$names_two") || true
        fail "$one and $two hold other files"
    }
    for name in $names_one; do
        if cmp -s "$one/$name" "$two/$name"; then
            echo "    identical  $name"
        else
            echo "    DIFFERS    $name"
            [ -n "$differs" ] || differs=$name
        fi
    done
    if [ -n "$differs" ]; then
        echo "==> diffoscope on $differs"
        diffoscope --text - --max-report-size 200000 "$one/$differs" "$two/$differs" || true
        return 1
    fi
}

# Both builds' files are kept for a closer look, in the tree's build folder for the
# release (which git ignores), and each build's log beside them.
kept=$PWD/build-release/reproducible
rm -rf "$kept"
mkdir -p "$kept"
cp -r "$first/dist" "$kept/first"
cp -r "$second/dist" "$kept/second"
cp "$scratch/first.log" "$scratch/second.log" "$kept/"
echo "==> The two builds' files (kept in $kept)"
[ "$(cd "$first/dist" && ls -A | wc -l)" -eq 12 ] || fail "the first build made no twelve files"
compare "$first/dist" "$second/dist" || fail "the two builds differ (above)"
if [ -n "$given_dist" ]; then
    echo "==> $given_dist and the first build's files"
    compare "$given_dist" "$first/dist" || fail "$given_dist differs from a build of $commit (above)"
fi
echo "sha256 of SHA256SUMS: $(sha256sum <"$first/dist/SHA256SUMS" | cut -d' ' -f1) (first build)"
echo "sha256 of SHA256SUMS: $(sha256sum <"$second/dist/SHA256SUMS" | cut -d' ' -f1) (second build)"
echo "the release of $commit is reproducible: twelve files alike"
