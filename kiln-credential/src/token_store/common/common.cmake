# What every part of the store shares: its error type, its log records, its
# process state and the wiping of secrets.

target_sources(kiln_credential PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/store_error.cpp
  ${CMAKE_CURRENT_LIST_DIR}/secret_buffer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/store_state.cpp)
