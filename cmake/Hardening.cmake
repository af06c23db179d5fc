# SPDX-License-Identifier: MIT
# The hardening that distributions build with by default.  Each flag is added
# only where INTRO_HARDENING is on, where the toolchain takes it, and only in
# the configurations where the builder's own flags (CMAKE_CXX_FLAGS, CXXFLAGS,
# LDFLAGS, or their form for the configuration) have not chosen in its family
# already: CMake puts those before a target's options, so the builder's choice
# would otherwise lose.
#
# The target's property INTRO_HARDENING_EXPECTS is what the layout check is
# to find in the program: the protections that this project added, per
# configuration, as words that are empty where it added none.  What the
# builder chose is the builder's, and never checked.
include(CheckCompilerFlag)
include(CheckCXXSourceCompiles)
include(CheckLinkerFlag)

option(INTRO_HARDENING "Add the hardening flags that distributions build with, \
where the builder's own flags have not chosen" ON)

# The processor's control-flow protection, marked in each object compiled
# for it: the protection of the processor that the compiler builds for, which
# a 32-bit or cross build does not share with the machine that runs it.
# 32-bit x86 has the same IBT and SHSTK marking as x86-64.
include(TargetProcessor)
set(_intro_control_flow "")
if(LINUX AND INTRO_TARGET_PROCESSOR MATCHES "^(x86_64|i[3-6]86)$")
    set(_intro_control_flow -fcf-protection)
elseif(LINUX AND INTRO_TARGET_PROCESSOR STREQUAL "aarch64")
    set(_intro_control_flow -mbranch-protection=standard)
endif()

# Whether this project adds a flag is decided for each configuration that
# can be built here: the one chosen (perhaps none, as distributions build),
# or with a multi-config generator (Visual Studio, Xcode, Ninja Multi-Config)
# each of those it offers.  The answer is a condition to put inside $<...>:
# 0 where it holds in none of them, 1 where it holds in all, and otherwise
# $<CONFIG:...> naming those where it does.  0 is also how a caller learns
# that there is nothing to add at all.
get_property(_intro_multi_config GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)

# Sets OUT to the condition that holds in the configurations for which
# PREDICATE(RESULT CONFIG ARGS...) sets RESULT true.
function(_intro_configs_where out predicate)
    if(NOT _intro_multi_config)
        cmake_language(CALL ${predicate} hit "${CMAKE_BUILD_TYPE}" ${ARGN})
        if(hit)
            set(${out} 1 PARENT_SCOPE)
        else()
            set(${out} 0 PARENT_SCOPE)
        endif()
        return()
    endif()
    set(chosen "")
    foreach(config IN LISTS CMAKE_CONFIGURATION_TYPES)
        cmake_language(CALL ${predicate} hit "${config}" ${ARGN})
        if(hit)
            list(APPEND chosen ${config})
        endif()
    endforeach()
    if(NOT chosen)
        set(${out} 0 PARENT_SCOPE)
    elseif(chosen STREQUAL CMAKE_CONFIGURATION_TYPES)
        set(${out} 1 PARENT_SCOPE)
    else()
        list(JOIN chosen "," chosen)
        set(${out} "$<CONFIG:${chosen}>" PARENT_SCOPE)
    endif()
endfunction()

# The builder's flags for CONFIG, of KIND (CMAKE_CXX_FLAGS or
# CMAKE_EXE_LINKER_FLAGS), leave the family PATTERN to this project.
function(_intro_unchosen out config kind pattern)
    string(TOUPPER "${config}" upper)
    if("${${kind}} ${${kind}_${upper}}" MATCHES "${pattern}")
        set(${out} FALSE PARENT_SCOPE)
    else()
        set(${out} TRUE PARENT_SCOPE)
    endif()
endfunction()

# CONFIG is compiled with optimisation, as the last -O among its flags says.
function(_intro_optimised out config)
    string(TOUPPER "${config}" upper)
    string(REGEX MATCHALL "(^| )-O[^ ]*" levels " ${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${upper}}")
    list(POP_BACK levels last)
    if(last AND NOT last MATCHES "-O0$")
        set(${out} TRUE PARENT_SCOPE)
    else()
        set(${out} FALSE PARENT_SCOPE)
    endif()
endfunction()

# Sets OUT to the condition that holds where this project, not the builder,
# chooses in the family PATTERN of flags of KIND.
function(_intro_ours out kind pattern)
    if(NOT INTRO_HARDENING)
        set(${out} 0 PARENT_SCOPE)
        return()
    endif()
    _intro_configs_where(where _intro_unchosen ${kind} "${pattern}")
    set(${out} "${where}" PARENT_SCOPE)
endfunction()

# Adds FLAG to TARGET where it is ours to choose (the family PATTERN) and the
# toolchain takes it, and WORD, if any, to what the layout check expects
# there.  KIND is COMPILE for a compiler flag, which the linker gets too, as
# some toolchains then bring in a support library; or LINK for a flag of the
# linker alone, judged against the builder's link flags.
function(_intro_flag target kind pattern flag word)
    if(kind STREQUAL "COMPILE")
        _intro_ours(ours CMAKE_CXX_FLAGS "${pattern}")
    else()
        _intro_ours(ours CMAKE_EXE_LINKER_FLAGS "${pattern}")
    endif()
    if(ours STREQUAL "0")
        return()
    endif()
    string(MAKE_C_IDENTIFIER "INTRO_${kind}_FLAG_${flag}" var)
    if(kind STREQUAL "COMPILE")
        set(CMAKE_REQUIRED_LINK_OPTIONS ${flag})
        check_compiler_flag(CXX ${flag} ${var})
    else()
        check_linker_flag(CXX ${flag} ${var})
    endif()
    if(NOT ${var})
        return()
    endif()
    if(kind STREQUAL "COMPILE")
        target_compile_options(${target} PRIVATE "$<$<AND:$<COMPILE_LANGUAGE:CXX>,${ours}>:${flag}>")
    endif()
    target_link_options(${target} PRIVATE "$<${ours}:${flag}>")
    if(word)
        _intro_expect(${target} "$<${ours}:${word}>")
    endif()
