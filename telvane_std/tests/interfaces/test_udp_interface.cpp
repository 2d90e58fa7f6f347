#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>

#include "common/log.hpp"
#include "free_ports.hpp"
#include "common/runtime.hpp"
#include "interfaces/interface_test_support.hpp"
#include "telvane_std/interfaces/udp.hpp"

namespace udp_interface_test {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using telvane_std::interfaces::Bytes;
using telvane_std::interfaces::InterfaceHandle;
namespace udpif = telvane_std::interfaces::udp;

constexpr auto kBound = 10s;

udp::endpoint loopback(std::uint16_t port) { return udp::endpoint(asio::ip::make_address("127.0.0.1"), port); }

class UdpInterface : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = interface_test_support::small_runtime();
    peer_.open(udp::v4());
    peer_.bind(loopback(0));
  }
  void TearDown() override { runtime_->shutdown(); }
  // An interface on an ephemeral port that forwards to the test's own socket.
  InterfaceHandle start(std::optional<udp::endpoint> forward = std::nullopt) {
    auto handle = udpif::start(*runtime_, 4, "udp_4", loopback(0), forward.value_or(peer_.local_endpoint()));
    if (!handle) throw std::runtime_error(handle.error().message());
    return std::move(*handle);
  }
  // The port a fresh interface bound: the first datagram it forwards says.
  std::uint16_t port_of(InterfaceHandle& handle) {
    EXPECT_TRUE(handle.send(Bytes{0x55}));
    std::array<std::uint8_t, 8> buffer{};
    udp::endpoint from;
    peer_.receive_from(asio::buffer(buffer), from);
    return from.port();
  }
  Bytes receive(InterfaceHandle& handle) {
    auto packet = runtime_->block_on(interface_test_support::receive_within(handle, kBound));
    if (!packet) throw std::runtime_error("the interface ended");
    return *packet;
  }

  std::shared_ptr<common::Runtime> runtime_;
  std::optional<common::log::ScopedCapture> log_{std::in_place, "debug"};
  asio::io_context io_;
  udp::socket peer_{io_};
};

TEST_F(UdpInterface, DatagramsBecomePacketsCutToTheHardwareMtu) {
  auto handle = start();
  const udp::endpoint target = loopback(port_of(handle));
  struct Case {
    std::size_t sent;
    std::size_t delivered;
  };
  const Case cases[] = {{1, 1}, {1064, 1064}, {1500, 1064}, {0, 0}};
  std::uint64_t rx = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    Bytes datagram(c.sent);
    for (std::size_t i = 0; i < c.sent; ++i) datagram[i] = static_cast<std::uint8_t>(i);
    peer_.send_to(asio::buffer(datagram), target);
    // A marker after each: a datagram of 0 bytes gives no packet, so the
    // marker comes first.
    peer_.send_to(asio::buffer(Bytes{0xAA, 0xBB}), target);
    if (c.delivered > 0) {
      const Bytes packet = receive(handle);
      EXPECT_EQ(packet, Bytes(datagram.begin(), datagram.begin() + static_cast<std::ptrdiff_t>(c.delivered)));
    }
    EXPECT_EQ(receive(handle), (Bytes{0xAA, 0xBB}));
    rx += c.delivered + 2;
    EXPECT_EQ(handle.counters()->rx_bytes.load(), rx);
  }
}

TEST_F(UdpInterface, PacketsLeaveAsOneDatagramEachAndASendErrorKeepsTheInterfaceUp) {
  auto handle = start();
  const udp::endpoint target = loopback(port_of(handle));
  // Larger than any datagram: the system refuses it.
  ASSERT_TRUE(handle.send(Bytes(70'000, 1)));
  ASSERT_TRUE(handle.send(Bytes{1, 2, 3}));
  std::array<std::uint8_t, 2000> buffer{};
  udp::endpoint from;
  const std::size_t n = peer_.receive_from(asio::buffer(buffer), from);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n)), (Bytes{1, 2, 3}));
  EXPECT_TRUE(log_->contains(common::log::Level::Warn, "telvane_std::interfaces::udp", "UDP udp_4 send error"));
  // Counted once the send completed, which the peer may see first.
  EXPECT_TRUE(
      interface_test_support::eventually([&] { return handle.counters()->tx_bytes.load() == 1u + 3u; }, kBound));
  EXPECT_TRUE(handle.is_online());
  peer_.send_to(asio::buffer(Bytes{9}), target);
  EXPECT_EQ(receive(handle), Bytes{9});
}

TEST_F(UdpInterface, ABoundPortMakesStartFail) {
  auto first = start();
  const std::uint16_t taken = port_of(first);
  auto second = udpif::start(*runtime_, 5, "udp_5", loopback(taken), peer_.local_endpoint());
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message().find("bind"), std::string::npos);
}

TEST_F(UdpInterface, DroppingTheHandleEndsTheTaskAndFreesThePort) {
  std::uint16_t port = 0;
  {
    auto handle = start();
    port = port_of(handle);
  }
  ASSERT_TRUE(interface_test_support::eventually(
      [&] {
        return log_->contains(common::log::Level::Debug, "telvane_std::interfaces::udp",
                              "UDP udp_4 outgoing channel closed");
      },
      kBound));
  EXPECT_TRUE(interface_test_support::eventually(
      [&] { return udpif::start(*runtime_, 6, "udp_6", loopback(port), peer_.local_endpoint()).has_value(); }, kBound));
}

TEST_F(UdpInterface, ForwardingToItsOwnAddressReceivesEachPacketOnce) {
  // Bound first on a known port, then pointed at itself.
  const std::uint16_t port = test_ports::free_udp_port();
  auto handle = udpif::start(*runtime_, 7, "udp_7", loopback(port), loopback(port));
  ASSERT_TRUE(handle) << handle.error().message();
  ASSERT_TRUE(handle->send(Bytes{1}));
  ASSERT_TRUE(handle->send(Bytes{2}));
  EXPECT_EQ(receive(*handle), Bytes{1});
  EXPECT_EQ(receive(*handle), Bytes{2});
}

}  // namespace udp_interface_test
