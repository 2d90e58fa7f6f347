// A runtime whose threads the process's limits leave no room for: its start
// fails with why and leaves no thread behind, and nothing waits for threads
// that never started.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "common/runtime.hpp"
#include "runtime_test_support.hpp"

namespace common {
namespace runtime_limits_test {

using namespace std::chrono_literals;

// The process's address space now, in bytes.
std::size_t address_space_in_use() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// How a child that tried to start a runtime under the limit ended.
enum Ending : int { refused_with_why = 10, started = 11, other_error = 12, no_limit = 13 };

// In a child of its own (a limit is the whole process's): the runtime of
// `options` started under an address-space limit a little above what the
// child holds, too tight for the stacks of the threads asked for. How the
// child ended, or none when it did not end within the safety limit (it was
// killed).
std::optional<int> start_under_a_tight_limit(RuntimeOptions options) {
  const pid_t child = ::fork();
  if (child == 0) {
    const rlim_t limit = address_space_in_use() + 48 * 1024 * 1024;
    const rlimit tight{limit, limit};
    if (::setrlimit(RLIMIT_AS, &tight) != 0) ::_exit(no_limit);
    int ending = started;
    try {
      auto runtime = Runtime::create(options);
    } catch (const std::system_error& e) {
      const std::string why = e.what();
      ending = why.starts_with("starting ") ? refused_with_why : other_error;
    } catch (...) {
      ending = other_error;
    }
    ::_exit(ending);
  }
  const auto deadline = std::chrono::steady_clock::now() + testing::kSafetyLimit;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(child, &status, WNOHANG) == child) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return -WTERMSIG(status);  // a crash, std::terminate among them
    }
    std::this_thread::sleep_for(10ms);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
  return std::nullopt;
}

TEST(RuntimeLimits, AStartTheLimitsLeaveNoRoomForFailsWithWhyAndHangsNowhere) {
  struct Case {
    const char* name;
    RuntimeOptions options;
  };
  const Case cases[] = {
      {"a worker cannot start", {.worker_threads = 64, .blocking_threads = 1}},
      {"a thread of the general lane cannot start", {.worker_threads = 1, .blocking_threads = 64}},
  };
  for (const Case& c : cases) {
    const auto ended = start_under_a_tight_limit(c.options);
    ASSERT_TRUE(ended) << c.name << ": hung";
    EXPECT_EQ(*ended, refused_with_why) << c.name;
  }
}

}  // namespace runtime_limits_test
}  // namespace common
