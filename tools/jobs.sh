# Sourced by the scripts at the top of the tree (and the ones they run): every job a
# script starts ends with it, however it ends: done, a failed step or an exit under
# set -e, Ctrl+C (SIGINT), SIGTERM, a closed terminal (SIGHUP). Its scratch folder goes
# too.
#   start_job COMMAND...  COMMAND (a function too) in the background, in a process
#                         group of its own, reading nothing; $! is its id.
#   run_job COMMAND...    COMMAND as a job, waited for: a signal to the script is acted
#                         on at once, not once a build of minutes has ended.
#   at_exit COMMAND       COMMAND (evaluated) at the end, once the jobs are ended.
#   $scratch              a folder for the script's logs, removed at its end.
# At the end each job's process group gets SIGTERM, and SIGKILL what is left of it
# $jobs_grace seconds later; then the jobs are waited for. What left its group (Wine's
# server starts a session of its own) is found by a variable that everything the
# script starts inherits.
#
# Why groups: a script's background job ignores SIGINT, so a terminal's Ctrl+C ended
# the script and left its jobs running; and a script that waits on a command acts on
# SIGTERM only once the command has ended.

scratch=$(mktemp -d)
jobs_grace=10
# Named after the script's process, so that a script run by another one (which has its
# own) ends only what it started itself.
_jobs_mark="ZENTRAVA_JOBS_$$=$scratch"
export "ZENTRAVA_JOBS_$$=$scratch"
_jobs_at_exit=()
_jobs_signal=""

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

# _jobs_signal_all SIGNAL GROUP...: SIGNAL to every process, but this shell, in one of
# the GROUPs or carrying the mark, and stopped ones woken to take it. Fails when there
# is none. Only builtins: a command started here would carry the mark itself.
_jobs_signal_all() {
    local sig=$1 any=1 dir pid stat group env
    shift
    local groups=" $* "
    for dir in /proc/[0-9]*; do
        pid=${dir#/proc/}
        [ "$pid" != $$ ] || continue
        { read -r stat <"$dir/stat"; } 2>/dev/null || continue
        # Past the command's name, in brackets, which may hold anything.
        stat=${stat##*) }
        # A zombie is gone but for its parent's wait.
        [ "${stat%% *}" != Z ] || continue
        read -r _ _ group _ <<<"$stat"
        if [[ $groups != *" $group "* ]]; then
            { mapfile -d '' env <"$dir/environ"; } 2>/dev/null || continue
            [[ " ${env[*]} " == *" $_jobs_mark "* ]] || continue
        fi
        any=0
        kill -"$sig" "$pid" 2>/dev/null
        [ "$sig" = 0 ] || kill -CONT "$pid" 2>/dev/null
    done
    return $any
}

# _jobs_end: ends the jobs still running (and their groups) and what carries the mark.
_jobs_end() {
    # Only the jobs that are still running or stopped: the id of one that has ended may
    # be another's by now.
    local groups
    groups=$(jobs -rp; jobs -sp)
    _jobs_signal_all TERM $groups || return 0
    local until=$((SECONDS + jobs_grace))
    while [ $SECONDS -lt $until ] && _jobs_signal_all 0 $groups; do sleep 0.2; done
    if _jobs_signal_all 0 $groups; then
        echo "(jobs still running ${jobs_grace} s after SIGTERM: killed)" >&2
        _jobs_signal_all KILL $groups
    fi
    wait $groups 2>/dev/null
    return 0
}

_jobs_exit() {
    local rc=$?
    trap '' INT TERM HUP
    set +e
    [ -z "$_jobs_signal" ] || echo "(SIG$_jobs_signal: ending the jobs)" >&2
    _jobs_end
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
trap _jobs_exit EXIT
trap '_jobs_signal=INT; exit 130' INT
trap '_jobs_signal=TERM; exit 143' TERM
trap '_jobs_signal=HUP; exit 129' HUP
