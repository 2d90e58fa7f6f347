// A CPU load on this process's own cores, for benchmarks that report their
// figure on a loaded machine too: one child process a core the process may
// run on (its affinity, as taskset set it), pinned there and spinning until
// the BusyLoops that started it ends. The children are processes, not
// threads, so that the process's own CPU counters leave them out. Not
// thread-safe; one at a time.
#pragma once

#include <sched.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace bench_support {

class BusyLoops {
 public:
  BusyLoops() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(cpu, &allowed)) continue;
      const pid_t child = ::fork();
      if (child == 0) {
        // Only system calls and a spin after the fork of a threaded process.
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        ::sched_setaffinity(0, sizeof one, &one);
        for (;;) asm volatile("" ::: "memory");
      }
      if (child > 0) children_.push_back(child);
    }
  }
  ~BusyLoops() {
    for (const pid_t child : children_) ::kill(child, SIGKILL);
    for (const pid_t child : children_) ::waitpid(child, nullptr, 0);
  }
  BusyLoops(const BusyLoops&) = delete;
  BusyLoops& operator=(const BusyLoops&) = delete;

  // How many cores carry a loop.
  std::size_t cores() const noexcept { return children_.size(); }

 private:
  std::vector<pid_t> children_;
};

}  // namespace bench_support
