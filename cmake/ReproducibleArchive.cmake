# SPDX-License-Identifier: MIT
# Run by cpack after it has written each package, before it copies it out
# and writes its checksum.  Writes the package again from its own contents
# so that its bytes depend on those contents and SOURCE_DATE_EPOCH alone:
# cpack's archives keep the builder's user and group, the order in which
# the file system lists a folder, and modes that follow the umask, and its
# .deb an Installed-Size that follows the file system's block size.
# Every member gets the same owner (root), time and normalised mode, in name
# order, using the usual tools for deterministic archives.

if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(epoch "$ENV{SOURCE_DATE_EPOCH}")
else()
    set(epoch "${CPACK_INTRO_SOURCE_DATE_EPOCH}")
endif()

function(run)
    execute_process(COMMAND ${ARGN} COMMAND_ERROR_IS_FATAL ANY)
endfunction()

# Modes: folders and programs 0755, everything else 0644, whatever the umask
# of whoever unpacked them.  Times: all the same.  (On Windows the members
# keep the times that cpack gave them, and a zip made there has no modes.)
function(normalise dir)
    if(CMAKE_HOST_WIN32)
        return()
    endif()
    run(chmod -R u=rwX,go=rX "${dir}")
    file(GLOB_RECURSE entries LIST_DIRECTORIES true "${dir}/*")
    # touch -t, which every touch takes, reads the time in the local zone;
    # the packages hold no links.
    set(ENV{SOURCE_DATE_EPOCH} ${epoch})
    string(TIMESTAMP stamp "%Y%m%d%H%M.%S" UTC)
    run(${CMAKE_COMMAND} -E env TZ=UTC0 touch -t ${stamp} "${dir}" ${entries})
endfunction()

foreach(package IN LISTS CPACK_PACKAGE_FILES)
    set(work "${package}.contents")
    file(REMOVE_RECURSE "${work}")
    file(MAKE_DIRECTORY "${work}")

    if(package MATCHES "\\.deb$")
        run(${CPACK_INTRO_DPKG_DEB} --raw-extract "${package}" "${work}")
        # What Debian's own tools would say: each file's size in KiB, rounded
        # up, and 1 KiB for each folder, the top one included.
        set(kib 1)
        file(GLOB_RECURSE entries LIST_DIRECTORIES true RELATIVE "${work}" "${work}/*")
        list(FILTER entries EXCLUDE REGEX "^DEBIAN(/|$)")
        foreach(entry IN LISTS entries)
            if(IS_DIRECTORY "${work}/${entry}")
                math(EXPR kib "${kib} + 1")
            else()
                file(SIZE "${work}/${entry}" bytes)
                math(EXPR kib "${kib} + (${bytes} + 1023) / 1024")
            endif()
        endforeach()
        file(READ "${work}/DEBIAN/control" control)
        string(REGEX REPLACE "\nInstalled-Size: [0-9]+\n" "\nInstalled-Size: ${kib}\n"
            control "${control}")
        # Some versions of cpack end the file with a blank line, others not.
        string(REGEX REPLACE "\n+$" "\n" control "${control}")
        file(WRITE "${work}/DEBIAN/control" "${control}")
        normalise("${work}")
        run(${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${epoch}
            ${CPACK_INTRO_DPKG_DEB} --root-owner-group -Zxz --build "${work}" "${package}")

    elseif(package MATCHES "\\.tar\\.gz$")
        file(ARCHIVE_EXTRACT INPUT "${package}" DESTINATION "${work}")
        normalise("${work}")
        file(GLOB tops RELATIVE "${work}" "${work}/*")
        run(${CPACK_INTRO_TAR} --sort=name --format=gnu --owner=0 --group=0 --numeric-owner
            --mtime=@${epoch} -C "${work}" -cf "${work}.tar" ${tops})
        run(${CPACK_INTRO_GZIP} -9nf "${work}.tar")
        file(RENAME "${work}.tar.gz" "${package}")

    elseif(package MATCHES "\\.zip$")
        file(ARCHIVE_EXTRACT INPUT "${package}" DESTINATION "${work}")
        normalise("${work}")
        file(GLOB_RECURSE names LIST_DIRECTORIES true RELATIVE "${work}" "${work}/*")
        list(SORT names)
        list(JOIN names "\n" names)
        file(WRITE "${work}.list" "${names}\n")
        file(REMOVE "${package}")
        # -X leaves out the owner and the extra time fields; the times that
        # remain are local times, so the zone is fixed.
        execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC0 ${CPACK_INTRO_ZIP} -X -9 -q "${package}" -@
            WORKING_DIRECTORY "${work}" INPUT_FILE "${work}.list"
            COMMAND_ERROR_IS_FATAL ANY)

    else()
        message(FATAL_ERROR "No reproducible form known for ${package}")
    endif()
endforeach()
