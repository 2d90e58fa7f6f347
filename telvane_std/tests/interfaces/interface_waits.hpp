#pragma once
// The serial and LoRaNode tests' waits (interface_test_support.hpp with a
// default bound) and their runtime fixture.

#include <chrono>
#include <functional>
#include <stdexcept>

#include <gtest/gtest.h>

#include "common/runtime.hpp"
#include "common/task.hpp"
#include "interfaces/interface_test_support.hpp"
#include "telvane_std/interfaces/interface_handle.hpp"
#include "telvane_std/interfaces/serial.hpp"

namespace telvane_std_tests {

inline constexpr std::chrono::milliseconds kWaitBound{10'000};

inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds bound = kWaitBound) {
  return interface_test_support::eventually(condition, bound);
}
using interface_test_support::receive_within;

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
