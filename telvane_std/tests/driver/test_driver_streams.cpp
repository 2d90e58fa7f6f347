// A relaying driver between TCP connections on loopback: packets come in on
// one connection and leave, by the path table, on others, handed from the
// read straight to the node and written straight to the sockets.
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "common/runtime.hpp"
#include "free_ports.hpp"
#include "interfaces/interface_test_support.hpp"
#include "telvane_core/packet/packet.hpp"
#include "telvane_std/driver/driver.hpp"
#include "telvane_std/interfaces/hdlc.hpp"
#include "telvane_std/interfaces/interface_handle.hpp"
#include "telvane_std/interfaces/tcp.hpp"
#include "temp_folder.hpp"

namespace telvane_std::driver {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using interface_test_support::eventually;
using telvane_core::Bytes;
using telvane_core::DestinationHash;
using namespace std::chrono_literals;

constexpr auto kBound = 20s;

class StreamRelay : public ::testing::Test {
 protected:
  void SetUp() override { start_relay(nullptr); }
  // The driver on `runtime`, or on one of its own (one worker) for none.
  void start_relay(std::shared_ptr<common::Runtime> runtime) {
    port_ = test_ports::free_tcp_port();
    builder::NodeBuilder builder;
    builder.storage_path(dir_.path()).enable_transport(true).add_tcp_server_interface("127.0.0.1", port_);
    if (runtime) builder.runtime(std::move(runtime));
    auto built = builder.build();
    ASSERT_TRUE(built);
    driver_.emplace(std::move(*built));
    ASSERT_TRUE(driver_->start());
    driver_->with_node([&](auto& n) { via_ = n.transport().transport_id(); });
  }
  void TearDown() override {
    if (driver_) driver_->shutdown();
  }

  // A peer connected to the server; the n-th takes interface id n (the
  // configured entry has 0). A receive buffer given is set before the
  // connection, so that the kernel keeps no more than about that for it.
  tcp::socket& connect(std::optional<int> receive_buffer = std::nullopt) {
    auto& socket = *peers_.emplace_back(std::make_unique<tcp::socket>(io_));
    socket.open(tcp::v4());
    if (receive_buffer) socket.set_option(asio::socket_base::receive_buffer_size(*receive_buffer));
    socket.connect({asio::ip::make_address("127.0.0.1"), port_});
    socket.set_option(tcp::no_delay(true));
    const std::size_t count = peers_.size();
    EXPECT_TRUE(eventually([&] { return driver_->interface_count() == count; }, kBound));
    return socket;
  }
  // A destination whose path leads out through interface `id`.
  DestinationHash route(std::uint8_t tag, telvane_core::InterfaceId id) {
    DestinationHash dest;
    dest.bytes.fill(tag);
    driver_->with_node([&](auto& n) {
      telvane_core::transport::PathEntry path;
      path.expires_ms = interfaces::mesh_clock_ms() + 3'600'000;
      path.interface_index = id;
      path.hops = 3;
      path.next_hop = telvane_core::TransportId{};
      path.next_hop->bytes.fill(0x24);
      n.storage().insert_path(dest, path);
    });
    return dest;
  }
  // A data packet for `dest` carrying `stamp` in its first four body bytes.
  Bytes packet(const DestinationHash& dest, std::uint32_t stamp, std::size_t body_size = 120) const {
    telvane_core::packet::Packet data;
    data.destination_hash = dest;
    data.header_type = telvane_core::packet::HeaderType::Header2;
    data.transport_type = telvane_core::packet::TransportType::Transport;
    data.transport_id = via_;
    Bytes body(body_size, 0x5A);
    for (std::size_t i = 0; i < 4; ++i) body[i] = static_cast<std::uint8_t>(stamp >> (8 * i));
    data.data = telvane_core::packet::PacketData::heap(std::move(body));
    return *data.pack();
  }
  // The peers of the tests of a peer that does not read: `in`, one whose
  // receive buffer keeps about 4 KiB (`held`, ids 1 and 2) and one that
  // reads (`open`, 3), with a destination through each of the last two.
  struct Peers {
    tcp::socket& in;
    tcp::socket& held;
    tcp::socket& open;
    DestinationHash to_held;
    DestinationHash to_open;
  };
  Peers three_peers(std::uint8_t tag) {
    auto& in = connect();
    auto& held = connect(4096);
    auto& open = connect();
    return {in, held, open, route(tag, 2), route(static_cast<std::uint8_t>(tag + 1), 3)};
  }
  // Packets stamped `first` to `last` for `dest`, written to `peer` in one go.
  void send(tcp::socket& peer, const DestinationHash& dest, std::uint32_t first, std::uint32_t last,
            std::size_t body_size = 120) const {
    Bytes stream;
    for (std::uint32_t stamp = first; stamp <= last; ++stamp)
      interfaces::hdlc::append_frame(packet(dest, stamp, body_size), stream);
    asio::write(peer, asio::buffer(stream));
  }
  static Bytes framed(const Bytes& packet) {
    Bytes out;
    interfaces::hdlc::append_frame(packet, out);
    return out;
  }

