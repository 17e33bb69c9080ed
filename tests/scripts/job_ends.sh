#!/usr/bin/env bash
# The scripts end every job they started, however they end (tools/jobs.sh, which
# test.sh, release.sh and demo.sh share). A stand-in stage starts jobs as the test
# command does, long ones: a build's function whose children do the work, a job that
# shrugs off SIGTERM, one that tidies up for seconds on SIGTERM, one that leaves its
# process group and session as Wine's server does, one with a process stopped on
# purpose (which is no job waiting for the terminal), a script of the same kind run by it
# (as test.sh runs prepare.sh) with a job that shrugs off SIGTERM and an end that takes
# seconds, and the Debian 11 root's script whose debootstrap (a stand-in on PATH) mounts
# in the root and hangs. Then it waits on a stage in the foreground, and is ended in
# each of the ways a run ends: SIGINT to its process group as a terminal's Ctrl+C sends
# it (once, again during its end, and again and again until it is over), SIGTERM or
# SIGHUP to the script alone, SIGKILL to its process group as timeout -k and CI systems
# send it, SIGKILL to the first process inside its namespace alone (as the OOM killer
# may send it), a failed command under set -e, a job that stops for the terminal, or its
# own end. Each time no process of it may be left once it has ended, nothing mounted under
# its folder, the scratch folders gone (the inner script's too, after its own end ran)
# and its closing lines printed (but after SIGKILL); a process beside it lives on, and
# one in the group of the shell loop that ran it; that loop stops after Ctrl+C; and the
# Debian 11 root's script, run again, makes the root with no clean-up by hand. Last,
# Ctrl+Z then fg or bg at a terminal.
#   tests/scripts/job_ends.sh
set -euo pipefail
# The stand-in stages run as a user runs a script, at the top: not as scripts nested in
# the one that runs this test (test.sh), whose package porter is outside their cases.
unset ZENTRAVA_JOBS_PORTER _ZENTRAVA_JOBS_INSIDE
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/tests/scripts/checks.sh"
. "$root/tools/deps.sh"

# Every process of a stand-in carries STAND_IN=<its case's folder> from its start on,
# whatever group or session it goes to: the judge below needs nothing of the code under
# test to find them.
left_of() {
    grep -slzx "STAND_IN=$1" /proc/[0-9]*/environ 2>/dev/null | cut -d/ -f3 || true
}
# This test's own clean-up of what a failed case leaves, before its folder goes.
kill_left() {
    local pids
    pids=$(left_of "$1")
    [ -z "$pids" ] || kill -KILL $pids 2>/dev/null || true
}
umount_left() {
    mounts_under "$1" | while read -r m; do umount -l "$m" 2>/dev/null || true; done
}
trap 'kill_left "$tmp/.*"; umount_left "$tmp"; kill $(jobs -p) 2>/dev/null || true; rm -rf "$tmp"' EXIT

with_root=1
if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null; then
    with_root=""
    if [ -n "${ZENTRAVA_NO_SKIP:-}" ]; then
        failed "the Debian 11 root's case needs root and unshare (it mounts)"
    else
        echo "SKIPPED: the Debian 11 root's case (needs root and unshare: it mounts)"
    fi
fi

# debootstrap [--variant=V] SUITE TARGET [MIRROR], as check_old_debian.sh calls it:
# with STAND_IN_ROOT=hang it mounts in the root it makes and waits; with =done it makes
# a root the script takes for whole.
mkdir "$tmp/bin"
cat >"$tmp/bin/debootstrap" <<'EOF'
#!/bin/sh
set -e
target=$3
if [ "$STAND_IN_ROOT" = hang ]; then
    mkdir -p "$target/proc"
    mount -t tmpfs stand-in "$target/proc"
    touch "$STAND_IN_READY/debootstrap"
    exec sleep 1000
fi
mkdir -p "$target/usr/bin"
printf '#!/bin/sh\n' >"$target/usr/bin/dpkg"
chmod +x "$target/usr/bin/dpkg"
EOF
chmod +x "$tmp/bin/debootstrap"

