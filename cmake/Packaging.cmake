# SPDX-License-Identifier: MIT
# The packages that `cpack` makes: a .zip on Windows, a .tar.gz elsewhere,
# and on Linux, where the C library is linked dynamically, a .deb; each with
# a SHA-256 checksum file beside it, and each rebuilt from its contents so
# that the same sources give the same bytes.

set(CPACK_PACKAGE_VENDOR "${INTRO_AUTHORS}")
set(CPACK_PACKAGE_CONTACT "${INTRO_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION
    "intro writes one person's identification block to standard output: the
given name written downward, the family name, the short name and the label
No.16. It takes no options and reports a failed write in its exit status.")
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CHECKSUM SHA256)

# Which install components go into which package; the .deb takes Debian's
# own copyright file and changelog instead of LICENSE.
set(CPACK_INSTALL_CMAKE_PROJECTS
    "${PROJECT_BINARY_DIR};${PROJECT_NAME};program;/"
    "${PROJECT_BINARY_DIR};${PROJECT_NAME};license;/")
set(CPACK_INTRO_DEB_INSTALL_CMAKE_PROJECTS
    "${PROJECT_BINARY_DIR};${PROJECT_NAME};program;/"
    "${PROJECT_BINARY_DIR};${PROJECT_NAME};deb;/")
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/CPackProjectConfig.cmake)

set(CPACK_INTRO_SOURCE_DATE_EPOCH ${INTRO_SOURCE_DATE_EPOCH})
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/ReproducibleArchive.cmake)

# Named after the processor that the program is compiled for, not the one
# that built it.
include(TargetProcessor)
if(WIN32)
    set(CPACK_GENERATOR ZIP)
    # win64 is the x86-64 build's name; on any other processor that would
    # be taken too.
    if(NOT INTRO_TARGET_PROCESSOR STREQUAL "x86_64")
        set(CPACK_SYSTEM_NAME "windows-${INTRO_TARGET_PROCESSOR}")
    endif()
    # The release zip holds the UCRT build; one on msvcrt.dll says so in its
    # name, so that the two are never taken for each other.
    if(INTRO_WINDOWS_RUNTIME STREQUAL "msvcrt")
        if(NOT DEFINED CPACK_SYSTEM_NAME)
            set(CPACK_SYSTEM_NAME win64)
        endif()
        string(APPEND CPACK_SYSTEM_NAME "-msvcrt")
    endif()
else()
    # Archives for other systems, processors or linkage never share a name.
    set(CPACK_GENERATOR TGZ)
    set(CPACK_PACKAGE_FILE_NAME
        "${PROJECT_NAME}-${PROJECT_VERSION}-${CMAKE_SYSTEM_NAME}-${INTRO_TARGET_PROCESSOR}")
    if(INTRO_STATIC)
        string(APPEND CPACK_PACKAGE_FILE_NAME "-static")
    endif()
endif()
# No .deb of the static build: Debian's packages link the C library
# dynamically (Policy 10.1).  And none where Debian's tools are not there to
# make one, or where the C library of the program's architecture is not
# installed through dpkg, whose record of it dpkg-shlibdeps reads for the
# dependency: there cpack makes the archive alone, and says why.
if(LINUX AND NOT INTRO_STATIC)
    find_program(INTRO_DPKG_DEB dpkg-deb)
    find_program(INTRO_DPKG_SHLIBDEPS dpkg-shlibdeps)
    find_program(INTRO_DPKG_ARCHITECTURE dpkg-architecture)
    find_program(INTRO_DPKG_QUERY dpkg-query)
    set(_intro_no_deb "")
    set(_intro_deb_arch "")
    if(NOT (INTRO_DPKG_DEB AND INTRO_DPKG_SHLIBDEPS AND INTRO_DPKG_ARCHITECTURE
            AND INTRO_DPKG_QUERY))
        set(_intro_no_deb "making one needs dpkg-deb, dpkg-shlibdeps, dpkg-architecture \
and dpkg-query (Debian: dpkg-dev)")
    else()
        # The package's architecture is that of the system type the compiler
        # builds for, with the build's flags (Clang takes its target among
        # them).  Clang puts a vendor in it (x86_64-pc-linux-gnu), which
        # Debian's names of system types leave out.
        set(_intro_gnu_type "${CMAKE_CXX_COMPILER_TARGET}")
        if(NOT _intro_gnu_type AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
            separate_arguments(_intro_flags UNIX_COMMAND "${CMAKE_CXX_FLAGS}")
            execute_process(COMMAND ${CMAKE_CXX_COMPILER} ${_intro_flags} -dumpmachine
                OUTPUT_VARIABLE _intro_gnu_type OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
        endif()
        string(REGEX REPLACE "^([^-]+)-(pc|unknown)-" "\\1-" _intro_gnu_type "${_intro_gnu_type}")
        if(_intro_gnu_type)
            # dpkg-architecture warns of a type spelled otherwise than its
            # own (i386-linux-gnu for i686-linux-gnu) and answers all the
            # same; the libraries' folder, below, judges the answer.
            execute_process(
                COMMAND ${INTRO_DPKG_ARCHITECTURE} -t${_intro_gnu_type} -qDEB_HOST_ARCH
                OUTPUT_VARIABLE _intro_deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE
                ERROR_VARIABLE _intro_said
                RESULT_VARIABLE _intro_failed)
            if(_intro_failed)
                set(_intro_deb_arch "")
            endif()
        endif()
        # The compiler names its default system type, whatever the build's
        # flags make of it (-m32, say); the folder of libraries that it links
        # with follows the flags, and has to be that architecture's.
        set(_intro_multiarch "")
        if(_intro_deb_arch)
            execute_process(
                COMMAND ${INTRO_DPKG_ARCHITECTURE} -A${_intro_deb_arch} -qDEB_TARGET_MULTIARCH
                OUTPUT_VARIABLE _intro_multiarch OUTPUT_STRIP_TRAILING_WHITESPACE)
        endif()
        if(NOT _intro_deb_arch)
            set(_intro_no_deb "dpkg knows no architecture for what the compiler builds for \
(${_intro_gnu_type})")
        elseif(CMAKE_LIBRARY_ARCHITECTURE AND
                NOT CMAKE_LIBRARY_ARCHITECTURE STREQUAL _intro_multiarch)
            set(_intro_no_deb "the compiler says it builds for ${_intro_gnu_type}, but with \
this build's flags it links with the libraries for ${CMAKE_LIBRARY_ARCHITECTURE}")
        else()
            execute_process(
                COMMAND ${INTRO_DPKG_QUERY} -W -f=\${Status} libc6:${_intro_deb_arch}
                OUTPUT_VARIABLE _intro_libc6 ERROR_QUIET)
            if(NOT _intro_libc6 MATCHES "installed$")
                set(_intro_no_deb "libc6:${_intro_deb_arch} is not installed through dpkg, \
whose record of it dpkg-shlibdeps reads (Debian: dpkg --add-architecture ${_intro_deb_arch} \
&& apt-get update && apt-get install libc6:${_intro_deb_arch}, then configure again)")
            endif()
        endif()
    endif()
    if(_intro_no_deb)
        # Said again by cpack, where the .deb is missed.
        set(CPACK_INTRO_NO_DEB "No .deb: ${_intro_no_deb}")
        message(STATUS "${CPACK_INTRO_NO_DEB}")
    else()
        list(APPEND CPACK_GENERATOR DEB)
        set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
        set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${_intro_deb_arch})
        set(CPACK_DEBIAN_PACKAGE_SECTION utils)
        set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
        set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    endif()
endif()
include(CPack)
