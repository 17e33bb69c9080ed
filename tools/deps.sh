# Sourced by the scripts at the top of the tree and the package checks: installs the
# Debian packages they need when any is missing, so that they run on a fresh machine;
# and the steps they share (a build, the simulator and an upload to it, mounts).
# Where apt-get is missing, or the packages cannot be installed, it says what the script
# needs and fails; ZENTRAVA_SKIP_PACKAGES=1 goes on with what is installed instead.
ensure_packages() {
    if ! command -v dpkg-query >/dev/null || ! command -v apt-get >/dev/null; then
        echo "This script needs Debian 12 or the packages: $* (Debian's names; apt-get is not here to install them)."
        if [ -n "${ZENTRAVA_SKIP_PACKAGES:-}" ]; then
            echo "ZENTRAVA_SKIP_PACKAGES is set: going on with what is installed."
            return 0
        fi
        echo "Install their equivalents, then run it again with ZENTRAVA_SKIP_PACKAGES=1."
        return 1
    fi
    local missing=()
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ] && ! command -v sudo >/dev/null; then
        echo "This script needs the packages: ${missing[*]}; installing them takes root, and sudo is not here."
        echo "As root: apt-get install ${missing[*]}"
        return 1
    fi
    echo "Installing: ${missing[*]}"
    local log rc=0 reply
    log=$(mktemp)
    # Inside a script's namespace (tools/jobs.sh), by its porter, outside: a service that
    # a package's post-install starts belongs to the machine, and outlives the script.
    if [ -w "/proc/self/fd/${ZENTRAVA_JOBS_PORTER:-none}" ]; then
        reply=$(mktemp -u)
        mkfifo "$reply"
        echo "packages $reply $log ${missing[*]}" >&"$ZENTRAVA_JOBS_PORTER"
        read -r rc <"$reply"
        rm -f "$reply"
    else
        install_packages "$log" "${missing[@]}" || rc=$?
    fi
    if [ "$rc" -ne 0 ]; then
        tail -n 20 "$log" >&2
        rm -f "$log"
        echo "Installing the packages failed (above); this script needs: ${missing[*]}" >&2
        return 1
    fi
    rm -f "$log"
}

# install_packages LOG PACKAGE...: apt-get's update and install, their output to LOG.
install_packages() {
    local log=$1
    shift
    as_root apt-get update -qq >"$log" 2>&1 &&
        DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq "$@" >>"$log" 2>&1
}

# as_root COMMAND...: runs it as root, through sudo unless we are root already.
as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# The packages every build needs.
BUILD_PACKAGES=(cmake ninja-build g++ libgtest-dev)
# The Windows program: cross-compiler, and Wine to run it.
WINDOWS_PACKAGES=(g++-mingw-w64-x86-64 wine)
# The fuzzers: clang with its libFuzzer and sanitizer runtimes.
FUZZ_PACKAGES=(clang libclang-rt-14-dev)
# The serial-server tests: ser2net in front of the target simulator, for rfc2217:// and
# socket:// devices.
SERVER_PACKAGES=(ser2net)
# The real-driver tests: a QEMU guest with busybox in its initramfs (xz unpacks its kernel).
QEMU_PACKAGES=(qemu-system-x86 busybox-static cpio xz-utils)
# The release's files, made and checked: the Debian package's and the RPM's tools and
# linters, zip, the man page linters, a Mach-O reader, Wine for the zip's program;
# minisign, which signs SHA256SUMS, and gpg, with which the tests sign a commit.
PACKAGE_PACKAGES=(dpkg-dev file lintian mandoc groff-base rpm rpmlint rpm2cpio cpio zip llvm-14 wine
                  minisign gpg)

# The Linux programs for ARM and their checks: Debian's cross toolchains for arm64 and
# for armel (which builds the armhf programs, see cmake/linux-armv6.cmake), qemu-user to
# run them here, debootstrap for the Debian 11 root in which the release's amd64
# package is installed.
LINUX_PACKAGES=(g++-aarch64-linux-gnu g++-arm-linux-gnueabi binutils qemu-user-static debootstrap)

# project_version TREE: the project's version, as CMake configured TREE with it.
project_version() {
    sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$1/CMakeCache.txt"
}

# tree_git ARGS...: git in the tree the script runs in (the current folder). The scripts
# run as root in a clone of the user's (sudo ./release.sh) run root's git in a
# repository that root does not own, which git refuses ("dubious ownership") unless it
# is named safe. Git lets it pass under sudo by SUDO_UID, but su and doas set none, and
# the release's build (tools/build_release.sh) drops it with the rest of the caller's
# environment: so it is named safe here, for this one command, the tree whose scripts
# are being run as root anyway.
tree_git() {
    git -c safe.directory="$(pwd -P)" "$@"
}

# release_date: the SOURCE_DATE_EPOCH of a release of the tree here (the one clock of
# every time stamp its files carry): the caller's, or the time of the commit checked
# out. With --no-show-signature: a user's log.showSignature would print the signature's
# check of a signed commit ("No signature", ...) before the time. Fails, saying why,
# outside a git clone or on anything but a number of seconds.
release_date() {
    local date=${SOURCE_DATE_EPOCH:-}
    if [ -z "$date" ]; then
        date=$(tree_git log -1 --no-show-signature --format=%ct 2>/dev/null) || {
            echo "not in a git clone: set SOURCE_DATE_EPOCH (seconds since 1970) to date the files" >&2
            return 2
        }
    fi
    [[ $date =~ ^[0-9]+$ ]] || {
        echo "SOURCE_DATE_EPOCH is no number of seconds: $date" >&2
        return 2
    }
    echo "$date"
}

