# SPDX-License-Identifier: MIT
# Read by cpack as it starts each package generator.

if(CPACK_GENERATOR STREQUAL "DEB")
    set(CPACK_INSTALL_CMAKE_PROJECTS "${CPACK_INTRO_DEB_INSTALL_CMAKE_PROJECTS}")
endif()

# The archive writer inside cpack stamps every member with this time too.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
    set(ENV{SOURCE_DATE_EPOCH} "${CPACK_INTRO_SOURCE_DATE_EPOCH}")
endif()
