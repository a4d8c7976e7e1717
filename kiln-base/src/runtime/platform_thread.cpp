// The members of PlatformThread that do not depend on the platform: moving a
// thread handle and joining the thread before its handle goes. The platform
// files (platform_thread_posix.cpp, platform_thread_win.cpp) start, join and
// name threads.

#include "platform_thread.hpp"

#include <utility>

namespace kiln_base::detail {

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
