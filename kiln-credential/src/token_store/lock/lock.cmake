# Lock files of the store: the shared rules and the platform's lock.

target_sources(kiln_credential PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/file_lock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/file_lock_${KILN_PLATFORM}.cpp)
