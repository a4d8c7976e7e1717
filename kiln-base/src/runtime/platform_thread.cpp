// What platform threads share: a new thread's first steps, moving a thread
// handle, and joining the thread before its handle goes. The platform
// files (platform_thread_posix.cpp, platform_thread_win.cpp) start, join and
// name threads.

#include "platform_thread.hpp"

#include <exception>
#include <memory>
#include <utility>

#include "kiln_base/fatal.hpp"
#include "kiln_base/task_failure.hpp"

namespace kiln_base::detail {

void run_thread_start(ThreadStart* start) noexcept {
  const std::unique_ptr<ThreadStart> owned(start);
  set_current_thread_name(owned->name);
  try {
    owned->body();
  } catch (...) {
    report_fault("A kiln thread ended abnormally", TaskFailure::from_exception(std::current_exception()));
  }
}

PlatformThread::PlatformThread() noexcept = default;
PlatformThread::PlatformThread(NativePtr native) noexcept : native_(std::move(native)) {}
PlatformThread::PlatformThread(PlatformThread&& other) noexcept = default;

PlatformThread& PlatformThread::operator=(PlatformThread&& other) noexcept {
  if (this != &other) {
    join();
    native_ = std::move(other.native_);
  }
  return *this;
}

PlatformThread::~PlatformThread() { join(); }

}  // namespace kiln_base::detail
