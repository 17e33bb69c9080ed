# Sourced by the scripts at the top of the tree (and the ones they run), after their
# settings: every process a script starts ends with it, however it ends (done, a failed
# step, Ctrl+C, SIGTERM, SIGHUP, SIGKILL), and nothing else ever gets a signal from it.
#   start_job COMMAND...  COMMAND (a function too) in the background, in a process group
#                         of its own, reading nothing; $! is its id.
#   wait_job PID          waits for that job; one stopped for the terminal fails the script.
#   run_job COMMAND...    start_job and wait_job: a signal to the script is acted on at
#                         once, not once a build of minutes has ended.
#   at_exit COMMAND       COMMAND (evaluated) at the end, once the jobs are ended.
#   $scratch              a folder for the script's logs, removed at its end.
#
# The kernel holds the jobs: the script runs again as the first process (PID 1) of a PID
# namespace of its own, and whatever it starts is inside, wherever it goes (setsid,
# Wine's server); `kill -1` from PID 1 reaches exactly those, and once PID 1 is gone,
# however (SIGKILL too), the kernel kills what is left inside. So everything above the
# line that sources this file runs twice: keep it to settings. The first run (outside)
# only passes on SIGINT, SIGTERM and SIGHUP to the second and dies with it; killed, it
# takes it along (setpriv --pdeathsig kills unshare, unshare's --kill-child its child).
# /proc is the namespace's own inside, so that $$, $! and ps agree, which takes a mount
# namespace: what a script mounts is seen only inside and is gone with it (propagation
# slave: what the machine mounts meanwhile is seen inside).
#
# The end, inside: SIGTERM and SIGCONT (a stopped job takes its SIGTERM once woken) to
# every process inside, SIGKILL $jobs_grace seconds later to what is left; a script run
# by this one, a namespace inside this one, ends its own in its own grace, for up to six
# graces. PID 1 takes no signal once its end has begun (a flood of them, Ctrl+C held
# down, cuts into bash's waits and forks and has left it spinning): the first run, which
# passes every signal on, keeps the first and re-raises it once the end is over. SIGPIPE
# is ignored then too (the end's messages go to a tee that Ctrl+C ended).
#
# The porter, outside, in a session of its own and started by the outermost script only:
# it installs packages for ensure_packages (tools/deps.sh), so that a service that a
# package's post-install starts is the machine's and stays; and once every process that
# holds its pipe is gone (the scripts and all inside), it removes their scratch folders.

# jobs.sh --porter: the porter, its requests on standard input.
if [ "${BASH_SOURCE[0]}" = "$0" ] && [ "${1:-}" = --porter ]; then
    . "$(dirname "$0")/deps.sh"
    trap '' INT TERM HUP
    folders=()
    while read -r what a b c; do
        case $what in
            scratch) folders+=("$a") ;;
            packages) rc=0; install_packages "$b" $c </dev/null || rc=$?; echo "$rc" >"$a" ;;
        esac
    done
    rm -rf "${folders[@]}"
    exit 0
fi

