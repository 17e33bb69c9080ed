#!/usr/bin/env bash
# The release rebuilt bit for bit: builds it twice from clones of this tree's commit
# (tools/build_release.sh) and compares the thirteen files byte for byte (the build
# information among them; a signature is no part of a build).
#   tests/package/check_reproducible.sh [DIST]
# The second build differs from the first in everything a user's machine may differ
# in: the clone's path (another depth and length), the time (a day later through
# faketime, and started at least a minute after the first), TZ, the locale, the umask,
# the home folder and the git configuration in it (log.showSignature), the number of
# processors (one, with taskset, and one compile at a time, against all of them and
# as many compiles), the file system (tmpfs against the scratch folder's disk, or the
# other way round), the order in which the file system lists a folder (disorderfs
# shuffles it), and, as root, the user (nobody) and the host name (a UTS namespace of
# its own). On a difference it fails and prints diffoscope's account of the first file
# that differs. With DIST (release.sh's dist/) it also compares DIST with the first
# build. Both builds get the one SOURCE_DATE_EPOCH that release.sh takes: the caller's,
# or the commit's time. What is not committed is not built: the check is of the commit.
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
commit=$(tree_git rev-parse HEAD)
SOURCE_DATE_EPOCH=$(release_date)
export SOURCE_DATE_EPOCH
if [ -n "$(tree_git status --porcelain)" ]; then
    echo "note: the working tree has changes that are not committed; the check builds $commit"
    # What was built from those changes is no build of the commit.
    [ -z "$given_dist" ] || echo "note: $given_dist is not compared: it holds those changes"
    given_dist=""
fi

# The scratch folder must be open to the second build's user; the clones' paths differ
# in depth and length.
chmod 755 "$scratch"
first=$scratch/1/zentrava
# The second clone on another kind of file system than the first: tmpfs, or, when the
# scratch folder is on tmpfs already, /var/tmp's disk.
second_store=$scratch/other-fs
other_fs=""
if [ "$(stat -f -c %T "$scratch")" = tmpfs ]; then
    if [ "$(stat -f -c %T /var/tmp)" != tmpfs ]; then
        second_store=$(mktemp -d /var/tmp/zentrava-second-build-XXXXXX)
        chmod 755 "$second_store"
        at_exit "rm -rf '$second_store'"
        other_fs="disk against tmpfs"
    fi
elif [ "$(id -u)" -eq 0 ] && mkdir -p "$second_store" && mount -t tmpfs -o mode=755 tmpfs "$second_store"; then
    at_exit "umount -l '$second_store'"
    other_fs="tmpfs against disk"
fi
[ -n "$other_fs" ] ||
    echo "note: no other file system here (a tmpfs takes root): the second build is on the first's"
# The second clone, seen by its build through disorderfs at the same depth elsewhere.
second_clone=$second_store/rebuild/in/a/longer/and/deeper/folder/zentrava-second-build
second=$scratch/rebuild/in/a/longer/and/deeper/folder/zentrava-second-build
home1=$scratch/home-1 home2=$scratch/home-of-the-second-build
mkdir -p "$home1" "$home2" "$second" "$(dirname "$first")"
chmod -R 755 "$scratch"
# sudo ./release.sh in a clone of the user's: git clones from a repository of another
# user only when it is named safe in the cloning user's own configuration (the
# environment's -c does not reach git upload-pack); here one of the check's.
printf '[safe]\n\tdirectory = %s\n\tdirectory = %s/.git\n' "$(pwd -P)" "$(pwd -P)" >"$scratch/gitconfig"
clone() {
    GIT_CONFIG_GLOBAL=$scratch/gitconfig GIT_CONFIG_NOSYSTEM=1 git clone -q --no-hardlinks "$PWD" "$1"
    git -C "$1" checkout -q --detach "$commit"
    # Zig's package, verified by tools/zig.sh where it was fetched; its cache (the C++
    # runtimes it builds) is not copied, so that each build makes its own.
    mkdir -p "$1/build-zig"
    cp -a build-zig/zig "$1/build-zig/"
}
clone "$first"
clone "$second_clone"
# What a developer's git may say: log.showSignature prints a signed commit's check
# before what was asked for.
git config --file "$home2/.gitconfig" log.showSignature true
[ "$(id -u)" -ne 0 ] || chown -R nobody:nogroup "$second_store" "$home2"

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
            LOCPATH="$locales" USER=nobody LOGNAME=nobody SOURCE_DATE_EPOCH="$SOURCE_DATE_EPOCH")
