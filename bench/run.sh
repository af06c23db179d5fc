#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Compares intro with /bin/true (a dynamically linked program that does
# nothing: the floor for any such program) and with /usr/bin/printf writing
# the same text, then says whether intro meets its targets:
#   - median wall time at most twice /bin/true's;
#   - instructions within 7% of /bin/true's;
#   - median minor page faults at most 8 pages above /bin/true's;
#   - no heap: no more brk(2) calls that move the break, and no more
#     anonymous mmap(2) calls, than /bin/true makes (the loader's own);
#   - the 40 bytes leave in one write(2), to a file and to a pipe.
# Peak RSS is shown with no target: it moves with the page cache.  A missed
# target that does not move with the machine's load (instructions, heap,
# writes) fails the run, exit status 1, after every figure has been shown;
# wall time and faults are reported alone, met or missed.
# Needs hyperfine, valgrind, strace and GNU time (/usr/bin/time).
#
#   bench/run.sh [INTRO]          INTRO defaults to build/default/intro
#   RUNS=2000 bench/run.sh        runs for the wall time (default 500)
#   FAULT_RUNS=501 bench/run.sh   runs for the faults and RSS (default 201)
set -euo pipefail

intro=${1:-build/default/intro}
runs=${RUNS:-500}
fault_runs=${FAULT_RUNS:-201}
# intro touches a few pages that /bin/true does not (the stdio code it
# calls, its buffer): 3 to 5 more faults on the machines measured so far.
fault_pages=8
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

fail() {
    echo "$*" >&2
    exit 1
}

# The median of the whole numbers on standard input; fails on anything else,
# so that a tool that measured nothing cannot pass a target.
median() {
    sort -n | awk '!/^[0-9]+$/ { bad = 1 } { v[NR] = $1 }
        END { if (bad || NR == 0) exit 1; print v[int((NR + 1) / 2)] }'
}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The three take turns, in rounds, so that a burst of load from elsewhere
# falls on all of them rather than on whichever was being timed.
rounds=10
per_round=$(((runs + rounds - 1) / rounds))
commands=()
for _ in $(seq "$rounds"); do
    commands+=("$intro" /bin/true "/usr/bin/printf '$block'")
done
hyperfine --shell=none --warmup 2 --runs "$per_round" --style none \
    --export-json "$tmp/wall.json" "${commands[@]}" \
    >/dev/null 2>"$tmp/hyperfine" || { cat "$tmp/hyperfine" >&2; exit 1; }
# Each run's time in nanoseconds, after the number of the program it timed.
awk -v n="${#names[@]}" -v expected="$((${#commands[@]} * per_round))" '
    /"times": *\[/ { inside = 1; next }
    inside && /\]/ { inside = 0; benchmark++; next }
    inside { sub(/,$/, ""); printf "%d %.0f\n", benchmark % n, $1 * 1e9; count++ }
    END { exit count != expected }' "$tmp/wall.json" >"$tmp/times" ||
    fail "hyperfine's report does not hold the $per_round times of each of its ${#commands[@]} benchmarks"

row() { printf '| %-15s | %16s | %12s | %12s | %13s | %11s | %11s | %12s | %12s |\n' "$@"; }
row program 'median wall, ms' instructions 'minor faults' 'peak RSS, KiB' 'break moves' \
    'anon. mmaps' 'writes, file' 'writes, pipe'
printf '|%s|%s|%s|%s|%s|%s|%s|%s|%s|\n' :---------------- -----------------: -------------: \
    -------------: --------------: ------------: ------------: -------------: -------------:
