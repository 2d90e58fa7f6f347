#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "common/runtime.hpp"
#include "free_ports.hpp"
#include "interfaces/interface_test_support.hpp"
#include "telvane_std/interfaces/hdlc.hpp"
#include "telvane_std/interfaces/tcp.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using telvane_std::interfaces::Bytes;
using telvane_std::interfaces::HandleQueue;
using telvane_std::interfaces::InterfaceHandle;
namespace tcpif = telvane_std::interfaces::tcp;

constexpr auto kBound = 10s;

using interface_test_support::pop_within;
using interface_test_support::receive_within;

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds bound = kBound) {
  return interface_test_support::eventually(condition, bound);
}

common::Task<void> wait_online_within(InterfaceHandle& handle, std::chrono::milliseconds bound) {
  asio::steady_timer timer(co_await asio::this_coro::executor, bound);
  auto result =
      co_await (handle.shared_state()->wait_online() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (result.index() == 1) throw std::runtime_error("not online within the bound");
}

class TcpInterfaces : public ::testing::Test {
 protected:
  void SetUp() override {
    common::RuntimeOptions options;
    options.worker_threads = 2;
    options.blocking_threads = 1;
    runtime_ = common::Runtime::create(options);
    next_id_ = std::make_shared<std::atomic<std::uint64_t>>(10);
    log_ = std::make_shared<common::log::CaptureSink>();
    previous_sink_ = common::log::set_sink(log_);
  }
  void TearDown() override {
    runtime_->shutdown();
    common::log::set_sink(previous_sink_);
  }

  // Starts a server on a free loopback port (or `port`); returns its queue.
  std::shared_ptr<HandleQueue> start_server(std::uint16_t& port) {
    auto queue = std::make_shared<HandleQueue>(runtime_->executor(), 32);
    if (port == 0) port = free_port();
    auto listen = tcpif::parse_listen_address("127.0.0.1", port);
    EXPECT_TRUE(listen.has_value());
    auto started = tcpif::start_server(*runtime_, *listen, next_id_, queue, 8, std::nullopt, std::nullopt);
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().message());
    return queue;
  }
  static std::uint16_t free_port() { return test_ports::free_tcp_port(); }
  InterfaceHandle client(std::uint16_t port, std::optional<std::uint64_t> tries = std::nullopt,
                         std::shared_ptr<tcpif::ReconnectQueue> notices = nullptr,
                         std::chrono::milliseconds down_warned_after = 60s) {
    tcpif::TcpClientConfig config;
    config.down_warned_after = down_warned_after;
    config.name = "tcp_client_3";
    config.id = 3;
    config.target = tcp::endpoint(asio::ip::make_address("127.0.0.1"), port);
    config.reconnect_interval = 50ms;
    config.connect_timeout = 2s;
    config.max_reconnect_tries = tries;
    config.buffer_size = 8;
    config.reconnect_notify = std::move(notices);
    return tcpif::spawn_client(*runtime_, std::move(config));
  }
  InterfaceHandle accept(HandleQueue& queue) {
    auto handle = runtime_->block_on(pop_within(queue, kBound));
    if (!handle) throw std::runtime_error("no connection accepted within the bound");
    return std::move(*handle);
  }
  Bytes receive(InterfaceHandle& handle) {
    auto packet = runtime_->block_on(receive_within(handle, kBound));
    if (!packet) throw std::runtime_error("interface ended instead of delivering");
    return std::move(*packet);
  }

  std::shared_ptr<common::Runtime> runtime_;
  std::shared_ptr<std::atomic<std::uint64_t>> next_id_;
  std::shared_ptr<common::log::CaptureSink> log_;
  std::shared_ptr<common::log::Sink> previous_sink_;
};

TEST_F(TcpInterfaces, ClientAndServerExchangeFramesBothWays) {
  std::uint16_t port = 0;
  auto queue = start_server(port);
  InterfaceHandle client_handle = client(port);
  InterfaceHandle served = accept(*queue);
  // The client may already be online here: its connect races this thread.
  runtime_->block_on(wait_online_within(client_handle, kBound));
  EXPECT_TRUE(client_handle.shared_state()->online());

  EXPECT_EQ(served.id(), 10u);
  EXPECT_EQ(served.hw_mtu(), tcpif::kTcpHwMtu);
  EXPECT_EQ(served.mtu(), 500u);
  EXPECT_TRUE(served.name().starts_with("tcp_server/127.0.0.1:")) << served.name();
  EXPECT_FALSE(served.ifac().has_value());
  // Only the client connects again, on the same handle, to a node that
  // ended the old connection's links with it.
  EXPECT_TRUE(client_handle.links_end_with_connection());
  EXPECT_FALSE(served.links_end_with_connection());

  const Bytes up = {0x7E, 0x01, 0x7D, 0x02};
  ASSERT_TRUE(client_handle.send(up).has_value());
  EXPECT_EQ(receive(served), up);
  const Bytes down(5000, 0x7E);  // every byte escaped, longer than one read
  ASSERT_TRUE(served.send_with_priority(down, true).has_value());
  EXPECT_EQ(receive(client_handle), down);
  // Counters count framed bytes: flags and escapes included.
  EXPECT_TRUE(eventually([&] { return client_handle.counters()->tx_bytes.load() == 2 + 4 + 2; }));
  EXPECT_EQ(served.counters()->rx_bytes.load(), 8u);
  EXPECT_EQ(client_handle.counters()->rx_bytes.load(), 2u + 2 * 5000);

  // A second connection gets the next id and its own peer port in its name.
  InterfaceHandle second = client(port);
  InterfaceHandle served_second = accept(*queue);
  EXPECT_EQ(served_second.id(), 11u);
  EXPECT_NE(served_second.name(), served.name());
}

