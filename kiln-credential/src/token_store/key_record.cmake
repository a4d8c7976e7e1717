# The encryption key, its two homes, the key phase, and the seed operation on
# top of them.

target_sources(kiln_credential PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/key_record.cpp
  ${CMAKE_CURRENT_LIST_DIR}/key_phase.cpp
  ${CMAKE_CURRENT_LIST_DIR}/key_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/key_file_${KILN_PLATFORM}.cpp
  ${CMAKE_CURRENT_LIST_DIR}/random_bytes_${KILN_PLATFORM}.cpp
  ${CMAKE_CURRENT_LIST_DIR}/seed.cpp
  ${CMAKE_CURRENT_LIST_DIR}/token_lookup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/token_text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/read.cpp)
target_link_libraries(kiln_credential PUBLIC kiln_url)
