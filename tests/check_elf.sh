#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Linux executable is what its build asked for: a position-independent
# program with full RELRO; either dynamically linked against the C library
# alone, or static with no loader at all; where the build is optimised,
# calling the fortified forms of the C library's functions; and, where an
# object file is named, compiled for control-flow protection.  That last is
# checked on the program's own object: the linker keeps the marking only if
# every object has it, and some C libraries' start-up objects do not.
#
#   check_elf.sh READELF EXE dynamic|static FORTIFIED(0|1) [OBJECT]
set -u
readelf=$1 exe=$2 kind=$3 fortified=$4 object=${5:-}
# shellcheck source-path=SCRIPTDIR source=expect.sh
. "$(dirname "$0")/expect.sh"

header=$("$readelf" -hW "$exe") || exit 1
segments=$("$readelf" -lW "$exe")
dynamic=$("$readelf" -dW "$exe")

expect "$header" '^ *Type: +DYN ' "not position-independent"
expect "$dynamic" 'FLAGS_1\).*Flags:.* PIE' "not marked as a PIE"
expect "$segments" '^ *GNU_RELRO ' "no RELRO segment"
expect "$dynamic" '\(FLAGS\).* BIND_NOW|FLAGS_1\).*Flags:.* NOW' \
    "symbols bound lazily, so part of RELRO stays writable"

needed=$(sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' <<<"$dynamic")
echo "needs: ${needed:-nothing}" | tr '\n' ' '
echo
case $kind in
dynamic)
    expect "$segments" '^ *INTERP ' "no program interpreter"
    [[ -n $needed ]] || fail "no shared libraries"
    while read -r library; do
        [[ -z $library || $library == libc.so* ]] || fail "needs $library besides the C library"
    done <<<"$needed"
    ;;
static)
    grep -Eq '^ *INTERP ' <<<"$segments" && fail "has a program interpreter, so it is not static"
    [[ -z $needed ]] || fail "needs shared libraries, so it is not static"
    ;;
esac

if [[ $fortified == 1 ]]; then
    expect "$("$readelf" -sW "$exe")" ' __[a-z]*printf_chk(@|$)' "calls no fortified function"
fi
if [[ -n $object ]]; then
    expect "$("$readelf" -nW "$object")" 'x86 feature: IBT, SHSTK' "not compiled for IBT and SHSTK"
fi
exit $status
