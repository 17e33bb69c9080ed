#!/usr/bin/env bash
# Runs the whole test suite: the Windows program cross-built and run under Wine, the
# macOS programs cross-built with Zig (compiled and linked only), the static Linux
# programs for arm64 and armhf cross-built, the normal build, AddressSanitizer with
# UBSan over everything, ThreadSanitizer over the suites that run threads, the program
# inside a QEMU guest on real kernel serial drivers, and the three fuzzers for
# FUZZ_SECONDS (default 60) from their seeds, side by side; beside them, the ARM
# programs through the end-to-end table under qemu-user, and the release's files made
# from the trees above as release.sh makes them, and each checked (the amd64 package
# in a Debian 11 root among them). Each stage's time is printed at the end. However it
# ends (a failure, Ctrl+C, SIGTERM), nothing it started is left running or mounted.
set -euo pipefail
cd "$(dirname "$0")"
# Everything the tests need is installed and prepared here: a test that finds a piece
# missing fails rather than skips.
export ZENTRAVA_NO_SKIP=1
. tools/deps.sh
. tools/zig.sh
. tools/jobs.sh

stages=()
stage_start=$SECONDS
stage_name=""
# stage NAME: ends the stage before (noting its time) and starts NAME.
stage() {
    local line
    if [ -n "$stage_name" ]; then
        printf -v line '%5d s  %s' $((SECONDS - stage_start)) "$stage_name"
        stages+=("$line")
    fi
    stage_name=$1
    stage_start=$SECONDS
    [ -n "$stage_name" ] && echo "=== $stage_name"
    return 0
}
print_stages() {
    stage ""
    echo "=== time per stage"
    printf '%s\n' "${stages[@]}"
    printf '%5d s  in all\n' "$SECONDS"
}
at_exit print_stages

# report WHAT PID LOG: waits for the job PID, prints its LOG and notes its failure in
# status.
status=0
report() {
    echo "--- $1"
    local job_status=0
    wait_job "$2" || job_status=1
    cat "$3"
    rm -f "$3"
    [ $job_status -eq 0 ] || { status=1; echo "$1: FAILED"; }
}

stage "packages"
ensure_packages "${BUILD_PACKAGES[@]}" "${WINDOWS_PACKAGES[@]}" "${FUZZ_PACKAGES[@]}" \
    "${QEMU_PACKAGES[@]}" "${PACKAGE_PACKAGES[@]}" "${LINUX_PACKAGES[@]}" "${SERVER_PACKAGES[@]}" \
    util-linux socat
# Zig's runtimes for the Macs, built once per user rather than in every clone.
ZENTRAVA_ZIG_CACHE=${XDG_CACHE_HOME:-${HOME:-/nonexistent}/.cache}/zentrava/zig ensure_zig

# The Debian 11 root of the release checks, made once: mostly a download, beside the rest,
# at the lowest priority.
root_log=$scratch/debian-11.log
start_job nice -n 19 tests/package/check_old_debian.sh "$DEBIAN_11_ROOT" >"$root_log" 2>&1
root_pid=$!

# The Linux programs for ARM (Debian's cross compilers) and both Macs' (Zig's
# toolchain; compiled and linked only: nothing for macOS runs here). The first Zig
# build compiles the C++ runtime of each Mac, minutes of work for two cores. They go on
# in the background at the lowest priority, so that they take only what the stages
# below leave while their suites wait on their targets; in two lines, so that one's
# single-threaded steps (CMake's probes, a link) leave the other a core.
arm64_and_intel_mac() { build_linux_arm build-linux-arm64 arm64 && build_macos build-macos-x86_64 x86_64; }
armhf_and_apple_mac() { build_linux_arm build-linux-armhf armhf && build_macos build-macos-aarch64 aarch64; }
at_lowest_priority() {
    renice -n 19 -p $BASHPID >/dev/null
    "$@"
}
cross_pids=() cross_logs=()
for line in arm64_and_intel_mac armhf_and_apple_mac; do
    log=$scratch/$line.log
    start_job at_lowest_priority "$line" >"$log" 2>&1
    cross_pids+=($!) cross_logs+=("$log")
done
echo "(build-linux-arm64, build-linux-armhf, build-macos-x86_64 and -aarch64: started in the background)"

stage "QEMU guest (Debian kernel, busybox, static program)"
run_job tests/qemu/prepare.sh

stage "build-win (mingw-w64)"
run_job build_windows build-win
win_exe="$PWD/build-win/src/zentrava.exe"

# ZENTRAVA_TESTS=ON: build/ may have been configured without them (-DZENTRAVA_TESTS=OFF).
trees=(build build-asan build-tsan)
declare -A tree_options=([build]="-DZENTRAVA_TESTS=ON -DZENTRAVA_STATIC=ON -DZENTRAVA_WIN_EXE=$win_exe"
                         [build-asan]=-DZENTRAVA_SANITIZE=address
                         [build-tsan]=-DZENTRAVA_SANITIZE=thread)