if [ -z "${_ZENTRAVA_JOBS_INSIDE:-}" ]; then
    _jobs_ns=(unshare --pid --fork --kill-child --mount-proc --propagation slave)
    [ "$(id -u)" -eq 0 ] || _jobs_ns+=(--map-current-user)
    if ! "${_jobs_ns[@]}" true 2>/dev/null; then
        echo "$0: the kernel gives it no PID namespace (which holds the jobs it starts): run it as root (sudo $0), or where user namespaces are allowed (sysctl kernel.unprivileged_userns_clone=1)." >&2
        exit 1
    fi
    if [ ! -r /proc/$$/task/$$/children ]; then
        echo "$0: the kernel lists no process's children (/proc/PID/task/TID/children, CONFIG_PROC_CHILDREN), which passes signals on to the jobs' namespace: run it on a kernel built with it (Debian's are)." >&2
        exit 1
    fi
    scratch=$(mktemp -d)
    _jobs_porter=""
    if [ ! -w "/proc/self/fd/${ZENTRAVA_JOBS_PORTER:-none}" ]; then
        mkfifo "$scratch/.porter"
        # Not a child of this copy, which the wait below would otherwise wait for: the
        # porter ends only once this copy lets go of its pipe.
        # Its output away first: its open of the pipe waits for this copy's.
        _jobs_porter=$(setsid bash "${BASH_SOURCE[0]}" --porter >/dev/null 2>&1 \
            <"$scratch/.porter" & echo $!)
        exec {ZENTRAVA_JOBS_PORTER}>"$scratch/.porter"
        export ZENTRAVA_JOBS_PORTER
    fi
    echo "scratch $scratch" >&"$ZENTRAVA_JOBS_PORTER"
    # To the unshare's child, PID 1 inside. No command substitution in this copy: bash
    # mistakes one for a syntax error when a trap runs as it reads it, and Ctrl+C
    # pressed again and again runs them one after another.
    _jobs_got=""
    _jobs_pass() {
        local inside="" _
        [ -n "$_jobs_got" ] || _jobs_got=$1
        read -r inside _ <"/proc/$_jobs_unshare/task/$_jobs_unshare/children" 2>/dev/null || true
        [ -z "$inside" ] || kill -"$1" "$inside" 2>/dev/null || true
    }
    trap '_jobs_pass INT' INT
    trap '_jobs_pass TERM' TERM
    trap '_jobs_pass HUP' HUP
    # An asynchronous command ignores SIGINT and SIGQUIT: not the script.
    _ZENTRAVA_JOBS_INSIDE=$scratch env --default-signal=INT,QUIT setpriv --pdeathsig KILL \
        "${_jobs_ns[@]}" bash "$(readlink /proc/$$/fd/255)" "$@" &
    _jobs_unshare=$!
    while kill -0 $_jobs_unshare 2>/dev/null; do wait $_jobs_unshare || true; done
    # Its status tells the signal that ended the script, if one did.
    trap '' INT TERM HUP
    # PID 1's status, written by it: bash can lose a child's status to a signal that
    # cuts into its wait (Ctrl+C held down), and then waits for any child at all.
    # None written: PID 1 was killed, for it takes no signal that it has no handler for
    # but SIGKILL. unshare then says 1 (it fails to pass the signal on).
    read -r _jobs_rc 2>/dev/null <"$scratch/.status" || _jobs_rc=137
    rm -rf "$scratch"
    # Its porter ends once nothing holds its pipe, which with everything inside gone is
    # this copy alone: the caller gets the script back after that, not beside it (but
    # for up to 10 s of a package install still under way, which then goes on).
    if [ -n "$_jobs_porter" ]; then
        exec {ZENTRAVA_JOBS_PORTER}>&-
        _jobs_waits=0
        while kill -0 "$_jobs_porter" 2>/dev/null && [ $_jobs_waits -lt 100 ]; do
            sleep 0.1
            _jobs_waits=$((_jobs_waits + 1))
        done
    fi
    # Ended by a signal, as the shell that started the script expects (a shell loop stops
    # after Ctrl+C): the one that ended it, or else the first that came.
    case $_jobs_rc in
        129) _jobs_signal=HUP ;;
        130) _jobs_signal=INT ;;
        143) _jobs_signal=TERM ;;
        *) _jobs_signal=$_jobs_got ;;
    esac
    [ -n "$_jobs_signal" ] || exit $_jobs_rc
    trap - $_jobs_signal
    kill -$_jobs_signal $$
    exit $_jobs_rc
fi

scratch=$_ZENTRAVA_JOBS_INSIDE
unset _ZENTRAVA_JOBS_INSIDE
# Never otherwise: kill -1 would reach every process of the machine.
if [ $$ -ne 1 ]; then
    echo "tools/jobs.sh: not the first process of a PID namespace of its own" >&2
    exit 1
