// Helpers of the runtime tests: waiting for a condition with a safety limit
// (a test fails instead of hanging), a gate that holds lane jobs until the
// test opens it, the outcome of a block_on made on a thread of its own, and
// the names of the process's threads.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "common/runtime.hpp"

namespace common::testing {

using namespace std::chrono_literals;

// Long enough never to be reached when the code works; a hang fails instead.
inline constexpr auto kSafetyLimit = 30s;

// `limit` is for a wait whose work grows with the machine's load (hundreds
// of handshakes at once), where the usual limit can be reached on a busy
// machine although nothing hangs.
template <class Pred>
bool eventually(Pred pred, std::chrono::steady_clock::duration limit = kSafetyLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

// Closed until opened; waiting on a closed gate ends at the safety limit.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kSafetyLimit, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// What a block_on returned: its value, or the text of what it threw.
struct Outcome {
  bool ok = false;
  std::string text;  // the value as text, or the exception's what()
};

// Starts `runtime->block_on(make_task())` on a thread of its own, as a host
// thread would.
template <class MakeTask>
std::future<Outcome> block_on_elsewhere(std::shared_ptr<Runtime> runtime, MakeTask make_task) {
  return std::async(std::launch::async, [runtime = std::move(runtime), make_task = std::move(make_task)]() mutable {
    try {
      auto value = runtime->block_on(make_task());
      return Outcome{true, std::to_string(value)};
    } catch (const std::exception& e) {
      return Outcome{false, e.what()};
    }
  });
}

// The name of each thread of this process, by thread id.
inline std::map<std::string, std::string> thread_names() {
  std::map<std::string, std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names[task.path().filename().string()] = name;
  }
  return names;
}

// The names of the threads that are not among `before`.
inline std::multiset<std::string> names_since(const std::map<std::string, std::string>& before) {
  std::multiset<std::string> added;
  for (const auto& [tid, name] : thread_names())
    if (!before.contains(tid)) added.insert(name);
  return added;
}

template <class T>
bool finishes(std::future<T>& future) {
  return future.wait_for(kSafetyLimit) == std::future_status::ready;
}

}  // namespace common::testing
