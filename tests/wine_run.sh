#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the case driver under Wine and passes on its verdict, and nothing
# else: a Wine that could not start the driver, or lost it on the way, can
# end with any status, 0 among them, and without a word.  So a test passes
# only where the driver's last line on standard output is PASS and it
# exited 0, is skipped only on SKIP: with 77, fails on FAIL: with 1, and
# otherwise fails saying so.  What the driver wrote on standard output
# follows, then standard error, where Wine's own messages go.  The case is
# never run again.
#
#   wine_run.sh EMULATOR... DRIVER ARGS...
#   wine_run.sh --status COMMAND...
#
# With --status, COMMAND (wineboot, which prints no verdict) is judged by
# its exit status alone.  Either way the command writes to files, not to
# ctest's pipes: the services that Wine starts with the first program of a
# prefix live as long as its server, and ctest would wait for them to close
# what they hold.
set -u

dir=$(mktemp -d) || exit 1
trap 'rm -rf "$dir"' EXIT
if [[ ${1:-} == --status ]]; then
    shift
    "$@" >"$dir/out" 2>&1
    status=$?
    cat "$dir/out"
    exit $status
fi
"$@" >"$dir/out" 2>"$dir/err"
status=$?
# The driver's C runtime ends its lines with CR LF.
verdict=$(tail -n 1 "$dir/out" | tr -d '\r')

case $status:$verdict in
0:PASS) result=0 ;;
77:SKIP:*) result=77 ;;
1:FAIL:*) result=1 ;;
*:PASS | *:SKIP:* | *:FAIL:*)
    echo "FAIL: the driver's verdict and its exit status $status disagree"
    result=1
    ;;
*)
    echo "FAIL: the driver ended with exit status $status and no verdict"
    result=1
    ;;
esac

# Shown with bare line feeds; the driver shows any carriage return that it
# received as ^M.
shown() {
    if [[ -s $1 ]]; then
        tr -d '\r' <"$1"
    else
        echo "(nothing)"
    fi
}
echo "--- the driver's standard output:"
shown "$dir/out"
if [[ $result -ne 0 || -s $dir/err ]]; then
    echo "--- standard error (Wine's messages, and the driver's own failures):"
    shown "$dir/err"
fi
exit $result
