# Store files on disk: reading one whole while refusing what is no regular
# file, and the crash-safe replace that writes tokens.toml and the fallback
# key file.

target_sources(kiln_credential PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/token_map_file_${KILN_PLATFORM}.cpp
  ${CMAKE_CURRENT_LIST_DIR}/replace_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/replace_file_${KILN_PLATFORM}.cpp)
