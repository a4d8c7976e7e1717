# The token map file: its records, the TOML reader and writer, and the
# crash-safe replace that stores it (the fallback key file uses it too).
# toml++ is used header-only (see token_map.cpp), so only its headers are
# needed here, not its shared library.

find_path(KILN_TOMLPLUSPLUS_INCLUDE_DIR toml++/toml.h REQUIRED)

target_sources(kiln_credential PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/token_map.cpp
  ${CMAKE_CURRENT_LIST_DIR}/token_map_file_${KILN_PLATFORM}.cpp
  ${CMAKE_CURRENT_LIST_DIR}/replace_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/replace_file_${KILN_PLATFORM}.cpp)
target_include_directories(kiln_credential SYSTEM PRIVATE ${KILN_TOMLPLUSPLUS_INCLUDE_DIR})

# The replace tests check the private replace_file.hpp directly. Test targets
# are made after this fragment runs, so the private include directory is
# added to them once the whole directory has been read.
if(KILN_BUILD_TESTS)
  function(kiln_credential_replace_file_test_includes)
    foreach(test_target IN ITEMS replace_file_test replace_file_posix_test)
      if(TARGET ${test_target})
        target_include_directories(${test_target} PRIVATE ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
      endif()
    endforeach()
  endfunction()
  cmake_language(DEFER CALL kiln_credential_replace_file_test_includes)
endif()
