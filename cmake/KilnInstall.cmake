# What `cmake --install` puts on a machine, and the Debian package made from
# it with `cpack -G DEB`:
#
#   bin/credprime                          the command
#   share/man/man1/credprime.1             its manual page
#   lib/libkiln_*.a, include/kiln_*/       the libraries and their headers
#   lib/cmake/kiln/                        find_package(kiln CONFIG) -> kiln::credential, ...
#   lib/pkgconfig/kiln-*.pc                the same libraries for pkg-config
#
# The libraries are static archives. Their private dependencies still have to
# be linked into a program that uses them, so the package configuration looks
# them up again (OpenSSL's static libcrypto, Threads) and the pkg-config files
# list them in Libs.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KILN_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/kiln)

install(TARGETS credprime
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/docs/credprime.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)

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
    if(TARGET ${kiln_library})
      target_compile_features(${kiln_library} PUBLIC cxx_std_23)
    endif()
  endforeach()

  # Exported names: kiln::error_set, kiln::base, kiln::credential, kiln::url.
  # kiln_warnings and kiln_asio go into the export set only because the
  # libraries name them; kiln_warnings reaches users as a link-only entry, so
  # its warning flags never apply to their code.
  set_target_properties(kiln_error_set PROPERTIES EXPORT_NAME error_set)
  set_target_properties(kiln_base PROPERTIES EXPORT_NAME base)
  set_target_properties(kiln_credential PROPERTIES EXPORT_NAME credential)
  set_target_properties(kiln_warnings PROPERTIES EXPORT_NAME warnings)
  set(kiln_installed_libraries kiln_error_set kiln_base kiln_credential)
  set(kiln_installed_helpers kiln_warnings)
  if(TARGET kiln_url)
    set_target_properties(kiln_url PROPERTIES EXPORT_NAME url)
    list(APPEND kiln_installed_libraries kiln_url)
  endif()
  if(TARGET kiln_asio)
    set_target_properties(kiln_asio PROPERTIES EXPORT_NAME asio)
    list(APPEND kiln_installed_helpers kiln_asio)
  endif()

  install(TARGETS ${kiln_installed_libraries} ${kiln_installed_helpers}
    EXPORT kilnTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)

  foreach(kiln_folder IN ITEMS kiln-error-set kiln-base kiln-credential kiln-url)
    if(IS_DIRECTORY ${PROJECT_SOURCE_DIR}/${kiln_folder}/include)
      install(DIRECTORY ${PROJECT_SOURCE_DIR}/${kiln_folder}/include/
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
    endif()
  endforeach()

  install(EXPORT kilnTargets
    NAMESPACE kiln::
    DESTINATION ${KILN_INSTALL_CMAKEDIR}
    COMPONENT development)

  # The configuration file finds what the exported targets name, then loads
  # them. OpenSSL is asked for in the same static form the library was built
  # against.
  set(kiln_config_file ${CMAKE_CURRENT_BINARY_DIR}/kilnConfig.cmake)
  file(WRITE ${kiln_config_file} [=[
  # kiln: find_package(kiln CONFIG) gives kiln::error_set, kiln::base,
  # kiln::credential and, where it is built, kiln::url.
  include(CMakeFindDependencyMacro)
  find_dependency(Threads)
  find_dependency(fmt CONFIG)
  if(NOT WIN32)
    set(kiln_saved_openssl_static "${OPENSSL_USE_STATIC_LIBS}")
    set(OPENSSL_USE_STATIC_LIBS TRUE)
    find_dependency(OpenSSL 3 COMPONENTS Crypto)
    set(OPENSSL_USE_STATIC_LIBS "${kiln_saved_openssl_static}")
    unset(kiln_saved_openssl_static)
  endif()
  include("${CMAKE_CURRENT_LIST_DIR}/kilnTargets.cmake")
  ]=])
  write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/kilnConfigVersion.cmake
    VERSION ${PROJECT_VERSION}
    COMPATIBILITY SameMinorVersion)
  install(FILES ${kiln_config_file} ${CMAKE_CURRENT_BINARY_DIR}/kilnConfigVersion.cmake
    DESTINATION ${KILN_INSTALL_CMAKEDIR} COMPONENT development)

  # pkg-config files. The archives' own dependencies go into Libs (not
  # Libs.private) because the libraries are only ever linked statically.
  # fmt is used header-only and Asio standalone, so only their definitions are
  # needed in Cflags.
  # The prefix is found from the file's own place, so the files stay right when
  # `cmake --install --prefix` or a package puts the tree somewhere else.
  set(kiln_pc_prefix "\${pcfiledir}")
  string(REPLACE "/" ";" kiln_pc_levels "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
  foreach(kiln_pc_level IN LISTS kiln_pc_levels)
    string(APPEND kiln_pc_prefix "/..")
  endforeach()

  function(kiln_write_pkg_config name description requires libs)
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
      "Cflags: -I\${includedir} -DFMT_HEADER_ONLY=1 -DASIO_STANDALONE -DASIO_NO_DEPRECATED\n"
      "Libs: -L\${libdir} ${libs}\n")
    install(FILES ${pc_file} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
  endfunction()

  kiln_write_pkg_config(kiln-error-set "kiln traced errors and the generic error interface"
    "" "-lkiln_error_set")
  kiln_write_pkg_config(kiln-base "kiln runtime, thread pools, logging hook and project folders"
    "kiln-error-set" "-lkiln_base -pthread")
  set(kiln_credential_requires "kiln-base")
  set(kiln_credential_libs "-lkiln_credential")
  if(TARGET kiln_url)
    set(kiln_url_libs "-lkiln_url")
    if(KILN_ICU_UC_LIBRARY)
      string(APPEND kiln_url_libs " ${KILN_ICU_UC_LIBRARY} ${KILN_ICU_DATA_LIBRARY} -pthread -ldl -lm")
    endif()
    kiln_write_pkg_config(kiln-url "kiln URL parser" "" "${kiln_url_libs}")
    string(APPEND kiln_credential_requires " kiln-url")
  endif()
  if(OPENSSL_CRYPTO_LIBRARY)
    string(APPEND kiln_credential_libs " ${OPENSSL_CRYPTO_LIBRARY} -ldl -pthread")
  endif()
  kiln_write_pkg_config(kiln-credential "kiln per-user credential store"
    "${kiln_credential_requires}" "${kiln_credential_libs}")
endif()

# The Debian package: everything above in one package; dpkg-shlibdeps works
# out the shared libraries credprime needs.
set(CPACK_PACKAGE_NAME credprime)
set(CPACK_PACKAGE_VENDOR "Brightmoor")
set(CPACK_PACKAGE_CONTACT "kiln maintainers <kiln@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "seeds an authorization token into the kiln credential store")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES bin/credprime)
include(CPack)
