# Run by CPack after it has made the Debian packages (CPACK_POST_BUILD_SCRIPTS):
# adds the Built-Using field to the credprime package's control data.
# CPack's DEB generator has no variable for that field, so the package is
# unpacked with dpkg-deb, the field added, and the package built again from
# the same tree (files, modes and the root owner unchanged).
#
# Reads CPACK_PACKAGE_FILES (the packages CPack made) and
# CPACK_KILN_BUILT_USING (the field's value, worked out when the build
# was configured; see KilnInstall.cmake).

if(NOT CPACK_KILN_BUILT_USING)
  return()
endif()
find_program(kiln_dpkg_deb dpkg-deb REQUIRED)
foreach(kiln_package IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(kiln_package_name "${kiln_package}" NAME)
  if(NOT kiln_package_name MATCHES "^credprime_.*\\.deb$")
    continue()
  endif()
  set(kiln_tree "${kiln_package}.tree")
  file(REMOVE_RECURSE "${kiln_tree}")
  execute_process(COMMAND "${kiln_dpkg_deb}" --raw-extract "${kiln_package}" "${kiln_tree}"
    COMMAND_ERROR_IS_FATAL ANY)
  file(READ "${kiln_tree}/DEBIAN/control" kiln_control)
  # The field goes after Depends, before the description, which must stay
  # the last field for its continuation lines.
  string(REGEX REPLACE "\n(Description:)"
    "\nBuilt-Using: ${CPACK_KILN_BUILT_USING}\n\\1" kiln_control "${kiln_control}")
  file(WRITE "${kiln_tree}/DEBIAN/control" "${kiln_control}")
  execute_process(COMMAND "${kiln_dpkg_deb}" --root-owner-group --build "${kiln_tree}" "${kiln_package}"
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${kiln_tree}")
endforeach()
