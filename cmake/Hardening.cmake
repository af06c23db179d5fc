# SPDX-License-Identifier: MIT
# The hardening that distributions build with by default.  Each flag is added
# only where the toolchain takes it, and only where the user's own flags
# (CMAKE_CXX_FLAGS, CXXFLAGS, LDFLAGS) have not chosen in its family already:
# CMake puts those before a target's options, so the user's choice would
# otherwise lose.
include(CheckCXXSourceCompiles)
include(CMakeCheckCompilerFlagCommonPatterns)
include(CheckLinkerFlag)

# Where the hardening below applies, for the tests that check the result:
# the configurations that are fortified, and whether the target takes
# control-flow protection.
set(INTRO_OPTIMISED "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
set(INTRO_CET OFF)
if(LINUX AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    set(INTRO_CET ON)
endif()

# The configurations that can be built here: the one chosen, or with a
# multi-config generator (Visual Studio, Xcode, Ninja Multi-Config) each of
# those it offers.
get_property(_intro_multi_config GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
if(_intro_multi_config)
    set(_intro_configs ${CMAKE_CONFIGURATION_TYPES})
else()
    set(_intro_configs ${CMAKE_BUILD_TYPE})
endif()

# Sets OUT to a generator expression that gives VALUE in every configuration
# whose user flags (the variable KIND, CMAKE_CXX_FLAGS or
# CMAKE_EXE_LINKER_FLAGS, and its per-configuration form) do not match
# PATTERN, and nothing in those that do.
function(_intro_unless_user out kind pattern value)
    if("${${kind}}" MATCHES "${pattern}")
        set(${out} "" PARENT_SCOPE)
        return()
    endif()
    set(chosen "")
    foreach(config IN LISTS _intro_configs)
        string(TOUPPER "${config}" upper)
        if("${${kind}_${upper}}" MATCHES "${pattern}")
            list(APPEND chosen ${config})
        endif()
    endforeach()
    if(chosen)
        list(JOIN chosen "," chosen)
        set(${out} "$<$<NOT:$<CONFIG:${chosen}>>:${value}>" PARENT_SCOPE)
    else()
        set(${out} "${value}" PARENT_SCOPE)
    endif()
endfunction()

# Adds FLAG to TARGET's compile and link options unless the user's compile
# flags match PATTERN or the toolchain refuses FLAG.  The linker gets it too,
# as some toolchains then bring in a support library; the probe has a local
# array, so that a stack protector really needs one.
function(_intro_cxx_flag target pattern flag)
    _intro_unless_user(option CMAKE_CXX_FLAGS "${pattern}" ${flag})
    if(option STREQUAL "")
        return()
    endif()
    string(MAKE_C_IDENTIFIER "INTRO_CXX_FLAG_${flag}" var)
    set(CMAKE_REQUIRED_FLAGS ${flag})
    set(CMAKE_REQUIRED_LINK_OPTIONS ${flag})
    check_compiler_flag_common_patterns(patterns)
    check_cxx_source_compiles([[
        #include <cstdio>
        int main(int argc, char **argv)
        {
            char line[64];
            std::snprintf(line, sizeof line, "%s", argv[argc - 1]);
            return std::puts(line) == EOF;
        }
    ]] ${var} ${patterns})
    if(${var})
        target_compile_options(${target} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:${option}>")
        target_link_options(${target} PRIVATE ${option})
    endif()
endfunction()

# The same for link options, against the user's link flags.
function(_intro_link_flag target pattern flag)
    _intro_unless_user(option CMAKE_EXE_LINKER_FLAGS "${pattern}" ${flag})
    if(option STREQUAL "")
        return()
    endif()
    string(MAKE_C_IDENTIFIER "INTRO_LINK_FLAG_${flag}" var)
    check_linker_flag(CXX ${flag} ${var})
    if(${var})
        target_link_options(${target} PRIVATE ${option})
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
        # the relocation section that a dynamic base keeps; DEP; and no link
        # time in the header, so that the same sources give the same bytes.
        # No stack protector or fortified calls: MinGW-w64 has them in a
        # support library that imports ADVAPI32 for its random canary, and
        # the executable is to need nothing but KERNEL32 and msvcrt.
        foreach(name IN ITEMS dynamicbase high-entropy-va nxcompat)
            _intro_link_flag(${target} "${name}" LINKER:--${name})
        endforeach()
        _intro_link_flag(${target} "insert-timestamp" LINKER:--no-insert-timestamp)
        return()
    endif()

    # Level 3 where the compiler and the C library both know it.  Only in
    # optimised builds: without optimisation the C library warns that it
    # cannot fortify anything.
    _intro_unless_user(fortify CMAKE_CXX_FLAGS "_FORTIFY_SOURCE" 1)
    if(NOT fortify STREQUAL "")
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
        # Undefined first, as some compilers define it themselves.
        target_compile_options(${target} PRIVATE
            "$<$<AND:$<COMPILE_LANGUAGE:CXX>,${INTRO_OPTIMISED},$<BOOL:${fortify}>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=${level}>")
    endif()

    _intro_cxx_flag(${target} "-f(no-)?stack-protector" -fstack-protector-strong)
    if(INTRO_CET)
        _intro_cxx_flag(${target} "-fcf-protection" -fcf-protection)
    endif()

    # Full RELRO: every relocation done, then made read-only, before main.
    _intro_link_flag(${target} "-z[, ]*(no)?relro" LINKER:-z,relro)
    _intro_link_flag(${target} "-z[, ]*(now|lazy)" LINKER:-z,now)
endfunction()
