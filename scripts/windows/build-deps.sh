#!/usr/bin/env bash
# Prepares the dependencies of the Windows cross build under
# build/windows-deps/ (or $KILN_WINDOWS_DEPS), once; a second run finds them
# and does nothing:
#
#   sysroot/include     symbolic links to the Debian header trees the code
#                       uses (fmt, Asio, toml++) and nothing else of the
#                       host's /usr/include, plus the headers installed below
#   sysroot/lib         GoogleTest and GoogleMock built for Windows from
#                       /usr/src/googletest, and mimalloc built for Windows
#                       from Debian's source package (apt-get source)
#   sysroot/lib/cmake   package files that give the cross build the same
#                       target names as the Linux packages: fmt::fmt-header-only,
#                       tomlplusplus::tomlplusplus (header-only), GTest::*,
#                       mimalloc (static)
#
# The only download is `apt-get source mimalloc`, from the Debian release
# this machine runs, through the deb-src entry that scripts/install-deps.sh
# adds.
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
deps=${KILN_WINDOWS_DEPS:-$repo/build/windows-deps}
sysroot=$deps/sysroot
triple=x86_64-w64-mingw32
cc=$triple-gcc-posix
cxx=$triple-g++-posix
jobs=${KILN_WINDOWS_JOBS:-2}

say() { printf 'windows-deps: %s\n' "$*" >&2; }

for tool in "$cxx" cmake ninja; do
  if ! command -v "$tool" >/dev/null; then
    say "$tool is missing: install g++-mingw-w64-x86-64-posix, cmake and ninja-build"
    exit 1
  fi
done

mkdir -p "$sysroot/include" "$sysroot/lib/cmake" "$deps/src" "$deps/work"

# A toolchain for building the dependencies themselves: the same compiler as
# the project, but without the project's own settings.
deps_toolchain=$deps/work/deps-toolchain.cmake
cat >"$deps_toolchain.new" <<TOOLCHAIN
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER $cc)
set(CMAKE_CXX_COMPILER $cxx)
set(CMAKE_RC_COMPILER $triple-windres)
set(CMAKE_FIND_ROOT_PATH /usr/$triple $sysroot)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
TOOLCHAIN
if ! cmp -s "$deps_toolchain.new" "$deps_toolchain" 2>/dev/null; then
  mv "$deps_toolchain.new" "$deps_toolchain"
else
  rm "$deps_toolchain.new"
fi

# --- Header-only libraries from the Debian headers -------------------------

link_header() {
  local source=$1 name=$2
  if [ ! -e "$source" ]; then
    say "$source is missing: run scripts/install-deps.sh"
    exit 1
  fi
  ln -sfn "$source" "$sysroot/include/$name"
}
link_header /usr/include/fmt fmt
link_header /usr/include/asio asio
link_header /usr/include/asio.hpp asio.hpp
link_header /usr/include/toml++ toml++

mkdir -p "$sysroot/lib/cmake/fmt" "$sysroot/lib/cmake/tomlplusplus"
fmt_version=$(dpkg-query -W -f='${Version}' libfmt-dev | sed 's/[+~-].*//')
cat >"$sysroot/lib/cmake/fmt/fmt-config.cmake" <<CONFIG
# fmt for the Windows cross build: the Debian headers, used header-only.
if(NOT TARGET fmt::fmt-header-only)
  add_library(fmt::fmt-header-only INTERFACE IMPORTED)
  set_target_properties(fmt::fmt-header-only PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "\${CMAKE_CURRENT_LIST_DIR}/../../../include"
    INTERFACE_COMPILE_DEFINITIONS "FMT_HEADER_ONLY=1")
endif()
if(NOT TARGET fmt::fmt)
  add_library(fmt::fmt INTERFACE IMPORTED)
  set_target_properties(fmt::fmt PROPERTIES INTERFACE_LINK_LIBRARIES fmt::fmt-header-only)
endif()
set(fmt_FOUND TRUE)
CONFIG
printf 'set(PACKAGE_VERSION "%s")\nset(PACKAGE_VERSION_COMPATIBLE TRUE)\n' "$fmt_version" \
  >"$sysroot/lib/cmake/fmt/fmt-config-version.cmake"

toml_version=$(dpkg-query -W -f='${Version}' libtomlplusplus-dev | sed 's/[+~-].*//')
cat >"$sysroot/lib/cmake/tomlplusplus/tomlplusplusConfig.cmake" <<CONFIG
# toml++ for the Windows cross build: the Debian headers in header-only mode,
# since the Debian package's compiled library is built for Linux.
if(NOT TARGET tomlplusplus::tomlplusplus)
  add_library(tomlplusplus::tomlplusplus INTERFACE IMPORTED)
  set_target_properties(tomlplusplus::tomlplusplus PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "\${CMAKE_CURRENT_LIST_DIR}/../../../include"
    INTERFACE_COMPILE_DEFINITIONS "TOML_HEADER_ONLY=1")
