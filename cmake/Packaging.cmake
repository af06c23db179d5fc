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

if(WIN32)
    set(CPACK_GENERATOR ZIP)
    # win64 is the x86-64 build's name; on any other processor that would
    # be taken too.
    if(NOT CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
        string(TOLOWER "windows-${CMAKE_SYSTEM_PROCESSOR}" CPACK_SYSTEM_NAME)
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
        "${PROJECT_NAME}-${PROJECT_VERSION}-${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}")
    if(INTRO_STATIC)
        string(APPEND CPACK_PACKAGE_FILE_NAME "-static")
    endif()
endif()
# No .deb of the static build: Debian's packages link the C library
# dynamically (Policy 10.1).  And none where Debian's tools are not there to
# make one: there cpack makes the archive alone.
if(LINUX AND NOT INTRO_STATIC)
    find_program(INTRO_DPKG_DEB dpkg-deb)
    find_program(INTRO_DPKG_SHLIBDEPS dpkg-shlibdeps)
    if(INTRO_DPKG_DEB AND INTRO_DPKG_SHLIBDEPS)
        list(APPEND CPACK_GENERATOR DEB)
        set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
        set(CPACK_DEBIAN_PACKAGE_SECTION utils)
        set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
        set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
        # For the package's architecture, which is this machine's only where
        # the build is not a cross build.
        set(CPACK_INTRO_MULTIARCH "${CMAKE_LIBRARY_ARCHITECTURE}")
        set(CPACK_INTRO_CROSSCOMPILING ${CMAKE_CROSSCOMPILING})
    else()
        message(STATUS "No .deb: making one needs dpkg-deb and dpkg-shlibdeps (Debian: dpkg-dev)")
    endif()
endif()
include(CPack)
