#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Compares intro with /bin/true (a program that does nothing: the floor for
# any dynamically linked program) and with /usr/bin/printf writing the same
# text.  Needs hyperfine, valgrind, strace and GNU time (/usr/bin/time).
#
#   bench/run.sh [INTRO]      INTRO defaults to build/default/intro
#   RUNS=2000 bench/run.sh    more runs for the wall time (default 500)
set -euo pipefail

intro=${1:-build/default/intro}
runs=${RUNS:-500}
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
for i in "${!names[@]}"; do
    wall=$(awk -v s="${medians[$i]}" 'BEGIN { printf "%.3f", s * 1000 }')

    # Counted, not timed: the same on a busy machine as on an idle one.
    program "$i" valgrind --tool=callgrind --callgrind-out-file=/dev/null \
        >/dev/null 2>"$tmp/callgrind"
    instructions=$(sed -n 's/.*Collected : *\([0-9]*\)$/\1/p' "$tmp/callgrind")

    # The largest of several runs, since one run may touch a page less.
    rss=$(for _ in $(seq 20); do
        program "$i" /usr/bin/time -f %M -o "$tmp/rss" >/dev/null
        cat "$tmp/rss"
    done | sort -n | tail -1)

    program "$i" strace -e trace=write -o "$tmp/file.strace" >"$tmp/out"
    program "$i" strace -e trace=write -o "$tmp/pipe.strace" | cat >/dev/null
    to_file=$(grep -c '^write(1,' "$tmp/file.strace" || true)
    to_pipe=$(grep -c '^write(1,' "$tmp/pipe.strace" || true)

    row "${names[$i]}" "$wall" "$instructions" "$rss" "$to_file" "$to_pipe"
done
