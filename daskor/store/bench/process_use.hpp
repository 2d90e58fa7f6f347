// The process's CPU time so far (user and system, every thread: both ends of
// an in-process pair included), seconds, and its threads' context switches:
// a thread that hands work to another asleep wakes it, and both switch.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>

namespace bench_support {

// The CPU time (user and system, seconds) of the process's threads named
// `name` (as /proc shows a thread's name: the runtime's "vis-sqlite" is a
// SQLite lane), those still running; with `prefix`, of those whose name
// begins so ("vis-w": the runtime's workers).
inline double threads_cpu_seconds(std::string_view name, bool prefix = false) {
  double ticks = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string thread_name;
    std::getline(comm, thread_name);
    if (prefix ? !std::string_view(thread_name).starts_with(name) : thread_name != name) continue;
    std::ifstream stat_file(task.path() / "stat");
    const std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    // The fields after the name's closing parenthesis: state is field 3,
    // utime 14 and stime 15.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    for (int k = 3; k <= 15 && fields >> field; ++k)
      if (k >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// `switches` counts both kinds; `voluntary` those of a thread that went to
// sleep itself (waiting for another, most often), not the ones of a thread
// the kernel took the core from, which a loaded machine adds.
struct ProcessUse {
  double cpu = 0;
  double switches = 0;
  double voluntary = 0;
  static ProcessUse now() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return {seconds(usage.ru_utime) + seconds(usage.ru_stime), static_cast<double>(usage.ru_nvcsw + usage.ru_nivcsw),
            static_cast<double>(usage.ru_nvcsw)};
  }
  // What was spent from `before` to now.
  static ProcessUse since(const ProcessUse& before) { return now() - before; }
  friend ProcessUse operator-(const ProcessUse& a, const ProcessUse& b) {
    return {a.cpu - b.cpu, a.switches - b.switches, a.voluntary - b.voluntary};
  }
  ProcessUse& operator+=(const ProcessUse& more) {
    cpu += more.cpu;
    switches += more.switches;
    voluntary += more.voluntary;
    return *this;
  }
};

}  // namespace bench_support