said="path, TZ (UTC+14), locale ($second_locale), umask 077, home, git's log.showSignature"
[ -z "$other_fs" ] || said+=", $other_fs"
# One processor, one compile at a time; the first build had all that the check has.
cpus=$(taskset -cp $$)
cpus=${cpus##*: }
one_cpu=(taskset -c "${cpus%%[,-]*}")
if [ "$(nproc)" -gt 1 ]; then
    said+=", one processor of $(nproc) and one job"
else
    echo "note: this machine gives the check one processor: the two builds run on as many"
    said+=", one job"
fi
if [ "$(faketime -f +1d date +%s 2>/dev/null || echo 0)" -gt $(($(date +%s) + 80000)) ]; then
    variations+=(faketime -f +1d)
    said+=", a day later (faketime)"
else
    echo "note: faketime does not work here; the second build is only later by the clock"
    said+=", later by the clock"
fi
if disorderfs --multi-user=yes --shuffle-dirents=yes "$second_clone" "$second" >/dev/null 2>&1; then
    # Its daemon ends with the jobs, and the mount with the script's mount namespace
    # (tools/jobs.sh) however the script ends; unmounted first, so that the scratch
    # folder's removal inside does not meet a mount whose daemon is gone.
    at_exit "fusermount3 -u -q '$second' 2>/dev/null || umount -l '$second' 2>/dev/null"
    said+=", folder order (disorderfs)"
else
    echo "note: disorderfs cannot mount here; the second build sees the folders in their own order"
    rmdir "$second"
    second=$second_clone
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
build "$scratch/second.log" "${as_other[@]}" "${one_cpu[@]}" "${variations[@]}" \
    bash -c 'umask 077 && cd "$1" && exec tools/build_release.sh -j 1 build-release dist' _ "$second"
echo "    $((SECONDS - started)) s"

# compare ONE TWO: every file of ONE and TWO alike, byte for byte; diffoscope's account
# of the first that is not.
names() {
    (cd "$1" && ls -A | LC_ALL=C sort | grep -vx -e SHA256SUMS -e 'SHA256SUMS\.minisig'
     [ ! -e SHA256SUMS ] || echo SHA256SUMS)
}
compare() {
    local one=$1 two=$2 names_one names_two name differs=""
    # SHA256SUMS last: it differs wherever another file does, and says less why. A
    # signature (release.sh --sign) is made after the build, with a key no build has.
    names_one=$(names "$one") names_two=$(names "$two")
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
[ "$(names "$first/dist" | wc -l)" -eq 13 ] || fail "the first build made no thirteen files"
compare "$first/dist" "$second/dist" || fail "the two builds differ (above)"
if [ -n "$given_dist" ]; then
    echo "==> $given_dist and the first build's files"
    compare "$given_dist" "$first/dist" || fail "$given_dist differs from a build of $commit (above)"
fi
echo "sha256 of SHA256SUMS: $(sha256sum <"$first/dist/SHA256SUMS" | cut -d' ' -f1) (first build)"
echo "sha256 of SHA256SUMS: $(sha256sum <"$second/dist/SHA256SUMS" | cut -d' ' -f1) (second build)"
echo "the release of $commit is reproducible: thirteen files alike (the build information among them)"
