# SPDX-License-Identifier: MIT
# Cross-build the Linux executable for 64-bit Arm, and run it under qemu-user
# where that is installed.  No binfmt_misc is needed: every program built
# here is started through the emulator.
#   Debian: g++-aarch64-linux-gnu qemu-user; for the .deb, the arm64 C library
#   registered with dpkg, which dpkg-shlibdeps reads:
#   dpkg --add-architecture arm64 && apt-get update && apt-get install libc6:arm64
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(triple aarch64-linux-gnu)
find_program(CMAKE_CXX_COMPILER NAMES ${triple}-g++ REQUIRED)

set(CMAKE_FIND_ROOT_PATH /usr/${triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(QEMU NAMES qemu-aarch64 qemu-aarch64-static)
if(QEMU)
    # The loader and C library from the cross compiler's own tree.  The
    # loader is started by name rather than found through qemu's -L, under
    # which a forked child of a dynamically linked program hangs (qemu 7.2).
    set(CMAKE_CROSSCOMPILING_EMULATOR ${QEMU} /usr/${triple}/lib/ld-linux-aarch64.so.1
        --library-path /usr/${triple}/lib)
endif()
