#!/usr/bin/env bash
# The README's build from source and the scripts, in either order, each in a fresh clone
# of this checkout's commit: the README's build, ./demo.sh, then the test command; and
# ./demo.sh, the test command, then the README's build. Every step must pass. Not part of
# the test command, which it runs: run it by hand (as root, as the scripts are).
#   tests/scripts/build_orders.sh [TEST COMMAND...]     (default: ./test.sh)
# A shorter test command runs what ./test.sh does with build/, for instance:
#   tests/scripts/build_orders.sh bash -c '. tools/deps.sh &&
#       build_tree build -DZENTRAVA_TESTS=ON && ctest --test-dir build --no-tests=error -LE qemu -j 8'
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
[ $# -gt 0 ] || set -- ./test.sh
. "$root/tools/jobs.sh"
tmp=$(mktemp -d /tmp/zentrava-orders-XXXXXX)
at_exit 'rm -rf "$tmp"'

# The README's build from source, its install into a prefix of its own instead of /usr/local.
readme_build() {
    local lines
    lines=$(awk '/^\*\*From source\*\*/ { f = 1 } f && /^```sh/ { b = 1; next } b && /^```/ { exit }
                 b { print }' README.md)
    [ -n "$lines" ] || { echo "the README has no build from source"; return 1; }
    echo "$lines"
    sed -e 's/^sudo //' -e 's/ *#.*$//' -e "s|cmake --install \([^ ]*\)$|cmake --install \1 --prefix $1|" \
        <<<"$lines" | bash -e
    [ -x "$1/bin/zentrava" ] || { echo "the README's build installed no program"; return 1; }
}

in_folder() {
    cd "$1" || return 1
    shift
    "$@"
}
# step CLONE NAME COMMAND...: COMMAND in CLONE; when it fails, its log is kept (the clones
# go) and named.
step() {
    local clone=$1 name=$2
    shift 2
    echo "=== $(basename "$clone"): $name"
    if ! run_job in_folder "$clone" "$@" >"$clone.$name.log" 2>&1; then
        local kept
        kept=$(mktemp --suffix=.log "/tmp/zentrava-orders-$(basename "$clone")-$name-XXXXXX")
        cp "$clone.$name.log" "$kept"
        tail -n 40 "$kept"
        echo "FAILED: $(basename "$clone"): $name (above: the end of its log, $kept)"
        exit 1
    fi
}

commit=$(git -C "$root" rev-parse HEAD)
for order in readme-first scripts-first; do
    clone=$tmp/$order
    git clone -q "$root" "$clone"
    git -C "$clone" checkout -q "$commit"
    if [ $order = readme-first ]; then
        step "$clone" readme readme_build "$tmp/$order-prefix"
        step "$clone" demo ./demo.sh
        step "$clone" tests "$@"
    else
        step "$clone" demo ./demo.sh
        step "$clone" tests "$@"
        step "$clone" readme readme_build "$tmp/$order-prefix"
    fi
done
echo "both orders passed"
