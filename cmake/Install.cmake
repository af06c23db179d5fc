# SPDX-License-Identifier: MIT
# What `cmake --install` and the packages put where, in three components:
#   program  the executable, its manual page and the README;
#   license  LICENSE, for the archives only: distributions ship a licence
#            their own way (Debian's copyright file, RPM's %license), and
#            complain of one installed as a document;
#   deb      what Debian wants in its place: the copyright file in its
#            machine-readable form and the changelog.  Only the .deb takes it.

# Directories that an install creates are 0755 whatever the installer's
# umask, as GNU install -d makes them: CMake makes them with mkdir, which the
# umask narrows, so that under umask 077 nobody else could reach the program
# or its documents.  Those that were there before keep their own modes.  The
# first rule notes which directories are still missing, the last one
# (intro_install_modes, at the end of the project) sets their modes.
if(WIN32)
    set(_intro_install_destinations .)
else()
    set(_intro_install_destinations
        ${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_MANDIR}/man1 ${CMAKE_INSTALL_DOCDIR})
endif()
install(CODE "set(_intro_destinations [[${_intro_install_destinations}]])" ALL_COMPONENTS)
install(CODE [[
    set(_intro_new_dirs "")
    foreach(dest IN LISTS _intro_destinations)
        if(NOT IS_ABSOLUTE "${dest}")
            set(dest "${CMAKE_INSTALL_PREFIX}/${dest}")
        endif()
        cmake_path(SET dir NORMALIZE "$ENV{DESTDIR}${dest}")
        string(REGEX REPLACE "(.)/$" "\\1" dir "${dir}")
        while(NOT EXISTS "${dir}")
            list(APPEND _intro_new_dirs "${dir}")
            cmake_path(GET dir PARENT_PATH parent)
            if(parent STREQUAL dir)
                break()
            endif()
            set(dir "${parent}")
        endwhile()
    endforeach()
    list(REMOVE_DUPLICATES _intro_new_dirs)
    ]] ALL_COMPONENTS)
function(intro_install_modes)
    install(CODE [[
        foreach(dir IN LISTS _intro_new_dirs)
            if(IS_DIRECTORY "${dir}")
                file(CHMOD "${dir}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
                    GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
            endif()
        endforeach()
        ]] ALL_COMPONENTS)
endfunction()

if(WIN32)
    install(TARGETS intro RUNTIME DESTINATION . COMPONENT program)
    install(FILES README.md DESTINATION . COMPONENT program)
    install(FILES LICENSE DESTINATION . COMPONENT license EXCLUDE_FROM_ALL)
    return()
endif()

install(TARGETS intro RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
if(NOT APPLE AND CMAKE_OBJCOPY)
    # A stripped install also drops the compiler's identification, as
    # distributions do: it is of no use at run time.
    install(CODE "
        if(CMAKE_INSTALL_DO_STRIP)
            execute_process(COMMAND [[${CMAKE_OBJCOPY}]] --remove-section=.comment --remove-section=.note
                \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:intro>\"
                COMMAND_ERROR_IS_FATAL ANY)
        endif()" COMPONENT program)
endif()

find_program(GZIP gzip REQUIRED)
function(intro_gzip file)
    add_custom_command(OUTPUT ${file}.gz
        COMMAND ${CMAKE_COMMAND} -D GZIP=${GZIP} -D FILE=${file} -P ${PROJECT_SOURCE_DIR}/cmake/Gzip.cmake
        DEPENDS ${file} ${PROJECT_SOURCE_DIR}/cmake/Gzip.cmake VERBATIM)
endfunction()

# Section 1intro, as intro(1) is taken: Debian's manpages package, which
# comes with the C library's development files, installs its introduction
# to user commands as man1/intro.1.gz, and dpkg refuses to overwrite it.
set(INTRO_MAN_PAGE intro.1intro)
configure_file(intro.1.in ${INTRO_MAN_PAGE} @ONLY)
intro_gzip(${CMAKE_CURRENT_BINARY_DIR}/${INTRO_MAN_PAGE})
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${INTRO_MAN_PAGE}.gz
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT program)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT program)
install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT license EXCLUDE_FROM_ALL)

# The licence's body, indented as the copyright format wants it.
file(READ LICENSE license_text)
string(REGEX REPLACE "^.*\nCopyright [^\n]*\n\n" "" license_text "${license_text}")
string(REGEX REPLACE "\n$" "" license_text "${license_text}")
string(REGEX REPLACE "\n\n" "\n.\n" license_text "${license_text}")
string(REPLACE "\n" "\n " INTRO_LICENSE_BODY " ${license_text}")
configure_file(packaging/copyright.in copyright @ONLY)
intro_gzip(${CMAKE_CURRENT_BINARY_DIR}/changelog)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/copyright ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT deb EXCLUDE_FROM_ALL)

add_custom_target(docs ALL DEPENDS
    ${CMAKE_CURRENT_BINARY_DIR}/${INTRO_MAN_PAGE}.gz ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
