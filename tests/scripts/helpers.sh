#!/usr/bin/env bash
# The scripts' helpers (tools/deps.sh) say why they fail: a build that fails shows its
# errors, a system without apt-get or a user without sudo is told what is needed; a tree
# made with another generator is built as it is, one made with another toolchain file
# afresh; every ctest call fails on no tests.
#   tests/scripts/helpers.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/tests/scripts/checks.sh"
chmod 755 "$tmp"

echo "--- a build that fails shows the compiler's error"
mkdir -p "$tmp/project"
cat >"$tmp/project/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.16)
project(broken CXX)
add_executable(broken broken.cpp)
EOF
echo 'int main() { return undeclared_name_in_the_demo; }' >"$tmp/project/broken.cpp"
rc=0
bash -ec "cd '$tmp/project'; . '$root/tools/deps.sh'; build_tree build >/dev/null" 2>"$tmp/err" || rc=$?
[ "$rc" -ne 0 ] || failed "a failed build returned 0"
grep -q 'undeclared_name_in_the_demo' "$tmp/err" || failed "the compiler's error is not shown: $(cat "$tmp/err")"
grep -q 'The build in build failed' "$tmp/err" || failed "no line says the build failed"

echo "--- a tree made with another generator is built with it"
# Ninja Multi-Config: another generator than the scripts' Ninja, without another tool.
echo 'int main() { return 0; }' >"$tmp/project/broken.cpp"
bash -ec "cd '$tmp/project'; cmake -S . -B mine -G 'Ninja Multi-Config'; . '$root/tools/deps.sh'
    build_tree mine; test -x mine/Debug/broken" >"$tmp/out" 2>&1 ||
    failed "a tree of another generator: $(cat "$tmp/out")"

echo "--- a tree made with another toolchain file, since removed, is configured afresh"
echo 'set(CMAKE_CXX_COMPILER c++)' >"$tmp/project/old.cmake"
echo 'set(CMAKE_CXX_COMPILER c++)' >"$tmp/project/new.cmake"
bash -ec "cd '$tmp/project'; . '$root/tools/deps.sh'
    build_tree crossed -DCMAKE_TOOLCHAIN_FILE=old.cmake; rm old.cmake
    build_tree crossed -DCMAKE_TOOLCHAIN_FILE=new.cmake; test -x crossed/broken" >"$tmp/out" 2>&1 ||
    failed "a tree of another toolchain file: $(cat "$tmp/out")"
grep -qsF "include(\"$tmp/project/new.cmake\")" "$tmp"/project/crossed/CMakeFiles/*/CMakeSystem.cmake ||
    failed "the tree is not configured with the new toolchain file"

echo "--- no apt-get: what is needed"
mkdir "$tmp/bin"
for tool in bash grep id mktemp rm tail cat; do ln -s "$(command -v $tool)" "$tmp/bin/$tool"; done
rc=0
env PATH="$tmp/bin" bash -c ". '$root/tools/deps.sh' && ensure_packages cmake ninja-build" \
    >"$tmp/out" 2>&1 || rc=$?
[ "$rc" -ne 0 ] || failed "without apt-get it went on"
grep -q 'needs Debian 12 or the packages: cmake ninja-build' "$tmp/out" ||
    failed "without apt-get it says: $(cat "$tmp/out")"
rc=0
env PATH="$tmp/bin" ZENTRAVA_SKIP_PACKAGES=1 bash -c ". '$root/tools/deps.sh' && ensure_packages cmake" \
    >"$tmp/out" 2>&1 || rc=$?
[ "$rc" -eq 0 ] || failed "ZENTRAVA_SKIP_PACKAGES=1 did not go on: $(cat "$tmp/out")"

echo "--- a user without sudo: what is needed"
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null && command -v dpkg-query >/dev/null &&
    command -v apt-get >/dev/null; then
    for tool in dpkg-query apt-get; do ln -s "$(command -v $tool)" "$tmp/bin/$tool"; done
    cp "$root/tools/deps.sh" "$tmp/deps.sh"
    chmod 644 "$tmp/deps.sh"
    rc=0
    setpriv --reuid=65534 --regid=65534 --clear-groups env PATH="$tmp/bin" \
        bash -c ". '$tmp/deps.sh' && ensure_packages bash zentrava-no-such-package" \
        >"$tmp/out" 2>&1 || rc=$?
    [ "$rc" -ne 0 ] || failed "without sudo it went on"
    grep -q 'needs the packages: zentrava-no-such-package; installing them takes root, and sudo is not here' \
        "$tmp/out" || failed "without sudo it says: $(cat "$tmp/out")"
elif [ -n "${ZENTRAVA_NO_SKIP:-}" ]; then
    failed "the user without sudo needs root, setpriv and Debian's package tools"
else
    echo "SKIPPED: the user without sudo (needs root, setpriv, dpkg-query and apt-get)"
fi

echo "--- every ctest call in the scripts fails when it finds no tests"
while IFS= read -r call; do
    case $call in *--no-tests=error*) ;; *) failed "a ctest call that passes on no tests: $call" ;; esac
done < <(cd "$root" && grep -nE '^\s*([A-Z_]+=\S*\s+)*((run|start)_job\s+)?ctest\s' -- *.sh tools/*.sh \
    tests/*/*.sh bench/*.sh .ci/run)

finish "helper checks passed"
