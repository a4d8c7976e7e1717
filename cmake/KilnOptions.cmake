# Compiler settings shared by every kiln target: warnings, warnings as errors
# in CI, and the sanitizer configuration.

option(KILN_WERROR "Treat compiler warnings as errors" OFF)
set(KILN_SANITIZE "" CACHE STRING "Sanitizers to build with, e.g. address;undefined or thread")

if(WIN32)
  set(KILN_PLATFORM win)
  # The Windows version the system headers describe (Windows 10), named
  # once: left to the headers, Asio would see it only when a C runtime
  # header happened to come before its own.
  add_compile_definitions(_WIN32_WINNT=0x0A00)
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

# GCC 12 takes Asio's coroutine frames for a mismatched pair once an
# optimised build inlines the frame's allocation into a coroutine: the
# frame's operator new ends in the global operator new, its operator delete
# in the global operator delete, which match, but the warning sees the
# class's operator delete called on the global operator new's pointer.
# Later GCC releases do not report it.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(kiln_warnings INTERFACE -Wno-mismatched-new-delete)
endif()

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

# Debian's hardening flags for the packaged build (KilnInstall.cmake applies
# them to the command and its libraries).
option(KILN_HARDENING "Build the optimised Linux command and libraries with Debian's hardening flags" ON)

if(KILN_SANITIZE)
  list(JOIN KILN_SANITIZE "," kiln_sanitize_list)
  add_compile_options(-fsanitize=${kiln_sanitize_list} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${kiln_sanitize_list})
endif()

# The CTest labels of the test program built from SOURCE, derived from where
# it lives, so that a new test is selected with its neighbours without
# anyone naming it:
# - the program or library it tests: the folder that holds its tests/
#   folder (kiln-base, kiln-credential, ...; credprime for src/);
# - the folders between tests/ and the file (tests/allocator/ gives
#   allocator), platform folders (posix, win) aside;
# - the unit it tests, its file name less _test and the platform suffix
#   (runtime_posix_test.cpp gives runtime), and every folder under the
#   library's src/ that holds a source file of that unit (runtime, allocator,
#   token_store, ...).
# Runs select by these (ctest -L runtime); each label also has a target
# that builds every test program carrying it (kiln_tests_runtime).
function(kiln_test_labels out source)
  cmake_path(NORMAL_PATH source)
  cmake_path(GET source PARENT_PATH folder)
  set(between "")
  while(NOT folder MATCHES "/tests$")
    cmake_path(GET folder FILENAME part)
    if(NOT part MATCHES "^(posix|win)$")
      list(PREPEND between ${part})
    endif()
    cmake_path(GET folder PARENT_PATH parent)
    if(parent STREQUAL folder)
      message(FATAL_ERROR "kiln_add_tests: ${source} is not inside a tests folder")
    endif()
    set(folder ${parent})
  endwhile()
  cmake_path(GET folder PARENT_PATH holder)
  cmake_path(GET holder FILENAME library)
  if(holder STREQUAL "${PROJECT_SOURCE_DIR}/src")
    set(library credprime)
  endif()

  cmake_path(GET source STEM unit)
  string(REGEX REPLACE "_test$" "" unit ${unit})
  string(REGEX REPLACE "_(posix|win)$" "" unit ${unit})
  file(GLOB_RECURSE unit_sources RELATIVE ${holder}/src
    ${holder}/src/${unit}.cpp ${holder}/src/${unit}_posix.cpp ${holder}/src/${unit}_win.cpp)
  set(areas "")
  foreach(unit_source IN LISTS unit_sources)
    cmake_path(GET unit_source PARENT_PATH area_path)
    string(REPLACE "/" ";" area_parts "${area_path}")
    list(APPEND areas ${area_parts})
  endforeach()

  set(labels ${library} ${between} ${unit} ${areas})
  list(REMOVE_DUPLICATES labels)
  set(${out} ${labels} PARENT_SCOPE)
endfunction()

# Adds a library's tests: one executable per *_test.cpp file in DIR, named
# after the file, each registered with CTest through gtest_discover_tests
# and labelled by kiln_test_labels. LIBRARIES are linked into each; INCLUDES
# are private include folders of the tests (a library's private headers and
# test hooks, never installed).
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
    kiln_test_labels(labels ${source})
    foreach(label IN LISTS labels)
      if(NOT TARGET kiln_tests_${label})
        add_custom_target(kiln_tests_${label})
      endif()
      add_dependencies(kiln_tests_${label} ${name})
    endforeach()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
    # The labels are a list, which does not survive the trip through
    # gtest_discover_tests' properties; they are set by a script of our own
    # that CTest reads after the discovered tests, on their list.
    set(label_script ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${label_script}
      "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${labels}\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_script})
  endforeach()
endfunction()
