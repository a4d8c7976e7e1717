# Token sealing: AES-256-GCM behind aead.hpp and the sealed token's Base64
# text. On POSIX the cipher is OpenSSL's libcrypto, linked statically so the
# command does not pay for loading and relocating another shared library at
# start-up; the Windows file uses CNG from the system.

target_sources(kiln_credential PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/sealing.cpp
  ${CMAKE_CURRENT_LIST_DIR}/base64.cpp
  ${CMAKE_CURRENT_LIST_DIR}/aead_${KILN_PLATFORM}.cpp)

if(KILN_PLATFORM STREQUAL "posix")
  set(OPENSSL_USE_STATIC_LIBS TRUE)
  find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)
  unset(OPENSSL_USE_STATIC_LIBS)
  target_link_libraries(kiln_credential PRIVATE OpenSSL::Crypto)
endif()

# The sealing test also checks the private AEAD against published vectors.
# Test targets are made after this fragment runs, so the private include
# directory is added to it once the whole directory has been read.
if(KILN_BUILD_TESTS)
  function(kiln_credential_sealing_test_includes)
    if(TARGET sealing_test)
      target_include_directories(sealing_test PRIVATE ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
    endif()
  endfunction()
  cmake_language(DEFER CALL kiln_credential_sealing_test_includes)
endif()
