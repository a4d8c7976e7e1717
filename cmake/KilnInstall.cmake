# What `cmake --install` puts on a machine, and the two Debian packages made
# from it with `cpack -G DEB`:
#
#   credprime (component runtime):
#     bin/credprime, bin/kiln-tokens            the commands
#     share/man/man1/credprime.1.gz, kiln-tokens.1.gz   their manual pages
#     share/bash-completion/completions/credprime, kiln-tokens
#                                               their bash completions
#     share/doc/credprime/                      copyright, changelog
#   libkiln-dev (component development):
#     lib/<multiarch>/libkiln_*.a, include/kiln_*/   the libraries, headers
#     lib/<multiarch>/cmake/kiln/               find_package(kiln CONFIG) -> kiln::credential, ...
#     lib/<multiarch>/pkgconfig/kiln-*.pc       the same libraries for pkg-config
#     share/doc/libkiln-dev/                    copyright, changelog
#
# The libraries are static archives. Their own dependencies are system
# shared libraries (Nettle, the C and C++ runtimes; ICU and libsecret are
# loaded with dlopen when needed), so the package configuration and the
# pkg-config files name those by their ordinary link names, never a copy of
# a system library.

# Debian's hardening flags, as dpkg-buildflags gives them on Debian 12, for
# what is packaged from an optimised Linux build: the commands, the process
# allocator and the libraries. Stack protector on functions with arrays or
# addresses of locals taken, the checked forms of the C library's string and
# memory functions where the size is known, and the relocated data made
# read-only after start-up. Binding every symbol at start-up (-z now, not
# among Debian's defaults) is left out: it would bind some 135 C library
# functions a seed never calls, 7% of a small seed's instructions. The test
# programs keep the plain flags (the checked forms would make every unread
# result of a test's pipe write an error). What each flag costs a start is
# measured in bench/README.md.
if(KILN_HARDENING AND CMAKE_BUILD_TYPE STREQUAL "Release" AND NOT WIN32 AND NOT KILN_SANITIZE)
  foreach(kiln_hardened IN ITEMS credprime kiln-tokens kiln_allocator kiln_error_set kiln_base kiln_url
                                 kiln_credential)
    target_compile_options(${kiln_hardened} PRIVATE
      -fstack-protector-strong -D_FORTIFY_SOURCE=2 -Wformat -Werror=format-security)
  endforeach()
  foreach(kiln_command IN ITEMS credprime kiln-tokens)
    target_link_options(${kiln_command} PRIVATE LINKER:-z,relro)
  endforeach()
endif()

# Libraries go to the multiarch folder where the compiler has one (Debian's
# lib/x86_64-linux-gnu), whatever the prefix, so that the package and a
# plain install agree.
if(NOT WIN32 AND CMAKE_LIBRARY_ARCHITECTURE AND NOT DEFINED CACHE{CMAKE_INSTALL_LIBDIR})
  set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH "Object code libraries (lib)")
endif()
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KILN_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/kiln)

install(TARGETS credprime kiln-tokens
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)

# bash-completion loads completions/<command> the first time the command is
# completed; Windows has no use for them.
if(NOT WIN32)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/bash-completion/credprime
                ${PROJECT_SOURCE_DIR}/packaging/bash-completion/kiln-tokens
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions COMPONENT runtime)
endif()

# The manual pages and the changelogs are installed compressed, as Debian
# installs them; -n keeps the name and time out of the gzip header, so the
# same source gives the same bytes.
find_program(KILN_GZIP gzip)
function(kiln_compressed_file source compressed)
  add_custom_command(OUTPUT ${compressed}
    COMMAND ${KILN_GZIP} -9nc ${source} > ${compressed}
    DEPENDS ${source}
    COMMENT "Compressing ${source}"
    VERBATIM)