# The stand-in stage: stage.sh END, where END is wait (a stage in the foreground, to be
# interrupted), fail, tty (a job in the foreground that stops for the terminal, as sudo
# asking for a password from the background does) or done, once every job is under way.
cat >"$tmp/stage.sh" <<'EOF'
set -euo pipefail
cd "$ZENTRAVA_ROOT"
. tools/jobs.sh
ready=$STAND_IN_READY
echo $$ >"$ready/pid"
closing() { echo "=== time per stage"; }
at_exit closing
echo "$scratch" >"$ready/scratch"
long_build() {
    sleep 1000 &
    touch "$ready/build"
    wait
}
start_job long_build >"$scratch/build.log" 2>&1
# With a crowd of children that shrug it off too, where a case asks: for an end that
# looks through a crowded process table.
start_job bash -c 'trap "" TERM; for _ in $(seq "$2"); do sleep 1000 & done
    touch "$1/stubborn"; while :; do sleep 1; done' - "$ready" "$STAND_IN_CROWD"
# Its clean-up takes seconds, as an unmount or a guest's shutdown does.
start_job bash -c 'trap "trap \"\" TERM; touch \"\$1/tidying\"; sleep 2; touch \"\$1/tidied\"; exit 0" TERM
    touch "$1/tidy"; while :; do sleep 1; done' - "$ready"
start_job setsid bash -c 'touch "$1/server"; exec sleep 1000' - "$ready"
# One process of a job stopped on purpose while the job goes on, as the tests stop the
# program (Ctrl+Z as a user gives it): no job waiting for the terminal.
start_job bash -c 'sleep 1000 & kill -STOP $!; touch "$1/paused"; wait' - "$ready"
# One stopped when the script ends, its group still running: it tidies up on SIGTERM,
# which it takes only once woken.
start_job bash -c 'bash -c "trap \"touch \$1/woken; exit 0\" TERM; touch \$1/asleep; kill -STOP \$\$; sleep 1000" - "$1" &
    wait' - "$ready"
start_job bash "$STAND_IN_DIR/inner.sh"
if [ -n "$STAND_IN_WITH_ROOT" ]; then
    STAND_IN_ROOT=hang start_job tests/package/check_old_debian.sh "$ready/../debian-11" \
        >"$scratch/debian-11.log" 2>&1
fi
# Generous: a loaded machine starts them late.
for _ in $(seq 600); do
    all=1
    for job in $STAND_IN_JOBS; do [ -e "$ready/$job" ] || all=""; done
    [ -n "$all" ] && break
    sleep 0.1
done
touch "$ready/started"
case $1 in
    wait) run_job sleep 1000 ;;
    fail) false ;;
    tty) run_job bash -c 'kill -TTIN 0; touch "$1/resumed"' - "$ready" ;;
    # A step in the script's own process group, as demo.sh's upload is: ended there,
    # or stopped there by Ctrl+Z and let go on.
    fg) sleep 1000 ;;
    pause) touch "$ready/pausing"; sleep 6 ;;
    done) ;;
esac
EOF
# The script that the stage runs, as test.sh runs prepare.sh: a stage of its own, whose
# end takes seconds.
cat >"$tmp/inner.sh" <<'EOF'
set -euo pipefail
cd "$ZENTRAVA_ROOT"
. tools/jobs.sh
ready=$STAND_IN_READY
echo "$scratch" >"$ready/inner_scratch"
at_exit 'sleep 2; touch "$ready/inner_end"'
start_job bash -c 'trap "" TERM; touch "$1/inner_stubborn"; while :; do sleep 1; done' - "$ready"
touch "$ready/inner"
run_job sleep 1000
EOF

