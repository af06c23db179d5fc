#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every file of the project that can hold a comment says its licence in its
# first lines.  Files that cannot (JSON, the test data, the licence itself,
# Debian's copyright format, Markdown shown as is) are named below.
#
#   check_spdx.sh SOURCE_DIR
set -u
cd "$1" || exit 1
files=$(git ls-files 2>/dev/null) || {
    echo "SKIP: not a git checkout"
    exit 77
}

status=0
while read -r file; do
    case $file in
    *.json | *.md | *.out | LICENSE | packaging/copyright.in) continue ;;
    esac
    head -n 3 -- "$file" | grep -q 'SPDX-License-Identifier: MIT' || {
        echo "FAIL: $file has no SPDX-License-Identifier: MIT line at its top" >&2
        status=1
    }
done <<<"$files"
exit $status
