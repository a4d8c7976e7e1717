// The blocking thread pool of a runtime.

#include "blocking_pool.hpp"

#include <memory>
#include <utility>

#include "kiln_error_set/io_error.hpp"

namespace kiln_base::detail {

BlockingPool::BlockingPool(Options options) : options_(std::move(options)) {}

BlockingPool::~BlockingPool() { shutdown(); }

std::expected<void, kiln_error_set::SharedError> BlockingPool::submit(Job&& job) {
  std::unique_lock lock(mutex_);
  if (shut_down_) {
    return std::unexpected(
        std::make_shared<const kiln_error_set::StringError>("the runtime's blocking pool has shut down"));
  }
  if (idle_ > 0) {
    --idle_;
    ++notified_;
    queue_.push_back(std::move(job));
    wake_.notify_one();
    return {};
  }
  if (thread_count_ < options_.max_threads) {
    if (auto started = start_thread_locked(); !started && thread_count_ == 0) {
      // Nothing would ever take the job.
      return started;
    }
    // Without a new thread, one of the busy ones takes the job when it is done.
  }
  queue_.push_back(std::move(job));
  return {};
}

std::expected<void, kiln_error_set::SharedError> BlockingPool::start_thread_locked() {
  const std::uint64_t id = next_id_++;
  std::string name = options_.thread_name ? options_.thread_name() : std::string("kiln-blocking");
  auto thread = PlatformThread::start(ThreadOptions{.name = std::move(name)}, [this, id] { run_thread(id); });
  if (!thread) {
    return std::unexpected(std::make_shared<const kiln_error_set::IoError>(std::move(thread.error())));
  }
  // The new thread needs the lock before it looks at anything, so it cannot
  // miss its own entry.
  threads_.emplace(id, std::move(*thread));
  ++thread_count_;
  return {};
}

void BlockingPool::run_thread(std::uint64_t id) {
  if (options_.on_thread_start) options_.on_thread_start();

  std::unique_lock lock(mutex_);
  for (;;) {
    while (!queue_.empty()) {
      Job job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      job();
      // Destroyed before the lock is taken again: what it owns may post work
      // or take locks of its own.
      job = nullptr;
      lock.lock();
    }
    if (shut_down_) break;

    ++idle_;
    const auto deadline = std::chrono::steady_clock::now() + options_.idle_timeout;
    bool woken = false;
    for (;;) {
      if (notified_ > 0) {
        --notified_;
        woken = true;
        break;
      }
      if (shut_down_) {
        --idle_;
        break;
      }
      if (wake_.wait_until(lock, deadline) == std::cv_status::timeout && notified_ == 0) {
        --idle_;
        break;
      }
    }
    if (!woken) break;
  }

  --thread_count_;
  PlatformThread previous;
  if (!shut_down_) {
    // `shutdown` joins the threads it finds in `threads_`; a thread that ends
    // before that hands its handle on.
    auto node = threads_.extract(id);
    previous = std::exchange(last_exited_, std::move(node.mapped()));
  }
  lock.unlock();
  previous.join();
}

void BlockingPool::shutdown() {
  std::list<Job> dropped;
  std::map<std::uint64_t, PlatformThread> threads;
  PlatformThread last_exited;
  {
    std::lock_guard lock(mutex_);
    shut_down_ = true;
    dropped.swap(queue_);
    threads.swap(threads_);
    last_exited = std::move(last_exited_);
    wake_.notify_all();
  }
  // Outside the lock: a dropped job reports its cancellation to whoever waits.
  dropped.clear();
  for (auto& [id, thread] : threads) thread.join();
  last_exited.join();
}

}  // namespace kiln_base::detail
