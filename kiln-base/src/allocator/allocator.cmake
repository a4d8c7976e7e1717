# The process allocator: the entry points, the heaps behind them, allocation
# tracking, and the replacement of the global operator new and delete.
#
# kiln_allocator is an OBJECT library, so its objects are linked into every
# executable that names it and the replaced operator new and delete always
# win over the C++ runtime's. Only executables link it: a library that did
# would force the choice on every program using the library. What it holds
# follows from the target platform and KILN_SANITIZE alone, never from which
# headers or libraries happen to be installed on the build machine. It routes
# only C++ allocations and calls of the entry points: a C library linked into
# the same program keeps allocating from the C library heap.

set(kiln_allocator_dir ${CMAKE_CURRENT_LIST_DIR})

# The dump record's encoding and the reading of KILN_ALLOCATOR belong to
# kiln_base itself, so that a dump reader can use them without installing
# the allocator in its own process.
target_sources(kiln_base PRIVATE
  ${kiln_allocator_dir}/allocation_record.cpp
  ${kiln_allocator_dir}/allocator_settings.cpp)

add_library(kiln_allocator OBJECT
  ${kiln_allocator_dir}/entry_points.cpp
  ${kiln_allocator_dir}/global_new_delete.cpp
  ${kiln_allocator_dir}/system_heap_${KILN_PLATFORM}.cpp
  ${kiln_allocator_dir}/tracking/recorder.cpp
  ${kiln_allocator_dir}/tracking/stack_capture_${KILN_PLATFORM}.cpp
  ${kiln_allocator_dir}/tracking/dump_file_${KILN_PLATFORM}.cpp)
add_library(kiln::allocator ALIAS kiln_allocator)
target_link_libraries(kiln_allocator
  PUBLIC kiln_base Threads::Threads
  PRIVATE kiln_warnings)

# A sanitizer can only check, scan for leaks, or follow between threads the
# blocks its own runtime hands out, and it takes over the C library heap to
# do so. Sanitizer builds therefore serve the default heap from the C library
# heap too; selection, tracking and every entry point are the same as in the
# other builds, and the release preset runs the same tests against mimalloc.
if(KILN_SANITIZE)
  set(KILN_ALLOCATOR_DEFAULT_HEAP system)
  target_sources(kiln_allocator PRIVATE ${kiln_allocator_dir}/default_heap_sanitized.cpp)
  set(kiln_default_heap_fast default_heap_fast_sanitized.hpp)
else()
  set(KILN_ALLOCATOR_DEFAULT_HEAP mimalloc)
  find_package(mimalloc CONFIG REQUIRED)
  target_sources(kiln_allocator PRIVATE ${kiln_allocator_dir}/default_heap_mimalloc.cpp)
  set(kiln_default_heap_fast default_heap_fast_mimalloc.hpp)
  target_link_libraries(kiln_allocator PUBLIC mimalloc)
endif()

# The entry points inline the default heap's plain paths from this header.
target_compile_definitions(kiln_allocator PRIVATE KILN_DEFAULT_HEAP_FAST="${kiln_default_heap_fast}")
# Their jump into the heap goes through the symbol's address slot directly,
# not through a linkage stub as well.
if(NOT KILN_SANITIZE AND NOT WIN32)
  set_source_files_properties(${kiln_allocator_dir}/entry_points.cpp PROPERTIES COMPILE_OPTIONS -fno-plt)
endif()

if(KILN_PLATFORM STREQUAL "posix")
  # Debian's libmimalloc also defines malloc, free and the rest of the C
  # heap, and the dynamic linker binds each symbol to the first library that
  # has it. Naming the C library ahead of everything else keeps malloc the C
  # library's in every program that links the allocator, so that the system
  # heap is the system heap and C libraries keep their own allocator. The
  # allocator_process test checks this.
  target_link_options(kiln_allocator INTERFACE "LINKER:--push-state,--no-as-needed,-lc,--pop-state")
endif()

if(KILN_BUILD_TESTS)
  set(kiln_allocator_tests ${kiln_allocator_dir}/../../tests/allocator)
  kiln_add_tests(${kiln_allocator_tests} LIBRARIES kiln_allocator INCLUDES ${kiln_allocator_dir})

  # The per-process tests run an allocator_probe child per case, because the
  # choice of heap and tracking is made once per process. They start children
  # and read symbols the POSIX way.
  if(KILN_PLATFORM STREQUAL "posix")
    add_executable(allocator_probe ${kiln_allocator_tests}/posix/allocator_probe.cpp)
    find_package(mimalloc CONFIG REQUIRED)
    target_link_libraries(allocator_probe PRIVATE
      kiln_allocator mimalloc ${CMAKE_DL_LIBS} kiln_warnings)
    # Exported symbols let the probe name the frames of its own records.
    set_target_properties(allocator_probe PROPERTIES ENABLE_EXPORTS ON)

    kiln_add_tests(${kiln_allocator_tests}/posix LIBRARIES kiln_allocator)
    add_dependencies(allocator_process_test allocator_probe)
    target_compile_definitions(allocator_process_test PRIVATE
      KILN_ALLOCATOR_PROBE="$<TARGET_FILE:allocator_probe>"
      KILN_ALLOCATOR_DEFAULT_HEAP="${KILN_ALLOCATOR_DEFAULT_HEAP}")
  endif()
endif()

# Its speed against calling the heaps directly is measured in bench/.
