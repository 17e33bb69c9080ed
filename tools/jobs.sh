# Sourced by the scripts at the top of the tree (and the ones they run): every job a
# script starts ends with it, however it ends: done, a failed step or an exit under
# set -e, Ctrl+C (SIGINT, twice too), SIGTERM, a closed terminal (SIGHUP), or SIGKILL to
# its process group (timeout -k, a CI system's cancel). Its scratch folder goes too.
#   start_job COMMAND...  COMMAND (a function too) in the background, in a process
#                         group of its own, reading nothing; $! is its id.
#   run_job COMMAND...    COMMAND as a job, waited for: a signal to the script is acted
#                         on at once, not once a build of minutes has ended.
#   at_exit COMMAND       COMMAND (evaluated) at the end, once the jobs are ended.
#   $scratch              a folder for the script's logs, removed at its end.
# At the end each process of the script's gets SIGTERM, and SIGKILL if it is still there
# $jobs_grace seconds after its own SIGTERM; the list is made afresh on each pass, so
# that what starts meanwhile gets its SIGTERM too, and a process group's number that is
# freed and taken by another program never brings that program a signal. A process is
# the script's when it carries a variable that everything the script starts inherits
# (Wine's server leaves its group and session), or when it shares a process group with
# one that does (sudo clears the variables of what it runs). A script run by another
# one has its own variable: its processes are its own to end, in its own grace period,
# and the outer script waits for it while it has any (see _jobs_end).
#
# A watcher in a session of its own outlives the script: when the script is gone without
# its end (SIGKILL), the watcher ends its processes the same way and removes its scratch
# folder. While the script runs, a job that stops (for the terminal: SIGTTIN or SIGTTOU,
# sudo asking for a password from the background) makes the script fail at once, naming
# it; a job in the background cannot be given the terminal.
#
# Packages' services: ensure_packages (tools/deps.sh) runs apt-get without the variable,
# so that a service that a package's post-install starts on this machine (in a container
# without an init system) is the machine's and stays. One started inside a root that a
# script makes for its checks carries it, and ends with the script, as the root's other
# processes do.
#
# Why groups: a script's background job ignores SIGINT, so a terminal's Ctrl+C ended
# the script and left its jobs running; and a script that waits on a command acts on
# SIGTERM only once the command has ended.

