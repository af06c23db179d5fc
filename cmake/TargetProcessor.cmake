# SPDX-License-Identifier: MIT
# INTRO_TARGET_PROCESSOR: the processor that the program is compiled for, as
# one word that names it without ambiguity, byte order and floating-point
# calling convention included where they differ between builds (armhf and
# armel, mips64el and mips64).  For x86-64 and 64-bit Arm it is what
# `uname -m` says there: x86_64 and aarch64.
#
# It is read from what the compiler itself defines for this build, its own
# flags included, never from the machine that runs the build:
# CMAKE_SYSTEM_PROCESSOR names that machine unless a toolchain file says
# otherwise, and a 32-bit compiler (or -m32) on a 64-bit kernel, or an Arm
# compiler on an arm64 kernel, builds for another processor than it names.
# The probe is compiled and linked with the build's flags, and its one word
# is read out of the result, as the fortification probe reads its calls.
include_guard(GLOBAL)

# Probed again whenever the compiler or the flags that choose its target
# change, as they may in a build folder configured anew.
set(_intro_probed_for "${CMAKE_CXX_COMPILER};${CMAKE_CXX_COMPILER_TARGET};${CMAKE_CXX_FLAGS};\
${CMAKE_EXE_LINKER_FLAGS}")
if(NOT DEFINED INTRO_TARGET_PROCESSOR OR
        NOT "${_intro_probed_for}" STREQUAL "${INTRO_TARGET_PROCESSOR_PROBED_FOR}")
    try_compile(_intro_probed
        SOURCE_FROM_CONTENT processor.cpp [[
            #if defined(_M_ARM64EC)
            #define WORD "arm64ec"
            #elif defined(__x86_64__) && defined(__ILP32__)
            #define WORD "x32"
            #elif defined(__x86_64__) || defined(_M_X64) || defined(_M_AMD64)
            #define WORD "x86_64"
            #elif defined(__i686__)
            #define WORD "i686"
            #elif defined(__i586__)
            #define WORD "i586"
            #elif defined(__i486__)
            #define WORD "i486"
            #elif defined(__i386__) || defined(_M_IX86)
            #define WORD "i386"
            #elif defined(__aarch64__) && defined(__AARCH64EB__)
            #define WORD "aarch64_be"
            #elif defined(__aarch64__) || defined(_M_ARM64)
            #define WORD "aarch64"
            #elif defined(__arm__) && defined(__ARMEB__)
            #define WORD "armeb"
            #elif defined(__arm__) && defined(__ARM_PCS_VFP)
            #define WORD "armhf"
            #elif defined(__arm__) || defined(_M_ARM)
            #define WORD "armel"
            #elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
            #define WORD "ppc64le"
            #elif defined(__powerpc64__)
            #define WORD "ppc64"
            #elif defined(__powerpc__)
            #define WORD "ppc"
            #elif defined(__s390x__)
            #define WORD "s390x"
            #elif defined(__s390__)
            #define WORD "s390"
            #elif defined(__mips__) && defined(_ABI64) && _MIPS_SIM == _ABI64
            #define MIPS "mips64"
            #elif defined(__mips__) && defined(_ABIN32) && _MIPS_SIM == _ABIN32
            #define MIPS "mipsn32"
            #elif defined(__mips__)
            #define MIPS "mips"
            #elif defined(__riscv) && __riscv_xlen == 64
            #define WORD "riscv64"
            #elif defined(__riscv) && __riscv_xlen == 32
            #define WORD "riscv32"
            #elif defined(__loongarch64)
            #define WORD "loongarch64"
            #endif
            #if defined(MIPS) && defined(__MIPSEL__)
            #define WORD MIPS "el"
            #elif defined(MIPS)
            #define WORD MIPS
            #endif
            #ifndef WORD
            #define WORD ""
            #endif
            // Used, so that no linker drops it.
            static const char word[] = "INTRO_TARGET_PROCESSOR[" WORD "]";
            int main(int argc, char **) { return word[argc]; }
        ]]
        NO_CACHE
        COPY_FILE ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/processor-probe)
    set(_intro_word "")
    if(_intro_probed)
        file(STRINGS ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/processor-probe _intro_word
            REGEX "INTRO_TARGET_PROCESSOR\\[[a-z0-9_]*\\]" LIMIT_COUNT 1)
        string(REGEX REPLACE ".*INTRO_TARGET_PROCESSOR\\[([a-z0-9_]*)\\].*" "\\1"
            _intro_word "${_intro_word}")
    endif()
    if(_intro_word STREQUAL "")
        # A processor that the probe does not know: the first word of the
        # system type that the compiler says it builds for, where it says
        # one; the system's own name for it only as the last resort.
        set(_intro_machine "")
        if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
            execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine
                OUTPUT_VARIABLE _intro_machine OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
        endif()
        if(_intro_machine MATCHES "^([^-]+)-")
            set(_intro_word ${CMAKE_MATCH_1})
        else()
            string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" _intro_word)
        endif()
        message(STATUS "Processor not known to the probe: named ${_intro_word} "
            "after what the compiler or the system says")
    endif()
    set(INTRO_TARGET_PROCESSOR "${_intro_word}" CACHE INTERNAL
        "The processor that the program is compiled for")
    set(INTRO_TARGET_PROCESSOR_PROBED_FOR "${_intro_probed_for}" CACHE INTERNAL
        "The compiler and flags that INTRO_TARGET_PROCESSOR was probed with")
endif()
