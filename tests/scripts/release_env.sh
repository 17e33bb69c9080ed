#!/usr/bin/env bash
# The release's build takes nothing from its caller but what it names, and a signed
# release verifies as the README says, and only as it should:
# - tools/build_release.sh, in a copy of the tree whose commit is signed, run with a
#   developer's shell (CMAKE_BUILD_TYPE=Debug, CXXFLAGS, LDFLAGS, GZIP, a git that shows
#   signatures): CMake gets none of it, is told the build type, and the build gets the
#   commit's time as SOURCE_DATE_EPOCH; the caller's SOURCE_DATE_EPOCH is kept; as root,
#   in a copy that another user owns (sudo ./release.sh in a clone of the user's), the
#   commit's time is still found, and ./release.sh run there by a user who is not root
#   says first, once, what needs root. CMake is a stand-in that notes what it was given.
# - tools/sign.sh with a key made here: the README's two commands pass on the signed
#   files, and fail on a changed byte of a file or of SHA256SUMS, and with another key.
#   tests/scripts/release_env.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/tests/scripts/checks.sh"
chmod 755 "$tmp"

# The tree's files (committed or not, as the test command builds them) in a git clone
# of its own, its one commit signed with a throwaway OpenPGP key.
tree=$tmp/tree
mkdir "$tree"
(cd "$root" && git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf -) | tar -xf - -C "$tree"
export GNUPGHOME=$tmp/gnupg
mkdir -m 700 "$GNUPGHOME"
gpg --batch --quiet --passphrase '' --quick-gen-key 'Release test <release@test.invalid>' ed25519 sign never \
    >/dev/null 2>&1 || failed "gpg made no key"
git -C "$tree" init -q
git -C "$tree" add -A
GIT_COMMITTER_DATE=1700000000 git -C "$tree" -c user.name=test -c user.email=release@test.invalid \
    -c user.signingkey=release@test.invalid commit -q -S -m "signed" --date=1700000000 ||
    failed "no signed commit"
unset GNUPGHOME
commit_time=$(git -C "$tree" log -1 --no-show-signature --format=%ct)
# A developer's git, which shows a commit's signature before what was asked for.
home=$tmp/home
mkdir "$home"
git config --file "$home/.gitconfig" log.showSignature true
shown=$(HOME=$home git -C "$tree" log -1 --format=%ct 2>/dev/null)
[ "$shown" != "$commit_time" ] || failed "log.showSignature printed only the time: no signature to show"