endfunction()
set(kiln_packaging_dir ${PROJECT_SOURCE_DIR}/packaging/debian)
set(kiln_manpages ${PROJECT_SOURCE_DIR}/docs/credprime.1 ${PROJECT_SOURCE_DIR}/docs/kiln-tokens.1)
set(kiln_changelog_gz ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
if(KILN_GZIP AND NOT WIN32)
  set(kiln_manpages_gz "")
  foreach(kiln_manpage IN LISTS kiln_manpages)
    cmake_path(GET kiln_manpage FILENAME kiln_manpage_name)
    set(kiln_manpage_gz ${CMAKE_CURRENT_BINARY_DIR}/${kiln_manpage_name}.gz)
    kiln_compressed_file(${kiln_manpage} ${kiln_manpage_gz})
    list(APPEND kiln_manpages_gz ${kiln_manpage_gz})
  endforeach()
  kiln_compressed_file(${kiln_packaging_dir}/changelog ${kiln_changelog_gz})
  add_custom_target(kiln_compressed_docs ALL DEPENDS ${kiln_manpages_gz} ${kiln_changelog_gz})
  install(FILES ${kiln_manpages_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
  foreach(kiln_package_component IN ITEMS runtime development)
    if(kiln_package_component STREQUAL "runtime")
      set(kiln_doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/credprime)
    else()
      set(kiln_doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/libkiln-dev)
    endif()
    install(FILES ${kiln_packaging_dir}/copyright ${kiln_changelog_gz}
      DESTINATION ${kiln_doc_dir} COMPONENT ${kiln_package_component})
  endforeach()
else()
  install(FILES ${kiln_manpages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
endif()

# Asio's headers are not installed with the libraries, so the package can
# only name them where they are a system installation. A cross build that
# takes them from a folder in its own tree installs the command alone.
set(kiln_install_libraries TRUE)
if(DEFINED KILN_ASIO_INCLUDE_DIR)
  cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${KILN_ASIO_INCLUDE_DIR}" NORMALIZE kiln_asio_in_source)
  cmake_path(IS_PREFIX PROJECT_BINARY_DIR "${KILN_ASIO_INCLUDE_DIR}" NORMALIZE kiln_asio_in_build)
  if(kiln_asio_in_source OR kiln_asio_in_build)
    message(STATUS "kiln libraries are not installed: Asio comes from ${KILN_ASIO_INCLUDE_DIR}")
    set(kiln_install_libraries FALSE)
  endif()
endif()

if(kiln_install_libraries)
  # std::expected and coroutines appear in the public headers, so a program
  # using the libraries needs C++23 too; recording it on the targets carries it
  # into the exported ones.
  foreach(kiln_library IN ITEMS kiln_error_set kiln_base kiln_credential kiln_url)
    target_compile_features(${kiln_library} PUBLIC cxx_std_23)
  endforeach()

  # Exported names: kiln::error_set, kiln::base, kiln::credential, kiln::url,
  # and nothing else: the build's helper targets (kiln_warnings, kiln_asio)
  # are linked as $<BUILD_INTERFACE:...> and stay out of the export set.
  set_target_properties(kiln_error_set PROPERTIES EXPORT_NAME error_set)
  set_target_properties(kiln_base PROPERTIES EXPORT_NAME base)
  set_target_properties(kiln_credential PROPERTIES EXPORT_NAME credential)
  set_target_properties(kiln_url PROPERTIES EXPORT_NAME url)
  set(kiln_installed_libraries kiln_error_set kiln_base kiln_credential kiln_url)
  set(kiln_components error_set base credential url)

  install(TARGETS ${kiln_installed_libraries}
    EXPORT kilnTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)

  # Every installed header compiles alone on this platform and declares only
  # functions of the installed libraries (scripts/ci-ecosystem.sh checks the
  # first). Left out: the other platform's headers, and allocator.hpp, whose
  # entry points are defined by the process allocator, an object library
  # linked into kiln's own programs and not installed.
  if(WIN32)
    set(kiln_other_platform posix)
  else()
    set(kiln_other_platform win)
  endif()
  foreach(kiln_folder IN ITEMS kiln-error-set kiln-base kiln-credential kiln-url)
    if(IS_DIRECTORY ${PROJECT_SOURCE_DIR}/${kiln_folder}/include)
      install(DIRECTORY ${PROJECT_SOURCE_DIR}/${kiln_folder}/include/
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development
        REGEX "_${kiln_other_platform}\\.hpp$" EXCLUDE
        PATTERN "allocator.hpp" EXCLUDE)
    endif()
  endforeach()

  install(EXPORT kilnTargets
    NAMESPACE kiln::
    DESTINATION ${KILN_INSTALL_CMAKEDIR}
    COMPONENT development)

  # The configuration file checks the requested components, finds what the
  # exported targets name, then loads them: Threads, fmt (its shared
  # library), Asio's headers, and on POSIX Nettle's shared library as
  # kiln::nettle, made the same way the build makes it (sealing.cmake).
  set(kiln_config_file ${CMAKE_CURRENT_BINARY_DIR}/kilnConfig.cmake)
  file(WRITE ${kiln_config_file} "set(kiln_known_components ${kiln_components})\n")
  file(APPEND ${kiln_config_file} [=[
  # kiln: find_package(kiln CONFIG) gives kiln::error_set, kiln::base,
  # kiln::credential and, where it is built, kiln::url. COMPONENTS names
  # them without the prefix; a required component that is not one of them
  # makes find_package fail.
  foreach(kiln_component IN LISTS kiln_FIND_COMPONENTS)
    if(kiln_component IN_LIST kiln_known_components)
      set(kiln_${kiln_component}_FOUND TRUE)
    else()
      set(kiln_${kiln_component}_FOUND FALSE)
      if(kiln_FIND_REQUIRED_${kiln_component})
        set(kiln_FOUND FALSE)
        string(REPLACE ";" ", " kiln_known_text "${kiln_known_components}")
        set(kiln_NOT_FOUND_MESSAGE "kiln has no component '${kiln_component}' (it has: ${kiln_known_text})")
        return()
      endif()
    endif()
  endforeach()
  include(CMakeFindDependencyMacro)
  find_dependency(Threads)
  find_dependency(fmt CONFIG)
  # kiln::base's and kiln::credential's headers include Asio (header-only).
  find_path(KILN_ASIO_INCLUDE_DIR asio.hpp)
  if(NOT KILN_ASIO_INCLUDE_DIR)
    set(kiln_FOUND FALSE)
    set(kiln_NOT_FOUND_MESSAGE "kiln::base needs Asio's headers (libasio-dev)")
    return()
  endif()
  if(NOT WIN32 AND NOT TARGET kiln::nettle)
    find_path(KILN_NETTLE_INCLUDE_DIR nettle/gcm.h)
    find_library(KILN_NETTLE_LIBRARY NAMES nettle)
    if(NOT KILN_NETTLE_INCLUDE_DIR OR NOT KILN_NETTLE_LIBRARY)
      set(kiln_FOUND FALSE)
      set(kiln_NOT_FOUND_MESSAGE "kiln::credential needs Nettle's headers and shared library (nettle-dev)")
      return()
    endif()
    add_library(kiln::nettle UNKNOWN IMPORTED)
    set_target_properties(kiln::nettle PROPERTIES
      IMPORTED_LOCATION "${KILN_NETTLE_LIBRARY}"
      INTERFACE_INCLUDE_DIRECTORIES "${KILN_NETTLE_INCLUDE_DIR}")
  endif()
  include("${CMAKE_CURRENT_LIST_DIR}/kilnTargets.cmake")
  # A standard folder such as /usr/include is left off the compile line.
  set_property(TARGET kiln::base APPEND PROPERTY
    INTERFACE_INCLUDE_DIRECTORIES "${KILN_ASIO_INCLUDE_DIR}")
  set_property(TARGET kiln::base APPEND PROPERTY
    INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${KILN_ASIO_INCLUDE_DIR}")
  ]=])
  write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/kilnConfigVersion.cmake
    VERSION ${PROJECT_VERSION}
    COMPATIBILITY SameMinorVersion)
  install(FILES ${kiln_config_file} ${CMAKE_CURRENT_BINARY_DIR}/kilnConfigVersion.cmake
    DESTINATION ${KILN_INSTALL_CMAKEDIR} COMPONENT development)

  # pkg-config files. The archives' own dependencies go into Libs and
  # Requires (not their .private forms) because the libraries are only ever
  # linked statically; fmt and Nettle come through their own fmt.pc and
  # nettle.pc. Cflags carry a definition only where the library's headers
  # need it: kiln-base and kiln-credential include Asio (ASIO_STANDALONE,
  # ASIO_NO_DEPRECATED, ASIO_DISABLE_STD_ALIGNED_ALLOC, as the libraries were
  # compiled); kiln-error-set and kiln-url carry none, so kiln-url names
  # kiln_base's archive in its Libs instead of requiring kiln-base.
  # The prefix is found from the file's own place, so the files stay right when
  # `cmake --install --prefix` or a package puts the tree somewhere else.
  set(kiln_pc_prefix "\${pcfiledir}")
  string(REPLACE "/" ";" kiln_pc_levels "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
  foreach(kiln_pc_level IN LISTS kiln_pc_levels)
    string(APPEND kiln_pc_prefix "/..")
  endforeach()

  function(kiln_write_pkg_config name description requires cflags libs)
    set(pc_file ${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/${name}.pc)
    file(WRITE ${pc_file}
      "prefix=${kiln_pc_prefix}\n"
      "libdir=\${prefix}/${CMAKE_INSTALL_LIBDIR}\n"
      "includedir=\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}\n"
      "\n"
      "Name: ${name}\n"
      "Description: ${description}\n"
      "Version: ${PROJECT_VERSION}\n"
      "Requires: ${requires}\n"
      "Cflags: -I\${includedir}${cflags}\n"
      "Libs: -L\${libdir} ${libs}\n")
    install(FILES ${pc_file} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
  endfunction()

  set(kiln_asio_cflags " -DASIO_STANDALONE -DASIO_NO_DEPRECATED -DASIO_DISABLE_STD_ALIGNED_ALLOC")
  kiln_write_pkg_config(kiln-error-set "kiln traced errors and the generic error interface"
    "fmt" "" "-lkiln_error_set")
  kiln_write_pkg_config(kiln-base "kiln runtime, thread pools, logging hook and project folders"
    "kiln-error-set" "${kiln_asio_cflags}" "-lkiln_base -pthread")
  kiln_write_pkg_config(kiln-url "kiln URL parser" "kiln-error-set" ""
    "-lkiln_url -lkiln_base -ldl -pthread")
  set(kiln_credential_requires "kiln-base kiln-url")
  set(kiln_credential_libs "-lkiln_credential -ldl -pthread")
  if(NOT WIN32)
    string(APPEND kiln_credential_requires " nettle")
  endif()
  kiln_write_pkg_config(kiln-credential "kiln per-user credential store"
    "${kiln_credential_requires}" "${kiln_asio_cflags}" "${kiln_credential_libs}")
endif()

# The Debian packages, split as Debian splits a program and its libraries:
# credprime holds the commands, their manual pages and bash completions,
# libkiln-dev everything a program needs to build against the libraries.
# credprime's Depends are worked out by dpkg-shlibdeps from the binaries,
# plus the ICU package, which credprime loads only for international host
# names and dpkg-shlibdeps therefore cannot see; libsecret is only
# recommended, since without it the key lives in the fallback file.
# libkiln-dev depends on the development packages its CMake and pkg-config
# files name.
set(CPACK_PACKAGE_NAME credprime)
set(CPACK_PACKAGE_VENDOR "Brightmoor")
set(CPACK_PACKAGE_CONTACT "kiln maintainers <kiln@brightmoor.org>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE credprime)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES bin/credprime bin/kiln-tokens)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME credprime)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
if(KILN_ICU_MAJOR_VERSION)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libicu${KILN_ICU_MAJOR_VERSION}")
endif()
set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS "libsecret-1-0")
# What is compiled or linked into the commands from other Debian source
# packages (the C++ runtime, and the header-only fmt, Asio and toml++) is
# named in Built-Using, with the exact versions of this build, found from
# the files the build used, so that the archive rebuilds the commands when
# one of them is fixed. cmake/KilnDebBuiltUsing.cmake writes the field once
# CPack has made the package.
find_program(KILN_DPKG_QUERY dpkg-query)
if(KILN_DPKG_QUERY AND NOT WIN32 AND NOT KILN_SANITIZE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++.a
    OUTPUT_VARIABLE kiln_libstdcxx_archive OUTPUT_STRIP_TRAILING_WHITESPACE)
  find_path(kiln_fmt_include fmt/core.h)
  find_path(kiln_toml_include toml++/toml.h)
  set(kiln_static_sources "")
  foreach(kiln_used_file IN ITEMS "${kiln_libstdcxx_archive}" "${kiln_fmt_include}/fmt/core.h"
                                  "${KILN_ASIO_INCLUDE_DIR}/asio.hpp" "${kiln_toml_include}/toml++/toml.h")
    execute_process(COMMAND ${KILN_DPKG_QUERY} --search "${kiln_used_file}"
      OUTPUT_VARIABLE kiln_owner RESULT_VARIABLE kiln_owner_status ERROR_QUIET
      OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT kiln_owner_status EQUAL 0)
      continue()
    endif()
    string(REGEX REPLACE ":.*$" "" kiln_owner "${kiln_owner}")
    execute_process(COMMAND ${KILN_DPKG_QUERY} --show "--showformat=\${source:Package} (= \${source:Version})"
      "${kiln_owner}" OUTPUT_VARIABLE kiln_source OUTPUT_STRIP_TRAILING_WHITESPACE)
    list(APPEND kiln_static_sources "${kiln_source}")
  endforeach()
  list(REMOVE_DUPLICATES kiln_static_sources)
  list(SORT kiln_static_sources)
  list(JOIN kiln_static_sources ", " CPACK_KILN_BUILT_USING)
  set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/KilnDebBuiltUsing.cmake)
endif()
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION [=[seeds and manages authorization tokens in the kiln credential store
credprime files one authorization token, sealed with AES-256-GCM under the
store's key, in the token map that the kiln tools share, under the remote
formed from an authorization URL and a repository identifier. The store's
key is kept in the Secret Service when one is running, otherwise in a
fallback file beside the token map. kiln-tokens lists the stored tokens
(never their text), prints one for a script, removes one, and reports where
the store and its key are and whether every token opens.]=])

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libkiln-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libfmt-dev, libasio-dev, nettle-dev")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION [=[kiln libraries: traced errors, runtime, URL parser, credential store
The static libraries under credprime, with their headers, a CMake package
(find_package(kiln CONFIG) gives kiln::error_set, kiln::base, kiln::url and
kiln::credential) and pkg-config files (kiln-error-set, kiln-base, kiln-url,
kiln-credential), for programs that read or write the kiln credential
store themselves.]=])
include(CPack)
