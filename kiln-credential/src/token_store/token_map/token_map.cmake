# The token map: its records, the TOML reader and writer, loading and storing
# tokens.toml, finding a token in it, and the process's slot that holds it.
# toml++ is used header-only (see toml_reading.hpp), so only its headers are
# needed here, not its shared library.

find_path(KILN_TOMLPLUSPLUS_INCLUDE_DIR toml++/toml.h REQUIRED)

target_sources(kiln_credential PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/token_map_writer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/token_map_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/token_map_scan.cpp
  ${CMAKE_CURRENT_LIST_DIR}/parallel_read.cpp
  ${CMAKE_CURRENT_LIST_DIR}/token_map_load_store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/token_lookup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/token_map_slot.cpp)
target_include_directories(kiln_credential SYSTEM PRIVATE ${KILN_TOMLPLUSPLUS_INCLUDE_DIR})