# _jobs_fields LINE: _jobs_f gets the fields of a /proc/PID/stat LINE past the command's
# name, in brackets, which may hold anything: [0] the state, [2] the process group, [19]
# the start time. Split in the shell: a here-string (read <<<) costs a pipe or a file
# each time, and a pass of the end reads every process's, several times a second.
_jobs_fields() {
    local - IFS=$' \t\n'
    set -f
    _jobs_f=(${1##*) })
}

# _jobs_scan: fills _jobs_mine with "pid:start" of each living process that is this
# script's to end (see above), _jobs_nested with the ids of the scripts run by this one
# that are still running, _jobs_busy with those of them that still have processes of
# their own (jobs they are ending, steps of their end), and _jobs_stopped with the ids of the stopped processes among
# the former. Only builtins: a command started here would carry the mark itself.
_jobs_scan() {
    local dir pid stat state group start env e other oenv
    local -A owner_alive=() marked=() group_of=() start_of=() groups=() group_runs=()
    local -a all=()
    _jobs_mine=() _jobs_nested=() _jobs_stopped=() _jobs_busy=()
    for group in "$@"; do groups[$group]=1; done
    for dir in /proc/[0-9]*; do
        pid=${dir#/proc/}
        [ "$pid" != "$_jobs_self" ] && [ "$pid" != "$BASHPID" ] || continue
        { read -r stat <"$dir/stat"; } 2>/dev/null || continue
        _jobs_fields "$stat"
        state=${_jobs_f[0]} group=${_jobs_f[2]} start=${_jobs_f[19]}
        # A zombie is gone but for its parent's wait.
        [ "$state" != Z ] || continue
        [ "$state" = T ] || group_runs[$group]=1
        { mapfile -d '' env <"$dir/environ"; } 2>/dev/null || continue
        all+=("$pid") group_of[$pid]=$group start_of[$pid]=$start:$state
        [[ " ${env[*]} " == *" $_jobs_mark "* ]] || continue
        marked[$pid]=1
        for e in "${env[@]}"; do
            [[ $e == ZENTRAVA_JOBS_* ]] || continue
            other=${e%%=*}
            other=${other#ZENTRAVA_JOBS_}
            [ "$other" != "$_jobs_self" ] || continue
            # Another script's: one run by this one when it carries this one's mark; a
            # mark of a script that ran this one is on every process here.
            if [ -z "${owner_alive[$other]+set}" ]; then
                owner_alive[$other]=""
                { read -r stat <"/proc/$other/stat"; } 2>/dev/null && stat=${stat##*) } &&
                    [ "${stat%% *}" != Z ] &&
                    { mapfile -d '' oenv <"/proc/$other/environ"; } 2>/dev/null &&
                    [[ " ${oenv[*]} " == *" $_jobs_mark "* ]] && owner_alive[$other]=1
            fi
            [ -z "${owner_alive[$other]}" ] || { marked[$pid]=nested; _jobs_busy[$other]=1; }
        done
        [ "${marked[$pid]}" = nested ] || groups[$group]=1
    done
    # The scripts run by this one say so as they start (below): between their steps none
    # of their processes may be running.
    for other in "$scratch"/.script-*; do
        other=${other##*/.script-}
        [ -z "${marked[$other]:-}" ] || _jobs_nested+=("$other")
    done
    for pid in "${all[@]}"; do
        [ "${marked[$pid]:-}" != nested ] || continue
        [ -n "${marked[$pid]:-}" ] || [ -n "${groups[${group_of[$pid]}]:-}" ] || continue
        _jobs_mine+=("$pid:${start_of[$pid]%:*}")
        # The terminal stops a whole process group (SIGTTIN and SIGTTOU go to the group);
        # a test that stops one process of its own on purpose, as Ctrl+Z would, leaves
        # the rest of its group running, and is no job waiting for the terminal.
        [ "${start_of[$pid]#*:}" != T ] || [ -n "${group_runs[${group_of[$pid]}]:-}" ] ||
            _jobs_stopped+=("$pid")
    done
}

# _jobs_end: ends the processes of the script's (those of the groups of its jobs that
# are still running among them) and waits until none is left. A script run by this one
# ends its own jobs in its own grace, then runs its end's steps: its grace runs from the
# last time it had a process of its own, but at most six graces from its SIGTERM, so
# that one hung in its end cannot hang this one. No clock here counts on the machine's
# pace: a loaded one slows the script's end as much as its jobs'.
_jobs_end() {
    local -A termed=() busy=()
    local entry pid now from grace nested said="" passes=0
    while :; do
        # Only the jobs still running or stopped: the id of one that has ended may be
        # another's by now.
        _jobs_scan $(jobs -rp; jobs -sp)
        [ ${#_jobs_mine[@]} -gt 0 ] || return 0
        now=${EPOCHREALTIME/./}
        for entry in "${_jobs_mine[@]}"; do
            pid=${entry%%:*}
            if [ -z "${termed[$entry]:-}" ]; then
                termed[$entry]=$now
                kill -TERM "$pid" 2>/dev/null
            else
                from=${termed[$entry]} grace=$jobs_grace
                for nested in "${_jobs_nested[@]}"; do
                    [ "$nested" = "$pid" ] || continue
                    [ -z "${_jobs_busy[$pid]:-}" ] || busy[$entry]=$now
                    from=${busy[$entry]:-$from}
                    [ $((now - termed[$entry])) -lt $((jobs_grace * 6000000)) ] || grace=0
                done
                if [ $((now - from)) -ge $((grace * 1000000)) ]; then
                    [ -n "$said" ] || echo "(jobs still running ${jobs_grace} s after SIGTERM: killed)" >&2
                    said=1
                    kill -KILL "$pid" 2>/dev/null
                fi
            fi
            # A stopped process takes its SIGTERM only once woken.
            kill -CONT "$pid" 2>/dev/null
        done
        # Each pass reads every process's environment: briskly while most jobs end at
        # once on their SIGTERM, then more slowly through the grace.
        passes=$((passes + 1))
        if [ $passes -le 10 ]; then sleep 0.2; else sleep 0.5; fi
    done
}

# _jobs_any_stopped: whether any process at all is stopped; cheap, so that the watcher
# reads the environments only then.
_jobs_any_stopped() {
    local stat
    for stat in /proc/[0-9]*/stat; do
        { read -r stat <"$stat"; } 2>/dev/null || continue
        stat=${stat##*) }
        [ "${stat%% *}" != T ] || return 0
    done
    return 1
}

# _jobs_watch SCRIPT START: the watcher (see above) of the script SCRIPT, whose process
# started at START (so that another process given its id later is not taken for it).
_jobs_watch() {
    local script=$1 start=$2 stat state started pid told=""
    while :; do
        { read -r stat <"/proc/$script/stat"; } 2>/dev/null || break
        _jobs_fields "$stat"
        state=${_jobs_f[0]} started=${_jobs_f[19]}
        [ "$state" != Z ] && [ "$started" = "$start" ] || break
        if [ -z "$told" ] && _jobs_any_stopped; then
            _jobs_scan
            if [ ${#_jobs_stopped[@]} -gt 0 ]; then
                told=1
                pid=${_jobs_stopped[0]}
                {
                    echo "(a job stopped, waiting for the terminal (SIGTTIN or SIGTTOU), which a job in the background cannot have: ending)"
                    local p
                    for p in "${_jobs_stopped[@]}"; do
                        printf '  stopped: %s\n' "$(tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null)"
                    done
                    echo "  A job that asks for input (sudo for a password) cannot: run the script as root, or after sudo -v."
                } >"$scratch/.stopped" 2>/dev/null
                kill -USR1 "$script" 2>/dev/null
            fi
        fi
        sleep 1
    done
    _jobs_end
    rm -rf "$scratch"
}

# Run as a program, this file is the watcher: jobs.sh --watch SCRIPT START MARK GRACE,
# where MARK is the script's NAME=VALUE.
if [ "${BASH_SOURCE[0]}" = "$0" ] && [ "${1:-}" = --watch ]; then
    _jobs_self=$2 _jobs_mark=$4 jobs_grace=$5
    scratch=${_jobs_mark#*=}
    _jobs_watch "$2" "$3"
    exit 0
fi

scratch=$(mktemp -d)
jobs_grace=10
_jobs_self=$$
# Named after the script's process, so that a script run by another one (which has its
# own) ends only what it started itself.
_jobs_mark="ZENTRAVA_JOBS_$$=$scratch"
export "ZENTRAVA_JOBS_$$=$scratch"
_jobs_at_exit=()
_jobs_signal=""
# To each script that this one was run by, directly or not: a script of the kind, whose
# end is its own.
for _jobs_stat in ${!ZENTRAVA_JOBS_@}; do
    [ "$_jobs_stat" = "ZENTRAVA_JOBS_$$" ] || : 2>/dev/null >"${!_jobs_stat}/.script-$$" || true
done

start_job() {
    set -m
    "$@" </dev/null &
    set +m
}

run_job() {
    start_job "$@"
    local pid=$! rc=0
    wait "$pid" || rc=$?
    return $rc
}

at_exit() {
    _jobs_at_exit+=("$1")
}

_jobs_exit() {
    local rc=$?
    # Caught, not ignored: what the steps below run gets the signals' usual actions.
    trap : INT TERM HUP USR1
    set +e
    [ -z "$_jobs_signal" ] || echo "(SIG$_jobs_signal: ending the jobs)" >&2
    _jobs_end
    wait 2>/dev/null
    local action
    for action in "${_jobs_at_exit[@]}"; do eval "$action"; done
    rm -rf "$scratch"
    if [ -n "$_jobs_signal" ]; then
        # Ended by the signal, as the shell that started the script expects.
        trap - "$_jobs_signal" EXIT
        kill -"$_jobs_signal" $$
    fi
    exit $rc
}
# Each handler first keeps a second signal from cutting the end short.
trap _jobs_exit EXIT
trap 'trap : INT TERM HUP USR1; _jobs_signal=INT; exit 130' INT
trap 'trap : INT TERM HUP USR1; _jobs_signal=TERM; exit 143' TERM
trap 'trap : INT TERM HUP USR1; _jobs_signal=HUP; exit 129' HUP
trap 'trap : INT TERM HUP USR1; cat "$scratch/.stopped" >&2; exit 1' USR1
# Started last, once the script's end is in place; outside the script's process group
# and session, and without any script's mark, so that no end reaches it but its own.
read -r _jobs_stat </proc/$$/stat
_jobs_fields "$_jobs_stat"
_jobs_start=${_jobs_f[19]}
(
    unset ${!ZENTRAVA_JOBS_@}
    exec setsid bash "${BASH_SOURCE[0]}" --watch $$ "$_jobs_start" "$_jobs_mark" "$jobs_grace" \
        </dev/null >/dev/null &
)
unset _jobs_stat _jobs_start
