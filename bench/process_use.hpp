// The process's CPU time so far (user and system, every thread: both ends of
// an in-process pair included), seconds, and its threads' context switches:
// a thread that hands work to another asleep wakes it, and both switch.
#pragma once

#include <sys/resource.h>

namespace bench_support {

struct ProcessUse {
  double cpu = 0;
  double switches = 0;
  static ProcessUse now() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return {seconds(usage.ru_utime) + seconds(usage.ru_stime), static_cast<double>(usage.ru_nvcsw + usage.ru_nivcsw)};
  }
  // What was spent from `before` to now.
  static ProcessUse since(const ProcessUse& before) {
    const ProcessUse here = now();
    return {here.cpu - before.cpu, here.switches - before.switches};
  }
  ProcessUse& operator+=(const ProcessUse& more) {
    cpu += more.cpu;
    switches += more.switches;
    return *this;
  }
};

}  // namespace bench_support
