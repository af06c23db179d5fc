# SPDX-License-Identifier: MIT
# Read by cpack as it starts each package generator.
cmake_policy(SET CMP0109 NEW) # a program is a file that can be run

# CPack's source package would take whatever lies in the source folder,
# build trees included; the source release has a target of its own.
if(CPACK_SOURCE_INSTALLED_DIRECTORIES)
    message(FATAL_ERROR "The source release is not made by cpack: run "
        "cmake --build --preset default --target dist")
endif()

if(CPACK_GENERATOR STREQUAL "DEB")
    set(CPACK_INSTALL_CMAKE_PROJECTS "${CPACK_INTRO_DEB_INSTALL_CMAKE_PROJECTS}")
endif()

# The archive writer inside cpack stamps every member with this time too.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
    set(ENV{SOURCE_DATE_EPOCH} "${CPACK_INTRO_SOURCE_DATE_EPOCH}")
endif()

# The tools that write each package again in its reproducible form
# (ReproducibleArchive.cmake), looked for before anything is made, so that
# a missing one stops cpack with no package half made.
function(intro_need var what)
    find_program(${var} NAMES ${ARGN})
    if(NOT ${var})
        message(FATAL_ERROR "Making the ${CPACK_GENERATOR} package needs ${what}, "
            "and none was found.")
    endif()
endfunction()
if(CPACK_GENERATOR STREQUAL "DEB")
    intro_need(CPACK_INTRO_DPKG_DEB "dpkg-deb (Debian: dpkg)" dpkg-deb)
    intro_need(CPACK_INTRO_DPKG_QUERY "dpkg-query (Debian: dpkg)" dpkg-query)
    # dpkg-shlibdeps takes the dependency on the C library from dpkg's own
    # record of it, for the package's architecture.  Configuring made a .deb
    # only where that record was there; it is looked for again, as it may
    # have gone since.
    execute_process(
        COMMAND ${CPACK_INTRO_DPKG_QUERY} -W -f=\${Status} libc6:${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}
        OUTPUT_VARIABLE libc6 ERROR_QUIET)
    if(NOT libc6 MATCHES "installed$")
        message(FATAL_ERROR "Making the ${CPACK_DEBIAN_PACKAGE_ARCHITECTURE} DEB package needs "
            "that architecture's C library installed through dpkg, for dpkg-shlibdeps (Debian: "
            "dpkg --add-architecture ${CPACK_DEBIAN_PACKAGE_ARCHITECTURE} && apt-get update && "
            "apt-get install libc6:${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}).")
    endif()
elseif(CPACK_GENERATOR STREQUAL "TGZ")
    # Where configuring left the .deb out, the archive is made alone.
    if(CPACK_INTRO_NO_DEB)
        message(STATUS "${CPACK_INTRO_NO_DEB}")
    endif()
    intro_need(CPACK_INTRO_TAR "GNU tar (Debian: tar; elsewhere often gtar)" gtar tar)
    execute_process(COMMAND ${CPACK_INTRO_TAR} --version OUTPUT_VARIABLE version ERROR_QUIET)
    if(NOT version MATCHES "GNU tar")
        message(FATAL_ERROR "Making the TGZ package needs GNU tar; ${CPACK_INTRO_TAR} is another.")
    endif()
    intro_need(CPACK_INTRO_GZIP "gzip" gzip)
elseif(CPACK_GENERATOR STREQUAL "ZIP")
    intro_need(CPACK_INTRO_ZIP "Info-ZIP's zip (Debian: zip)" zip)
endif()
