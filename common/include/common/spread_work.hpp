// Spreads the independent CPU work of one batch (signature checks,
// signatures, fingerprints, features) over the workers of the runtime that
// runs the awaiting task, so that a batch from one caller still uses several
// cores.
//
//   std::vector<Result> out(items.size());
//   co_await common::spread_over_workers(items.size(), [&](std::size_t i) noexcept { out[i] = work(items[i]); });
//
// `item(i)` runs exactly once for every i in [0, count), in no set order and
// possibly on several threads at once, so it writes only to slot i of what it
// fills; the caller reads the slots in order afterwards, which keeps results
// (and the first failure) in batch order. `item` must not throw. The awaiting
// task is suspended meanwhile, so its own worker takes items too.
//
// Handing items to other workers costs a few tens of microseconds (posting,
// waking threads, resuming the task on its strand), about what a few dozen
// signatures save; fewer than `inline_below` items (kSpreadInlineBelow unless
// the caller knows its items are heavier or lighter) run on the awaiting
// task's own thread, in order, and so does everything when the task is not
// one the runtime started (spawn, block_on) or the runtime has a single
// worker. Wherever they run, items log inside the
// awaiting task's spans (common/log.hpp); they open none of their own.
//
// Ownership: the task borrows `item` (by reference) and whatever it captures,
// so both must live until the task completes: await it in the expression that
// makes it, as above.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/export.hpp"
#include "common/log.hpp"
#include "common/task.hpp"

namespace common {

inline constexpr std::size_t kSpreadInlineBelow = 32;

// The worker count of the runtime whose worker thread calls it; 0 on any
// other thread (a lane's, the host's).
std::size_t current_runtime_workers() noexcept;

namespace detail {
struct TaskWorkers {
  boost::asio::io_context::executor_type executor;
  std::size_t count;
};
// The workers of the runtime whose task runs on `executor` (the task's
// strand); nothing for an executor of anything else.
std::optional<TaskWorkers> task_workers(const boost::asio::any_io_executor& executor) noexcept;
}  // namespace detail

template <class Item>
Task<void> spread_over_workers(std::size_t count, const Item& item, std::size_t inline_below = kSpreadInlineBelow) {
  const auto executor = co_await boost::asio::this_coro::executor;
  const std::optional<detail::TaskWorkers> pool = detail::task_workers(executor);
  if (!pool || count < std::max<std::size_t>(inline_below, 2) || pool->count <= 1) {
    for (std::size_t i = 0; i < count; ++i) item(i);
    co_return;
  }
  const auto workers = pool->executor;
  const std::size_t jobs = std::min(count, pool->count);

  // Each job takes the next unclaimed item until none is left; the last job
  // to finish resumes the awaiting task on its own strand.
  auto start = [&item, count, jobs, workers](auto handler) {
    using Handler = decltype(handler);
    struct Shared {
      explicit Shared(Handler h, std::size_t jobs) : done(std::move(h)), running(jobs) {}
      std::optional<Handler> done;
      std::atomic<std::size_t> next{0};
      std::atomic<std::size_t> running;
    };
    auto shared = std::make_shared<Shared>(std::move(handler), jobs);
    for (std::size_t j = 0; j < jobs; ++j) {
      // A copy of the task's spans per job, as jobs run at once.
      auto spans = log::SpanSnapshot::of_calling_task();
      boost::asio::post(workers, [shared, &item, count, spans] {
        {
          log::detail::ShowSpans shown(spans ? spans->context() : nullptr);
          for (std::size_t i = shared->next.fetch_add(1); i < count; i = shared->next.fetch_add(1)) item(i);
        }
        if (shared->running.fetch_sub(1) == 1) {
          Handler done = std::move(*shared->done);
          shared->done.reset();
          const auto resume_on = boost::asio::get_associated_executor(done);
          boost::asio::post(resume_on, std::move(done));
        }
      });
    }
  };
  // Built in statements of their own: g++ 12 destroys a capturing lambda
  // made inside a co_await expression twice.
  auto all_done = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void()>(std::move(start),
                                                                                            boost::asio::use_awaitable);
  co_await std::move(all_done);
}

}  // namespace common
