// POSIX half of platform_thread.hpp: pthreads, named with
// pthread_setname_np from inside the new thread.

#include "platform_thread.hpp"

#include <pthread.h>

#include <algorithm>
#include <memory>
#include <utility>

namespace kiln_base::detail {

struct PlatformThread::Native {
  pthread_t id;
};

namespace {

// Linux rejects names longer than this, rather than cutting them.
constexpr std::size_t kMaxNameBytes = 15;

void* run_thread(void* argument) {
  run_thread_start(static_cast<ThreadStart*>(argument));
  return nullptr;
}

// Owns a pthread attribute object for the length of one start.
class ThreadAttributes {
 public:
  ThreadAttributes() : status_(::pthread_attr_init(&attributes_)) {}
  ~ThreadAttributes() {
    if (status_ == 0) ::pthread_attr_destroy(&attributes_);
  }
  ThreadAttributes(const ThreadAttributes&) = delete;
  ThreadAttributes& operator=(const ThreadAttributes&) = delete;

  [[nodiscard]] int status() const noexcept { return status_; }
  [[nodiscard]] pthread_attr_t* get() noexcept { return &attributes_; }

 private:
  pthread_attr_t attributes_{};
  int status_;
};

}  // namespace

std::expected<PlatformThread, kiln_error_set::IoError> PlatformThread::start(ThreadOptions options,
                                                                             Body body) {
  ThreadAttributes attributes;
  if (attributes.status() != 0) {
    return std::unexpected(kiln_error_set::IoError::from_os(attributes.status()));
  }
  if (options.stack_size != 0) {
    if (const int status = ::pthread_attr_setstacksize(attributes.get(), options.stack_size); status != 0) {
      return std::unexpected(kiln_error_set::IoError::from_os(status));
    }
  }

  auto block = std::make_unique<ThreadStart>(ThreadStart{std::move(options.name), std::move(body)});
  NativePtr native(new Native{});
  if (const int status = ::pthread_create(&native->id, attributes.get(), run_thread, block.get());
      status != 0) {
    return std::unexpected(kiln_error_set::IoError::from_os(status));
  }
  // The new thread owns the block from here on.
  static_cast<void>(block.release());
  return PlatformThread(std::move(native));
}

void PlatformThread::NativeDeleter::operator()(Native* native) const noexcept { delete native; }

void PlatformThread::join() noexcept {
  if (!native_) return;
  ::pthread_join(native_->id, nullptr);
  native_.reset();
}

void set_current_thread_name(std::string_view name) noexcept {
  char text[kMaxNameBytes + 1] = {};
  const std::size_t length = std::min(name.size(), kMaxNameBytes);
  std::copy_n(name.data(), length, text);
  // A name is a help for whoever reads a thread list; failing to set one
  // changes nothing else.
  static_cast<void>(::pthread_setname_np(::pthread_self(), text));
}

}  // namespace kiln_base::detail
