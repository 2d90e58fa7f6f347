#include "common/runtime.hpp"

#include <algorithm>
#include <cstdio>

namespace common {
namespace {

thread_local const Runtime* current_runtime = nullptr;

std::size_t default_workers() { return std::max<std::size_t>(1, std::thread::hardware_concurrency()); }

void report_detached_failure(const char* what) {
  std::fprintf(stderr, "runtime: detached task failed: %s\n", what);
}

}  // namespace

std::shared_ptr<Runtime> Runtime::create(RuntimeOptions options) {
  // The last reference may be dropped inside one of the runtime's own tasks; a
  // runtime cannot join its own threads, so destruction then moves to a thread
  // of its own.
  return std::shared_ptr<Runtime>(new Runtime(options), [](Runtime* runtime) {
    if (runtime->on_runtime_thread()) {
      std::thread([runtime] { delete runtime; }).detach();
    } else {
      delete runtime;
    }
  });
}

Runtime::Runtime(RuntimeOptions options)
    : io_(),
      work_(boost::asio::make_work_guard(io_)),
      blocking_(options.blocking_threads != 0
                    ? options.blocking_threads
                    : std::max<std::size_t>(
                          4, 2 * (options.worker_threads ? options.worker_threads : default_workers()))) {
  const std::size_t n = options.worker_threads ? options.worker_threads : default_workers();
  workers_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    workers_.emplace_back([this] {
      current_runtime = this;
      io_.run();
      current_runtime = nullptr;
    });
  }
}

Runtime::~Runtime() {
  shutdown();
  join_threads();
}

bool Runtime::on_runtime_thread() const { return current_runtime == this; }

void Runtime::mark_current_thread() const { current_runtime = this; }

void Runtime::guard_not_on_runtime_thread() const {
  if (on_runtime_thread()) throw std::logic_error("block_on called from a runtime thread");
}

void Runtime::spawn(Task<void> task) {
  boost::asio::co_spawn(io_, std::move(task), [](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      report_detached_failure(e.what());
    } catch (...) {
      report_detached_failure("(opaque panic payload)");
    }
  });
}

void Runtime::shutdown() {
  if (stopped_.exchange(true)) return;
  work_.reset();
  io_.stop();
  blocking_.stop();
  if (!on_runtime_thread()) join_threads();
}

void Runtime::join_threads() {
  for (auto& t : workers_)
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  blocking_.join();
}

}  // namespace common
