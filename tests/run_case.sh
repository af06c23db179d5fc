#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Black-box cases for intro, one row each in the table below.
#
#   run_case.sh --list                      names of the cases
#   run_case.sh CASE EXPECTED COMMAND...    run one case
#
# EXPECTED holds the block as the program writes it with bare line feeds.
# COMMAND starts the program, with any launcher (emulator, valgrind) in
# front of it.  With INTRO_TARGET=windows the program is a Windows one: in
# text mode it stores each line feed as CR LF, and its C runtime names some
# causes of a write error in its own words.
set -u

table() {
    case $1 in
    # case          check and its arguments                        redirection
    file)           block file                                     </dev/null ;;
    pipe)           block pipe                                     </dev/null ;;
    args-printf)    block file %s %n%n%n '%d %x %%' %*.*s %         </dev/null ;;
    args-empty)     block file '' '' ' '                           </dev/null ;;
    args-bytes)     block file $'\xff\xfe' $'caf\xe9' $'a\tb\nc'   </dev/null ;;
    args-options)   block file --help --version -h -- -            </dev/null ;;
    args-many)      block file $(seq 2000)                         </dev/null ;;
    env-empty)      empty_env=1 block file                         </dev/null ;;
    stdin-closed)   block file                                     <&- ;;
    stdin-silent)   silent_pipe block file ;;
    terminal)       terminal ;;
    dev-full)       write_error 'No space left on device' ''       >/dev/full </dev/null ;;
    stdout-closed)  write_error 'Bad file descriptor' ''           >&- </dev/null ;;
    broken-pipe)    broken_pipe write_error 'Broken pipe' 'Invalid argument' ;;
    *)              echo "no such case: $1" >&2; return 2 ;;
    esac
}

if [[ $# -eq 1 && $1 == --list ]]; then
    sed -n 's/^    \([a-z][a-z-]*\)) .*/\1/p' "$0"
    exit 0
fi
if [[ $# -lt 3 ]]; then
    echo "usage: $0 --list | CASE EXPECTED COMMAND..." >&2
    exit 2
fi
name=$1 expected=$2
shift 2
command=("$@")

windows=
[[ ${INTRO_TARGET:-} == windows ]] && windows=1

# Seconds a run may take before it counts as waiting on something.
limit=30

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The line ends of the platform's text mode, given the bytes with bare ones.
eol() {
    if [[ $windows ]]; then
        sed -z 's/\n/\r\n/g'
    else
        cat
    fi
}
eol <"$expected" >"$tmp/block"

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# Fails on the exit status that timeout(1) gives a run it had to stop.
finished() {
    [[ $1 -eq 124 || $1 -eq 137 ]] && fail "still running after $limit s"
    return 0
}

# Shows bytes so that line ends ($) and carriage returns (^M) are visible.
show() {
    echo "--- $1, $(wc -c <"$2") bytes:" >&2
    cat -A "$2" >&2
    echo >&2
}

# Runs the program with the caller's redirections.  A program that waits
# on standard input is stopped here rather than hanging the suite.
intro() {
    local env=()
    [[ -n ${empty_env:-} ]] && env=(env -i)
    timeout --foreground -k 5 "$limit" "${env[@]}" "${command[@]}" "$@"
}

# The block arrives whole and the program says it succeeded.
block() {
    local to=$1 status
    shift
    case $to in
    file)
        intro "$@" >"$tmp/out" 2>"$tmp/err"
        status=$?
        ;;
    pipe)
        intro "$@" 2>"$tmp/err" | cat >"$tmp/out"
        status=${PIPESTATUS[0]}
        ;;
    esac
    finished "$status"
    [[ $status -eq 0 ]] || { show stderr "$tmp/err"; fail "exit status $status, not 0"; }
    [[ -s $tmp/err ]] && { show stderr "$tmp/err"; fail "wrote to standard error"; }
    cmp -s "$tmp/block" "$tmp/out" || {
        show expected "$tmp/block"
        show got "$tmp/out"
        fail "standard output is not the block"
    }
    return 0
}

# The block could not be delivered: the program must say so, and why.
# The cause is the one the C library gives, or on Windows the second one
# where that runtime words it otherwise.
write_error() {
    local status cause=$1
    [[ $windows && -n $2 ]] && cause=$2
    intro 2>"$tmp/err"
    status=$?
    printf 'intro: write error: %s\n' "$cause" | eol >"$tmp/message"
    [[ $status -eq 1 ]] || { show stderr "$tmp/err"; fail "exit status $status, not 1"; }
    cmp -s "$tmp/message" "$tmp/err" || {
        show expected "$tmp/message"
        show got "$tmp/err"
        fail "standard error is not the write error"
    }
    return 0
}

# Standard output is a pipe that nobody reads any more, and SIGPIPE is
# ignored, so the write fails with EPIPE instead of ending the process.
broken_pipe() (
    mkfifo "$tmp/fifo" || exit 1
    # shellcheck disable=SC2094 # opened read-write only to let the writer in
    exec 3<>"$tmp/fifo" 4>"$tmp/fifo" 3<&-
    trap '' PIPE
    "$@" >&4 </dev/null
)

# Standard input is a pipe with a writer that never writes nor closes it.
silent_pipe() (
    mkfifo "$tmp/silent" || exit 1
    exec 3<>"$tmp/silent"
    "$@" <&3
)

# On a terminal the block ends in "No.16", and the next prompt would follow
# it directly.  The terminal is standard input too, and it never delivers.
terminal() {
    command -v script >/dev/null || { echo "SKIP: no script(1) to make a terminal"; exit 77; }
    local status
    printf -v line '%q ' "${command[@]}"
    mkfifo "$tmp/keys"
    exec 3<>"$tmp/keys"
    timeout -k 5 "$limit" script -qefc "$line" /dev/null <&3 >"$tmp/out" 2>"$tmp/err"
    status=$?
    finished "$status"
    [[ $status -eq 0 ]] || { show output "$tmp/out"; fail "exit status $status, not 0"; }
    # What the screen shows: without the carriage returns that the terminal
    # adds to line feeds, nor the cursor control that Wine's console adds.
    sed -z $'s/\e\\[[0-9;?]*[A-Za-z]//g; s/\r//g' <"$tmp/out" >"$tmp/screen"
    cmp -s "$expected" "$tmp/screen" || {
        show expected "$expected"
        show got "$tmp/out"
        fail "the terminal does not show the block ending in No.16"
    }
    return 0
}

# Each case gives the program its standard input itself.  Nothing is passed
# on from whoever started this script, so that no case depends on it: under
# Wine, a program started with standard input and output both closed gets
# the launcher's own descriptors in their place.
exec <&-
table "$name"
