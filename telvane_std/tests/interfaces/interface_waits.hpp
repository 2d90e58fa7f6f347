#pragma once
// Bounded waits of the interface tests: a condition polled until it holds,
// and the next packet an interface delivers.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "common/runtime.hpp"
#include "common/task.hpp"
#include "telvane_std/interfaces/interface_handle.hpp"
#include "telvane_std/interfaces/serial.hpp"

namespace telvane_std_tests {

inline constexpr std::chrono::milliseconds kWaitBound{10'000};

inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds bound = kWaitBound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The next packet, nothing once the interface has ended; throws when the
// bound passes first.
inline common::Task<std::optional<telvane_std::interfaces::Bytes>> next_packet(
    telvane_std::interfaces::InterfaceHandle& handle, std::chrono::milliseconds bound) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, bound);
  auto result = co_await (handle.receive() || timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  if (result.index() == 1) throw std::runtime_error("no packet within the bound");
  co_return std::get<0>(std::move(result));
}

// A fixture with a small runtime of its own, shut down after each test, and
// the handle of an interface that must start.
class InterfaceRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    common::RuntimeOptions options;
    options.worker_threads = 2;
    options.blocking_threads = 2;
    runtime_ = common::Runtime::create(options);
  }
  void TearDown() override { runtime_->shutdown(); }

  static telvane_std::interfaces::InterfaceHandle started(
      tl::expected<telvane_std::interfaces::InterfaceHandle, telvane_std::interfaces::SetupError> handle) {
    if (!handle) throw std::runtime_error(handle.error().message());
    return std::move(*handle);
  }

  std::shared_ptr<common::Runtime> runtime_;
};

}  // namespace telvane_std_tests
