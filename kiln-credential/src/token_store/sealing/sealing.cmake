# Token sealing: AES-256-GCM behind aead.hpp, the sealed token's Base64
# text, and opening a sealed token to its plain text. On POSIX the cipher is
# Nettle's, linked as the system's shared library so that its security
# updates reach every program built from here; the Windows file uses CNG
# from the system.

target_sources(kiln_credential PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/sealing.cpp
  ${CMAKE_CURRENT_LIST_DIR}/base64.cpp
  ${CMAKE_CURRENT_LIST_DIR}/token_text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/aead.cpp
  ${CMAKE_CURRENT_LIST_DIR}/aead_${KILN_PLATFORM}.cpp)

if(KILN_PLATFORM STREQUAL "posix")
  # kiln::nettle is made the same way by the installed package configuration
  # (cmake/KilnInstall.cmake), which names it in the exported kiln::credential.
  find_path(KILN_NETTLE_INCLUDE_DIR nettle/gcm.h REQUIRED)
  find_library(KILN_NETTLE_LIBRARY NAMES nettle REQUIRED)
  if(NOT TARGET kiln::nettle)
    add_library(kiln::nettle UNKNOWN IMPORTED GLOBAL)
    set_target_properties(kiln::nettle PROPERTIES
      IMPORTED_LOCATION ${KILN_NETTLE_LIBRARY}
      INTERFACE_INCLUDE_DIRECTORIES ${KILN_NETTLE_INCLUDE_DIR})
  endif()
  target_link_libraries(kiln_credential PRIVATE kiln::nettle)
endif()

# The sealing test also checks the private AEAD against published vectors;
# the tests see this folder through kiln_add_tests (../../../CMakeLists.txt).
