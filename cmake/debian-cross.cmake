# SPDX-License-Identifier: MIT
# Cross-build the Linux executable for the Debian architecture named in the
# environment's DEB_HOST_ARCH (i386, armhf, armel, arm64, ppc64el, s390x,
# mips64el, ...), with Debian's cross compiler for it, and run what is built
# under qemu-user where that is installed.  No binfmt_misc is needed: every
# program built here is started through the emulator.
#   Debian, for armhf say: g++-arm-linux-gnueabihf qemu-user dpkg-dev (the
#   compiler's package is named after the system type that
#   `dpkg-architecture -A armhf -qDEB_TARGET_GNU_TYPE` prints); for the .deb,
#   the armhf C library registered with dpkg, which dpkg-shlibdeps reads:
#   dpkg --add-architecture armhf && apt-get update && apt-get install libc6:armhf
#
# CMake reads this file again for each check's own small project, and again
# whenever the build runs configuring anew, perhaps without DEB_HOST_ARCH in
# the environment: the first run keeps the name in the cache, and hands it
# to the checks' projects with the system type found for it.

if(NOT INTRO_DEB_HOST_ARCH)
    set(INTRO_DEB_HOST_ARCH "$ENV{DEB_HOST_ARCH}" CACHE STRING
        "The Debian architecture that this build is for")
endif()
if(NOT INTRO_DEB_HOST_ARCH)
    message(FATAL_ERROR "Name the Debian architecture to build for in the environment: "
        "DEB_HOST_ARCH=armhf cmake --workflow --preset cross, say.")
elseif(DEFINED ENV{DEB_HOST_ARCH} AND NOT "$ENV{DEB_HOST_ARCH}" STREQUAL INTRO_DEB_HOST_ARCH)
    message(FATAL_ERROR "This build folder is for ${INTRO_DEB_HOST_ARCH}, "
        "but DEB_HOST_ARCH is $ENV{DEB_HOST_ARCH}.")
endif()

# Debian's name for the system type that its cross compiler is named after.
# Asked as the type that a compiler for that architecture builds for, which
# dpkg-architecture answers without comparing it with the compiler that
# this machine's own programs are built with.
if(NOT INTRO_CROSS_GNU_TYPE)
    find_program(INTRO_DPKG_ARCHITECTURE dpkg-architecture)
    if(NOT INTRO_DPKG_ARCHITECTURE)
        message(FATAL_ERROR "A cross build for ${INTRO_DEB_HOST_ARCH} needs dpkg-architecture "
            "(Debian: dpkg-dev) to find its compiler.")
    endif()
    execute_process(
        COMMAND ${INTRO_DPKG_ARCHITECTURE} -A${INTRO_DEB_HOST_ARCH} -qDEB_TARGET_GNU_TYPE
        OUTPUT_VARIABLE gnu_type OUTPUT_STRIP_TRAILING_WHITESPACE
        RESULT_VARIABLE failed)
    if(failed OR NOT gnu_type)
        message(FATAL_ERROR "dpkg-architecture knows no architecture ${INTRO_DEB_HOST_ARCH}.")
    endif()
    set(INTRO_CROSS_GNU_TYPE ${gnu_type} CACHE INTERNAL "")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES INTRO_DEB_HOST_ARCH INTRO_CROSS_GNU_TYPE)
set(triple ${INTRO_CROSS_GNU_TYPE})

set(CMAKE_SYSTEM_NAME Linux)
# Only what the system says of itself; every decision of this project rests
# on what the compiler builds for.  A value given on the command line stays.
if(NOT CMAKE_SYSTEM_PROCESSOR)
    string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR ${triple})
endif()

find_program(CMAKE_CXX_COMPILER NAMES ${triple}-g++)
if(NOT CMAKE_CXX_COMPILER)
    message(FATAL_ERROR "A build for ${INTRO_DEB_HOST_ARCH} needs the cross compiler "
        "${triple}-g++ (Debian: g++-${triple}).")
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# For each architecture, qemu-user's name for the processor and the file
# name of the loader that the C library's programs ask for.  One not listed
# is built, and its programs are run as this machine runs them.
set(emulation
    amd64 x86_64 ld-linux-x86-64.so.2
    i386 i386 ld-linux.so.2
    arm64 aarch64 ld-linux-aarch64.so.1
    armhf arm ld-linux-armhf.so.3
    armel arm ld-linux.so.3
    ppc64el ppc64le ld64.so.2
    s390x s390x ld64.so.1
    mips64el mips64el ld.so.1
    riscv64 riscv64 ld-linux-riscv64-lp64d.so.1)
list(FIND emulation ${INTRO_DEB_HOST_ARCH} row)
math(EXPR column "${row} % 3")
if(row GREATER_EQUAL 0 AND column EQUAL 0)
    math(EXPR row "${row} + 1")
    list(GET emulation ${row} qemu_cpu)
    math(EXPR row "${row} + 1")
    list(GET emulation ${row} loader)
    find_program(QEMU NAMES qemu-${qemu_cpu} qemu-${qemu_cpu}-static)
    # The loader and C library from the cross compiler's own tree.  The
    # loader is started by name rather than found through qemu's -L, under
    # which a forked child of a dynamically linked program hangs (qemu 7.2).
    foreach(dir IN ITEMS lib lib64 lib32)
        if(QEMU AND EXISTS /usr/${triple}/${dir}/${loader})
            set(CMAKE_CROSSCOMPILING_EMULATOR ${QEMU} /usr/${triple}/${dir}/${loader}
                --library-path /usr/${triple}/lib)
            break()
        endif()
    endforeach()
endif()