endfunction()

function(_intro_expect target word)
    set_property(TARGET ${target} APPEND PROPERTY INTRO_HARDENING_EXPECTS "${word}")
endfunction()

# Fortifies where ours to and where the code is optimised: without
# optimisation the C library warns that it cannot fortify anything.  Level 3
# where the compiler and the C library both know it.
function(_intro_fortify target)
    _intro_ours(ours CMAKE_CXX_FLAGS "_FORTIFY_SOURCE")
    _intro_configs_where(optimised _intro_optimised)
    if(ours STREQUAL "0" OR optimised STREQUAL "0")
        return()
    endif()
    set(CMAKE_REQUIRED_FLAGS "-O2 -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=3")
    check_cxx_source_compiles([[
        #include <cstdio>
        #if !defined(__USE_FORTIFY_LEVEL) || __USE_FORTIFY_LEVEL < 3
        #error "no _FORTIFY_SOURCE=3"
        #endif
        int main() { return 0; }
    ]] INTRO_HAVE_FORTIFY_SOURCE_3)
    if(INTRO_HAVE_FORTIFY_SOURCE_3)
        set(level 3)
    else()
        set(level 2)
    endif()
    # The C library may fortify printf for C only: in C++ it needs a
    # compiler builtin that some compilers lack.  The program's one
    # fortifiable call is a printf, so the check looks for it only where a
    # probe shows that it can be had.
    if(NOT DEFINED INTRO_FORTIFIES_PRINTF)
        try_compile(compiled
            SOURCE_FROM_CONTENT probe.cpp [[
                #include <cstdio>
                int main(int argc, char **) { return std::printf("%d", argc) < 0; }
            ]]
            # One word, so that the flags stay in this order; as separate
            # words the definition would be moved before the -U.
            COMPILE_DEFINITIONS "-O2 -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=${level}"
            NO_CACHE
            COPY_FILE ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/fortify-probe)
        set(calls "")
        if(compiled)
            file(STRINGS ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/fortify-probe calls
                REGEX "__printf_chk")
        endif()
        if(calls)
            set(INTRO_FORTIFIES_PRINTF ON CACHE INTERNAL "")
        else()
            set(INTRO_FORTIFIES_PRINTF OFF CACHE INTERNAL "")
            message(STATUS "This compiler and C library do not fortify printf in C++: "
                "_FORTIFY_SOURCE is set, but the program has no call that it changes")
        endif()
    endif()
    # Undefined first, as some compilers define it themselves.
    set(applies "$<AND:${ours},${optimised}>")
    target_compile_options(${target} PRIVATE
        "$<$<AND:$<COMPILE_LANGUAGE:CXX>,${applies}>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=${level}>")
    if(INTRO_FORTIFIES_PRINTF)
        _intro_expect(${target} "$<${applies}:fortified>")
    else()
        _intro_expect(${target} "$<${applies}:printf-unfortifiable>")
    endif()
endfunction()

function(intro_harden target)
    # MSVC's defaults already give buffer security checks, ASLR and DEP, and
    # Apple's toolchain fortifies and protects the stack by default.
    if(MSVC OR APPLE OR NOT CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
        return()
    endif()
    if(WIN32)
        # Address space layout randomisation with 64-bit entropy, which needs
        # the relocation section that a dynamic base keeps; and DEP.  No stack
        # protector or fortified calls: MinGW-w64 has them in a support
        # library that imports ADVAPI32 for its random canary, and the
        # executable is to need nothing but KERNEL32 and the C runtime (UCRT
        # or msvcrt, WindowsCRuntime.cmake).
        foreach(name IN ITEMS dynamicbase high-entropy-va nxcompat)
            _intro_flag(${target} LINK "${name}" LINKER:--${name} ${name})
        endforeach()
        return()
    endif()

    _intro_fortify(${target})
    # Not checked: the program has no local array or buffer, so no function
    # of it needs the canary.
    _intro_flag(${target} COMPILE "-f(no-)?stack-protector" -fstack-protector-strong "")
    if(_intro_control_flow)
        string(REGEX REPLACE "=.*" "" family "${_intro_control_flow}")
        _intro_flag(${target} COMPILE "${family}" ${_intro_control_flow} control-flow)
    endif()
    # Full RELRO: every relocation done, then made read-only, before main.
    # -z and its word may come apart, as -Wl,-z,now, -Wl,-z -Wl,now or
    # -Xlinker -z -Xlinker now.
    set(z "-z(,| |-Wl,|-Xlinker)*")
    _intro_flag(${target} LINK "${z}(no)?relro" LINKER:-z,relro relro)
    _intro_flag(${target} LINK "${z}(now|lazy)" LINKER:-z,now now)
endfunction()
