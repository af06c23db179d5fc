#!/usr/bin/env bash
# The Windows executable is an x86-64 console program that runs on a clean
# Windows: it may import only DLLs that every Windows has.
#
#   check_pe.sh OBJDUMP EXE
set -u
objdump=$1 exe=$2

headers=$("$objdump" -p "$exe") || exit 1
status=0
grep -Eq '^Magic[[:space:]]+020b[[:space:]]+\(PE32\+\)' <<<"$headers" ||
    { echo "FAIL: not PE32+" >&2; status=1; }
grep -Eq '^Subsystem[[:space:]]+00000003[[:space:]]+\(Windows CUI\)' <<<"$headers" ||
    { echo "FAIL: not a console-subsystem program" >&2; status=1; }
"$objdump" -f "$exe" | grep -q 'architecture: i386:x86-64' ||
    { echo "FAIL: not for x86-64" >&2; status=1; }

dlls=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$headers")
[[ -n $dlls ]] || { echo "FAIL: no imports found" >&2; status=1; }
while read -r dll; do
    echo "imports $dll"
    case ${dll,,} in
    kernel32.dll | msvcrt.dll | ucrtbase.dll | api-ms-win-crt-*.dll) ;;
    *) echo "FAIL: $dll is not on every Windows" >&2; status=1 ;;
    esac
done <<<"$dlls"
exit $status