  // The stamps of the packets `peer` reads, until `count` came, the peer
  // ends or nothing comes for `quiet`.
  static std::vector<std::uint32_t> read_stamps(tcp::socket& peer, std::size_t count,
                                                std::chrono::milliseconds quiet = 3s) {
    std::vector<std::uint32_t> stamps;
    interfaces::hdlc::Deframer deframer(1000);
    std::array<std::uint8_t, 65536> buffer{};
    peer.non_blocking(true);
    auto last = std::chrono::steady_clock::now();
    while (stamps.size() < count && std::chrono::steady_clock::now() - last < quiet) {
      boost::system::error_code ec;
      const auto n = peer.read_some(asio::buffer(buffer), ec);
      if (ec == asio::error::would_block) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      if (ec) break;
      last = std::chrono::steady_clock::now();
      for (const auto& frame : deframer.feed(std::span(buffer.data(), n))) {
        auto relayed = telvane_core::packet::Packet::unpack(frame);
        EXPECT_TRUE(relayed);
        if (!relayed) continue;
        const auto body = relayed->as_bytes();
        std::uint32_t stamp = 0;
        for (std::size_t i = 0; i < 4; ++i) stamp |= static_cast<std::uint32_t>(body[i]) << (8 * i);
        stamps.push_back(stamp);
      }
    }
    return stamps;
  }
  static std::vector<std::uint32_t> one_to(std::uint32_t last) {
    std::vector<std::uint32_t> all(last);
    for (std::uint32_t i = 0; i < last; ++i) all[i] = i + 1;
    return all;
  }