# ends | how it is ended | its exit status
cases=(
    "wait|SIGINT to its group|130"
    "wait|SIGINT to its group, and again during its end|130"
    "wait|SIGINT to its group, and again and again during its end|130"
    "wait|SIGINT to its group, its output through tee|130"
    "wait|SIGTERM to the script|143"
    "wait|SIGHUP to the script|129"
    "wait|SIGKILL to its group|137"
    "fg|SIGKILL to the script alone|137"
    "wait|SIGKILL to its first process inside|137"
    "fail|a failed command|1"
    "fail|a failed command, and SIGINT to its group during its end|130"
    "tty|a job stopped for the terminal|1"
    "pause|Ctrl+Z (SIGTSTP to its group), then fg (SIGCONT)|0"
    "pause|Ctrl+Z (SIGTSTP to its group), then bg (SIGCONT)|0"
    "done|its own end|0"
    "done|its own end, its output read by \$(... 2>&1)|0"
)
jobs_started="build stubborn tidy server paused asleep inner inner_stubborn${with_root:+ debootstrap}"
# run_case N END HOW STATUS: the case's checks, in its own folder. The cases mostly wait
# (seconds of grace for the jobs that shrug off SIGTERM), so they run side by side, each
# judging only what carries its own folder.
run_case() {
    local n=$1 end=$2 how=$3 status=$4
    local dir=$tmp/case-$n crowd started stage bystander rc left mounted name scratch deadline job
    mkdir -p "$dir/ready"
    # Beside it, started by no script; and one in the process group of the shell loop
    # that runs it, as tee is in ./test.sh | tee log.
    env STAND_IN="$tmp/bystander-$n" sleep 1000 &
    bystander=$!
    # Run by a shell loop in its own process group, with SIGINT not ignored, as a script
    # started from a shell prompt is: after Ctrl+C the loop must stop, as it does when a
    # command dies by SIGINT, not go on to its next command. Its output goes to a file, or
    # through tee, or is read whole by the loop as $(...) reads it, which then names any
    # process but its own that still holds the pipe once the script has ended.
    crowd=0
    [[ $how != *"again and again"* ]] || crowd=500
    set -m
    env STAND_IN="$dir" STAND_IN_DIR="$tmp" STAND_IN_READY="$dir/ready" STAND_IN_WITH_ROOT="$with_root" \
        STAND_IN_CROWD=$crowd \
        STAND_IN_JOBS="$jobs_started" ZENTRAVA_ROOT="$root" PATH="$tmp/bin:$PATH" \
        bash -c 'STAND_IN=$3/../group-bystander sleep 1000 & echo $! >"$3/group_bystander"
        holders() {
            local pipe f me
            local me=$BASHPID
            pipe=$(readlink /proc/$me/fd/1)
            for f in $(find /proc/[0-9]*/fd -lname "$pipe" 2>/dev/null); do
                f=${f#/proc/} f=${f%%/*}
                [ "$f" = $$ ] || [ "$f" = $me ] || echo "$f $(tr "\0" " " </proc/$f/cmdline)"
            done >"$3/holders"
        }
        for end in "$1" next; do
            rc=0
            case $4 in
                *tee*) bash "$2" "$end" 2>&1 | tee /dev/null; rc=${PIPESTATUS[0]} ;;
                *"\$("*) out=$(bash "$2" "$end" 2>&1; rc=$?; holders; exit $rc) || rc=$?; echo "$out" ;;
                *) bash "$2" "$end" || rc=$? ;;
            esac
            touch "$3/went_on"; exit $rc
        done' - "$end" "$tmp/stage.sh" "$dir/ready" "$how" >>"$dir/out" 2>&1 &
    stage=$!
    set +m
    group_bystander=""
    for _ in $(seq 100); do
        group_bystander=$(cat "$dir/ready/group_bystander" 2>/dev/null) && [ -n "$group_bystander" ] && break
        sleep 0.1
    done
    # The script as its caller knows it: the loop's child.
    script_pid() { pgrep -P "$stage" -f 'stage\.sh' | head -n 1; }
    if [ "$end" = wait ] || [ "$end" = fg ] || [ "$end" = pause ] || [[ $how == *during* ]]; then
        for _ in $(seq 1200); do
            [ -e "$dir/ready/started" ] && break
            sleep 0.1
        done
        case $how in
            SIGINT*) kill -INT -- -"$stage" ;;
            SIGTERM*) kill -TERM "$(script_pid)" ;;
            SIGHUP*) kill -HUP "$(script_pid)" ;;
            "SIGKILL to its group") kill -KILL -- -"$stage" ;;
            "SIGKILL to the script alone") kill -KILL "$(script_pid)" ;;
            # As the kernel's OOM killer may: nothing inside writes how it ended.
            "SIGKILL to its first process inside")
                kill -KILL "$(pgrep -P "$(pgrep -x -P "$(script_pid)" unshare)")" ;;
            Ctrl+Z*)
                # Stopped for longer than a watcher's pass, as a user who looks away does.
                kill -TSTP -- -"$stage"
                sleep 3
                kill -CONT -- -"$stage"
                ;;
        esac
        started=$SECONDS
        if [[ $how == *again* ]] || [[ $how == *during* ]]; then
            # Once the stage's end is under way: the job that tidies up has its SIGTERM.
            for _ in $(seq 600); do
                [ -e "$dir/ready/tidying" ] && break
                sleep 0.1
            done
            kill -INT -- -"$stage"
            # A user who keeps pressing Ctrl+C until it is over: a trap that SIGINT runs
            # every few milliseconds cuts into bash's pathname expansions (it leaves the
            # pattern as it is, as if nothing were there), its waits and its forks.
            if [[ $how == *"again and again"* ]]; then
                while [ $SECONDS -lt $((started + 120)) ] && kill -0 "$stage" 2>/dev/null; do
                    kill -INT -- -"$stage" 2>/dev/null || break
                    sleep 0.005
                done
            fi
        fi
    fi
    # The jobs end at once on SIGTERM; the ones that shrug it off get SIGKILL seconds
    # later, the inner script's after its own end. Two minutes by the clock (not by
    # passes, which a loaded machine stretches) leave a machine loaded with the other
    # cases and more room, and a case that fails says so within the test's time.
    deadline=$((SECONDS + 120))
    while kill -0 "$stage" 2>/dev/null && [ $SECONDS -lt $deadline ]; do sleep 0.2; done
    if kill -0 "$stage" 2>/dev/null; then
        failed "$how: the stage has not ended two minutes on"
        kill -KILL -- -"$stage" 2>/dev/null || true
    fi
    rc=0
    wait "$stage" || rc=$?
    [ "$rc" -eq "$status" ] || failed "$how: the stage ended with $rc, not $status: $(cat "$dir/out")"
    for job in $jobs_started; do
        [ -e "$dir/ready/$job" ] || failed "$how: the job '$job' never started: $(cat "$dir/out")"
    done
    # Everything ended before the script did, but after SIGKILL, where what outlives the
    # script ends it; what was killed may take a moment to leave the process table.
    deadline=$((SECONDS + 10))
    [[ $how != SIGKILL* ]] || deadline=$((SECONDS + 120))
    while [ -n "$(left_of "$dir")" ] && [ $SECONDS -lt $deadline ]; do sleep 0.2; done
    left=$(left_of "$dir")
    [ -z "$left" ] || failed "$how: left running: $(ps -o pid=,pgid=,sid=,args= -p "$(echo $left | tr ' ' ,)")"
    mounted=$(mounts_under "$dir")
    [ -z "$mounted" ] || failed "$how: left mounted: $(echo $mounted)"
    for name in scratch inner_scratch; do
        scratch=$(cat "$dir/ready/$name")
        [ ! -e "$scratch" ] || failed "$how: the $name folder $scratch is left"
    done
    # SIGKILL gives nothing the time to tidy up: the kernel ends it all at once.
    if [[ $how != SIGKILL* ]]; then
        # Through tee, which Ctrl+C ends, the job's shell dies of SIGPIPE as it says that
        # its sleep was ended: its own affair.
        [[ $how == *tee* ]] || [ -e "$dir/ready/tidied" ] ||
            failed "$how: the job that tidies up on SIGTERM was not let finish"
        [ -e "$dir/ready/woken" ] || failed "$how: the job stopped at the end was not woken for its SIGTERM"
        [ -e "$dir/ready/inner_end" ] || failed "$how: the inner script's end did not run: $(cat "$dir/out")"
    fi
    # Through tee, which Ctrl+C ends too, they cannot be seen.
    if [[ $how != SIGKILL* ]] && [[ $how != *tee* ]]; then
        grep -q '^=== time per stage$' "$dir/out" || failed "$how: no closing lines: $(cat "$dir/out")"
    fi
    case $how in
        *SIGINT*) [ ! -e "$dir/ready/went_on" ] || failed "$how: the shell loop that ran it went on" ;;
        "SIGKILL to its group") ;;
        *) [ -e "$dir/ready/went_on" ] || failed "$how: the shell loop that ran it stopped: $(cat "$dir/out")" ;;
    esac
    if [[ $how == *'$('* ]]; then
        [ ! -s "$dir/ready/holders" ] ||
            failed "$how: once the script had ended, its output was still held by: $(cat "$dir/ready/holders")"
    fi
    if [ "$how" != "SIGKILL to its group" ]; then
        kill -0 "$group_bystander" 2>/dev/null ||
            failed "$how: a process in the process group of the loop that ran it was ended"
    fi
    kill "$group_bystander" 2>/dev/null || true
    if [ "$end" = tty ]; then
        grep -q 'waiting for the terminal' "$dir/out" && grep -q 'stopped: bash -c kill -TTIN 0' "$dir/out" ||
            failed "$how: it does not say which job stopped, and why: $(cat "$dir/out")"
        [ ! -e "$dir/ready/resumed" ] || failed "$how: the stopped job was let go on"
    fi
    kill -0 "$bystander" 2>/dev/null || failed "$how: a process beside the stage was ended"
    kill "$bystander" 2>/dev/null || true
    wait "$bystander" 2>/dev/null || true
    kill_left "$dir"
    if [ -n "$with_root" ]; then
        # Run again, the Debian 11 root's script makes the root, with no clean-up by hand.
        rc=0
        STAND_IN="$dir" STAND_IN_ROOT=done PATH="$tmp/bin:$PATH" \
            "$root/tests/package/check_old_debian.sh" "$dir/debian-11" >"$dir/again" 2>&1 || rc=$?
        [ "$rc" -eq 0 ] && [ -x "$dir/debian-11/usr/bin/dpkg" ] && [ ! -e "$dir/debian-11.partial" ] ||
            failed "$how: the Debian 11 root's script, run again, ended $rc: $(cat "$dir/again")"
        kill_left "$dir"
        umount_left "$dir"
    fi
    exit $((failures > 0))
}

