# SPDX-License-Identifier: MIT
# The one time that release files may carry, so that the same sources give
# the same bytes however late they are built.  Sets INTRO_SOURCE_DATE_EPOCH
# (seconds since 1970, UTC) and INTRO_RELEASE_DATE (YYYY-MM-DD) from
# SOURCE_DATE_EPOCH in the environment, or else from the date of the newest
# entry in packaging/changelog: the release's own date, the same in a clone,
# an export or an unpacked source tarball.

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

# The newest entry in the changelog is the release being built: its version
# is the project's, or the changelog is stale.
function(_intro_changelog_version changelog)
    file(STRINGS "${changelog}" heading LIMIT_COUNT 1)
    if(NOT heading MATCHES "^${PROJECT_NAME} \\(([^)]+)\\) ")
        message(FATAL_ERROR "${changelog}: the first line is no entry heading: '${heading}'")
    endif()
    if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
        message(FATAL_ERROR "${changelog} starts with version ${CMAKE_MATCH_1}, but the "
            "project is version ${PROJECT_VERSION}: add an entry for ${PROJECT_VERSION} "
            "that says what changed, dated with the release.")
    endif()
endfunction()

set(_intro_changelog "${PROJECT_SOURCE_DIR}/packaging/changelog")
_intro_changelog_version("${_intro_changelog}")
if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(INTRO_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
    set(from "SOURCE_DATE_EPOCH")
    if(NOT INTRO_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
        message(FATAL_ERROR "SOURCE_DATE_EPOCH='${INTRO_SOURCE_DATE_EPOCH}' is not a number of seconds")
    endif()
else()
    _intro_changelog_epoch("${_intro_changelog}" INTRO_SOURCE_DATE_EPOCH)
    set(from "packaging/changelog")
    # Also for the tools that this configure step runs.
    set(ENV{SOURCE_DATE_EPOCH} ${INTRO_SOURCE_DATE_EPOCH})
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_intro_changelog}")
string(TIMESTAMP INTRO_RELEASE_DATE "%Y-%m-%d" UTC)
message(STATUS "Release time: ${INTRO_SOURCE_DATE_EPOCH} (${INTRO_RELEASE_DATE}), from ${from}")