TEST_F(TcpInterfaces, RawStreamSplitGarbageAndOversizeFrames) {
  std::uint16_t port = 0;
  auto queue = start_server(port);
  asio::io_context io;
  tcp::socket raw(io);
  raw.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  InterfaceHandle served = accept(*queue);

  // A frame split inside an escape, across two reads.
  asio::write(raw, asio::buffer(Bytes{0x7E, 0x41, 0x7D}));
  ASSERT_TRUE(eventually([&] { return served.counters()->rx_bytes.load() == 3; }));
  asio::write(raw, asio::buffer(Bytes{0x5E, 0x42, 0x7E}));
  EXPECT_EQ(receive(served), (Bytes{0x41, 0x7E, 0x42}));

  // Garbage between frames, then a frame longer than the hardware MTU, then a good one.
  Bytes stream = {0x13, 0x37, 0x00};
  stream.push_back(0x7E);
  stream.insert(stream.end(), tcpif::kTcpHwMtu + 10, 0x55);
  stream.push_back(0x7E);
  stream.insert(stream.end(), {0x7E, 0x43, 0x7E});
  asio::write(raw, asio::buffer(stream));
  EXPECT_EQ(receive(served), (Bytes{0x43}));

  // The peer closing ends the interface: no more packets, and sending reports it.
  raw.close();
  EXPECT_EQ(runtime_->block_on(receive_within(served, kBound)), std::nullopt);
  EXPECT_TRUE(eventually([&] { return !served.is_online(); }));
  const Bytes late = {1};
  auto refused = served.send(late);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is<telvane_std::interfaces::interface_error::Disconnected>());
}

TEST_F(TcpInterfaces, ClientReconnectsAfterServerRestartAndSendsWhatWaited) {
  common::log::ScopedCapture logs("telvane_std::interfaces::tcp=info");
  std::uint16_t port = 0;
  auto queue = start_server(port);
  auto notices = std::make_shared<tcpif::ReconnectQueue>(runtime_->executor(), 16);
  InterfaceHandle client_handle = client(port, std::nullopt, notices);
  std::optional<InterfaceHandle> served(accept(*queue));
  runtime_->block_on(wait_online_within(client_handle, kBound));
  // The first connection is no reconnection.
  EXPECT_EQ(notices->try_pop(), std::nullopt);

  // Stop the server and drop its connection: the client loses it and retries.
  queue->close();
  served.reset();
  const std::uint64_t tx_before = client_handle.counters()->tx_bytes.load();
  const Bytes first = {1, 2, 3};
  const Bytes second = {4, 5, 6};
  // Wait until the old connection is gone before queueing, so that the
  // packets are not written into the dying socket.
  auto old_gone = [&] {
    asio::io_context io;
    tcp::socket probe(io);
    boost::system::error_code ec;
    probe.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    return static_cast<bool>(ec);  // refused: nothing listens any more
  };
  ASSERT_TRUE(eventually(old_gone));
  // A packet written into the dying connection would be lost with it, as on
  // any TCP link; the test queues its packets once the client knows.
  ASSERT_TRUE(eventually([&] {
    return logs.contains(common::log::Level::Info, "telvane_std::interfaces::tcp", "connection lost, will reconnect");
  }));
  // Packets sent while it is down wait in its queue, in order.
  EXPECT_TRUE(client_handle.is_online());
  ASSERT_TRUE(client_handle.send(first).has_value());
  ASSERT_TRUE(client_handle.send(second).has_value());

  auto restarted = start_server(port);
  InterfaceHandle served_again = accept(*restarted);
  EXPECT_EQ(receive(served_again), first);
  EXPECT_EQ(receive(served_again), second);
  std::optional<telvane_core::InterfaceId> notice;
  EXPECT_TRUE(eventually([&] { return (notice = notices->try_pop()).has_value(); }));
  EXPECT_EQ(notice, std::optional<telvane_core::InterfaceId>(3));
  // The client counts a write once its completion runs, which may come after
  // the server read the bytes.
  EXPECT_TRUE(eventually([&] { return client_handle.counters()->tx_bytes.load() >= tx_before + 10; }))
      << client_handle.counters()->tx_bytes.load();
}

