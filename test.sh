#!/usr/bin/env bash
# Runs the whole test suite: the Windows program cross-built and run under Wine, the
# macOS programs cross-built with Zig (compiled and linked only), the
# normal build (with its Debian package and the Windows zip checked), AddressSanitizer
# with UBSan over everything, ThreadSanitizer over the suites that run threads, the
# program inside a QEMU guest on real kernel serial drivers, and each fuzzer for
# FUZZ_SECONDS (default 60) from its seeds.
set -euo pipefail
cd "$(dirname "$0")"
. tools/deps.sh
ensure_packages "${BUILD_PACKAGES[@]}" "${WINDOWS_PACKAGES[@]}" "${FUZZ_PACKAGES[@]}" \
    "${QEMU_PACKAGES[@]}" "${PACKAGE_PACKAGES[@]}" util-linux

echo "=== QEMU guest (Debian kernel, busybox, static program)"
tests/qemu/prepare.sh

echo "=== build-win (mingw-w64)"
build_tree build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DZENTRAVA_TESTS=OFF
win_exe="$PWD/build-win/src/zentrava.exe"

# Compiled and linked for both Macs with Zig's toolchain; nothing of it runs here.
echo "=== build-macos (Zig: x86_64 and arm64)"
. tools/zig.sh
ensure_zig
for arch in x86_64:x86_64 aarch64:arm64; do
    build_tree "build-macos-${arch%%:*}" -DCMAKE_TOOLCHAIN_FILE=cmake/zig-macos.cmake \
        -DZENTRAVA_MACOS_ARCH="${arch%%:*}" -DZENTRAVA_TESTS=OFF
    kind=$(file -b "build-macos-${arch%%:*}/src/zentrava")
    case "$kind" in
        "Mach-O 64-bit ${arch#*:} executable"*) echo "macOS ${arch#*:}: $kind" ;;
        *) echo "build-macos-${arch%%:*}/src/zentrava is no ${arch#*:} Mach-O program: $kind"; exit 1 ;;
    esac
done

# The end-to-end cases mostly wait out the program's settle time; run several per core.
jobs=$(( $(nproc) * 4 ))
for variant in "build -DZENTRAVA_WIN_EXE=$win_exe" \
               "build-asan -DZENTRAVA_SANITIZE=address" \
               "build-tsan -DZENTRAVA_SANITIZE=thread"; do
    set -- $variant
    echo "=== $1"
    build_tree "$@"
    label=(-LE qemu)
    [ "$1" = build-tsan ] && label=(-L "threads|e2e")
    ctest --test-dir "$1" --output-on-failure -j "$jobs" "${label[@]}"
done

# The guests take a core each: two at a time, and nothing else alongside.
echo "=== build: real drivers in QEMU"
ctest --test-dir build --output-on-failure -j 2 -L qemu

echo "=== build-fuzz (libFuzzer)"
CC=clang CXX=clang++ build_tree build-fuzz -DZENTRAVA_SANITIZE=fuzzer -DZENTRAVA_TESTS=OFF
for fuzzer in loader upload; do
    corpus=$(mktemp -d)
    cp tests/fuzz/corpus/$fuzzer/* "$corpus"/
    log=$(mktemp)
    if ./build-fuzz/tests/fuzz/fuzz_$fuzzer -max_total_time="${FUZZ_SECONDS:-60}" -timeout=10 \
        "$corpus" >"$log" 2>&1; then
        echo "fuzz_$fuzzer: $(grep -E '^Done' "$log")"
    else
        tail -n 60 "$log"
        echo "fuzz_$fuzzer FAILED; the input that failed is named above"
        exit 1
    fi
    rm -rf "$corpus" "$log"
done
