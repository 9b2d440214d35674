# Cross-compiles for 64-bit Windows with Debian's mingw-w64 toolchain. The -posix variant of g++
# is the one with std::thread (the plain name has win32 threads only).
#
# The libraries come from the sysroot that scripts/windows-deps builds (TQ_WINDOWS_SYSROOT,
# default build-windows/sysroot beside this tree); header-only libraries of the host reach it
# through that sysroot's own include folder, so /usr/include is never on the include path.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TQ_WINDOWS_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TQ_WINDOWS_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TQ_WINDOWS_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TQ_WINDOWS_TRIPLE}-windres)
set(CMAKE_AR ${TQ_WINDOWS_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${TQ_WINDOWS_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT TQ_WINDOWS_SYSROOT)
  if(DEFINED ENV{TQ_WINDOWS_SYSROOT})
    set(TQ_WINDOWS_SYSROOT $ENV{TQ_WINDOWS_SYSROOT})
  else()
    get_filename_component(TQ_WINDOWS_SYSROOT ${CMAKE_CURRENT_LIST_DIR}/../build-windows/sysroot
                           ABSOLUTE)
  endif()
endif()
set(TQ_WINDOWS_SYSROOT ${TQ_WINDOWS_SYSROOT} CACHE PATH "Libraries built by scripts/windows-deps")
# try_compile projects see the same sysroot.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TQ_WINDOWS_SYSROOT)

set(CMAKE_FIND_ROOT_PATH ${TQ_WINDOWS_SYSROOT} /usr/${TQ_WINDOWS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Optimised as the Linux tree is, without its debug information (which only makes the static
# test programs large and their links slow).
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "")
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "")

# Whole programs: the C and C++ runtimes and winpthreads linked in, so that an executable needs
# no DLL beside it but the system's.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Tests and other programs built here run under Wine, through the runner that gives them a
# private prefix and makes a crash fail.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run)