declare -a median_ns wall instructions faults rss breaks anonymous to_file to_pipe
for i in "${!names[@]}"; do
    median_ns[i]=$(awk -v i="$i" '$1 == i { print $2 }' "$tmp/times" | median) ||
        fail "hyperfine timed no runs of ${names[i]}"
    wall[i]=$(awk -v ns="${median_ns[i]}" 'BEGIN { printf "%.3f", ns / 1e6 }')

    # Counted, not timed: the same on a busy machine as on an idle one.
    program "$i" valgrind --tool=callgrind --callgrind-out-file=/dev/null \
        >/dev/null 2>"$tmp/callgrind" || fail "callgrind failed on ${names[i]}: $(cat "$tmp/callgrind")"
    instructions[i]=$(sed -n 's/.*Collected : *\([0-9]*\)$/\1/p' "$tmp/callgrind")
    [[ ${instructions[i]} =~ ^[0-9]+$ ]] || fail "callgrind counted no instructions for ${names[i]}"

    # How many file pages each fault maps in (fault-around) depends on what
    # the page cache holds, so the peak RSS moves with it; the number of
    # faults has not been seen to. The median, as where the libraries land
    # (address space randomisation) moves single runs by a few faults.
    for _ in $(seq "$fault_runs"); do
        program "$i" /usr/bin/time -f '%R %M' -o "$tmp/time" >/dev/null ||
            fail "${names[i]} failed under GNU time: $(cat "$tmp/time")"
        cat "$tmp/time"
    done >"$tmp/runs"
    faults[i]=$(cut -d ' ' -f 1 "$tmp/runs" | median) || fail "GNU time gave no faults for ${names[i]}"
    rss[i]=$(cut -d ' ' -f 2 "$tmp/runs" | median) || fail "GNU time gave no RSS for ${names[i]}"

    # A heap is made by moving the break or by anonymous mappings; the loader
    # makes a few of the latter for any program, hence the comparison.
    program "$i" strace -f -e trace=%memory -o "$tmp/memory.strace" >/dev/null ||
        fail "strace failed on ${names[i]}"
    grep -q '+++ exited with 0 +++' "$tmp/memory.strace" ||
        fail "strace did not follow ${names[i]} to its exit"
    breaks[i]=$(grep -c 'brk(0x' "$tmp/memory.strace" || true)
    anonymous[i]=$(grep -c 'mmap.*MAP_ANONYMOUS' "$tmp/memory.strace" || true)

    program "$i" strace -e trace=write -o "$tmp/file.strace" >"$tmp/out" ||
        fail "strace failed on ${names[i]} writing to a file"
    program "$i" strace -e trace=write -o "$tmp/pipe.strace" | cat >/dev/null ||
        fail "strace failed on ${names[i]} writing to a pipe"
    to_file[i]=$(grep -c '^write(1,' "$tmp/file.strace" || true)
    to_pipe[i]=$(grep -c '^write(1,' "$tmp/pipe.strace" || true)

    row "${names[$i]}" "${wall[i]}" "${instructions[i]}" "${faults[i]}" "${rss[i]}" \
        "${breaks[i]}" "${anonymous[i]}" "${to_file[i]}" "${to_pipe[i]}"
done

# target KIND TEXT CONDITION: prints TEXT with the verdict of the awk
# CONDITION; one of KIND "fixed" that is missed fails the run at the end.
missed_fixed=0
target() {
    if awk "BEGIN { exit !($3) }"; then
        echo "met:    $2"
    else
        echo "missed: $2"
        [[ $1 != fixed ]] || missed_fixed=$((missed_fixed + 1))
    fi
}
# change A B: how much A is above (or below) B, in per cent.
change() {
    awk -v a="$1" -v b="$2" 'BEGIN { printf "%+.1f%%", (a / b - 1) * 100 }'
}
echo
target reported "median wall time ${wall[0]} ms, $(change "${median_ns[0]}" "${median_ns[1]}") against /bin/true (at most twice)" \
    "${median_ns[0]} <= 2 * ${median_ns[1]}"
target fixed "instructions $(change "${instructions[0]}" "${instructions[1]}") against /bin/true (at most +7%)" \
    "${instructions[0]} <= 1.07 * ${instructions[1]}"
target reported "minor faults ${faults[0]} against /bin/true's ${faults[1]} (at most $fault_pages pages more)" \
    "${faults[0]} <= ${faults[1]} + $fault_pages"
target fixed "heap: break moves ${breaks[0]}, anonymous mmaps ${anonymous[0]}, against /bin/true's ${breaks[1]} and ${anonymous[1]} (no more)" \
    "${breaks[0]} <= ${breaks[1]} && ${anonymous[0]} <= ${anonymous[1]}"
target fixed "writes: ${to_file[0]} to a file, ${to_pipe[0]} to a pipe (one each)" \
    "${to_file[0]} == 1 && ${to_pipe[0]} == 1"
if ((missed_fixed > 0)); then
    echo "FAIL: $missed_fixed of the targets that do not move with the machine's load missed" >&2
    exit 1
fi
