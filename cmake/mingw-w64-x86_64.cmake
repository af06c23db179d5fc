# SPDX-License-Identifier: MIT
# Cross-build the Windows x86-64 console executable with MinGW-w64, and run
# it under Wine where Wine is installed.
#   Debian: g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64 wine64
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(triple x86_64-w64-mingw32)
find_program(CMAKE_CXX_COMPILER NAMES ${triple}-g++-win32 ${triple}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${triple}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Debian's wine64 keeps its launcher out of PATH.
find_program(WINE NAMES wine64 wine PATHS /usr/lib/wine)
if(WINE)
    # A prefix of the build's own, so that no user's Wine setup leaks in;
    # Wine's errors kept, so that a case which fails for Wine's own reasons
    # says why, but none of its notes on what it leaves unfinished; no offer
    # to fetch Mono or Gecko.  Wine writes its messages to the Unix standard
    # error that it was started with, never to a Windows program's handles,
    # so they reach the driver's standard error and not what it judges.
    set(CMAKE_CROSSCOMPILING_EMULATOR env
        WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix WINEDEBUG=fixme-all
        WINEDLLOVERRIDES=mscoree,mshtml= ${WINE})
    # Debian's Wine has no preloader to reserve the low addresses that each
    # Windows process needs.  Its loader is linked at a fixed address below
    # them, and the kernel starts the loader's heap a random distance above
    # it; now and then the heap has grown over those addresses by the time
    # Wine maps them, and the process ends before it ran ("failed to map
    # the shared user data").  Without address randomisation the heap
    # starts at the same place every time, well below them.  Where the
    # system refuses that (some containers), Wine runs as it is.
    find_program(INTRO_SETARCH setarch)
    mark_as_advanced(INTRO_SETARCH)
    if(INTRO_SETARCH)
        execute_process(COMMAND ${INTRO_SETARCH} ${CMAKE_HOST_SYSTEM_PROCESSOR} -R true
            RESULT_VARIABLE refused OUTPUT_QUIET ERROR_QUIET)
        if(NOT refused)
            list(PREPEND CMAKE_CROSSCOMPILING_EMULATOR
                ${INTRO_SETARCH} ${CMAKE_HOST_SYSTEM_PROCESSOR} -R)
        endif()
    endif()
endif()
