# SPDX-License-Identifier: MIT
# Which C runtime DLL a Windows build calls, chosen by INTRO_WINDOWS_RUNTIME:
#   ucrt    the Universal C Runtime (ucrtbase.dll, reached through the
#           api-ms-win-crt-* DLLs): the one Windows 10 and later carry for
#           applications, and the only one MSVC links;
#   msvcrt  msvcrt.dll, which Windows keeps for its own programs, and which
#           MinGW-w64 toolchains built with it as their default (Debian's,
#           for one) link unless told otherwise.
# Text mode, error numbers and strerror's wording all come from this DLL,
# so the case driver links the same one as the program: both link the
# interface target intro_windows_c_runtime.
#
# With MinGW-w64 the way to the runtime asked for is found by trying, in
# turn, what the toolchain does unasked, GCC 13's -mcrtdll=, and, for UCRT
# with an older GCC, a specs file made from the compiler's own with its C
# runtime library swapped.  Each is kept only if a probe built that way
# sees the right headers and links a function that only that runtime has.
include(CheckCXXSourceCompiles)
include(CMakePushCheckState)

if(NOT WIN32)
    return()
endif()

set(INTRO_WINDOWS_RUNTIME ucrt CACHE STRING
    "The C runtime DLL that the Windows build links: ucrt or msvcrt")
set_property(CACHE INTRO_WINDOWS_RUNTIME PROPERTY STRINGS ucrt msvcrt)
if(NOT INTRO_WINDOWS_RUNTIME MATCHES "^(ucrt|msvcrt)$")
    message(FATAL_ERROR "INTRO_WINDOWS_RUNTIME is \"${INTRO_WINDOWS_RUNTIME}\"; "
        "it takes ucrt or msvcrt.")
endif()
if(MSVC)
    # MSVC has linked UCRT alone since Visual Studio 2015: there is nothing
    # to choose, and msvcrt.dll is out of its reach.
    if(NOT INTRO_WINDOWS_RUNTIME STREQUAL "ucrt")
        message(FATAL_ERROR "MSVC links UCRT only; configure with "
            "-DINTRO_WINDOWS_RUNTIME=ucrt, or build with MinGW-w64 for msvcrt.dll.")
    endif()
    return()
endif()
if(NOT MINGW)
    return()
endif()

# What the headers are told, where the toolchain's own choice is the other
# runtime: _UCRT for UCRT, and for msvcrt the version that keeps _UCRT off.
if(INTRO_WINDOWS_RUNTIME STREQUAL "ucrt")
    set(_intro_crt_definitions _UCRT)
    set(_intro_crt_probe [[
        #include <cstdlib>
        #ifndef _UCRT
        #error "the headers are not UCRT's"
        #endif
        // UCRT's entry to the whole printf family; msvcrt.dll has none.
        extern "C" void __stdio_common_vfprintf();
        int main()
        {
            void (*volatile entry)() = &__stdio_common_vfprintf;
            return entry == nullptr;
        }
    ]])
else()
    set(_intro_crt_definitions __MSVCRT_VERSION__=0x700)
    set(_intro_crt_probe [[
        #include <cstdlib>
        #ifdef _UCRT
        #error "the headers are UCRT's"
        #endif
        // msvcrt.dll's way to its standard streams; UCRT has none.
        extern "C" void __iob_func();
        int main()
        {
            void (*volatile entry)() = &__iob_func;
            return entry == nullptr;
        }
    ]])
endif()
string(TOUPPER "${INTRO_WINDOWS_RUNTIME}" _intro_crt_upper)

# _intro_crt_try(HOW TELL_HEADERS LINK_OPTIONS...): where nothing has been
# found yet and a probe built so links the runtime asked for, keeps HOW and
# what the targets are to be given: LINK_OPTIONS, and the definitions above
# where TELL_HEADERS is true.
macro(_intro_crt_try how tell_headers)
    if(NOT _intro_crt_how)
        cmake_push_check_state(RESET)
        if(${tell_headers})
            list(TRANSFORM _intro_crt_definitions PREPEND -D OUTPUT_VARIABLE CMAKE_REQUIRED_DEFINITIONS)
        endif()
        set(CMAKE_REQUIRED_LINK_OPTIONS ${ARGN})
        string(REGEX REPLACE "[^A-Za-z0-9]+" "_" _intro_crt_var "INTRO_LINKS_${_intro_crt_upper}_${how}")
        string(TOUPPER "${_intro_crt_var}" _intro_crt_var)
        check_cxx_source_compiles("${_intro_crt_probe}" ${_intro_crt_var})
        cmake_pop_check_state()
        if(${_intro_crt_var})
            set(_intro_crt_how "${how}")
            set(_intro_crt_compile "")
            if(${tell_headers})
                set(_intro_crt_compile ${_intro_crt_definitions})
            endif()
            set(_intro_crt_link ${ARGN})
        endif()
    endif()
endmacro()

set(_intro_crt_how "")
_intro_crt_try("by default" FALSE)
_intro_crt_try("with -mcrtdll" TRUE -mcrtdll=${INTRO_WINDOWS_RUNTIME})

# GCC before 13 has no -mcrtdll=, but reads a specs file: the compiler's own,
# with UCRT's import library where msvcrt's was.  Written only where it
# changes, so that a new configure does not relink.
set(_intro_crt_specs ${PROJECT_BINARY_DIR}/CMakeFiles/ucrt.specs)
if(NOT _intro_crt_how AND INTRO_WINDOWS_RUNTIME STREQUAL "ucrt"
        AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpspecs
        OUTPUT_VARIABLE _intro_crt_text RESULT_VARIABLE _intro_crt_result ERROR_QUIET)
    if(_intro_crt_result EQUAL 0 AND _intro_crt_text MATCHES "-lmsvcrt[ \t\n]")
        string(REGEX REPLACE "-lmsvcrt([ \t\n])" "-lucrt\\1" _intro_crt_text "${_intro_crt_text}")
        file(WRITE ${_intro_crt_specs}.new "${_intro_crt_text}")
        file(COPY_FILE ${_intro_crt_specs}.new ${_intro_crt_specs} ONLY_IF_DIFFERENT)
        file(REMOVE ${_intro_crt_specs}.new)
        _intro_crt_try("with a specs file" TRUE -specs=${_intro_crt_specs})
    endif()
endif()

if(NOT _intro_crt_how)
    message(FATAL_ERROR "INTRO_WINDOWS_RUNTIME=${INTRO_WINDOWS_RUNTIME}, but this toolchain "
        "could not be made to link it: neither by default, nor with "
        "-mcrtdll=${INTRO_WINDOWS_RUNTIME} (GCC 13 and later), nor, for ucrt, through a specs "
        "file made from the compiler's own.  Configure with the other runtime, or use a "
        "MinGW-w64 toolchain that has this one.")
endif()
message(STATUS "Windows C runtime: ${INTRO_WINDOWS_RUNTIME}, ${_intro_crt_how}")

add_library(intro_windows_c_runtime INTERFACE)
target_compile_definitions(intro_windows_c_runtime INTERFACE ${_intro_crt_compile})
target_link_options(intro_windows_c_runtime INTERFACE ${_intro_crt_link})
if(_intro_crt_how STREQUAL "with a specs file")
    # Relinked when the compiler, and so the specs file, changes.
    set_property(TARGET intro_windows_c_runtime PROPERTY INTERFACE_LINK_DEPENDS ${_intro_crt_specs})
endif()
