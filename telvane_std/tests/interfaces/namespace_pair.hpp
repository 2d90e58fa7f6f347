#pragma once
// Two network namespaces for the tests that need a link of their own (the
// AutoInterface's multicast discovery), and runtimes whose threads live in
// one of them. Making namespaces needs root; the tests skip without it.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/runtime.hpp"
#include "interfaces/interface_test_support.hpp"

namespace telvane_std_tests {

// Two network namespaces joined by a veth pair, each end with a fixed
// link-local address. Removed again at the end.
class NamespacePair {
 public:
  NamespacePair() {
    const int id = getpid() % 100000;
    a_ = fmt::format("tvmesh-a-{}", id);
    b_ = fmt::format("tvmesh-b-{}", id);
    link_a_ = fmt::format("mna{}", id);
    link_b_ = fmt::format("mnb{}", id);
    const std::vector<std::string> steps = {
        fmt::format("ip netns add {}", a_),
        fmt::format("ip netns add {}", b_),
        fmt::format("ip link add {} type veth peer name {}", link_a_, link_b_),
        fmt::format("ip link set {} netns {}", link_a_, a_),
        fmt::format("ip link set {} netns {}", link_b_, b_),
        fmt::format("ip -n {} link set {} addrgenmode none", a_, link_a_),
        fmt::format("ip -n {} link set {} addrgenmode none", b_, link_b_),
        fmt::format("ip -n {} addr add fe80::a1:2:3:4/64 dev {} nodad", a_, link_a_),
        fmt::format("ip -n {} addr add fe80::b1:5:6:7/64 dev {} nodad", b_, link_b_),
        fmt::format("ip -n {} link set {} up", a_, link_a_),
        fmt::format("ip -n {} link set {} up", b_, link_b_),
    };
    for (const auto& step : steps) {
      if (std::system((step + " 2>/dev/null").c_str()) != 0) {
        failed_step_ = step;
        return;
      }
    }
    ok_ = true;
  }
  ~NamespacePair() {
    (void)std::system(fmt::format("ip netns del {} 2>/dev/null", a_).c_str());
    (void)std::system(fmt::format("ip netns del {} 2>/dev/null", b_).c_str());
  }
  bool ok() const { return ok_; }
  const std::string& failed_step() const { return failed_step_; }
  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }
  const std::string& link_a() const { return link_a_; }
  const std::string& link_b() const { return link_b_; }

 private:
  std::string a_, b_, link_a_, link_b_, failed_step_;
  bool ok_ = false;
};

// A runtime whose threads live in namespace `ns`: a thread that enters it
// creates the runtime, and the workers inherit the namespace.
inline std::shared_ptr<common::Runtime> runtime_in(const std::string& ns) {
  std::shared_ptr<common::Runtime> out;
  std::thread([&] {
    const int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    if (setns(fd, CLONE_NEWNET) == 0) {
      out = interface_test_support::small_runtime();
    }
    close(fd);
  }).join();
  return out;
}

}  // namespace telvane_std_tests
