#pragma once
// What a runtime is made of, behind `RuntimeHandle` and
// `CurrentThreadRuntime`: the `io_context`, the worker threads of a
// multi-thread runtime and the blocking pool, and the calling thread's
// current runtime.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "blocking_pool.hpp"
#include "kiln_base/runtime.hpp"
#include "kiln_error_set/io_error.hpp"
#include "platform_thread.hpp"

namespace kiln_base::detail {

// An `io_context` that can destroy its queued handlers on request, when its
// runtime shuts down, rather than when the last handle to it goes away. The
// coroutines those handlers would have resumed may hold handles themselves.
class RuntimeIoContext : public asio::io_context {
 public:
  RuntimeIoContext() = default;
  void destroy_pending_handlers() { shutdown(); }
};

struct MultiThreadOptions {
  std::size_t worker_threads = 1;
  std::size_t max_blocking_threads = 1;
  std::chrono::milliseconds blocking_idle_timeout{10'000};
  // Called once for each thread the runtime starts, workers and blocking
  // threads alike.
  std::function<std::string()> thread_name{};
};

class RuntimeCore : public std::enable_shared_from_this<RuntimeCore> {
 public:
  [[nodiscard]] static std::expected<std::shared_ptr<RuntimeCore>, kiln_error_set::IoError>
  create_current_thread(RuntimeOptions options);

  // Starts every worker thread before it returns.
  [[nodiscard]] static std::expected<std::shared_ptr<RuntimeCore>, kiln_error_set::IoError>
  create_multi_thread(MultiThreadOptions options);

  ~RuntimeCore();
  RuntimeCore(const RuntimeCore&) = delete;
  RuntimeCore& operator=(const RuntimeCore&) = delete;

  [[nodiscard]] RuntimeFlavor flavor() const noexcept { return flavor_; }
  [[nodiscard]] RuntimeIoContext& io() noexcept { return io_; }
  [[nodiscard]] BlockingPool& blocking_pool() noexcept { return blocking_pool_; }

  // Stops the workers, shuts the blocking pool down and destroys every
  // handler still queued. Idempotent.
  // REQUIRES: not called from one of the runtime's own threads.
  void shutdown();

 private:
  RuntimeCore(RuntimeFlavor flavor, BlockingPool::Options pool_options);

  void run_worker();

  const RuntimeFlavor flavor_;
  RuntimeIoContext io_;
  BlockingPool blocking_pool_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep_alive_;
  std::vector<PlatformThread> workers_;
  bool shut_down_ = false;
};

// The runtime the calling thread runs inside, or null.
[[nodiscard]] RuntimeCore* current_runtime() noexcept;

// Makes `core` the calling thread's current runtime for the scope's length.
class CurrentRuntimeScope {
 public:
  explicit CurrentRuntimeScope(RuntimeCore* core) noexcept;
  ~CurrentRuntimeScope();
  CurrentRuntimeScope(const CurrentRuntimeScope&) = delete;
  CurrentRuntimeScope& operator=(const CurrentRuntimeScope&) = delete;

 private:
  RuntimeCore* previous_;
};

}  // namespace kiln_base::detail
