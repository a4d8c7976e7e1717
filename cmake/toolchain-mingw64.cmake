# Cross build for 64-bit Windows with MinGW-w64 (the POSIX-threads flavour of
# g++, whose std::thread and std::mutex sit on winpthreads).
#
# The dependencies come from scripts/windows/build-deps.sh, which prepares a
# small prefix (by default build/windows-deps/sysroot): links to the Debian
# header trees the code includes, GoogleTest and mimalloc built for Windows,
# and package files that give them the target names of the Linux packages.
# Only that prefix and the MinGW-w64 runtime are searched, so nothing of the
# host's /usr/include or /usr/lib reaches the Windows objects.
#
# Everything is linked statically (libgcc, libstdc++, winpthreads): the
# programs run on a plain Windows with no runtime DLLs beside them. Under
# CMake the programs run through Wine (scripts/windows/wine-run.sh), so test
# discovery and ctest work on the Linux build machine.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_SYSTEM_VERSION 10.0)

set(kiln_mingw_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${kiln_mingw_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${kiln_mingw_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${kiln_mingw_triple}-windres)

# The prefix of prepared dependencies: the environment variable
# KILN_WINDOWS_DEPS when set, else the value this build tree remembers (or
# -DKILN_WINDOWS_DEPS=...), else build/windows-deps in this source tree.
if(DEFINED ENV{KILN_WINDOWS_DEPS})
  set(KILN_WINDOWS_DEPS "$ENV{KILN_WINDOWS_DEPS}")
elseif(NOT KILN_WINDOWS_DEPS)
  get_filename_component(KILN_WINDOWS_DEPS "${CMAKE_CURRENT_LIST_DIR}/../build/windows-deps" ABSOLUTE)
endif()
set(KILN_WINDOWS_DEPS "${KILN_WINDOWS_DEPS}" CACHE PATH "Dependencies prepared by scripts/windows/build-deps.sh" FORCE)
set(kiln_windows_sysroot "${KILN_WINDOWS_DEPS}/sysroot")
if(NOT EXISTS "${kiln_windows_sysroot}/lib/cmake/GTest")
  message(FATAL_ERROR "No Windows dependencies in ${kiln_windows_sysroot}: run scripts/windows/build-deps.sh first")
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${kiln_mingw_triple} ${kiln_windows_sysroot})
set(CMAKE_PREFIX_PATH ${kiln_windows_sysroot})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config sees only the prepared prefix: a module of the build machine
# (its OpenSSL, its libsecret) is no use to a Windows program.
set(ENV{PKG_CONFIG_LIBDIR} "${kiln_windows_sysroot}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Header-only libraries are included by their usual names (<asio.hpp>,
# <toml++/toml.hpp>, <fmt/format.h>) wherever a target forgets to name them.
set(CMAKE_C_STANDARD_INCLUDE_DIRECTORIES ${kiln_windows_sysroot}/include)
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES ${kiln_windows_sysroot}/include)
# fmt and toml++ from the Debian headers must not expect a compiled library.
set(CMAKE_CXX_FLAGS_INIT "-DFMT_HEADER_ONLY=1 -DTOML_HEADER_ONLY=1")

# In C++23 the header defines std::type_info::operator== inline, while the
# static libstdc++ of MinGW-w64 g++ 12 also carries an out-of-line copy of
# it (the target has no weak symbols): an unoptimised program then has two
# definitions of that one operator. Both are the same code, so the linker is
# told to keep the first; our own duplicates are caught by the Linux builds.
set(kiln_mingw_link_flags "-static-libgcc -static-libstdc++ -Wl,--allow-multiple-definition")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static ${kiln_mingw_link_flags}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${kiln_mingw_link_flags}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${kiln_mingw_link_flags}")

# Windows system libraries beyond CMake's default set (kernel32, user32,
# shell32, ole32, advapi32, ...): CNG for random bytes and AES-GCM, and the
# Winsock libraries that Asio's reactor needs.
set(CMAKE_C_STANDARD_LIBRARIES "-lbcrypt -lws2_32 -lmswsock -lkernel32 -luser32 -lgdi32 -lwinspool -lshell32 -lole32 -loleaut32 -luuid -lcomdlg32 -ladvapi32" CACHE STRING "Windows system libraries")
set(CMAKE_CXX_STANDARD_LIBRARIES "${CMAKE_C_STANDARD_LIBRARIES}" CACHE STRING "Windows system libraries")

# Test programs and test discovery run under Wine.
get_filename_component(kiln_wine_run "${CMAKE_CURRENT_LIST_DIR}/../scripts/windows/wine-run.sh" ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR "${kiln_wine_run}")
