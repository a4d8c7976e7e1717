#pragma once
// The threads the runtimes and the compute pool start: named, and with a
// chosen stack size where a pool asks for one. platform_thread_posix.cpp and
// platform_thread_win.cpp implement this header; platform_thread.cpp holds
// what the two share.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "kiln_error_set/io_error.hpp"

namespace kiln_base::detail {

struct ThreadOptions {
  // Given to the operating system as the thread's name. Linux keeps at most
  // 15 bytes of it; the rest is cut off.
  std::string name;
  // Bytes of stack; 0 leaves the system's default.
  std::size_t stack_size = 0;
};

// An operating-system thread that is joined before it is destroyed.
class PlatformThread {
 public:
  using Body = std::move_only_function<void()>;

  // Starts a thread that names itself and runs `body`, which must not throw
  // (an exception that escapes it is reported as a fault and ends only the
  // thread). Fails with the system's error when the thread cannot be made.
  [[nodiscard]] static std::expected<PlatformThread, kiln_error_set::IoError> start(ThreadOptions options,
                                                                                    Body body);

  PlatformThread() noexcept;
  PlatformThread(PlatformThread&& other) noexcept;
  PlatformThread& operator=(PlatformThread&& other) noexcept;
  // Joins a thread that was not joined yet.
  ~PlatformThread();

  [[nodiscard]] bool joinable() const noexcept { return native_ != nullptr; }

  // Waits for the thread to end. REQUIRES: not called on the thread itself.
  void join() noexcept;

 private:
  // The system's handle. Defined, with its deleter, by each platform file;
  // the members shared by the platforms are in platform_thread.cpp.
  struct Native;
  struct NativeDeleter {
    void operator()(Native* native) const noexcept;
  };
  using NativePtr = std::unique_ptr<Native, NativeDeleter>;
  explicit PlatformThread(NativePtr native) noexcept;

  NativePtr native_;
};

// What a new thread starts with. The platform file hands one to the
// system's thread entry, which passes it to `run_thread_start`.
struct ThreadStart {
  std::string name;
  PlatformThread::Body body;
};

// The first thing a new thread does: names itself, runs the body (an
// exception that escapes it is reported as a fault and ends only the
// thread), and frees `start`.
void run_thread_start(ThreadStart* start) noexcept;

// Names the calling thread, as `ThreadOptions::name` describes.
void set_current_thread_name(std::string_view name) noexcept;

}  // namespace kiln_base::detail
