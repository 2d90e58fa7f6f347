// Spreads the independent CPU work of one batch (signature checks, scrub
// signatures, fingerprints, features) over the threads of the runtime that
// runs the awaiting task, so that a batch from one caller still uses several
// cores.
//
//   std::vector<Result> out(items.size());
//   co_await spread_over_workers(items.size(), [&](std::size_t i) noexcept { out[i] = work(items[i]); });
//
// `item(i)` runs exactly once for every i in [0, count), in no set order and
// possibly on several threads at once, so it writes only to slot i of what it
// fills; the caller reads the slots in order afterwards, which keeps results
// (and the first failure) in batch order. `item` must not throw. The awaiting
// task is suspended meanwhile, so its own worker takes items too. A task that
// runs on any executor other than a runtime task's strand gets every item on
// its own thread, in order.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/task.hpp"

namespace daskor::ingest::detail {

// Items below this count are not worth a thread hop.
inline constexpr std::size_t kSpreadMinItems = 4;

template <class Item>
common::Task<void> spread_over_workers(std::size_t count, const Item& item) {
  using WorkerStrand = boost::asio::strand<boost::asio::io_context::executor_type>;
  const auto executor = co_await boost::asio::this_coro::executor;
  const WorkerStrand* strand = executor.template target<WorkerStrand>();
  const std::size_t threads = std::max<std::size_t>(1, std::thread::hardware_concurrency());
  if (strand == nullptr || count < kSpreadMinItems || threads == 1) {
    for (std::size_t i = 0; i < count; ++i) item(i);
    co_return;
  }
  const auto workers = strand->get_inner_executor();
  const std::size_t jobs = std::min(count, threads);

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
      boost::asio::post(workers, [shared, &item, count] {
        for (std::size_t i = shared->next.fetch_add(1); i < count; i = shared->next.fetch_add(1)) item(i);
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

}  // namespace daskor::ingest::detail
