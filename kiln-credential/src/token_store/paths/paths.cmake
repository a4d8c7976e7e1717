# Where the store lives: the base folder and the names of its files.

target_sources(kiln_credential PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/store_paths.cpp
  ${CMAKE_CURRENT_LIST_DIR}/store_paths_${KILN_PLATFORM}.cpp)