n=0
pids=()
for c in "${cases[@]}"; do
    IFS='|' read -r end how status <<<"$c"
    n=$((n + 1))
    run_case "$n" "$end" "$how" "$status" >"$tmp/report-$n" 2>&1 &
    pids+=($!)
done
n=0
for c in "${cases[@]}"; do
    IFS='|' read -r _ how _ <<<"$c"
    n=$((n + 1))
    echo "--- a stage ended by $how"
    rc=0
    wait "${pids[n - 1]}" || rc=$?
    cat "$tmp/report-$n"
    [ "$rc" -eq 0 ] && continue
    # A step that failed under set -e ends the case without a word of its own.
    grep -q '^FAILED: ' "$tmp/report-$n" || echo "FAILED: $how: the case's checks stopped short ($rc)"
    failures=$((failures + 1))
done

# Ctrl+Z at a terminal, then fg or bg: an interactive shell on a pseudo-terminal (script,
# util-linux) runs a script whose foreground step is stopped there for seconds, and
# then let go on; the script ends as it would have, its closing lines printed.
cat >"$tmp/paused.sh" <<'EOF'
set -euo pipefail
cd "$ZENTRAVA_ROOT"
. tools/jobs.sh
at_exit 'echo "=== closing"'
start_job sleep 1000
touch "$1/stepping"
sleep 5
echo "step done"
EOF
for resume in 'fg; echo "rc=$?"' 'bg; wait %1; echo "rc=$?"'; do
    how="Ctrl+Z at a terminal, then ${resume%%;*}"
    echo "--- a stage ended by its own end after $how"
    dir=$tmp/pty-${resume%%;*}
    mkdir "$dir"
    mkfifo "$dir/keys"
    STAND_IN="$dir" ZENTRAVA_ROOT="$root" script -qfec "bash --norc --noprofile -i" /dev/null \
        <"$dir/keys" >"$dir/out" 2>&1 &
    terminal=$!
    exec 3>"$dir/keys"
    echo "bash '$tmp/paused.sh' '$dir'" >&3
    for _ in $(seq 600); do [ -e "$dir/stepping" ] && break; sleep 0.1; done
    # Stopped for longer than a pass of a watcher.
    printf '\032' >&3
    sleep 3
    echo "$resume; exit" >&3
    exec 3>&-
    deadline=$((SECONDS + 120))
    while kill -0 "$terminal" 2>/dev/null && [ $SECONDS -lt $deadline ]; do sleep 0.2; done
    if kill -0 "$terminal" 2>/dev/null; then
        failed "$how: the shell has not ended two minutes on"
        kill -KILL "$terminal" 2>/dev/null || true
    fi
    wait "$terminal" || true
    out=$(tr -d '\r' <"$dir/out")
    grep -q 'Stopped' <<<"$out" || failed "$how: it was not stopped: $out"
    grep -q '^step done$' <<<"$out" && grep -q '^=== closing$' <<<"$out" && grep -q '^rc=0$' <<<"$out" ||
        failed "$how: it did not end as it would have: $out"
    left=$(left_of "$dir")
    [ -z "$left" ] || failed "$how: left running: $(ps -o pid=,args= -p "$(echo $left | tr ' ' ,)")"
    kill_left "$dir"
