// Waiting on interfaces with a bound, for the interface tests: a test that
// waits for a packet, a handle or a condition fails after the bound instead
// of hanging. The waits are started from the test's thread.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include "common/runtime.hpp"
#include "telvane_std/interfaces/interface_handle.hpp"

namespace interface_test_support {

using telvane_std::interfaces::Bytes;
using telvane_std::interfaces::HandleQueue;
using telvane_std::interfaces::InterfaceHandle;

// Two workers, which the interface tasks and the test's waits share.
inline std::shared_ptr<common::Runtime> small_runtime() {
  common::RuntimeOptions options;
  options.worker_threads = 2;
  options.blocking_threads = 1;
  options.shutdown_grace = std::chrono::milliseconds(2000);
  return common::Runtime::create(options);
}

// Polls `condition` until it holds or `bound` passes.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The next packet of `handle` (nothing once it ended); throws when none
// comes within `bound`.
inline common::Task<std::optional<Bytes>> receive_within(InterfaceHandle& handle, std::chrono::milliseconds bound) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, bound);
  auto result = co_await (handle.receive() || timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  if (result.index() == 1) throw std::runtime_error("no packet within the bound");
  co_return std::get<0>(std::move(result));
}

// The next handle of `queue`, or nothing within `bound`.
inline common::Task<std::optional<InterfaceHandle>> pop_within(HandleQueue& queue, std::chrono::milliseconds bound) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, bound);
  auto result = co_await (queue.pop() || timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  if (result.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(result));
}

}  // namespace interface_test_support