fi
jobs_grace=10
_jobs_at_exit=()
_jobs_signal=""

start_job() {
    set -m
    "$@" </dev/null &
    set +m
}

wait_job() {
    local rc
    while :; do
        # With job control on, wait returns when the job stops too (and its notices of
        # jobs ended by a signal go nowhere).
        set -m
        rc=0
        wait "$1" 2>/dev/null || rc=$?
        set +m
        # Stopped on purpose (SIGSTOP, SIGTSTP): to be let go on.
        case $rc in 147 | 148) kill -0 "$1" 2>/dev/null && sleep 0.5 && continue ;; esac
        # Stopped for the terminal, which a job in the background cannot have.
        case $rc in 149 | 150) kill -0 "$1" 2>/dev/null || break ;; *) break ;; esac
        {
            echo "(a job stopped, waiting for the terminal (SIGTTIN or SIGTTOU), which a job in the background cannot have: ending)"
            ps -e -o pgid=,stat=,args= | awk -v job="$1" '$1 == job && $2 ~ /^T/ {
                $1 = $2 = ""; sub(/^ +/, ""); print "  stopped: " $0 }'
            echo "  A job that asks for input (sudo for a password) cannot: run the script as root, or after sudo -v."
        } >&2
        exit 1
    done
    return $rc
}

run_job() {
    start_job "$@"
    wait_job $!
}

at_exit() {
    _jobs_at_exit+=("$1")
}

# _jobs_others: whether any process but this one is inside (nested: in a namespace inside
# this one, that is, of a script run by this one).
_jobs_others() {
    local p
    for p in /proc/[0-9]*; do
        [ "$p" != /proc/1 ] || continue
        [ -z "${1:-}" ] || [ ! "$p/ns/pid" -ef /proc/1/ns/pid ] || continue
        [ -e "$p" ] && return 0
    done
    return 1
}

_jobs_end() {
    local from=${EPOCHREALTIME/./} waited said="" passes=0
    kill -TERM -1 2>/dev/null
    kill -CONT -1 2>/dev/null
    while _jobs_others; do
        passes=$((passes + 1))
        if [ $passes -le 10 ]; then sleep 0.1; else sleep 0.5; fi
        waited=$((${EPOCHREALTIME/./} - from))
        [ $waited -ge $((jobs_grace * 1000000)) ] || continue
        [ $waited -ge $((jobs_grace * 6000000)) ] || ! _jobs_others nested || continue
        [ -n "$said" ] || echo "(jobs still running ${jobs_grace} s after SIGTERM: killed)" >&2
        said=1
        kill -KILL -1 2>/dev/null
    done
}

# _jobs_ending: from here on PID 1 takes no signal; the first run keeps it (see above).
_jobs_ending() {
    trap '' INT TERM HUP PIPE
}

_jobs_exit() {
    local rc=$? action
    # Not in a process forked a moment before and not yet a command of its own: bash runs
    # the EXIT trap there too when a signal ends it.
    [ $BASHPID -eq 1 ] || return $rc
    _jobs_ending
    set +em
    [ -z "$_jobs_signal" ] || echo "(SIG$_jobs_signal: ending the jobs)" >&2
    _jobs_end
    wait 2>/dev/null
    for action in "${_jobs_at_exit[@]}"; do eval "$action"; done
    # PID 1 cannot be ended by a signal of its own: the status says which (see above).
    case $_jobs_signal in
        HUP) rc=129 ;;
        INT) rc=130 ;;
        TERM) rc=143 ;;
    esac
    # The scratch folder goes with the first run, which reads this there.
    echo "$rc" >"$scratch/.status"
    exit $rc
}
# _jobs_stop SIGNAL STATUS: its handler, which ends the script.
_jobs_stop() {
    _jobs_ending
    _jobs_signal=$1
    exit "$2"
}
trap _jobs_exit EXIT
trap '_jobs_stop INT 130' INT
trap '_jobs_stop TERM 143' TERM
trap '_jobs_stop HUP 129' HUP