done

# Package installs stay outside the scripts' namespaces, with the services a package's
# post-install starts: apt-get (a stand-in on PATH that says where it runs, and fails for
# one package) runs in this test's PID namespace, for a script and for one it runs.
echo "--- package installs, from a script and from one it runs"
mkdir "$tmp/apt"
cat >"$tmp/apt/apt-get" <<'EOF'
#!/bin/sh
echo "$(readlink /proc/self/ns/pid) $*" >>"$STAND_IN_APT"
case $* in *stand-in-missing*) exit 100 ;; esac
EOF
chmod +x "$tmp/apt/apt-get"
cat >"$tmp/packages.sh" <<'EOF'
set -euo pipefail
cd "$ZENTRAVA_ROOT"
. tools/deps.sh
. tools/jobs.sh
ensure_packages "zentrava-stand-in-$1"
[ "$1" = nested ] || bash "$0" nested
! ensure_packages zentrava-stand-in-missing >/dev/null 2>&1
EOF
rc=0
STAND_IN="$tmp/apt" STAND_IN_APT="$tmp/apt/calls" ZENTRAVA_ROOT="$root" PATH="$tmp/apt:$PATH" \
    bash "$tmp/packages.sh" outer >"$tmp/apt/out" 2>&1 || rc=$?
[ $rc -eq 0 ] || failed "package installs: the script ended with $rc: $(cat "$tmp/apt/out")"
here=$(readlink /proc/self/ns/pid)
for package in outer nested missing; do
    grep -q " install .*zentrava-stand-in-$package" "$tmp/apt/calls" ||
        failed "package installs: zentrava-stand-in-$package was not installed: $(cat "$tmp/apt/calls")"
done
[ -z "$(awk -v here="$here" '$1 != here' "$tmp/apt/calls")" ] ||
    failed "package installs: apt-get ran inside a script's namespace, not in $here: $(cat "$tmp/apt/calls")"

finish "the scripts' jobs end with them"
