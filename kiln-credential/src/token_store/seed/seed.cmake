# The store's two operations on a user's token, built on every folder beside
# this one: seeding (key phase, sealing, map phase) and reading, with their
# blocking forms. The root domain of a remote comes from the URL parser.

target_sources(kiln_credential PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/seed.cpp
  ${CMAKE_CURRENT_LIST_DIR}/read.cpp)
target_link_libraries(kiln_credential PUBLIC kiln_url)
