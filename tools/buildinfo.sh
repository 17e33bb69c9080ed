#!/usr/bin/env bash
# What made a release's bytes, as Debian's .buildinfo says it of a package: the commit,
# SOURCE_DATE_EPOCH, and every program and library that went into a file, each with its
# Debian package, that package's exact version and the file's own SHA-256.
#   tools/buildinfo.sh VERSION TREE...    (on standard output)
# The TREEs are the release's built trees: their compilers, as CMake found them, with
# the parts each compiler runs (cc1plus, as, ld) and the static libraries it linked into
# the programs. A rebuild that differs from a release is first compared with this file:
# a Debian point release that updated gcc-12, binutils or mingw-w64 shows here. Only what
# is the same on every machine goes in (no path of the clone, no time but the
# commit's), so that the file is as reproducible as the rest.
set -euo pipefail
version=$1
shift
trees=()
for tree in "$@"; do trees+=("$(cd "$tree" && pwd)"); done
cd "$(dirname "$0")/.."
. tools/deps.sh
. tools/zig.sh

commit=$(tree_git rev-parse HEAD 2>/dev/null || echo "none (not a git clone)")
[ -z "$(tree_git status --porcelain 2>/dev/null)" ] || commit+=" with changes not committed"

# The files, by their real paths (the compilers are reached through the alternatives'
# links).
files=()
add() {
    local file
    for file; do
        file=$(realpath -e "$file" 2>/dev/null) || continue
        [[ " ${files[*]} " == *" $file "* ]] || files+=("$file")
    done
}
for tree in "${trees[@]}"; do
    cxx=$(sed -n 's/^set(CMAKE_CXX_COMPILER "\(.*\)")$/\1/p' "$tree"/CMakeFiles/*/CMakeCXXCompiler.cmake)
    [ -n "$cxx" ] || { echo "tools/buildinfo.sh: $tree names no C++ compiler" >&2; exit 1; }
    # Zig's trees name the wrappers of tools/zig.sh; Zig is listed below.
    [[ $cxx != */build-zig/bin/* ]] || continue
    add "$(command -v "$cxx")"
    # A part the compiler finds on PATH it names without a folder.
    for part in cc1plus as ld; do
        part=$("$cxx" -print-prog-name=$part)
        [[ $part == /* ]] || part=$(command -v "$part") || continue
        add "$part"
    done
    for library in libc.a libstdc++.a libgcc.a libgcc_eh.a libpthread.a; do
        add "$("$cxx" -print-file-name=$library)"
    done
done
for program in cmake cpack dpkg-deb rpm rpmbuild tar gzip zip sha256sum; do
    add "$(command -v $program)"
done

# Each file's package, in one dpkg query ("package[:arch]: path"); a file under /usr
# by the path its package gives, which may be the one before /usr was merged (/bin/tar).
declare -A package_of=()
queried=()
for file in "${files[@]}"; do
    queried+=("$file")
    case $file in /usr/bin/* | /usr/sbin/* | /usr/lib/*) queried+=("${file#/usr}") ;; esac
done
while IFS= read -r line; do
    [[ $line != diversion* ]] || continue
    path=${line#*: }
    [ -n "${package_of[/usr$path]+set}" ] || package_of[/usr$path]=${line%%: *}
    package_of[$path]=${line%%: *}
done < <(dpkg-query -S "${queried[@]}" 2>/dev/null || true)

echo "Format: 1.0"
echo "Source: zentrava"
echo "Version: $version"
echo "Commit: $commit"
echo "Source-Date-Epoch: ${SOURCE_DATE_EPOCH:?}"
echo "Build-Architecture: $(dpkg --print-architecture)"
echo "Build-Environment: TZ=UTC LC_ALL=C.UTF-8 umask=022"
echo "Tools:"
for file in "${files[@]}"; do
    package=${package_of[$file]:-}
    if [ -n "$package" ]; then
        package+=" $(dpkg-query -W -f='${Version}' "${package%%,*}")"
    else
        package="(no Debian package)"
    fi
    echo " $file $package sha256:$(sha256sum <"$file" | cut -d' ' -f1)"
done
echo "Zig:"
echo " $ZIG_PACKAGE $ZIG_INTEGRITY"
echo " build-zig/zig/zig sha256:$(sha256sum <"$ZIG_HOME/zig/zig" | cut -d' ' -f1)"
