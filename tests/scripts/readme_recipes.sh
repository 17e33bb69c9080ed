#!/usr/bin/env bash
# The README's recipes, run as they stand there: a binary record stream made into a
# firmware file by the README's command is received whole by the simulator, uploads to
# several boards at once with its xargs line each end well with a log of their own, and
# its build from source uses a folder of its own, apart from the scripts' folders.
#   tests/scripts/readme_recipes.sh PROGRAM SIMULATOR
set -euo pipefail
program=$1 sim=$2
root=$(cd "$(dirname "$0")/../.." && pwd)
readme=$root/README.md
. "$root/tests/scripts/checks.sh"
# recipe PATTERN: the README's one command line (with its continuation lines) that
# matches PATTERN.
recipe() {
    awk -v pattern="$1" '
        found && /^    / { print; next }
        found { exit }
        $0 ~ pattern { found = 1; print }' "$readme"
}

echo "--- binary image to firmware file"
to_hex=$(recipe '^od -An')
[ -n "$to_hex" ] || failed "the README has no od recipe"
echo "    $to_hex"
# Records of several lengths, with every byte value, line breaks and blanks among them.
# Each byte without a subshell of its own: a fork per byte took up to two minutes on a
# loaded machine.
byte() {
    local octal
    printf -v octal %03o "$1"
    printf "\\$octal"
}
cd "$tmp"
{
    for len in 1 255 256 700; do
        byte $((len >> 8))
        byte $((len & 255))
        for ((i = 0; i < len; i++)); do byte $(((i * 7 + len) & 255)); done
    done
} >fw.bin
sh -c "$to_hex"
[ -s fw.hex ] || failed "the recipe made no fw.hex"

echo "--- the image through the simulator, to several boards at once"
parallel_line=$(recipe "^printf '%s.n' /dev/serial/by-id/")
[ -n "$parallel_line" ] || failed "the README has no xargs recipe"
mkdir by-id
sims=()
for board in usb-board-one usb-board-two; do
    "$sim" --expect fw.hex --out "$board.received" --idle 30 --link "$tmp/by-id/$board" \
        >"$board.sim" 2>&1 &
    sims+=($!)
done
for board in usb-board-one usb-board-two; do
    for _ in $(seq 200); do [ -L "by-id/$board" ] && break; sleep 0.05; done
done
mkdir bin
ln -s "$program" bin/zentrava
PATH="$tmp/bin:$PATH" sh -c "${parallel_line//\/dev\/serial\/by-id\//$tmp/by-id/}" >parallel.out
for i in 0 1; do
    board=usb-board-$([ $i -eq 0 ] && echo one || echo two)
    rc=0
    wait "${sims[$i]}" || rc=$?
    [ "$rc" -eq 0 ] || failed "$board: simulator exit $rc: $(cat "$board.sim")"
    cmp -s fw.bin "$board.received" || failed "$board received another image than fw.bin"
    grep -q 'Target updated successfully.' "$board.log" 2>/dev/null ||
        failed "$board: its log says: $(cat "$board.log" 2>&1)"
    grep -qx "$tmp/by-id/$board: exit 0" parallel.out || failed "$board: $(cat parallel.out)"
done

echo "--- the build from source uses a folder of its own"
user_dir=$(grep -oE '^cmake -S \. -B [^ ]+' "$readme" | head -n 1 | awk '{print $5}')
[ -n "$user_dir" ] || failed "the README's build from source names no folder"
for script in "$root"/*.sh "$root"/tools/*.sh "$root"/tests/qemu/*.sh "$root"/bench/*.sh; do
    while read -r dir; do
        [ "$dir" != "$user_dir" ] || failed "$(basename "$script") builds in $dir too"
    done < <(grep -oE '(build_tree|build_windows|build_macos) +"?[a-z][^ "]*' "$script" | awk '{print $2}' | tr -d '"')
done

finish "README recipes passed"