  telvane_std::testing::TempFolder dir_;
  std::uint16_t port_ = 0;
  std::optional<Driver> driver_;
  telvane_core::TransportId via_{};
  asio::io_context io_;
  std::vector<std::unique_ptr<tcp::socket>> peers_;
};

// However the sender's writes cut the stream, each packet leaves once, in
// the order it came: one frame to a write (every read finds one), a few, or
// far more than one burst of the node in one write.
TEST_F(StreamRelay, EveryPacketLeavesOnceInOrderHoweverTheWritesCutTheStream) {
  auto& in = connect();
  auto& out = connect();
  const auto dest = route(0x42, 2);
  constexpr std::uint32_t kPackets = 600;
  std::uint32_t stamp = 0;
  for (const std::size_t per_write : {1, 7, 300}) {
    SCOPED_TRACE(per_write);
    const std::uint32_t first = stamp + 1;
    while (stamp < first - 1 + kPackets) {
      Bytes stream;
      for (std::size_t k = 0; k < per_write && stamp < first - 1 + kPackets; ++k)
        interfaces::hdlc::append_frame(packet(dest, ++stamp), stream);
      asio::write(in, asio::buffer(stream));
    }
    const auto stamps = read_stamps(out, kPackets);
    std::vector<std::uint32_t> expected(kPackets);
    for (std::uint32_t i = 0; i < kPackets; ++i) expected[i] = first + i;
    EXPECT_EQ(stamps, expected);
  }
  EXPECT_EQ(driver_->counters().packets_in, 3 * kPackets);
}

// Two workers: a node call of the test's may hold one while the loop runs.
class StreamRelayTwoWorkers : public StreamRelay {
 protected:
  void SetUp() override {
    common::RuntimeOptions options;
    options.worker_threads = 2;
    start_relay(common::Runtime::create(options));
  }
};

// The output of a node call made off the loop leaves before that of the
// loop's own node call made after it, from either form of the call: the
// test's node call holds the node lock until the loop has taken a packet to
// relay (and waits for that lock), then gives a packet of its own for the
// same peer. The relayed one must not overtake it.
TEST_F(StreamRelayTwoWorkers, AnOutputLeavesBeforeThatOfTheLoopsNodeCallMadeAfterIt) {
  auto& in = connect();
  auto& out = connect();
  const auto dest = route(0x42, 2);
  struct Form {
    const char* name;
    bool blocking;
  };
  std::uint32_t stamp = 0;
  for (const Form form : {Form{"with_node_in_order_async", false}, Form{"with_node_in_order", true}}) {
    SCOPED_TRACE(form.name);
    const std::uint32_t ours = ++stamp;
    const std::uint32_t relayed = ++stamp;
    const auto packets_before = driver_->counters().packets_in;
    bool loop_took_it = false;
    auto call = [&](node::FileNode&) -> std::optional<telvane_core::node::NodeOutput> {
      send(in, dest, relayed, relayed);
      // The loop counts a burst just before its node call.
      loop_took_it = eventually([&] { return driver_->counters().packets_in > packets_before; }, kBound);
      telvane_core::node::NodeOutput output;
      output.actions.push_back(telvane_core::transport::action::SendOnInterface{2, packet(dest, ours)});
      return output;
    };
    const auto queued =
        form.blocking ? driver_->with_node_in_order(call) : driver_->runtime()->block_on(driver_->with_node_in_order_async(call));
    ASSERT_TRUE(queued) << queued.error().message();
    ASSERT_TRUE(loop_took_it);
    EXPECT_EQ(read_stamps(out, 2), (std::vector<std::uint32_t>{ours, relayed}));
  }
}

// A node call made off the loop that throws gives back the place of the
// channel it took: after more such calls than the channel holds, from either
// form, a call still finds room at once.
TEST_F(StreamRelay, ANodeCallThatThrowsGivesItsPlaceInTheChannelBack) {
  auto throwing = [](node::FileNode&) -> std::optional<telvane_core::node::NodeOutput> {
    throw std::runtime_error("node call failed");
  };
  std::size_t thrown = 0;
  auto calls = std::async(std::launch::async, [&] {
    for (std::size_t i = 0; i <= kOutputChannelCapacity / 2; ++i) {
      try {
        (void)driver_->with_node_in_order(throwing);
      } catch (const std::runtime_error&) {
        ++thrown;
      }
      try {
        (void)driver_->runtime()->block_on(driver_->with_node_in_order_async(throwing));
      } catch (const std::runtime_error&) {
        ++thrown;
      }
    }
    return driver_->with_node_in_order([](node::FileNode&) { return std::optional<telvane_core::node::NodeOutput>{}; });
  });
  const bool found_room = calls.wait_for(kBound) == std::future_status::ready;
  if (!found_room) driver_->shutdown();  // what ends a wait for room otherwise
  EXPECT_TRUE(found_room);
  const auto queued = calls.get();
  EXPECT_EQ(thrown, 2 * (kOutputChannelCapacity / 2 + 1));
  EXPECT_TRUE(queued) << (queued ? "" : queued.error().message());
}

// A peer that does not read holds up neither the driver nor another peer,
// and what waits for it stays bounded: past the bound its packets are
// dropped, oldest first, and counted; what it reads later is in order.
TEST_F(StreamRelay, APeerThatDoesNotReadStallsNoOtherAndWhatWaitsForItIsBounded) {
  auto [in, slow, fast, to_slow, to_fast] = three_peers(0x51);
  // Enough for the kernel's buffers of the connection many times over.
  std::size_t send_buffer_max = 4 << 20;
  std::ifstream("/proc/sys/net/ipv4/tcp_wmem") >> send_buffer_max >> send_buffer_max >> send_buffer_max;
  const Bytes probe = framed(packet(to_slow, 0x01010101, 400));
  // The kernel holds at most its send buffer (and a small receive buffer);
  // the driver its outgoing queue, one write and its retry queue.
  const std::size_t bound = (send_buffer_max + 2 * 65536) / (probe.size() - 8) + interfaces::tcp::kDefaultBufferSize +
                            interfaces::tcp::kTcpWriteGather / (probe.size() - 8) + 1 + kRetryQueueCapacity;
  const auto slow_packets = static_cast<std::uint32_t>(2 * bound);
  constexpr std::uint32_t kFastPackets = 500;
  std::uint32_t fast_sent = 0;
  Bytes stream;
  for (std::uint32_t stamp = 1; stamp <= slow_packets; ++stamp) {
    interfaces::hdlc::append_frame(packet(to_slow, stamp, 400), stream);
    if (stamp % (slow_packets / kFastPackets) == 0 && fast_sent < kFastPackets)
      interfaces::hdlc::append_frame(packet(to_fast, ++fast_sent), stream);
    if (stream.size() > 32768) {
      asio::write(in, asio::buffer(stream));
      stream.clear();
    }
  }
  asio::write(in, asio::buffer(stream));
  EXPECT_EQ(read_stamps(fast, kFastPackets), one_to(kFastPackets));
  ASSERT_TRUE(eventually([&] { return driver_->counters().packets_in == slow_packets + kFastPackets; }, kBound));
  const auto stamps = read_stamps(slow, slow_packets);
  // Read once all is settled: the last packets' dispatch may still drop.
  const std::uint64_t dropped = driver_->counters().retry_dropped;
  EXPECT_GT(dropped, 0u);
  EXPECT_LE(stamps.size(), bound);
  EXPECT_EQ(stamps.size() + dropped, slow_packets);
  EXPECT_TRUE(std::is_sorted(stamps.begin(), stamps.end()));
  EXPECT_EQ(std::adjacent_find(stamps.begin(), stamps.end()), stamps.end());
  // The oldest are the ones dropped: the last packet came through.
  ASSERT_FALSE(stamps.empty());
  EXPECT_EQ(stamps.back(), slow_packets);
}

// A peer that goes away while the driver writes to it ends only its own
// interface: the driver runs on and still relays to the others.
TEST_F(StreamRelay, APeerGoneWhileTheDriverWritesToItEndsOnlyItsInterface) {
  auto [in, doomed, other, to_doomed, to_other] = three_peers(0x61);
  send(in, to_doomed, 1, 3000, 400);
  ASSERT_TRUE(eventually([&] { return driver_->counters().packets_in >= 1000; }, kBound));
  // A reset rather than an orderly end: writes in progress fail at once.
  doomed.set_option(asio::socket_base::linger(true, 0));
  doomed.close();
  for (std::uint32_t stamp = 3001; stamp <= 4000; ++stamp) {
    const Bytes one = framed(packet(to_doomed, stamp, 400));
    asio::write(in, asio::buffer(one));
  }
  EXPECT_TRUE(eventually([&] { return driver_->interface_count() == 2; }, kBound));
  EXPECT_TRUE(driver_->running());
  send(in, to_other, 1, 100);
  EXPECT_EQ(read_stamps(other, 100), one_to(100));
}

// Stopping with writes queued for a peer that does not read ends at once,
// every connection with it: each peer then reads what was written, and the end.
TEST_F(StreamRelay, StopWithWritesQueuedEndsEveryConnection) {
  auto [in, slow, open, to_slow, to_open] = three_peers(0x71);
  send(in, to_slow, 1, 20000, 400);
  ASSERT_TRUE(eventually([&] { return driver_->counters().retry_queued > 0; }, kBound));
  const auto before = std::chrono::steady_clock::now();
  driver_->shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  EXPECT_FALSE(driver_->running());
  driver_.reset();
  // Both peers see their connection end.
  for (tcp::socket* peer : {&in, &slow, &open}) {
    std::array<std::uint8_t, 65536> buffer{};
    boost::system::error_code ec;
    peer->non_blocking(true);
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < until) {
      peer->read_some(asio::buffer(buffer), ec);
      if (ec == asio::error::would_block) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      if (ec) break;
    }
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  }
}

}  // namespace
}  // namespace telvane_std::driver
