# SPDX-License-Identifier: MIT
# How intro is linked against the C and C++ runtimes.
include(CheckCompilerFlag)
include(CheckCXXSourceCompiles)
include(CheckLinkerFlag)
include(CheckPIESupported)
include(WindowsCRuntime)

# A clean Windows has none of the compiler's runtime DLLs, so there they are
# linked in; its C runtime is part of Windows, and stays a DLL
# (WindowsCRuntime.cmake).  Elsewhere the system's C library is shared, as
# distributions require, so that its fixes reach the program without a
# rebuild.
if(WIN32)
    set(_intro_static_default ON)
else()
    set(_intro_static_default OFF)
endif()
option(INTRO_STATIC "Link the C and C++ runtimes into the executable" ${_intro_static_default})

function(intro_link_runtime target)
    if(TARGET intro_windows_c_runtime)
        target_link_libraries(${target} PRIVATE intro_windows_c_runtime)
    endif()
    if(MINGW)
        # No link time in the executable's header, so that the same sources
        # give the same bytes.
        target_link_options(${target} PRIVATE LINKER:--no-insert-timestamp)
    endif()
    # The program throws nothing, and nothing that it calls throws, so it
    # has nothing to unwind.  Compiled for exceptions, each of its functions
    # on 32-bit Arm gets an entry in that processor's unwind index, and the
    # entries refer to the unwinder's routine that reads them
    # (__aeabi_unwind_cpp_pr0), which the linker then takes from
    # libgcc_s.so.1: a second shared library for nothing.  Elsewhere the
    # object comes out the same either way.
    check_compiler_flag(CXX -fno-exceptions INTRO_CXX_NO_EXCEPTIONS)
    if(INTRO_CXX_NO_EXCEPTIONS)
        target_compile_options(${target} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions>")
    endif()
    if(NOT INTRO_STATIC)
        set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
        check_pie_supported(LANGUAGES CXX)
        # The program calls only the C library; without this the loader would
        # map and relocate the C++ runtime too on every start.
        check_linker_flag(CXX LINKER:--as-needed INTRO_LINKER_AS_NEEDED)
        if(INTRO_LINKER_AS_NEEDED)
            target_link_options(${target} PRIVATE LINKER:--as-needed)
        else()
            check_linker_flag(CXX LINKER:-dead_strip_dylibs INTRO_LINKER_DEAD_STRIP_DYLIBS)
            if(INTRO_LINKER_DEAD_STRIP_DYLIBS)
                target_link_options(${target} PRIVATE LINKER:-dead_strip_dylibs)
            endif()
        endif()
        return()
    endif()

    if(MSVC)
        # MSVC's runtime comes in parts: UCRT, which is part of Windows, and
        # the compiler's own startup code, vcruntime and C++ library, which
        # are not (a clean Windows lacks vcruntime140.dll until the Visual
        # C++ Redistributable is installed).  So the compiler's parts are
        # linked in, as with MinGW-w64, and UCRT is left a DLL that Windows
        # updates: the static runtime is chosen, and its static UCRT library
        # is swapped for the import library of the DLL.  In the Debug
        # configuration that DLL is ucrtbased.dll, which only the Windows SDK
        # installs, as any machine that builds it has.
        set(debug "$<$<CONFIG:Debug>:d>")
        set_target_properties(${target} PROPERTIES
            MSVC_RUNTIME_LIBRARY "MultiThreaded$<$<CONFIG:Debug>:Debug>")
        target_link_options(${target} PRIVATE "/NODEFAULTLIB:libucrt${debug}.lib")
        target_link_libraries(${target} PRIVATE "ucrt${debug}.lib")
        return()
    endif()
    if(MINGW)
        set(compile_flags "")
        set(link_flags -static)
        set(missing "the MinGW-w64 static runtime libraries")
    elseif(LINUX)
        # A static PIE keeps address space layout randomisation.  It is set
        # by hand rather than through POSITION_INDEPENDENT_CODE: once CMake has
        # seen that the linker takes -pie, that property appends -pie after
        # -static-pie, which quietly makes the program dynamic again.
        set(compile_flags -fPIE)
        set(link_flags -static-pie)
        set(missing "the static C and C++ libraries (libc.a and libstdc++.a; \
Debian: libc6-dev, Fedora: glibc-static and libstdc++-static)")
    else()
        message(FATAL_ERROR "INTRO_STATIC=ON is supported on Linux and Windows only; "
            "configure with -DINTRO_STATIC=OFF.")
    endif()

    set(CMAKE_REQUIRED_FLAGS ${compile_flags})
    set(CMAKE_REQUIRED_LINK_OPTIONS ${link_flags})
    check_cxx_source_compiles([[
        #include <cstdio>
        int main() { return std::puts("") == EOF; }
    ]] INTRO_CAN_LINK_STATIC)
    if(NOT INTRO_CAN_LINK_STATIC)
        # Checked again on the next run, once the libraries may be there.
        unset(INTRO_CAN_LINK_STATIC CACHE)
        message(FATAL_ERROR "INTRO_STATIC=ON, but this toolchain cannot link a program "
            "with ${link_flags}.  Install ${missing}, or configure with -DINTRO_STATIC=OFF "
            "to link the C library dynamically.")
    endif()
    target_compile_options(${target} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:${compile_flags}>")
    target_link_options(${target} PRIVATE ${link_flags})
endfunction()
