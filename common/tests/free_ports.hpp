#pragma once
// Loopback ports for tests whose server is given a port to bind (a mesh
// interface, the relay's listener) rather than binding port 0 and saying
// which one it got. A port that bind(0) hands out lies in the kernel's
// ephemeral range (32768 and up), where the outgoing connections of the tests
// running beside this one take their local ports: one of them may take it
// between the draw and the server's bind. These are drawn below that range
// at random and checked free on 127.0.0.1 first, so only another test drawing
// the same number at the same moment could take one; started_on_free_ports
// then draws again.

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>
#include <gtest/gtest.h>

namespace test_ports {

// Whether 127.0.0.1 `port` can be bound now (TCP, and UDP when asked).
inline bool bindable(std::uint16_t port, bool udp_too = false) {
  boost::asio::io_context io;
  const auto loopback = boost::asio::ip::make_address("127.0.0.1");
  boost::system::error_code ec;
  boost::asio::ip::tcp::acceptor tcp(io);
  tcp.open(boost::asio::ip::tcp::v4(), ec);
  if (!ec) tcp.bind({loopback, port}, ec);
  if (ec || !udp_too) return !ec;
  boost::asio::ip::udp::socket udp(io);
  udp.open(boost::asio::ip::udp::v4(), ec);
  if (!ec) udp.bind({loopback, port}, ec);
  return !ec;
}

// The first of `count` consecutive ports free right now (for UDP as well
// when `udp_too`); 0, with a test failure, when 200 draws found none.
inline std::uint16_t free_ports(int count = 1, bool udp_too = false) {
  static std::mt19937 draw{std::random_device{}()};
  std::uniform_int_distribution<int> below_ephemeral(20000, 32000);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int first = below_ephemeral(draw);
    bool all = true;
    for (int i = 0; i < count && all; ++i) all = bindable(static_cast<std::uint16_t>(first + i), udp_too);
    if (all) return static_cast<std::uint16_t>(first);
  }
  ADD_FAILURE() << "no " << count << " free consecutive loopback ports";
  return 0;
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