# Stand-ins: CMake notes its arguments and environment and fails, ending the build at
# its first step; the package query finds everything installed; Zig is there.
mkdir "$tmp/bin" "$tmp/notes"
chmod 777 "$tmp/notes"
cat >"$tmp/bin/cmake" <<STUB
#!/bin/sh
{ echo "ARGS \$*"; env; } >"$tmp/notes/cmake"
exit 1
STUB
printf '#!/bin/sh\necho "install ok installed"\n' >"$tmp/bin/dpkg-query"
chmod 755 "$tmp/bin"/*
mkdir -p "$tree/build-zig/zig"
printf '#!/bin/sh\nexit 1\n' >"$tree/build-zig/zig/zig"
chmod 755 "$tree/build-zig/zig/zig"

# build [OPTION...] -- VAR=VALUE...: tools/build_release.sh OPTION... in the copy, with
# the environment given; what CMake got is in $tmp/notes/cmake, what the script said in
# $tmp/out.
build() {
    local options=()
    while [ "$1" != -- ]; do options+=("$1"); shift; done
    shift
    rm -f "$tmp/notes/cmake"
    env -i PATH="$tmp/bin:$PATH" HOME="$home" "$@" \
        "$tree/tools/build_release.sh" "${options[@]}" "$tmp/trees" "$tmp/dist" >"$tmp/out" 2>&1 || true
    [ -f "$tmp/notes/cmake" ] || { cat "$tmp/out"; failed "CMake was never run"; return 1; }
}
# has CASE WHAT LINE: CMake's note holds LINE exactly.
has() { grep -qxF -- "$3" "$tmp/notes/cmake" || failed "$1: CMake did not get $2 ($3)"; }
lacks() { ! grep -q -- "$3" "$tmp/notes/cmake" || failed "$1: CMake got $2: $(grep -- "$3" "$tmp/notes/cmake")"; }

echo "--- a developer's shell: none of it reaches CMake"
if build -- CMAKE_BUILD_TYPE=Debug CXXFLAGS=-O0 LDFLAGS=-Wl,-O0 GZIP=-1 LANG=fr_FR.UTF-8 TZ=Asia/Kolkata; then
    case_=developer
    lacks $case_ "the caller's build type" '^CMAKE_BUILD_TYPE='
    lacks $case_ "the caller's CXXFLAGS" '^CXXFLAGS='
    lacks $case_ "the caller's LDFLAGS" '^LDFLAGS='
    lacks $case_ "the caller's GZIP" '^GZIP='
    grep -q '^ARGS .* -DCMAKE_BUILD_TYPE=RelWithDebInfo\( \|$\)' "$tmp/notes/cmake" ||
        failed "$case_: CMake was not told the build type: $(grep '^ARGS' "$tmp/notes/cmake")"
    has $case_ "the commit's time (log.showSignature in the caller's git)" "SOURCE_DATE_EPOCH=$commit_time"
    has $case_ "a fixed time zone" TZ=UTC
    has $case_ "a fixed locale" LC_ALL=C.UTF-8
    grep -q '^tools/build_release.sh: left out .*: .*CMAKE_BUILD_TYPE' "$tmp/out" &&
        grep -q '^tools/build_release.sh: left out .*CXXFLAGS' "$tmp/out" ||
        failed "$case_: no line says what was left out: $(cat "$tmp/out")"
    [ "$(grep -c 'left out' "$tmp/out")" -eq 1 ] || failed "$case_: not one line: $(cat "$tmp/out")"
fi

echo "--- the caller's SOURCE_DATE_EPOCH, one job at a time, faketime"
if build -j 1 -- SOURCE_DATE_EPOCH=1234567890 FAKETIME=+1d LD_PRELOAD=; then
    has caller "the caller's SOURCE_DATE_EPOCH" SOURCE_DATE_EPOCH=1234567890
    has caller "one job at a time" CMAKE_BUILD_PARALLEL_LEVEL=1
    has caller "faketime's clock" FAKETIME=+1d
    has caller "faketime's library" LD_PRELOAD=
    ! grep -q 'left out' "$tmp/out" || failed "caller: settings said to be left out: $(cat "$tmp/out")"
fi
if build -- LD_PRELOAD=; then
    lacks preload "a library to preload without faketime" '^LD_PRELOAD='
    grep -q '^tools/build_release.sh: left out .*LD_PRELOAD' "$tmp/out" || failed "preload: not said: $(cat "$tmp/out")"
fi
echo "--- a SOURCE_DATE_EPOCH that is no time"
rc=0
rm -f "$tmp/notes/cmake"
env -i PATH="$tmp/bin:$PATH" HOME="$home" SOURCE_DATE_EPOCH="No signature" \
    "$tree/tools/build_release.sh" "$tmp/trees" "$tmp/dist" >"$tmp/out" 2>&1 || rc=$?
[ $rc -ne 0 ] && [ ! -e "$tmp/notes/cmake" ] && grep -q 'SOURCE_DATE_EPOCH is no number of seconds' "$tmp/out" ||
    failed "a SOURCE_DATE_EPOCH of words: exit $rc, $(cat "$tmp/out")"

echo "--- as root in a copy another user owns, as with sudo"
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; then
    chown -R nobody:nogroup "$tree"
    if build --; then
        has sudo "the commit's time" "SOURCE_DATE_EPOCH=$commit_time"
    fi
    # And ./release.sh as that user, who is not root: first, once, the line that says
    # what needs root, or the one that says the kernel gives it no namespace of its own
    # (no user namespaces), and nothing before it.
    echo "--- ./release.sh as a user who is not root"
    env -i PATH="$tmp/bin:$PATH" HOME="$home" setpriv --reuid=nobody --regid=nogroup --clear-groups \
        "$tree/release.sh" >"$tmp/out" 2>&1 || true
    first=$(head -n 1 "$tmp/out")
    case $first in
        "not root: "*"need root (debootstrap, mount, chroot)"*) ;;
        *"the kernel gives it no PID namespace"*) ;;
        *) failed "not root: the first line is not the one that says what needs root: $(cat "$tmp/out")" ;;
    esac
    [ "$(grep -c '^not root: ' "$tmp/out")" -le 1 ] || failed "not root: said more than once: $(cat "$tmp/out")"
    chown -R root:root "$tree"
elif [ -n "${ZENTRAVA_NO_SKIP:-}" ]; then
    failed "a copy owned by another user needs root"
else
    echo "SKIPPED: a copy owned by another user (needs root)"
fi

echo "--- a signed release, verified as the README says"
# The README's commands, the release key's place taken by the throwaway key's.
readme=$(awk '/^\*\*Verify a download\*\*/ { f = 1 } f && /^```sh/ { b = 1; next } b && /^```/ { exit }
              b { print }' "$root/README.md")
