# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Sourced by the checks of what an executable is made of: each finding is
# reported, and the check goes on to the next, failing at the end.

# shellcheck disable=SC2034 # read by the script that sources this one
status=0

fail() {
    echo "FAIL: $*" >&2
    status=1
}

# expect TEXT PATTERN MESSAGE: TEXT has a line matching the extended regex.
expect() {
    grep -Eq -- "$2" <<<"$1" || fail "$3"
}
