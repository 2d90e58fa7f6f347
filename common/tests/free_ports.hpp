#pragma once
// Loopback ports for tests whose server is given a port to bind (a mesh
// interface, the relay's listener) rather than binding port 0 and saying
// which one it got. A port that bind(0) hands out lies in the kernel's
// ephemeral range (net.ipv4.ip_local_port_range, 32768 to 60999 by default),
// where the outgoing connections of the tests running beside this one take
// their local ports: one of them may take it between the draw and the
// server's bind. These are drawn outside that range, as the machine sets it,
// at random, checked free on 127.0.0.1, and claimed: a lock on a file named
// after the port, which the kernel lets go when the drawing process ends, so
// no two tests (common/tests/python/free_ports.py claims the same files) draw
// the same port while both run, nor one test the same port twice. Only a
// program that is not one of these tests can still bind a drawn port first;
// started_on_free_ports then draws again. The draw itself is
// ports/claimed_ports.hpp, which the benchmarks share.

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "ports/claimed_ports.hpp"

namespace test_ports {

// The first of `count` consecutive ports free right now (for UDP as well
// when `udp_too`); 0, with a test failure, when 200 draws found none.
inline std::uint16_t free_ports(int count = 1, bool udp_too = false) {
  const std::uint16_t first = draw_free_ports(count, udp_too);
  if (first == 0) ADD_FAILURE() << "no " << count << " free consecutive loopback ports";
  return first;
}

inline std::uint16_t free_tcp_port() { return free_ports(1); }
inline std::uint16_t free_udp_port() { return free_ports(1, true); }

// What `start(port)` returns (a result whose error has message()), `port`
// the first of `count` consecutive ports free when drawn. While start fails
// because another test bound one of them first (its message holds the C
// library's text of EADDRINUSE), ports are drawn again; any other failure,
// or the last of 20 draws, is returned as it is. A start that fails must
// leave nothing running.
template <class Start>
auto started_on_free_ports(Start&& start, int count = 1, bool udp_too = false) {
  const std::string in_use = std::strerror(EADDRINUSE);
  for (int draw = 1;; ++draw) {
    auto started = start(free_ports(count, udp_too));
    if (started || draw == 20 || started.error().message().find(in_use) == std::string::npos) return started;
  }
}

}  // namespace test_ports
