#pragma once
// The process's asynchronous runtime: one Boost.Asio io_context driven by a
// pool of worker threads (C++20 coroutines run there), and a separate pool for
// work that blocks (SQLite, libpq, TPM commands), so that blocking calls never
// stall the workers. Foreign callers (Python, the C ABI) block on it with
// `block_on` from threads that are not its own.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <vector>

namespace common {

template <class T>
using Task = boost::asio::awaitable<T>;

struct RuntimeOptions {
  std::size_t worker_threads = 0;    // 0: one per core
  std::size_t blocking_threads = 0;  // 0: twice the workers, at least 4
};

class Runtime : public std::enable_shared_from_this<Runtime> {
 public:
  static std::shared_ptr<Runtime> create(RuntimeOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  std::size_t worker_count() const { return workers_.size(); }

  // True on one of this runtime's worker threads (or blocking-pool threads).
  bool on_runtime_thread() const;

  // Runs `task` to completion on the workers and returns its result or rethrows
  // its exception. Refuses (std::logic_error) when called from a runtime thread,
  // which would deadlock the pool.
  template <class T>
  T block_on(Task<T> task) {
    guard_not_on_runtime_thread();
    auto future = boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
    return future.get();
  }

  // Starts `task` detached: nobody awaits it; an exception ends that task only
  // and is logged.
  void spawn(Task<void> task);

  // Runs a plain callable that may block on the blocking pool and resumes the
  // awaiting coroutine on the workers with its result.
  template <class F>
  Task<std::invoke_result_t<F>> run_blocking(F fn) {
    using R = std::invoke_result_t<F>;
    auto self = shared_from_this();  // the pool must outlive the call
    co_return co_await boost::asio::co_spawn(
        blocking_.get_executor(),
        [this, fn = std::move(fn)]() mutable -> Task<R> {
          mark_current_thread();
          co_return fn();
        },
        boost::asio::use_awaitable);
  }

  // Stops the runtime: unfinished tasks are dropped. Joins the threads unless
  // called from one of them (the destructor joins them then). Safe to call twice.
  void shutdown();

 private:
  explicit Runtime(RuntimeOptions options);
  void guard_not_on_runtime_thread() const;
  void mark_current_thread() const;
  void join_threads();

  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  boost::asio::thread_pool blocking_;
  std::vector<std::thread> workers_;
  std::atomic<bool> stopped_{false};
};

}  // namespace common
