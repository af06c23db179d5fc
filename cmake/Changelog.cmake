# SPDX-License-Identifier: MIT
# CHANGELOG.md is the one record of the releases: each entry is headed
# "## VERSION (YYYY-MM-DD HH:MM:SS UTC)", newest first, with its changes as
# a list of "- " items below.  Above them all may stand an entry headed
# "## Unreleased", for what has changed since the last release but ships
# in none yet (a change to the tests alone, say): it is no release, so
# nothing below reads it.  From the releases:
#   - configuring stops unless the newest entry is for the project's version;
#   - INTRO_SOURCE_DATE_EPOCH (seconds since 1970) and INTRO_RELEASE_DATE
#     (YYYY-MM-DD) are the one time that release files may carry, so that
#     the same sources give the same bytes however late they are built:
#     SOURCE_DATE_EPOCH if it is set, otherwise the newest entry's time, the
#     same in a clone, an export or an unpacked source tarball;
#   - ${PROJECT_BINARY_DIR}/changelog is the same record in Debian's
#     format, for the .deb, signed by INTRO_CONTACT.

set(_intro_changelog "${PROJECT_SOURCE_DIR}/CHANGELOG.md")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_intro_changelog}")

# Seconds since 1970 of a heading's time, in the Gregorian calendar,
# counting years from March so that a leap day ends its year.
function(_intro_heading_epoch out year month day hour minute second)
    math(EXPR month "${month} - 1")
    if(month LESS 2)
        math(EXPR year "${year} - 1")
        math(EXPR month "${month} + 10")
    else()
        math(EXPR month "${month} - 2")
    endif()
    math(EXPR days "${year} * 365 + ${year} / 4 - ${year} / 100 + ${year} / 400
        + (153 * ${month} + 2) / 5 + ${day} - 1 - 719468")
    math(EXPR epoch "${days} * 86400 + ${hour} * 3600 + ${minute} * 60 + ${second}")
    set(${out} ${epoch} PARENT_SCOPE)
endfunction()

# Read entry by entry rather than as a CMake list, as the text may hold
# semicolons.  Each entry's time is formatted through SOURCE_DATE_EPOCH,
# which string(TIMESTAMP) reads; the builder's own value is put back after.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(_intro_given "$ENV{SOURCE_DATE_EPOCH}")
endif()
file(READ "${_intro_changelog}" _intro_rest)
set(_intro_debian "")
set(_intro_newest "")
string(FIND "${_intro_rest}" "\n## " _intro_at)
if(_intro_at EQUAL -1)
    message(FATAL_ERROR "${_intro_changelog} has no entry headed \"## VERSION (TIME)\"")
endif()
set(_intro_first TRUE)
while(NOT _intro_at EQUAL -1)
    math(EXPR _intro_at "${_intro_at} + 4")
    string(SUBSTRING "${_intro_rest}" ${_intro_at} -1 _intro_rest)
    string(FIND "${_intro_rest}" "\n## " _intro_at)
    string(SUBSTRING "${_intro_rest}" 0 ${_intro_at} _intro_entry)
    if(_intro_first AND _intro_entry MATCHES "^Unreleased\n\n- .*[^\n]\n*$")
        set(_intro_first FALSE)
        continue()
    endif()
    set(_intro_first FALSE)
    if(_intro_entry MATCHES "^Unreleased")
        message(FATAL_ERROR "${_intro_changelog}: \"## Unreleased\" must head the first entry, "
            "followed by a blank line and \"- \" items")
    endif()
    if(NOT _intro_entry MATCHES
            "^([^ \n]+) \\(([0-9]+)-([0-9][0-9])-([0-9][0-9]) ([0-9][0-9]):([0-9][0-9]):([0-9][0-9]) UTC\\)\n\n(- .*[^\n])\n*$")
        string(REGEX MATCH "^[^\n]*" _intro_entry "${_intro_entry}")
        message(FATAL_ERROR "${_intro_changelog}: \"## ${_intro_entry}\" is not a heading "
            "\"## VERSION (YYYY-MM-DD HH:MM:SS UTC)\" followed by a blank line and \"- \" items, "
            "nor the first entry's \"## Unreleased\" so followed")
    endif()
    set(_intro_version ${CMAKE_MATCH_1})
    set(_intro_items "${CMAKE_MATCH_8}")
    _intro_heading_epoch(_intro_epoch ${CMAKE_MATCH_2} ${CMAKE_MATCH_3} ${CMAKE_MATCH_4}
        ${CMAKE_MATCH_5} ${CMAKE_MATCH_6} ${CMAKE_MATCH_7})
    if(NOT _intro_newest)
        set(_intro_newest ${_intro_version})
        set(_intro_newest_epoch ${_intro_epoch})
    endif()

    # Debian's form: "  * " items with their lines indented to match, and a
    # trailer with the time as RFC 5322 writes it.
    string(REPLACE "\n  " "\n    " _intro_items "${_intro_items}")
    string(REPLACE "\n- " "\n  * " _intro_items "${_intro_items}")
    string(REGEX REPLACE "^- " "  * " _intro_items "${_intro_items}")
    set(ENV{SOURCE_DATE_EPOCH} ${_intro_epoch})
    string(TIMESTAMP _intro_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
    string(APPEND _intro_debian "${PROJECT_NAME} (${_intro_version}) unstable; urgency=medium\n\n"
        "${_intro_items}\n\n -- ${INTRO_CONTACT}  ${_intro_date}\n\n")
endwhile()
string(REGEX REPLACE "\n\n$" "\n" _intro_debian "${_intro_debian}")
# Written only when it changes, so that what is made from it is not made
# again on every configure.
set(_intro_written "")
if(EXISTS ${PROJECT_BINARY_DIR}/changelog)
    file(READ ${PROJECT_BINARY_DIR}/changelog _intro_written)
endif()
if(NOT _intro_written STREQUAL _intro_debian)
    file(WRITE ${PROJECT_BINARY_DIR}/changelog "${_intro_debian}")
endif()

if(NOT _intro_newest)
    message(FATAL_ERROR "${_intro_changelog} has no release: an entry headed "
        "\"## VERSION (YYYY-MM-DD HH:MM:SS UTC)\" is needed for ${PROJECT_VERSION}.")
endif()
if(NOT _intro_newest STREQUAL PROJECT_VERSION)
    message(FATAL_ERROR "${_intro_changelog}'s newest release is version ${_intro_newest}, but "
        "the project is version ${PROJECT_VERSION}: add an entry for ${PROJECT_VERSION} "
        "that says what changed, headed with the release time (what stands under "
        "\"## Unreleased\" becomes it).")
endif()

if(DEFINED _intro_given)
    set(INTRO_SOURCE_DATE_EPOCH "${_intro_given}")
    set(_intro_from "SOURCE_DATE_EPOCH")
    if(NOT INTRO_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
        message(FATAL_ERROR "SOURCE_DATE_EPOCH='${INTRO_SOURCE_DATE_EPOCH}' is not a number of seconds")
    endif()
else()
    set(INTRO_SOURCE_DATE_EPOCH ${_intro_newest_epoch})
    set(_intro_from "CHANGELOG.md")
endif()
# Also for the tools that this configure step runs.
set(ENV{SOURCE_DATE_EPOCH} ${INTRO_SOURCE_DATE_EPOCH})
string(TIMESTAMP INTRO_RELEASE_DATE "%Y-%m-%d" UTC)
message(STATUS "Release time: ${INTRO_SOURCE_DATE_EPOCH} (${INTRO_RELEASE_DATE}), from ${_intro_from}")
