# The token map file: its records, the TOML reader and writer, and the
# crash-safe replace that stores it (the fallback key file uses it too).
# toml++ is used header-only (see token_map.cpp), so only its headers are
# needed here, not its shared library.

find_path(KILN_TOMLPLUSPLUS_INCLUDE_DIR toml++/toml.h REQUIRED)

target_sources(kiln_credential PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/token_map.cpp
  ${CMAKE_CURRENT_LIST_DIR}/token_map_scan.cpp
  ${CMAKE_CURRENT_LIST_DIR}/token_map_file_${KILN_PLATFORM}.cpp
  ${CMAKE_CURRENT_LIST_DIR}/replace_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/replace_file_${KILN_PLATFORM}.cpp)
target_include_directories(kiln_credential SYSTEM PRIVATE ${KILN_TOMLPLUSPLUS_INCLUDE_DIR})

# The replace tests check the private replace_file.hpp directly; the tests
# see this folder through kiln_add_tests (../../CMakeLists.txt).
