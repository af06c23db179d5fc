#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Linux executable is what its build asked for.  Always, as its linkage
# and its packages' names are this project's own: a position-independent
# program for PROCESSOR (the word of cmake/TargetProcessor.cmake, which
# names the packages), either dynamically linked against the C library
# alone, or static with no loader at all.  And
# each protection that the build added of its own (the builder's own flags
# are the builder's business), named by a word:
#   relro      a RELRO segment
#   now        symbols bound at start, so that all of RELRO is read-only
#   fortified  calls to the fortified forms of the C library's functions
#   printf-unfortifiable
#              fortification was asked for, but this compiler and C library
#              cannot fortify the program's one fortifiable call; said, not
#              checked
#   control-flow
#              the program's own object compiled for the processor's
#              control-flow protection (IBT and SHSTK on x86-64 and 32-bit
#              x86, BTI and PAC on 64-bit Arm), for the processor that the
#              ELF header names, whatever machine ran the build.  The
#              object, as the linker keeps the marking only if every object
#              has it, and some C libraries' start-up objects do not.
# Empty words are passed over.  GNU's and LLVM's readelf are read alike.
#
#   check_elf.sh READELF EXE OBJECT PROCESSOR dynamic|static [WORD...]
set -u
readelf=$1 exe=$2 object=$3 processor=$4 kind=$5
shift 5
# shellcheck source-path=SCRIPTDIR source=expect.sh
. "$(dirname "$0")/expect.sh"

# A readelf that fails, or that warns it could not read all it was asked
# (some do so and still exit 0), tells nothing: the check fails with it.
errors=$(mktemp)
trap 'rm -f "$errors"' EXIT
read_elf() {
    "$readelf" "$@" 2>"$errors" && [[ ! -s $errors ]] && return
    echo "FAIL: $readelf $* failed: $(cat "$errors")" >&2
    return 1
}
header=$(read_elf -hW "$exe") && segments=$(read_elf -lW "$exe") &&
    dynamic=$(read_elf -dW "$exe") || exit 1

# The processor, in the words of TargetProcessor.cmake, from the header's
# machine, word size, byte order and, on 32-bit Arm, floating-point calling
# convention (the flag bit EF_ARM_ABI_FLOAT_HARD, which GNU's readelf also
# spells out and LLVM's does not).
field() { sed -n "s/^ *$1: *//p" <<<"$header"; }
machine=$(field Machine)
bits=$(field Class)
bits=${bits#ELF}
little=''
[[ $(field Data) == *'little endian'* ]] && little=yes
flags=$(field Flags | sed 's/[ ,].*//')
case $machine in
*X86-64*)
    built=x86_64
    [[ $bits == 64 ]] || built=x32
    ;;
*'Intel 80386'*) built=i386 ;;
*AArch64*)
    built=aarch64
    [[ -n $little ]] || built+=_be
    ;;
ARM)
    if [[ -z $little ]]; then
        built=armeb
    elif ((flags & 0x400)); then
        built=armhf
    else
        built=armel
    fi
    ;;
*PowerPC64*) built=ppc64${little:+le} ;;
*PowerPC*) built=ppc ;;
*S/390*)
    built=s390
    [[ $bits == 32 ]] || built+=x
    ;;
*MIPS*)
    built=mips
    [[ $bits == 32 ]] || built+=64
    built+=${little:+el}
    ;;
*RISC-V*) built=riscv$bits ;;
*LoongArch*) built=loongarch$bits ;;
*) built="" ;;
esac
# 32-bit x86 is one processor, whichever of its generations the compiler
# builds for.
[[ ${built/i386/i686} == "${processor/i[345]86/i686}" ]] ||
    fail "built for ${built:-$machine}, but named $processor"

expect "$header" '^ *Type: +DYN ' "not position-independent"
expect "$dynamic" 'FLAGS_1\).* PIE( |$)' "not marked as a PIE"

needed=$(sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' <<<"$dynamic")
echo "needs: ${needed:-nothing}" | tr '\n' ' '
echo
case $kind in
dynamic)
    expect "$segments" '^ *INTERP ' "no program interpreter"
    [[ -n $needed ]] || fail "no shared libraries"
    while read -r library; do
        [[ -z $library || $library == libc.so* || $library == libc.musl-* ]] ||
            fail "needs $library besides the C library"
    done <<<"$needed"
    ;;
static)
    grep -Eq '^ *INTERP ' <<<"$segments" && fail "has a program interpreter, so it is not static"
    [[ -z $needed ]] || fail "needs shared libraries, so it is not static"
    ;;
*) fail "the linkage is $kind, neither dynamic nor static" ;;
esac

for word; do
    [[ -n $word ]] || continue
    echo "checks: $word"
    case $word in
    relro) expect "$segments" '^ *GNU_RELRO ' "no RELRO segment" ;;
    now)
        expect "$dynamic" '\(FLAGS\).* BIND_NOW|FLAGS_1\).* NOW( |$)' \
            "symbols bound lazily, so part of RELRO stays writable"
        ;;
    fortified)
        symbols=$(read_elf -sW "$exe") || exit 1
        expect "$symbols" ' __[a-z]*printf_chk(@|$)' "calls no fortified function"
        ;;
    printf-unfortifiable)
        echo "not checked: this compiler and C library fortify no printf in C++"
        ;;
    control-flow)
        case $built in
        x86_64 | i386) feature='x86 feature: IBT, SHSTK' ;;
        aarch64) feature='aarch64 feature: BTI, PAC' ;;
        *) feature='' ;;
        esac
        [[ -n $feature ]] || fail "no control-flow protection is known for this processor"
        # Under link-time optimisation the object holds LLVM's bitcode,
        # which no readelf reads; the marking is then made only at link.
        if [[ $(od -An -N4 -tx1 "$object" | tr -d ' \n') == 4243c0de ]]; then
            echo "not checked: the object is LLVM bitcode, compiled for link-time optimisation"
            continue
        fi
        notes=$(read_elf -nW "$object") || exit 1
        grep -Eqi -- "${feature:-no feature}" <<<"$notes" ||
            fail "not compiled for control-flow protection ($feature)"
        ;;
    *) fail "no such protection to check: $word" ;;
    esac
done
exit $status
