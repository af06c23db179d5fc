#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Compares intro with /bin/true (a dynamically linked program that does
# nothing: the floor for any such program) and with /usr/bin/printf writing
# the same text, then says whether intro meets its targets:
#   - instructions within 7% of /bin/true's;
#   - peak RSS within 25% of /bin/true's, and below /usr/bin/printf's;
#   - the 40 bytes leave in one write(2), to a file and to a pipe.
# Needs hyperfine, valgrind, strace and GNU time (/usr/bin/time).
#
#   bench/run.sh [INTRO]        INTRO defaults to build/default/intro
#   RUNS=2000 bench/run.sh      runs for the wall time (default 500)
#   RSS_RUNS=501 bench/run.sh   runs for the peak RSS (default 201)
set -euo pipefail

intro=${1:-build/default/intro}
runs=${RUNS:-500}
rss_runs=${RSS_RUNS:-201}
[[ -x $intro ]] || { echo "no program at $intro: build it first (see README)" >&2; exit 1; }
for tool in hyperfine valgrind strace /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

block='M\na\nl\ni\nn\nd\nr\ne\nt\nh\nTobrakune\nQuib\nNo.16'
names=(intro /bin/true /usr/bin/printf)

# Runs program I, with the words after I put in front of it.
program() {
    local i=$1
    shift
    case $i in
    0) "$@" "$intro" ;;
    1) "$@" /bin/true ;;
    2) "$@" /usr/bin/printf "$block" ;;
    esac
}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

hyperfine --shell=none --warmup 20 --runs "$runs" --style none \
    --export-json "$tmp/wall.json" "$intro" /bin/true "/usr/bin/printf '$block'" \
    >/dev/null 2>"$tmp/hyperfine" || { cat "$tmp/hyperfine" >&2; exit 1; }
mapfile -t medians < <(sed -n 's/^ *"median": *\([0-9.e-]*\),*$/\1/p' "$tmp/wall.json")

row() { printf '| %-15s | %16s | %12s | %14s | %14s | %14s |\n' "$@"; }
row program 'median wall, ms' instructions 'peak RSS, KiB' 'writes, file' 'writes, pipe'
printf '|%s|%s|%s|%s|%s|%s|\n' :---------------- -----------------: -------------: \
    ---------------: ---------------: ---------------:
declare -a instructions rss to_file to_pipe
for i in "${!names[@]}"; do
    wall=$(awk -v s="${medians[$i]}" 'BEGIN { printf "%.3f", s * 1000 }')

    # Counted, not timed: the same on a busy machine as on an idle one.
    program "$i" valgrind --tool=callgrind --callgrind-out-file=/dev/null \
        >/dev/null 2>"$tmp/callgrind"
    instructions[i]=$(sed -n 's/.*Collected : *\([0-9]*\)$/\1/p' "$tmp/callgrind")

    # The median of many runs: with address space randomisation, where the
    # libraries land decides how many pages each fault maps in, so single
    # runs of the same program differ by a fifth.
    rss[i]=$(for _ in $(seq "$rss_runs"); do
        program "$i" /usr/bin/time -f %M -o "$tmp/rss" >/dev/null
        cat "$tmp/rss"
    done | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')

    program "$i" strace -e trace=write -o "$tmp/file.strace" >"$tmp/out"
    program "$i" strace -e trace=write -o "$tmp/pipe.strace" | cat >/dev/null
    to_file[i]=$(grep -c '^write(1,' "$tmp/file.strace" || true)
    to_pipe[i]=$(grep -c '^write(1,' "$tmp/pipe.strace" || true)

    row "${names[$i]}" "$wall" "${instructions[i]}" "${rss[i]}" "${to_file[i]}" "${to_pipe[i]}"
done

# target TEXT CONDITION: prints TEXT with the verdict of the awk CONDITION.
target() {
    if awk "BEGIN { exit !($2) }"; then
        echo "met:    $1"
    else
        echo "missed: $1"
    fi
}
# change A B: how much A is above (or below) B, in per cent.
change() {
    awk -v a="$1" -v b="$2" 'BEGIN { printf "%+.1f%%", (a / b - 1) * 100 }'
}
echo
target "instructions $(change "${instructions[0]}" "${instructions[1]}") against /bin/true (at most +7%)" \
    "${instructions[0]} <= 1.07 * ${instructions[1]}"
target "peak RSS $(change "${rss[0]}" "${rss[1]}") against /bin/true (at most +25%)" \
    "${rss[0]} <= 1.25 * ${rss[1]}"
target "peak RSS ${rss[0]} KiB against /usr/bin/printf's ${rss[2]} KiB (below)" \
    "${rss[0]} < ${rss[2]}"
target "writes: ${to_file[0]} to a file, ${to_pipe[0]} to a pipe (one each)" \
    "${to_file[0]} == 1 && ${to_pipe[0]} == 1"