[ "$(grep -c . <<<"$readme")" -eq 2 ] || failed "the README's verification is not two commands: $readme"
grep -q '<release key>' <<<"$readme" || failed "the README's verification names no <release key>: $readme"
for key in release other; do
    minisign -G -W -p "$tmp/$key.pub" -s "$tmp/$key.key" >/dev/null || failed "minisign made no $key key"
done
dist=$tmp/signed
mkdir "$dist"
printf 'a package\n' >"$dist/zentrava_1.0.0_amd64.deb"
printf 'an archive\n' >"$dist/zentrava-1.0.0-win64.zip"
printf 'what built it\n' >"$dist/zentrava-1.0.0.buildinfo"
(cd "$dist" && sha256sum zentrava[-_]* >SHA256SUMS)
"$root/tools/sign.sh" "$dist" "$tmp/release.key" "$tmp/release.pub" >"$tmp/out" 2>&1 ||
    failed "tools/sign.sh: $(cat "$tmp/out")"
cp "$dist/SHA256SUMS.minisig" "$tmp/first.minisig"
"$root/tools/sign.sh" "$dist" "$tmp/release.key" "$tmp/release.pub" >/dev/null 2>&1
cmp -s "$dist/SHA256SUMS.minisig" "$tmp/first.minisig" || failed "signed twice, two signatures"
# verify CASE KEY WANT [FILE]: the README's commands in a copy of the signed files, with
# one byte of FILE changed first; WANT: pass or fail.
verify() {
    local case_=$1 key=$2 want=$3 file=${4:-} got=pass
    rm -rf "$tmp/download"
    cp -r "$dist" "$tmp/download"
    [ -z "$file" ] || printf 'X' | dd of="$tmp/download/$file" bs=1 seek=3 conv=notrunc status=none
    local commands=${readme//<release key>/$(tail -n 1 "$tmp/$key.pub")}
    (cd "$tmp/download" && bash -e <<<"$commands") >"$tmp/out" 2>&1 || got=fail
    [ "$got" = "$want" ] || failed "$case_: the README's verification: $got, wanted $want: $(cat "$tmp/out")"
    echo "    $case_: $got"
}
verify "as released" release pass
verify "a byte of a package changed" release fail zentrava_1.0.0_amd64.deb
verify "a byte of SHA256SUMS changed" release fail SHA256SUMS
verify "another key" other fail
# The secret key's wrong half: tools/sign.sh says so and leaves no signature.
rc=0
"$root/tools/sign.sh" "$dist" "$tmp/release.key" "$tmp/other.pub" >"$tmp/out" 2>&1 || rc=$?
[ $rc -ne 0 ] && [ ! -e "$dist/SHA256SUMS.minisig" ] || failed "signed with a public key not the secret one's"

finish "the release's build takes nothing from its caller; a signature verifies as the README says"
