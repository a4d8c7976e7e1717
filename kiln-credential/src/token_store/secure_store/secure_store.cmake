# The secure-store client: the shared error texts, and the platform's client
# (the Secret Service through libsecret on POSIX, Credential Manager on
# Windows).

target_sources(kiln_credential PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/secure_store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/secure_store_${KILN_PLATFORM}.cpp)

if(KILN_PLATFORM STREQUAL "posix")
  target_sources(kiln_credential PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/secret_api_posix.cpp
    ${CMAKE_CURRENT_LIST_DIR}/secret_conversation_posix.cpp)
  # Only libsecret's declarations are compiled in: the library and GLib are
  # opened with dlopen when the secure store is first used, so they are not
  # linked. SYSTEM keeps GLib's headers out of our warnings.
  pkg_check_modules(KILN_LIBSECRET REQUIRED libsecret-1)
  target_include_directories(kiln_credential SYSTEM PRIVATE ${KILN_LIBSECRET_INCLUDE_DIRS})
  target_link_libraries(kiln_credential PRIVATE ${CMAKE_DL_LIBS})
endif()