# build_tree DIR [cmake options...]: configures and builds the tree into DIR, quietly:
# its output goes to DIR/zentrava-build.log, whose end is printed (on standard error,
# which callers leave alone) when a step fails. A new tree is made with Ninja; one that
# exists keeps the generator it was made with.
build_tree() {
    local dir=$1
    shift
    # CMake reads a toolchain file only when it first configures a tree: a tree made
    # with another one (or one since removed) is configured afresh.
    local option toolchain=""
    for option in "$@"; do
        case $option in -DCMAKE_TOOLCHAIN_FILE=*) toolchain=$(realpath -m "${option#*=}") ;; esac
    done
    if [ -n "$toolchain" ] && [ -f "$dir/CMakeCache.txt" ] &&
        ! grep -qsF "include(\"$toolchain\")" "$dir"/CMakeFiles/*/CMakeSystem.cmake; then
        rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
    fi
    local generator=(-G Ninja)
    [ -f "$dir/CMakeCache.txt" ] && generator=()
    mkdir -p "$dir"
    local log="$dir/zentrava-build.log"
    if ! cmake -S . -B "$dir" "${generator[@]}" "$@" >"$log" 2>&1 ||
        ! cmake --build "$dir" >>"$log" 2>&1; then
        tail -n 40 "$log" >&2
        echo "The build in $dir failed (above: the end of $log)." >&2
        return 1
    fi
}

# build_windows DIR [cmake options...]: the Windows program, cross-built with mingw-w64.
build_windows() {
    build_tree "$1" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DZENTRAVA_TESTS=OFF "${@:2}"
}

# build_macos DIR ARCH [cmake options...]: the macOS programs for ARCH (x86_64 or
# aarch64), cross-built with Zig's toolchain (tools/zig.sh); nothing of it runs here.
build_macos() {
    build_tree "$1" -DCMAKE_TOOLCHAIN_FILE=cmake/zig-macos.cmake -DZENTRAVA_MACOS_ARCH="$2" \
        -DZENTRAVA_TESTS=OFF "${@:3}"
}

# build_linux_arm DIR ARCH [cmake options...]: the static Linux programs for ARCH (arm64
# or armhf), without tests, with Debian's cross toolchains: armhf down to the ARMv6 of
# the Pi Zero.
build_linux_arm() {
    local toolchain=cmake/linux-aarch64.cmake
    [ "$2" = armhf ] && toolchain=cmake/linux-armv6.cmake
    build_tree "$1" -DCMAKE_TOOLCHAIN_FILE=$toolchain -DZENTRAVA_STATIC=ON -DZENTRAVA_TESTS=OFF \
        -DZENTRAVA_BENCH=OFF "${@:3}"
}

# The Debian 11 root that the release checks install the amd64 package in; made once.
DEBIAN_11_ROOT=$PWD/build-debian-11

# release_files DIST LINUX_X86_64 LINUX_ARM64 LINUX_ARMHF WINDOWS MACOS_X86_64 MACOS_ARM64:
# the release's files packed from the six built trees into DIST, then each checked.
release_files() {
    tools/dist.sh "$@" &&
        tests/package/check_dist.sh "$1" "$(project_version "$2")" "$DEBIAN_11_ROOT"
}

# sim_start LOG COMMAND...: starts the simulator COMMAND... (zentrava-target with its
# options, or a command that runs it: chroot, an emulator), all it prints going to LOG;
# a job of the script's when it has tools/jobs.sh. Waits for its device line and sets
# sim_pid, sim_log and sim_device. When none comes, it prints LOG and fails: 30 s give
# a loaded machine or an emulator room.
sim_start() {
    sim_log=$1 sim_device=""
    shift
    # Gone first: an earlier run's log would pass for this one's device.
    rm -f "$sim_log"
    if declare -F start_job >/dev/null; then
        start_job "$@" >"$sim_log" 2>&1
    else
        "$@" </dev/null >"$sim_log" 2>&1 &
    fi
    sim_pid=$!
    local _
    for _ in $(seq 300); do
        [ -s "$sim_log" ] && break
        kill -0 "$sim_pid" 2>/dev/null || break
        sleep 0.1
    done
    sim_device=$(head -n 1 "$sim_log")
    # A path: its own pseudo-terminal under /dev, or the one --device named.
    [[ $sim_device == /* ]] && return 0
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
    cat "$sim_log"
    echo "the simulator printed no device (above: what it printed, if anything)"
    return 1
}

# sim_upload OUT HEX DEVICE PROGRAM...: PROGRAM... HEX DEVICE 115200 to the simulator
# that sim_start started, the program's output to OUT ("-": the script's own, as an
# operator sees it); then waits for the simulator's end. Fails unless both say the image
# arrived whole, printing first what the two printed.
sim_upload() {
    local out=$1 hex=$2 device=$3 rc=0 sim_rc=0
    shift 3
    if [ "$out" = - ]; then
        "$@" "$hex" "$device" 115200 || rc=$?
    else
        "$@" "$hex" "$device" 115200 >"$out" 2>&1 || rc=$?
    fi
    # A program that failed may never have opened the device, for which the simulator
    # would wait on; on SIGTERM it still prints its verdict.
    [ $rc -eq 0 ] || kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" || sim_rc=$?
    [ $rc -eq 0 ] && [ $sim_rc -eq 0 ] && grep -q '^zentrava-target: image received whole$' "$sim_log" &&
        return 0
    [ "$out" = - ] || cat "$out"
    cat "$sim_log"
    echo "the upload to $device exited $rc, the simulator $sim_rc (above: what they printed)"
    return 1
}

# mounts_under DIR: the mount points at DIR and under it, the deepest first (the order
# to unmount them in).
mounts_under() {
    awk -v dir="${1%/}/" 'index($2 "/", dir) == 1 { print $2 }' /proc/self/mounts | sort -r
}