endif()
set(tomlplusplus_FOUND TRUE)
CONFIG
printf 'set(PACKAGE_VERSION "%s")\nset(PACKAGE_VERSION_COMPATIBLE TRUE)\n' "$toml_version" \
  >"$sysroot/lib/cmake/tomlplusplus/tomlplusplusConfigVersion.cmake"

# --- GoogleTest from the Debian source in /usr/src/googletest --------------

gtest_version=$(dpkg-query -W -f='${Version}' googletest)
gtest_stamp=$sysroot/.googletest-$gtest_version
if [ ! -f "$gtest_stamp" ]; then
  say "building GoogleTest $gtest_version for Windows"
  rm -rf "$deps/work/googletest"
  cmake -S /usr/src/googletest -B "$deps/work/googletest" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$deps_toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$sysroot" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON \
    -Dgtest_disable_pthreads=OFF >"$deps/work/googletest.log"
  cmake --build "$deps/work/googletest" -j "$jobs" >>"$deps/work/googletest.log"
  cmake --install "$deps/work/googletest" >>"$deps/work/googletest.log"
  touch "$gtest_stamp"
fi

# --- mimalloc from Debian's source package ---------------------------------

ensure_deb_src() {
  # scripts/install-deps.sh adds the entry for this Debian release.
  if ! grep -rqs '^Types:.*deb-src\|^deb-src ' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    say "no deb-src entry in the apt sources; run scripts/install-deps.sh as root once"
    exit 1
  fi
}

mimalloc_version=$(dpkg-query -W -f='${Version}' libmimalloc-dev 2>/dev/null || true)
mimalloc_stamp=$sysroot/.mimalloc-${mimalloc_version:-source}
if [ ! -f "$mimalloc_stamp" ]; then
  source_dir=$(find "$deps/src" -maxdepth 1 -type d -name 'mimalloc-*' | head -n 1)
  if [ -z "$source_dir" ]; then
    ensure_deb_src
    say "fetching the mimalloc source package"
    request=mimalloc
    [ -n "$mimalloc_version" ] && request="mimalloc=$mimalloc_version"
    (cd "$deps/src" && apt-get source -qq "$request" >"$deps/work/mimalloc-source.log" 2>&1) || {
      # The exact version may have left the archive; any source of the release serves.
      (cd "$deps/src" && apt-get source -qq mimalloc >>"$deps/work/mimalloc-source.log" 2>&1)
    }
    source_dir=$(find "$deps/src" -maxdepth 1 -type d -name 'mimalloc-*' | head -n 1)
  fi
  if [ -z "$source_dir" ]; then
    say "apt-get source mimalloc gave no source tree; see $deps/work/mimalloc-source.log"
    exit 1
  fi
  say "building mimalloc for Windows from $(basename "$source_dir")"
  rm -rf "$deps/work/mimalloc"
  cmake -S "$source_dir" -B "$deps/work/mimalloc" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$deps_toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$deps/work/mimalloc-install" \
    -DMI_BUILD_SHARED=OFF -DMI_BUILD_STATIC=ON -DMI_BUILD_OBJECT=OFF -DMI_BUILD_TESTS=OFF \
    -DMI_OVERRIDE=OFF -DMI_INSTALL_TOPLEVEL=ON >"$deps/work/mimalloc.log"
  cmake --build "$deps/work/mimalloc" -j "$jobs" >>"$deps/work/mimalloc.log"
  cmake --install "$deps/work/mimalloc" >>"$deps/work/mimalloc.log"
  install -m 0644 "$deps/work/mimalloc-install/include/"mimalloc*.h "$sysroot/include/"
  archive=$(find "$deps/work/mimalloc-install" -name 'libmimalloc*.a' | head -n 1)
  install -m 0644 "$archive" "$sysroot/lib/libmimalloc.a"
  mkdir -p "$sysroot/lib/cmake/mimalloc"
  cat >"$sysroot/lib/cmake/mimalloc/mimalloc-config.cmake" <<CONFIG
# mimalloc for the Windows cross build, linked statically under the target
# name the Linux package uses.
if(NOT TARGET mimalloc)
  add_library(mimalloc STATIC IMPORTED)
  set_target_properties(mimalloc PROPERTIES
    IMPORTED_LOCATION "\${CMAKE_CURRENT_LIST_DIR}/../../libmimalloc.a"
    INTERFACE_INCLUDE_DIRECTORIES "\${CMAKE_CURRENT_LIST_DIR}/../../../include"
    INTERFACE_LINK_LIBRARIES "psapi;shell32;user32;advapi32;bcrypt")
endif()
if(NOT TARGET mimalloc-static)
  add_library(mimalloc-static INTERFACE IMPORTED)
  set_target_properties(mimalloc-static PROPERTIES INTERFACE_LINK_LIBRARIES mimalloc)
endif()
set(mimalloc_FOUND TRUE)
CONFIG
  printf 'set(PACKAGE_VERSION "%s")\nset(PACKAGE_VERSION_COMPATIBLE TRUE)\n' \
    "$(basename "$source_dir" | sed 's/^mimalloc-//')" \
    >"$sysroot/lib/cmake/mimalloc/mimalloc-config-version.cmake"
  touch "$mimalloc_stamp"
fi

say "ready in $sysroot"
