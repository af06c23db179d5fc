# SPDX-License-Identifier: MIT
# The one time that release files may carry, so that the same sources give
# the same bytes however late they are built.  Sets INTRO_SOURCE_DATE_EPOCH
# (seconds since 1970, UTC) and INTRO_RELEASE_DATE (YYYY-MM-DD), from the
# first of:
#   - SOURCE_DATE_EPOCH in the environment;
#   - the time of the last commit, where the sources are a git checkout;
#   - the date of the newest entry in packaging/changelog.

# Seconds since 1970 of the date in the changelog's first trailer line,
# " -- Name <address>  Mon, 14 Dec 2026 18:00:00 +0000".
function(_intro_changelog_epoch changelog out)
    file(STRINGS "${changelog}" trailer REGEX "^ -- " LIMIT_COUNT 1)
    set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
    if(NOT trailer MATCHES
            ">  [A-Z][a-z][a-z], ([0-9]+) ([A-Z][a-z][a-z]) ([0-9]+) ([0-9]+):([0-9]+):([0-9]+) ([-+])([0-9][0-9])([0-9][0-9])$")
        message(FATAL_ERROR "${changelog}: the first trailer line has no date: '${trailer}'")
    endif()
    set(day ${CMAKE_MATCH_1})
    list(FIND months ${CMAKE_MATCH_2} month)
    set(year ${CMAKE_MATCH_3})
    math(EXPR seconds "${CMAKE_MATCH_4} * 3600 + ${CMAKE_MATCH_5} * 60 + ${CMAKE_MATCH_6}")
    math(EXPR offset "${CMAKE_MATCH_7}(${CMAKE_MATCH_8} * 3600 + ${CMAKE_MATCH_9} * 60)")
    # Days since 1970-01-01 in the Gregorian calendar, counting years from
    # March so that a leap day ends its year.
    if(month LESS 2)
        math(EXPR year "${year} - 1")
        math(EXPR month "${month} + 10")
    else()
        math(EXPR month "${month} - 2")
    endif()
    math(EXPR days "${year} * 365 + ${year} / 4 - ${year} / 100 + ${year} / 400
        + (153 * ${month} + 2) / 5 + ${day} - 1 - 719468")
    math(EXPR epoch "${days} * 86400 + ${seconds} - ${offset}")
    set(${out} ${epoch} PARENT_SCOPE)
endfunction()

function(_intro_git_epoch out)
    set(${out} "" PARENT_SCOPE)
    find_package(Git QUIET)
    if(NOT GIT_FOUND)
        return()
    endif()
    # Only the sources' own checkout: an unpacked release inside some other
    # repository must not take that repository's time.
    execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse --show-toplevel
        WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
        OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE
        RESULT_VARIABLE failed ERROR_QUIET)
    file(REAL_PATH "${PROJECT_SOURCE_DIR}" sources)
    if(failed OR NOT top STREQUAL sources)
        return()
    endif()
    execute_process(COMMAND "${GIT_EXECUTABLE}" log -1 --format=%ct
        WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
        OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
        RESULT_VARIABLE failed ERROR_QUIET)
    if(NOT failed AND epoch MATCHES "^[0-9]+$")
        set(${out} ${epoch} PARENT_SCOPE)
    endif()
endfunction()

if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(INTRO_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
    set(from "SOURCE_DATE_EPOCH")
    if(NOT INTRO_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
        message(FATAL_ERROR "SOURCE_DATE_EPOCH='${INTRO_SOURCE_DATE_EPOCH}' is not a number of seconds")
    endif()
else()
    _intro_git_epoch(INTRO_SOURCE_DATE_EPOCH)
    set(from "the last commit")
    if(INTRO_SOURCE_DATE_EPOCH STREQUAL "")
        _intro_changelog_epoch("${PROJECT_SOURCE_DIR}/packaging/changelog" INTRO_SOURCE_DATE_EPOCH)
        set(from "packaging/changelog")
    endif()
    # Also for the tools that this configure step runs.
    set(ENV{SOURCE_DATE_EPOCH} ${INTRO_SOURCE_DATE_EPOCH})
endif()
string(TIMESTAMP INTRO_RELEASE_DATE "%Y-%m-%d" UTC)
message(STATUS "Release time: ${INTRO_SOURCE_DATE_EPOCH} (${INTRO_RELEASE_DATE}), from ${from}")
