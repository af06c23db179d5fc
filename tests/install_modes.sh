#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installed under umask 077, the program, its manual page and documents are
# still there for every user: the directories that the install creates are
# 0755, as GNU install -d makes them, while one that was there before keeps
# its own mode.  And the install says nothing that CMake counts a warning.
#
#   install_modes.sh CMAKE BUILD_DIR CONFIG
set -u
cmake=$1 build=$2 config=$3

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
chmod 755 "$tmp"
# Into a DESTDIR of the test's own, so that destinations given as absolute
# paths (-DCMAKE_INSTALL_BINDIR=/usr/bin) land here too, never in the
# system's own folders, whatever DESTDIR the test itself was given.
root=$tmp/root
prefix=$root/prefix
mkdir -m 755 "$root"
mkdir -m 700 "$prefix" "$prefix/share"

(umask 077 && DESTDIR=$root "$cmake" --install "$build" --config "$config" --prefix /prefix) >"$tmp/log" 2>&1 || {
    cat "$tmp/log" >&2
    echo "FAIL: the install failed" >&2
    exit 1
}
status=0
if grep -E 'CMake (Warning|Error|Deprecation)' "$tmp/log" >/dev/null; then
    cat "$tmp/log" >&2
    echo "FAIL: the install printed a warning" >&2
    status=1
fi

# find -perm with a mode matches it exactly, with POSIX's find as with
# GNU's; a find that fails stops the check rather than finding nothing.
wrong=$(find "$root" ! -path "$root" -type d \( \( \( -path "$prefix" -o -path "$prefix/share" \) ! -perm 700 \) \
    -o \( ! -path "$prefix" ! -path "$prefix/share" ! -perm 755 \) \) -exec ls -ld {} +) || {
    echo "FAIL: find could not list the installed directories" >&2
    exit 1
}
[[ -z $wrong ]] || {
    echo "$wrong" >&2
    echo "FAIL: these directories have the wrong mode" >&2
    status=1
}
# Or else nothing above was checked.
[[ -n $(find "$root" -type f -print) ]] || {
    echo "FAIL: nothing was installed" >&2
    status=1
}
exit $status
