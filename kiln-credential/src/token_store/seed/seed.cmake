# The store's operations on users' tokens, built on every folder beside this
# one: seeding (key phase, sealing, map phase), reading, listing, removing
# and the look at the whole store, with their blocking forms. The root
# domain of a remote comes from the URL parser.

target_sources(kiln_credential PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/seed.cpp
  ${CMAKE_CURRENT_LIST_DIR}/read.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tokens.cpp
  ${CMAKE_CURRENT_LIST_DIR}/status.cpp)
target_link_libraries(kiln_credential PUBLIC kiln_url)
