# Lock files of the store: the shared rules and the platform's lock, and
# the order in which the store's locks nest, checked in debug builds.

target_sources(kiln_credential PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/file_lock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lock_order.cpp
  ${CMAKE_CURRENT_LIST_DIR}/file_lock_${KILN_PLATFORM}.cpp)
