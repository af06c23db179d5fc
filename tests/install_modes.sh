#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installed under umask 077, the program, its manual page and documents are
# still there for every user: the directories that the install creates are
# 0755, as GNU install -d makes them, while one that was there before keeps
# its own mode.
#
#   install_modes.sh CMAKE BUILD_DIR CONFIG
set -u
cmake=$1 build=$2 config=$3

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
chmod 755 "$tmp"
mkdir -m 700 "$tmp/prefix" "$tmp/prefix/share"

(umask 077 && "$cmake" --install "$build" --config "$config" --prefix "$tmp/prefix") >"$tmp/log" 2>&1 || {
    cat "$tmp/log" >&2
    echo "FAIL: the install failed" >&2
    exit 1
}

status=0
while read -r mode path; do
    case $path in
    "$tmp/prefix" | "$tmp/prefix/share") want=700 ;;
    *)
        [[ -d $path ]] || continue
        want=755
        ;;
    esac
    [[ $mode == "$want" ]] || {
        echo "FAIL: ${path#"$tmp"/} is $mode, not $want" >&2
        status=1
    }
done < <(find "$tmp/prefix" -exec stat -c '%a %n' {} +)
exit $status