for tree in "${trees[@]}"; do
    stage "$tree: compiled"
    run_job build_tree "$tree" ${tree_options[$tree]}
done

# The three trees' suites mostly wait: on the program's settle time, the simulator's
# pacing, Wine's start. They run side by side, each several cases per core;
# ThreadSanitizer runs over the suites that run threads.
jobs=$(( $(nproc) * 3 ))
stage "build, build-asan, build-tsan: their suites side by side"
suite_pids=() suite_logs=()
for tree in "${trees[@]}"; do
    label=(-LE qemu)
    [ "$tree" = build-tsan ] && label=(-L "threads|e2e")
    log=$scratch/$tree.log
    start_job ctest --test-dir "$tree" --no-tests=error --output-on-failure -j "$jobs" "${label[@]}" \
        >"$log" 2>&1
    suite_pids+=($!) suite_logs+=("$log")
done
for i in "${!trees[@]}"; do report "${trees[$i]}" "${suite_pids[$i]}" "${suite_logs[$i]}"; done
[ $status -eq 0 ] || exit 1

# The guests take a core each: two at a time, and nothing else alongside but the
# background builds at the lowest priority.
stage "build: real drivers in QEMU"
run_job ctest --test-dir build --no-tests=error --output-on-failure -j 2 -L qemu

stage "build-fuzz (libFuzzer)"
CC=clang CXX=clang++ run_job build_tree build-fuzz -DZENTRAVA_SANITIZE=fuzzer -DZENTRAVA_TESTS=OFF
stage "build-linux-arm64, build-linux-armhf, build-macos: the rest of it"
# Now nothing else waits on the machine: the background builds get their normal
# priority back (as root; elsewhere they go on at theirs), or a loaded machine would
# starve them. Each is a process group of its own.
renice -n 0 -g "${cross_pids[@]}" $root_pid >/dev/null 2>&1 || true
report "build-linux-arm64, build-macos-x86_64" "${cross_pids[0]}" "${cross_logs[0]}"
report "build-linux-armhf, build-macos-aarch64" "${cross_pids[1]}" "${cross_logs[1]}"
report "the Debian 11 root" $root_pid "$root_log"
[ $status -eq 0 ] || exit 1
# The release's files and the ARM programs' end-to-end runs mostly wait on Wine, the
# emulators and the program's settle time: they run beside the fuzzers, which run for
# a fixed time whatever else runs.
stage "the fuzzers beside the release files' checks and the ARM programs' runs"
pids=()
release_log=$scratch/release.log
mkdir "$scratch/dist"
start_job release_files "$scratch/dist" build build-linux-arm64 build-linux-armhf build-win \
    build-macos-x86_64 build-macos-aarch64 >"$release_log" 2>&1
release_pid=$!
# The end-to-end table, and the interrupts and stops beside it, with the ARM programs
# under qemu-user in place of the tree's own: armhf on the Pi Zero's core.
arm_log=$scratch/arm.log
arm_runs() {
    for program in "qemu-aarch64-static $PWD/build-linux-arm64/src/zentrava" \
                   "qemu-arm-static -cpu arm1176 $PWD/build-linux-armhf/src/zentrava"; do
        echo "--- $program"
        ZENTRAVA_PROGRAM="$program" ctest --test-dir build --output-on-failure --no-tests=error \
            -j "$jobs" -R '^(EndToEnd|Signals|Moments)[./]' || return 1
    done
}
start_job arm_runs >"$arm_log" 2>&1
arm_pid=$!
fuzz() {
    local corpus=$scratch/corpus-$1 log=$scratch/fuzz_$1.log
    mkdir "$corpus"
    cp tests/fuzz/corpus/$1/* "$corpus"/
    # They run for a fixed time and take whatever the checks beside them leave: at a
    # lower priority, so that they do not stretch those checks' turns.
    if nice -n 10 ./build-fuzz/tests/fuzz/fuzz_$1 -max_total_time="${FUZZ_SECONDS:-60}" \
        -timeout=10 "$corpus" >"$log" 2>&1; then
        echo "fuzz_$1: $(grep -E '^Done' "$log")"
    else
        tail -n 60 "$log"
        echo "fuzz_$1 FAILED; the input that failed is named above"
        return 1
    fi
}
for fuzzer in loader upload telnet; do
    start_job fuzz "$fuzzer"
    pids+=($!)
done
for pid in "${pids[@]}"; do wait_job "$pid" || status=1; done
report "the release files from these trees" $release_pid "$release_log"
report "the ARM programs under qemu-user" $arm_pid "$arm_log"
exit $status
