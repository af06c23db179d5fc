# SPDX-License-Identifier: MIT
# The source release, made the way `make dist` makes one:
#
#   cmake --build --preset default --target dist
#
# writes intro-VERSION.tar.gz into the build tree, holding the files under
# version control at the commit checked out, below a top folder
# intro-VERSION/, and its SHA-256 checksum beside it.  The same commit gives
# the same bytes: git writes the archive (members in its own order, owned by
# root, dated with the commit) and gzip -n adds no name or time.
#
# Included by the project, this file adds the target; run with -P by that
# target, it makes the tarball.

# Git is looked for only when the target is built, so that configuring and
# building never run it.
if(NOT CMAKE_SCRIPT_MODE_FILE)
    add_custom_target(dist
        COMMAND ${CMAKE_COMMAND}
            -D "SOURCE_DIR=${PROJECT_SOURCE_DIR}" -D "OUTPUT_DIR=${PROJECT_BINARY_DIR}"
            -D "NAME=${PROJECT_NAME}-${PROJECT_VERSION}" -P ${CMAKE_CURRENT_LIST_FILE}
        COMMENT "Making the source release"
        VERBATIM)
    return()
endif()

foreach(tool IN ITEMS git gzip)
    string(TOUPPER ${tool} var)
    find_program(${var} ${tool})
    if(NOT ${var})
        message(FATAL_ERROR "Making the source release needs ${tool}, and none was found.")
    endif()
endforeach()
execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" rev-parse --show-toplevel
    OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_VARIABLE why ERROR_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE failed)
if(NOT failed)
    file(REAL_PATH "${top}" top)
    file(REAL_PATH "${SOURCE_DIR}" sources)
endif()
if(failed OR NOT top STREQUAL sources)
    message(FATAL_ERROR "The source release is made from a git checkout of intro; "
        "${SOURCE_DIR} is not one that git can read here (git said: ${why})")
endif()

execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" status --porcelain --untracked-files=no
    OUTPUT_VARIABLE changes COMMAND_ERROR_IS_FATAL ANY)
if(changes)
    message(WARNING "The working tree has uncommitted changes; the source release holds "
        "the last commit without them.")
endif()

set(tarball "${OUTPUT_DIR}/${NAME}.tar.gz")
file(REMOVE "${tarball}" "${tarball}.sha256")
# Modes 0644 and 0755 rather than git's default, which leaves the group
# able to write.
execute_process(
    COMMAND "${GIT}" -C "${SOURCE_DIR}" -c tar.umask=022 archive --format=tar --prefix=${NAME}/ HEAD
    COMMAND "${GZIP}" -9n
    OUTPUT_FILE "${tarball}"
    COMMAND_ERROR_IS_FATAL ANY)
file(SHA256 "${tarball}" sum)
file(WRITE "${tarball}.sha256" "${sum}  ${NAME}.tar.gz\n")
message(STATUS "Source release: ${tarball}")
