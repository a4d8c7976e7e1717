# Where the store lives: the base folder and the names of its files, and
# whether the folder is one only its owner can change.

target_sources(kiln_credential PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/store_paths.cpp
  ${CMAKE_CURRENT_LIST_DIR}/store_folder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/store_paths_${KILN_PLATFORM}.cpp
  ${CMAKE_CURRENT_LIST_DIR}/store_folder_${KILN_PLATFORM}.cpp)