TEST_F(TcpInterfaces, ClientGivesUpAfterItsRetryLimit) {
  const std::uint16_t port = free_port();  // nothing listens there
  InterfaceHandle client_handle = client(port, 1);
  EXPECT_EQ(runtime_->block_on(receive_within(client_handle, kBound)), std::nullopt);
  EXPECT_FALSE(client_handle.is_online());
  EXPECT_FALSE(client_handle.shared_state()->online());
  const Bytes packet = {9};
  auto refused = client_handle.send(packet);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is<telvane_std::interfaces::interface_error::Disconnected>());
}

// A peer not up yet, or one that stops, is the normal course: its first
// failed dial, and a connection that goes, are told at INFO, the dials after
// at DEBUG (every 50 ms here). Still down `down_warned_after` later (300 ms
// here), it is told at WARN, and again only that much later. Dropping the
// interface, as a node that stops does, logs no lost connection.
TEST_F(TcpInterfaces, ADownPeerIsToldAtWarnOnlyOnceItStayedDownAndAStoppingNodeSaysNothing) {
  constexpr std::string_view kTcp = "telvane_std::interfaces::tcp";
  common::log::ScopedCapture logs("telvane_std::interfaces::tcp=debug");
  const auto dials = [&] {
    std::vector<common::log::Event> out;
    for (const auto& e : logs.events())
      if (e.message.find("connect to") != std::string::npos) out.push_back(e);
    return out;
  };
  const std::uint16_t down = free_port();  // nothing listens there
  {
    InterfaceHandle never = client(down, std::nullopt, nullptr, 300ms);
    ASSERT_TRUE(eventually([&] { return logs.count(common::log::Level::Warn, kTcp) >= 1; }));
    const auto failed = dials();
    ASSERT_GE(failed.size(), 2u);
    EXPECT_EQ(failed.front().level, common::log::Level::Info) << "the first dial of a spell";
    for (std::size_t i = 1; i < failed.size(); ++i) {
      if (failed[i].level != common::log::Level::Warn) continue;
      EXPECT_GE(*failed[i].time.unix_nanos() - *failed.front().time.unix_nanos(), 300'000'000) << i;
    }
  }
  std::uint16_t port = 0;
  auto queue = start_server(port);
  const std::size_t warned = logs.count(common::log::Level::Warn, kTcp);
  {
    // A peer that stops: its connection's end is INFO, the dials after DEBUG.
    InterfaceHandle kept = client(port);
    InterfaceHandle served = accept(*queue);
    runtime_->block_on(wait_online_within(kept, kBound));
    queue->close();
    { InterfaceHandle gone = std::move(served); }
    ASSERT_TRUE(eventually([&] { return logs.contains(common::log::Level::Info, kTcp, "connection lost"); }));
  }
  std::uint16_t again = 0;
  auto second = start_server(again);
  std::optional<InterfaceHandle> client_handle(client(again));
  InterfaceHandle served = accept(*second);
  runtime_->block_on(wait_online_within(*client_handle, kBound));
  client_handle.reset();
  EXPECT_TRUE(eventually([&] {
    return logs.contains(common::log::Level::Debug, kTcp, "the node stopping") ||
           logs.contains(common::log::Level::Debug, kTcp, "stopping reconnect");
  }));
  EXPECT_EQ(logs.count(common::log::Level::Warn, kTcp), warned) << "nothing of the normal course at WARN";
}

TEST_F(TcpInterfaces, FullOutgoingQueueAnswersBufferFullWithoutWaiting) {
  const std::uint16_t port = free_port();
  InterfaceHandle client_handle = client(port);  // never connects: the queue only fills
  const Bytes packet = {7};
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(client_handle.send(packet).has_value()) << i;
  auto refused = client_handle.send(packet);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is<telvane_std::interfaces::interface_error::BufferFull>());
  EXPECT_TRUE(client_handle.is_online());
  EXPECT_EQ(client_handle.ready_at_ms(500, 1234), 1234u);
}

TEST(TcpListenAddress, LiteralAddressesOnly) {
  struct Case {
    const char* ip;
    bool ok;
  };
  for (const Case c : {Case{"0.0.0.0", true}, Case{"127.0.0.1", true}, Case{"[::]", true}, Case{"[::1]", true},
                       Case{"::", false}, Case{"localhost", false}, Case{"[127.0.0.1]", false}, Case{"", false}}) {
    auto parsed = tcpif::parse_listen_address(c.ip, 4242);
    EXPECT_EQ(parsed.has_value(), c.ok) << c.ip;
    if (!c.ok && !parsed) {
      EXPECT_EQ(parsed.error().message(), std::string("invalid listen address: ") + c.ip + ":4242");
    }
  }
  EXPECT_EQ(tcpif::socket_address_text(*tcpif::parse_listen_address("[::1]", 80)), "[::1]:80");
}

