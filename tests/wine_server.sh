#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# One Wine server for a whole test run in the build's own prefix.  Left to
# itself, each Wine process starts a server where none runs, and Debian's
# wineserver command keeps one only while some Wine process is left: the
# server that made the prefix ends with it, and the first cases then race
# to start the next one, some losing (exit status 1, not a word).  A server
# kept running from before the first case to after the last removes the
# race.
#
#   wine_server.sh start SERVER PREFIX DIR
#   wine_server.sh stop SERVER PREFIX DIR
#
# SERVER is the server program itself, PREFIX the Wine prefix, made if it
# is missing, DIR a folder of the build for the server's output (DIR/log)
# and for what follows.  Each test run that starts the server leaves a file
# named for its ctest's process in DIR/runs, so that two runs at once in
# one build share a server, which the last to stop ends; a run that was
# killed leaves a file whose process has gone, and its server, which the
# next start ends before it starts its own.
set -u
if [[ $# -ne 4 || ($1 != start && $1 != stop) ]]; then
    echo "usage: wine_server.sh start|stop SERVER PREFIX DIR" >&2
    exit 2
fi
action=$1 server=$2 dir=$4
export WINEPREFIX=$3
runs=$dir/runs lock=$dir/flock log=$dir/log
# ctest, which runs both the start and the stop of one run.
run=$PPID

fail() {
    echo "FAIL: $*"
    exit 1
}

mkdir -p "$runs" || fail "cannot make $runs"
# Only one start or stop at a time.  The lock is let go of when its holder
# ends, however it ends.
exec {held}>"$lock" || fail "cannot open $lock"
flock -w 60 "$held" || fail "$lock has been held for a minute"

# The runs still going, besides this one.
others=()
for file in "$runs"/*; do
    [[ -e $file ]] || continue
    pid=${file##*/}
    if [[ $pid == "$run" ]]; then
        continue
    elif kill -0 "$pid" 2>/dev/null; then
        others+=("$pid")
    else
        rm -f "$file"
    fi
done

# stop_server: ends the prefix's server, if one runs, and waits for it;
# returns 1 where none ran.
stop_server() {
    "$server" -k 2>>"$log" || return 1
    "$server" -w 2>>"$log"
}

if [[ $action == start ]]; then
    if ((${#others[@]} > 0)); then
        echo "the server started by the run of process ${others[*]} is shared"
    else
        # One left by a run that was killed, or started by a Wine program
        # run by hand in this prefix.
        stop_server && echo "ended a server left running for $WINEPREFIX"
        mkdir -p "$WINEPREFIX" || fail "cannot make $WINEPREFIX"
        # Kept 5 minutes after its last client, should a run be killed and
        # the prefix be removed before the next start could end it.  It is
        # given the log and nothing else that ctest left open to this
        # script (its own pipes and log among them).
        (
            for fd in /dev/fd/*; do
                fd=${fd##*/}
                if ((fd > 2)); then
                    exec {fd}>&- 2>/dev/null
                fi
            done
            exec "$server" -p300 </dev/null >"$log" 2>&1
        )
        status=$?
        cat "$log"
        [[ $status -eq 0 ]] || fail "$server -p300 ended with exit status $status"
        echo "started $server for $WINEPREFIX; its output goes to $log"
    fi
    : >"$runs/$run"
else
    rm -f "$runs/$run"
    if ((${#others[@]} > 0)); then
        echo "the server is left running for the run of process ${others[*]}"
    elif stop_server; then
        echo "stopped the server of $WINEPREFIX"
    else
        echo "no server was running for $WINEPREFIX by the end of the run"
    fi
    echo "--- the server's output ($log):"
    if [[ -s $log ]]; then
        cat "$log"
    else
        echo "(nothing)"
    fi
fi
exit 0
