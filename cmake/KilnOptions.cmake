# Compiler settings shared by every kiln target: warnings, warnings as errors
# in CI, and the sanitizer configuration.

option(KILN_WERROR "Treat compiler warnings as errors" OFF)
set(KILN_SANITIZE "" CACHE STRING "Sanitizers to build with, e.g. address;undefined or thread")

if(WIN32)
  set(KILN_PLATFORM win)
else()
  set(KILN_PLATFORM posix)
endif()

# Linked by kiln's own targets only. The libraries name it as
# $<BUILD_INTERFACE:kiln_warnings>, so it is neither installed nor exported
# and its flags (-Werror among them) never reach a program using the
# installed libraries.
add_library(kiln_warnings INTERFACE)
target_compile_options(kiln_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual
  -Wcast-align -Wimplicit-fallthrough -Wmissing-declarations)
# Recorded source places (traced errors) name files relative to the project,
# so they do not depend on where the tree was checked out.
add_compile_options(-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=)

if(KILN_WERROR)
  target_compile_options(kiln_warnings INTERFACE -Werror)
endif()

# Optimised builds on POSIX keep each function and object in its own section
# and let the linker drop those nothing refers to: the command carries no code
# of the header-only libraries it does not use, and a start maps fewer pages.
if(CMAKE_BUILD_TYPE STREQUAL "Release" AND NOT WIN32 AND NOT KILN_SANITIZE)
  add_compile_options(-ffunction-sections -fdata-sections)
  add_link_options(LINKER:--gc-sections)
endif()

if(KILN_SANITIZE)
  list(JOIN KILN_SANITIZE "," kiln_sanitize_list)
  add_compile_options(-fsanitize=${kiln_sanitize_list} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${kiln_sanitize_list})
endif()

# Adds a library's tests: one executable per *_test.cpp file in DIR, named
# after the file, each registered with CTest through gtest_discover_tests.
# LIBRARIES are linked into each; INCLUDES are private include folders of
# the tests (a library's private headers and test hooks, never installed).
function(kiln_add_tests dir)
  cmake_parse_arguments(ARG "" "" "LIBRARIES;INCLUDES" ${ARGN})
  file(GLOB test_sources CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  # POSIX-only test files (fork, /proc, pthreads) do not build for Windows;
  # the Windows-only ones build everywhere and skip themselves off Windows.
  if(KILN_PLATFORM STREQUAL "win")
    list(FILTER test_sources EXCLUDE REGEX "_posix_test\\.cpp$")
  endif()
  foreach(source IN LISTS test_sources)
    get_filename_component(name ${source} NAME_WE)
    add_executable(${name} ${source})
    target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES} kiln_testing GTest::gtest GTest::gmock GTest::gtest_main kiln_warnings)
    if(ARG_INCLUDES)
      target_include_directories(${name} PRIVATE ${ARG_INCLUDES})
    endif()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endforeach()
endfunction()
