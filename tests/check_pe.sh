#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Windows executable is an x86-64 console program that runs on a clean
# Windows, calls the C runtime DLL that the build chose and no other (ucrt:
# the api-ms-win-crt-* DLLs or ucrtbase.dll; msvcrt: msvcrt.dll), carries
# no link time (so the same sources give the same bytes), loads no library
# at run time (the LoadLibrary family, GetProcAddress), imports no function
# that none of the REFERENCE programs imports from the same DLL, and says in
# its file properties what it is; and it has each protection
# that the build added of its own, named by the linker option that asks for
# it (empty words are passed over):
#   dynamicbase      ASLR, with the relocations that it needs
#   high-entropy-va  ASLR over the whole 64-bit address space
#   nxcompat         DEP
#
# The references are built as the program is, and between them do all that
# the program may ask of the system: start and end, write text through the
# C runtime's stdio or through the handles that Windows gives, and report a
# failed write.
#
#   check_pe.sh OBJDUMP WINDRES EXE RUNTIME VERSION COPYRIGHT REFERENCE... -- [WORD...]
set -u
objdump=$1 windres=$2 exe=$3 runtime=$4 version=$5 copyright=$6
shift 6
references=()
while (($# > 0)) && [[ $1 != -- ]]; do
    references+=("$1")
    shift
done
(($# > 0 && ${#references[@]} > 0)) || {
    echo "FAIL: no reference executables, or no -- after them" >&2
    exit 1
}
shift
# shellcheck source-path=SCRIPTDIR source=expect.sh
. "$(dirname "$0")/expect.sh"

# import_table HEADERS: each function that the import tables in HEADERS (as
# objdump -p prints them) name, a line each: its DLL, named as objdump
# prints it, and the function.
import_table() {
    sed -n '/^The Import Tables/,/^The /{
/^[[:space:]]*DLL Name: /{
s/^[[:space:]]*DLL Name: //
h
d
}
s/^[[:space:]]*[0-9a-f]\{1,\}[[:space:]]\{1,\}[0-9]\{1,\}[[:space:]]\{1,\}\([^[:space:]]\{1,\}\)$/\1/
t function
d
:function
G
s/^\(.*\)\n\(.*\)$/\2 \1/
p
}' <<<"$1"
}

# dll_in_lower_case TABLE: import_table's lines, each DLL's name in lower
# case, as Windows finds a DLL whatever the case of the name it is given.
dll_in_lower_case() {
    paste -d ' ' <(cut -d ' ' -f 1 <<<"$1" | tr '[:upper:]' '[:lower:]') <(cut -d ' ' -f 2 <<<"$1")
}

headers=$(TZ=UTC0 "$objdump" -p "$exe") || exit 1
expect "$headers" '^Magic[[:space:]]+020b[[:space:]]+\(PE32\+\)' "not PE32+"
expect "$headers" '^Subsystem[[:space:]]+00000003[[:space:]]+\(Windows CUI\)' \
    "not a console-subsystem program"
expect "$("$objdump" -f "$exe")" 'architecture: i386:x86-64' "not for x86-64"
for word; do
    case $word in
    "") continue ;;
    dynamicbase)
        flag=DYNAMIC_BASE
        # Without relocations the loader cannot move the image, whatever the
        # flags say.
        expect "$("$objdump" -h "$exe")" ' \.reloc ' "no relocation section"
        ;;
    high-entropy-va) flag=HIGH_ENTROPY_VA ;;
    nxcompat) flag=NX_COMPAT ;;
    *)
        fail "no such protection to check: $word"
        continue
        ;;
    esac
    echo "checks: $word"
    expect "$headers" "^[[:space:]]+$flag\$" "DllCharacteristics lack $flag"
done
expect "$headers" '^Time/Date[[:space:]]+Thu Jan  1 00:00:00 1970$' "the header carries a link time"

