#!/usr/bin/env bash
# The program as a build installs it: the manual pages render without warnings and
# document every option; `cmake --install` puts the files where they belong. (The
# release's packages are checked by check_dist.sh.)
#   tests/package/check.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
. "$(dirname "$0")/../../tools/deps.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAILED: $*"; exit 1; }

echo "--- manual pages"
for page in "$build"/man/*.1; do
    if command -v mandoc >/dev/null; then
        mandoc -T lint -W warning "$page" || fail "mandoc finds fault with $(basename "$page")"
    elif [ -n "${ZENTRAVA_NO_SKIP:-}" ]; then
        fail "mandoc is missing: the manual pages cannot be checked with it"
    else
        echo "SKIPPED: the mandoc check of $(basename "$page") (no mandoc)"
    fi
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
         share/doc/zentrava/LICENSE share/bash-completion/completions/zentrava; do
    [ -f "$tmp/prefix/$f" ] || fail "cmake --install gave no $f"
done

echo "--- bash completion, as installed, in bash 5 and as bash 3.2 (macOS's) would run it"
completion=$tmp/prefix/share/bash-completion/completions/zentrava
mkdir "$tmp/work" "$tmp/work/folder"
touch "$tmp/work/fw.hex" "$tmp/work/fw.bin" "$tmp/work/other" "$tmp/work/my fw.hex" "$tmp/work/my port"
# completes WORD...: what the completion offers for the last word, one a line, sorted;
# with bash3 set, without the builtins that bash 3.2 lacks. The options it asks of
# readline (compopt, which only a completion that readline runs has) go to
# $tmp/options, one call a line.
completes() {
    local off=""
    [ -n "${bash3:-}" ] && off="enable -n mapfile readarray;"
    : >"$tmp/options"
    (cd "$tmp/work" && bash -c "$off"'options=$1; compopt() { echo "$*" >>"$options"; }; . "$2"; shift 2
        COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
        _zentrava; [ ${#COMPREPLY[@]} -eq 0 ] || printf "%s\n" "${COMPREPLY[@]}"' completion \
        "$tmp/options" "$completion" zentrava "$@") | sort
}
# What bash 3.2 has not, which switching builtins off does not show.
if grep -nE 'declare -A|local -A|typeset -A|\$\{[^}]*(,,?|\^\^?)\}|mapfile|readarray' "$completion" |
    grep -v '^[0-9]*:#'; then
    fail "the completion uses what bash 3.2 has not (above)"
fi
# A pseudo-terminal to be offered as a device when asked for by name.
sim_pid=""
trap '[ -z "$sim_pid" ] || { kill $sim_pid 2>/dev/null; wait $sim_pid || true; }; rm -rf "$tmp"' EXIT
sim_start "$tmp/target.out" "$build/tools/zentrava-target" --idle 20 || fail "no pseudo-terminal to offer"
pty=$sim_device
# the words typed ("," between) | what must be offered for the last one (";" between) |
# whether readline is told that they are files (so that it quotes them, and ends a
# folder with "/" rather than a blank). "?": whatever this machine has, but each one
# offered must be there: a device pattern that matched nothing is no device.
cases=(
    "fw|fw.bin;fw.hex|files"
    "my|my fw.hex;my port|files"
    "fol|folder|files"
    "fw.hex,/dev/ttyUSB0,|115200;19200;38400;57600;9600|"
    "fw.hex,/dev/ttyUSB0,1|115200;19200|"
    "fw.hex,/dev/ttyUSB0,115200,||"
    "fw.hex,/dev/pts/ptm|/dev/pts/ptmx|files"
    "fw.hex,$pty|$pty|"
    "fw.hex,my p|my port|files"
    "fw.hex,rf|rfc2217://|"
    "fw.hex,so|socket://|"
    "fw.hex,/dev/|?|?"
    "fw.hex,/dev/tty|?|?"
    "fw.hex,/dev/serial/by-id/|?|?"
)
for bash3 in "" 1; do
    for c in "${cases[@]}"; do
        IFS='|' read -r typed want options <<<"$c"
        IFS=, read -r -a words <<<"$typed"
        [ "${typed: -1}" != , ] || words+=("")
        typed=${typed//,/ }
        got=$(completes "${words[@]}" 2>&1 | paste -sd ';')
        if [ "$want" = "$pty" ]; then
            # Other pseudo-terminals, whose names may begin with this one's, come and go.
            [[ ";$got;" == *";$pty;"* ]] && ! tr ';' '\n' <<<"$got" | grep -v "^$pty[0-9]*\$" | grep -q .
        elif [ "$want" = "?" ]; then
            ok=1
            while IFS= read -r offered; do
                [ -z "$offered" ] || [ -e "$offered" ] || ok=""
            done < <(tr ';' '\n' <<<"$got")
            [ -n "$ok" ]
        else
            [ "$got" = "$want" ]
        fi ||
            fail "completing \"zentrava $typed\"${bash3:+ without mapfile and readarray} offers \"$got\", not \"${want/#\?/only what is there}\""
        told=""
        grep -qx -- '-o filenames' "$tmp/options" && told=files
        [ "$options" = "?" ] || [ "$told" = "$options" ] ||
            fail "completing \"zentrava $typed\": readline is${told:+ } ${told:-not} told that the words are files"
    done
done

echo "package checks passed"
