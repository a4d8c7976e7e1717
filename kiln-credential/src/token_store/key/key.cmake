# The encryption key: its record, its two homes (the secure store and the
# fallback file), the decision over what they hold, the key phase that
# carries it out, and the random bytes a new key is made of.

target_sources(kiln_credential PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/key_record.cpp
  ${CMAKE_CURRENT_LIST_DIR}/key_store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/key_decision.cpp
  ${CMAKE_CURRENT_LIST_DIR}/key_phase.cpp
  ${CMAKE_CURRENT_LIST_DIR}/key_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/key_file_${KILN_PLATFORM}.cpp
  ${CMAKE_CURRENT_LIST_DIR}/random_bytes_${KILN_PLATFORM}.cpp)