# Each DLL is KERNEL32 or one of the chosen runtime's; one of the other
# runtime's is named as such, as a program that mixes the two has two sets
# of streams and of error numbers.
runtime_of() {
    case $1 in
    ucrtbase.dll | api-ms-win-crt-*.dll) echo ucrt ;;
    msvcrt.dll) echo msvcrt ;;
    esac
}
[[ $runtime == ucrt || $runtime == msvcrt ]] || {
    echo "FAIL: no such C runtime: $runtime (ucrt or msvcrt)" >&2
    exit 1
}
echo "checks: C runtime $runtime"
dlls=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$headers")
[[ -n $dlls ]] || fail "no imports found"
kernel32=no crt=no
while read -r dll; do
    echo "imports $dll"
    name=$(tr '[:upper:]' '[:lower:]' <<<"$dll")
    of=$(runtime_of "$name")
    if [[ $name == kernel32.dll ]]; then
        kernel32=yes
    elif [[ $of == "$runtime" ]]; then
        crt=yes
    elif [[ -n $of ]]; then
        fail "imports $dll, of the C runtime $of, not $runtime"
    else
        fail "imports $dll; only KERNEL32 and the C runtime are allowed"
    fi
done <<<"$dlls"
[[ $kernel32 == yes ]] || fail "does not import KERNEL32.dll"
[[ $crt == yes ]] || fail "imports nothing of the C runtime $runtime"

# A library loaded by its bare name is looked for in the working folder
# too, where anyone may have put one of that name; the loader's own links
# are all that the program needs.
echo "checks: nothing loaded at run time"
imports=$(import_table "$headers")
functions=$(cut -d ' ' -f 2 <<<"$imports")
[[ -n $functions ]] || fail "no imported functions found"
while read -r function; do
    case $function in
    LoadLibrary* | LoadPackagedLibrary | GetProcAddress | LdrLoadDll | LdrGetProcedureAddress*)
        fail "imports $function, which loads a library or finds a function at run time"
        ;;
    esac
done <<<"$functions"

# Any other function than those that the references import is one that
# writing the block does not need, and may change what the program shares
# with others, such as the console's colours or code page.  A DLL's name is
# matched in any case, a function's as it is spelt, as Windows does.
echo "checks: every function imported, against the references"
allowed=""
for reference in "${references[@]}"; do
    echo "reference ${reference##*/}"
    table=$(TZ=UTC0 "$objdump" -p "$reference") || {
        fail "cannot read the reference $reference"
        continue
    }
    table=$(import_table "$table")
    [[ -n $table ]] || fail "no imported functions found in the reference $reference"
    allowed+=$(dll_in_lower_case "$table")$'\n'
done
allowed=$'\n'$allowed
while read -r dll function; do
    [[ -n $function ]] || continue
    # The table comes a DLL at a time, so each name is lowered once.
    if [[ $dll != "${last_dll-}" ]]; then
        last_dll=$dll
        lower_dll=$(tr '[:upper:]' '[:lower:]' <<<"$dll")
    fi
    [[ $allowed == *$'\n'"$lower_dll $function"$'\n'* ]] ||
        fail "imports $function ($dll), which writing the block does not need"
done <<<"$imports"

# The version resource, as the resource compiler reads it back.
resources=$("$windres" -i "$exe" -O rc 2>&1) || fail "no resources: $resources"
numeric="${version//./, }, 0"
expect "$resources" "^ FILEVERSION $numeric\$" "FILEVERSION is not $numeric"
expect "$resources" "^ PRODUCTVERSION $numeric\$" "PRODUCTVERSION is not $numeric"
while IFS='|' read -r name value; do
    grep -Fq "VALUE \"$name\", \"$value\"" <<<"$resources" || fail "$name is not \"$value\""
done <<EOF
ProductName|intro
OriginalFilename|intro.exe
FileVersion|$version
ProductVersion|$version
LegalCopyright|Copyright (c) $copyright
EOF
expect "$resources" '^ +VALUE "FileDescription", "[^"]+"$' "no FileDescription"
exit $status
