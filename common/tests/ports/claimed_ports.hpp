#pragma once
// Loopback ports for the servers of the tests (free_ports.hpp, which reports
// a failed draw as a test failure) and of the benchmarks that are given a
// port to bind rather than binding port 0: drawn at random outside the
// kernel's ephemeral range as the machine sets it (where the outgoing
// connections of the programs beside this one take their local ports),
// checked free on 127.0.0.1, and claimed by a lock on a file named after the
// port, which the kernel lets go when the drawing process ends, so that no
// two of these programs, C++ or Python (common/tests/python/free_ports.py
// claims the same files), draw the same port at once. Nothing here depends
// on a test framework.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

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

// Whether `port` is now this process's draw: false while another process,
// or an earlier draw of this one, holds its claim. The file stays open on
// purpose until the process ends. Where no claim can be written, the bind
// check alone decides.
inline bool claimed(std::uint16_t port) {
  static const std::string folder = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/vistrel-test-ports";
    if (::mkdir(path.c_str(), 0777) == 0) ::chmod(path.c_str(), 01777);  // shared by every user's tests
    return path;
  }();
  const int fd = ::open((folder + "/" + std::to_string(port)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return true;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  ::close(fd);
  return false;
}

// Where ports are drawn: from 20000 up to the kernel's ephemeral range, or
// above it when that leaves too few below; 20000 to 32000 when the range
// cannot be read or leaves too few either side.
inline std::pair<int, int> drawn_port_range() {
  constexpr int kLowest = 20000, kEnough = 4000;
  int first = 0, last = 0;
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  if (range >> first >> last && first <= last) {
    if (first - kLowest >= kEnough) return {kLowest, first - 1};
    if (65535 - last >= kEnough) return {last + 1, 65535};
  }
  return {kLowest, 32000};
}

// The first of `count` consecutive ports free right now (for UDP as well
// when `udp_too`), claimed; 0 when 200 draws found none.
inline std::uint16_t draw_free_ports(int count = 1, bool udp_too = false) {
  static std::mt19937 draw{std::random_device{}()};
  static const auto [lowest, highest] = drawn_port_range();
  std::uniform_int_distribution<int> outside_ephemeral(lowest, highest - count + 1);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int first = outside_ephemeral(draw);
    bool all = true;
    for (int i = 0; i < count && all; ++i) {
      const auto port = static_cast<std::uint16_t>(first + i);
      all = bindable(port, udp_too) && claimed(port);
    }
    if (all) return static_cast<std::uint16_t>(first);
  }
  return 0;
}

}  // namespace test_ports
