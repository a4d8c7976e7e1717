# The runtimes, the blocking and compute pools, the thread budget and the
# asynchronous mutex, added to kiln_base.
#
# Asio is used standalone (Debian's libasio-dev, header only) with C++20
# coroutines. Its headers are system headers, so our warning flags do not
# apply to them. kiln_asio is the build's own handle on them and is never
# exported; the installed package finds Asio itself (cmake/KilnInstall.cmake).

find_path(KILN_ASIO_INCLUDE_DIR asio.hpp REQUIRED)
if(NOT TARGET kiln_asio)
  add_library(kiln_asio INTERFACE)
  target_include_directories(kiln_asio SYSTEM INTERFACE ${KILN_ASIO_INCLUDE_DIR})
  # Asio orders handler memory with std::atomic_thread_fence, which g++ warns
  # ThreadSanitizer cannot follow. Its queues are guarded by mutexes, which
  # the sanitizer does follow, so the warning is silenced rather than Asio.
  if("thread" IN_LIST KILN_SANITIZE)
    target_compile_options(kiln_asio INTERFACE -Wno-tsan)
  endif()
endif()

target_sources(kiln_base PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/async_mutex.cpp
  ${CMAKE_CURRENT_LIST_DIR}/blocking_pool.cpp
  ${CMAKE_CURRENT_LIST_DIR}/compute_pool.cpp
  ${CMAKE_CURRENT_LIST_DIR}/platform_thread.cpp
  ${CMAKE_CURRENT_LIST_DIR}/platform_thread_${KILN_PLATFORM}.cpp
  ${CMAKE_CURRENT_LIST_DIR}/processors_${KILN_PLATFORM}.cpp
  ${CMAKE_CURRENT_LIST_DIR}/runtime.cpp
  ${CMAKE_CURRENT_LIST_DIR}/task_context.cpp
  ${CMAKE_CURRENT_LIST_DIR}/task_failure.cpp
  ${CMAKE_CURRENT_LIST_DIR}/thread_budget.cpp)
target_link_libraries(kiln_base PUBLIC $<BUILD_INTERFACE:kiln_asio>)
# runtime.hpp and async_mutex.hpp include Asio, so every program using
# kiln_base compiles Asio as the library does: standalone, without its
# deprecated interfaces, and with its memory (coroutine frames, handlers)
# taken through operator new rather than the C library's aligned_alloc, so
# that the runtime's allocations go through the process allocator like
# every other. The same in every file of the program: Asio's allocation and
# release functions are inline and must agree. kiln_error_set and kiln_url
# include no Asio and carry none of these definitions.
target_compile_definitions(kiln_base PUBLIC ASIO_STANDALONE ASIO_NO_DEPRECATED
  ASIO_DISABLE_STD_ALIGNED_ALLOC)