TEST_F(TcpInterfaces, BindFailureIsReturned) {
  std::uint16_t port = 0;
  auto queue = start_server(port);
  // Address reuse does not let two listeners share a port.
  auto again = tcpif::start_server(*runtime_, *tcpif::parse_listen_address("127.0.0.1", port), next_id_, queue, 8,
                                   std::nullopt, std::nullopt);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().is<tcpif::tcp_error::Io>());
}

}  // namespace

namespace {

TEST_F(TcpInterfaces, AcceptedConnectionsCarryTheServersAccessCode) {
  const std::string network = "meshnet";
  const std::span<const std::uint8_t> name(reinterpret_cast<const std::uint8_t*>(network.data()), network.size());
  auto ifac = telvane_core::ifac::IfacConfig::create(name, std::nullopt, 16);
  ASSERT_TRUE(ifac.has_value());
  auto queue = std::make_shared<HandleQueue>(runtime_->executor(), 4);
  const std::uint16_t port = free_port();
  ASSERT_TRUE(tcpif::start_server(*runtime_, *tcpif::parse_listen_address("127.0.0.1", port), next_id_, queue, 4,
                                  std::nullopt, *ifac)
                  .has_value());
  InterfaceHandle client_handle = client(port);
  InterfaceHandle served = accept(*queue);
  ASSERT_TRUE(served.ifac().has_value());
  EXPECT_EQ(served.ifac()->size(), 16u);
  EXPECT_EQ(served.ifac()->identity().hash(), ifac->identity().hash());
  EXPECT_FALSE(client_handle.ifac().has_value());
}

TEST_F(TcpInterfaces, FaultInjectionOneInOneChangesEveryByte) {
  asio::io_context io;
  tcp::acceptor listener(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcpif::TcpClientConfig config;
  config.name = "tcp_client_5";
  config.id = 5;
  config.target = listener.local_endpoint();
  config.corrupt_one_in = 1;
  InterfaceHandle client_handle = tcpif::spawn_client(*runtime_, std::move(config));
  tcp::socket peer = listener.accept();
  const Bytes packet = {0x10, 0x7E, 0x20};
  Bytes plain;
  telvane_std::interfaces::hdlc::frame(packet, plain);
  ASSERT_TRUE(client_handle.send(packet).has_value());
  Bytes received(plain.size());
  asio::read(peer, asio::buffer(received));
  for (std::size_t i = 0; i < plain.size(); ++i) EXPECT_NE(received[i], plain[i]) << i;
  EXPECT_TRUE(eventually([&] { return client_handle.counters()->tx_bytes.load() == plain.size(); }));
}

}  // namespace

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// Runs in a process of its own under ctest: it lowers the descriptor limit.
TEST_F(TcpInterfaces, AcceptRestsWhileOutOfDescriptors) {
#if VISTREL_SANITIZE
  // UndefinedBehaviorSanitizer's vptr check probes an object's memory through
  // a pipe of its own; with no descriptor left it fails to make one and takes
  // the sound object for a bad one. The check is fatal in this build
  // (-fno-sanitize-recover), and neither UBSAN_OPTIONS nor a suppression file
  // reaches a fatal check, so the test cannot run there: the default build runs it.
  GTEST_SKIP() << "the vptr check needs descriptors of its own";
#endif
  rlimit original{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
  std::uint16_t port = 0;
  auto queue = start_server(port);
  asio::io_context io;
  tcp::socket raw(io);
  raw.open(tcp::v4());
  rlimit lowered = original;
  lowered.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::vector<int> filler;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) filler.push_back(fd);
  raw.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));  // queued by the kernel

  const auto accept_errors = [&] { return log_->count(common::log::Level::Warn, "telvane_std::interfaces::tcp"); };
  const bool saw_three = eventually([&] { return accept_errors() >= 3; });
  const std::size_t seen = accept_errors();
  for (const int fd : filler) ::close(fd);
  setrlimit(RLIMIT_NOFILE, &original);
  ASSERT_TRUE(saw_three);
  // A loop that retried at once would have logged far more by now.
  EXPECT_LE(seen, 4u);
  EXPECT_TRUE(log_->contains(common::log::Level::Warn, "telvane_std::interfaces::tcp", "TCP accept error: "));
  // With descriptors back, the waiting connection is accepted.
  InterfaceHandle served = accept(*queue);
  EXPECT_EQ(served.id(), 10u);
}

}  // namespace
