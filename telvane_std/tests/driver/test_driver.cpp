// Whole drivers over loopback sockets, started from configuration files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/write.hpp>

#include "common/encoding.hpp"
#include "common/runtime.hpp"
#include "free_ports.hpp"
#include "interfaces/interface_test_support.hpp"
#include "rpc/python_child.hpp"
#include "telvane_core/destination/destination.hpp"
#include "telvane_core/packet/packet.hpp"
#include "telvane_std/driver/driver.hpp"
#include "telvane_std/interfaces/hdlc.hpp"
#include "telvane_std/interfaces/interface_handle.hpp"
#include "temp_folder.hpp"

namespace telvane_std::driver {
namespace {

using interface_test_support::eventually;
using telvane_core::Bytes;
using telvane_core::DestinationHash;
using telvane_core::LinkId;
using telvane_core::identity::Identity;
namespace ev = telvane_core::node::event;
using namespace std::chrono_literals;
using telvane_std::testing::TempFolder;

using test_ports::free_tcp_port;
using test_ports::free_udp_port;

// The temporary stream closes at the end of the statement, so the text is on disk before a builder
// reads the path.
void write_file(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }

// A started driver whose events a thread reads: link requests are accepted,
// the rest recorded.
struct RunningNode {
  std::optional<Driver> driver;
  std::shared_ptr<EventQueue> events;
  std::thread reader;
  std::mutex mutex;
  std::vector<telvane_core::node::NodeEvent> seen;

  // Checks with EXPECT because gtest's ASSERT macros return from the function, which a constructor
  // does not allow.
  explicit RunningNode(Driver d) : driver(std::move(d)) {
    events = driver->take_event_receiver();
    EXPECT_TRUE(events);
    auto started = driver->start();
    EXPECT_TRUE(started) << (started ? "" : started.error().message());
    // Started last, when all members are constructed. The thread captures this, so a RunningNode
    // has to stay at one address for its whole life.
    reader = std::thread([this] {
      // The wait is limited to 50 ms so that a closed queue is noticed even when no event comes.
      while (!events->closed()) {
        auto event = events->pop_for(50ms);
        if (!event) continue;
        // Handled before the lock is taken, so the driver is not called with the mutex held, and
        // before the event is moved into seen, since request points into it.
        if (const auto* request = std::get_if<ev::LinkRequest>(&*event)) (void)driver->accept_link(request->link_id);
        std::lock_guard lock(mutex);
        seen.push_back(std::move(*event));
      }
    });
  }
  // The reader leaves its loop only once the queue is closed, so the shutdown has to come before
  // the join. The join in turn has to come before the members go, because the thread uses them.
  ~RunningNode() {
    driver->shutdown();
    reader.join();
  }
  // Searches everything recorded so far, so an event that arrived before the question still
  // counts. The predicate runs under the mutex and must not call saw on the same node, as
  // std::mutex is not recursive.
  template <class E, class P>
  bool saw(P pred) {
    std::lock_guard lock(mutex);
    for (const auto& e : seen)
      if (const auto* x = std::get_if<E>(&e); x && pred(*x)) return true;
    return false;
  }
};

// Returns a driver that is built but not started; RunningNode starts it. AcceptAll lets a receiver
// take a resource without a decision from the test, and the one-second flush puts storage files on
// disk while a test waits.
Result<Driver> build_from(const std::filesystem::path& config, const std::filesystem::path& storage) {
  telvane_core::node::NodeConfig settings;
  settings.default_resource_strategy = telvane_core::node::ResourceStrategy::AcceptAll;
  return builder::NodeBuilder()
      .config_path(config)
      .storage_path(storage)
      .node_settings(settings)
      .enable_events(true)
      .flush_interval_secs(1)
      .build();
}

// What the other side needs to open a link: the hash to find a path and the public signing key to
// pass to connect.
struct LocalDestination {
  DestinationHash hash;
  Bytes signing_key;
};
LocalDestination add_destination(Driver& driver, const std::string& aspect) {
  telvane_core::OsRandomSource random;
  const std::array<std::string, 1> aspects{aspect};
  auto dest = telvane_core::destination::Destination::create(
      Identity::generate(random), telvane_core::destination::Direction::In,
      telvane_core::packet::DestinationType::Single, "drivertest", aspects);
  // Hash and key are copied out first, because the destination itself is moved into the driver
  // below.
  LocalDestination out{dest->hash(), {}};
  const auto key = dest->identity()->ed25519_public_key();
  out.signing_key.assign(key.begin(), key.end());
  driver.register_destination(std::move(*dest));
  return out;
}

// `to` announces until `from` has a path, `from` links and sends `data`.
bool carry_resource(RunningNode& from, RunningNode& to, const Bytes& data, const std::string& aspect) {
  // Returns false at the first step that fails or times out. The receiving side accepts the link
  // in its RunningNode reader thread, so both nodes must be running before this is called.
  const auto dest = add_destination(*to.driver, aspect);
  // Starting at the present makes the first poll announce at once. Later ones follow about every
  // 500 ms, since an announce sent before the nodes are connected may reach nobody.
  auto next = std::chrono::steady_clock::now();
  if (!eventually(
          [&] {
            if (std::chrono::steady_clock::now() >= next) {
              (void)to.driver->announce(dest.hash, std::nullopt);
              next += 500ms;
            }
            return from.driver->path_to(dest.hash).has_value();
          },
          20s))
    return false;
  auto link = from.driver->connect(dest.hash, telvane_core::ByteView(dest.signing_key));
  if (!link) return false;
  // Matched by link id, because seen may also hold events of other links.
  if (!eventually([&] { return from.saw<ev::LinkEstablished>([&](const auto& e) { return e.link_id == *link; }); },
                  20s))
    return false;
  if (!from.driver->advertise_resource(*link, telvane_core::ByteView(data))) return false;
  // Both ends can report completion, so is_sender picks out the receiving side, and the payload is
  // compared in full rather than by length.
  return eventually(
      [&] { return to.saw<ev::ResourceCompleted>([&](const auto& e) { return e.data == data && !e.is_sender; }); },
      30s);
}

// Builds one half of a pair. The same tcp_port is what the server listens on and what the client
// targets, while the two UDP ports are passed in swapped order to the second node.
std::string tcp_udp_config(std::uint16_t tcp_port, bool server, std::uint16_t udp_listen, std::uint16_t udp_forward) {
  std::string text = "[telvane]\nenable_transport = false\n";
  if (server) {
    text += fmt::format(
        "[interfaces.tcp]\ntype = \"TCPServerInterface\"\nlisten_ip = \"127.0.0.1\"\nlisten_port = {}\n", tcp_port);
  } else {
    text += fmt::format(
        "[interfaces.tcp]\ntype = \"TCPClientInterface\"\ntarget_host = \"127.0.0.1\"\ntarget_port = {}\n"
        "reconnect_interval_secs = 1\n",
        tcp_port);
  }
  text += fmt::format(
      "[interfaces.udp]\ntype = \"UDPInterface\"\nlisten_ip = \"127.0.0.1\"\nlisten_port = {}\n"
      "forward_ip = \"127.0.0.1\"\nforward_port = {}\n",
      udp_listen, udp_forward);
  return text;
}

TEST(Driver, NodesFromConfigFilesCarryAResourceAndKeepTheirIdentityAndFiles) {
  TempFolder dir;
  const auto tcp_port = free_tcp_port();
  const auto udp_a = free_udp_port();
  const auto udp_b = free_udp_port();
  // Node a listens on udp_a and forwards to udp_b; b does the reverse, so each sends to where the
  // other listens.
  write_file(dir.path() / "a.toml", tcp_udp_config(tcp_port, true, udp_a, udp_b));
  write_file(dir.path() / "b.toml", tcp_udp_config(tcp_port, false, udp_b, udp_a));

  telvane_core::Hash16 first_identity{};
  {
    auto a = build_from(dir.path() / "a.toml", dir.path() / "a");
    auto b = build_from(dir.path() / "b.toml", dir.path() / "b");
    ASSERT_TRUE(a && b);
    // Checked before any start: building alone already writes the identity file.
    EXPECT_EQ(std::filesystem::file_size(dir.path() / "a" / "transport_identity"), 64u);
    // Read now, since a is moved into its RunningNode on the next line.
    first_identity = a->transport_identity_hash();
    RunningNode node_a(std::move(*a));
    RunningNode node_b(std::move(*b));
    Bytes data(20000);
    // Gives a pattern that runs through all 256 byte values before it repeats, so shifted or
    // swapped pieces show up: index 37 gives 259, stored as 3.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    EXPECT_TRUE(carry_resource(node_a, node_b, data, "first"));
    // Both interfaces of each node are registered (the server's accepted connection included).
    EXPECT_TRUE(eventually([&] { return node_a.driver->interface_count() == 2; }, 5s));
    EXPECT_EQ(node_b.driver->interface_count(), 2u);
    // The loop's periodic flush (every second here) writes the storage files.
    EXPECT_TRUE(eventually(
        [&] {
          return std::filesystem::exists(dir.path() / "a" / "packet_hashlist") &&
                 std::filesystem::exists(dir.path() / "a" / "known_destinations");
        },
        10s));
  }

  // Both nodes were shut down at the end of the scope above. This driver is built on the same
  // storage folder and not started, so what it knows comes from the files.
  auto again = build_from(dir.path() / "a.toml", dir.path() / "a");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->transport_identity_hash(), first_identity);
  std::size_t hashes = 0;
  std::size_t known = 0;
  again->with_node([&](auto& n) {
    // Summed because hashes read back may sit in either of the two sets.
    hashes = n.storage().previous_packet_hashes() + n.storage().current_packet_hashes();
    known = n.storage().persisted_known_destinations().size();
  });
  EXPECT_GT(hashes, 0u);
  EXPECT_GT(known, 0u);
}

TEST(Driver, QuietLoopDoesNotSpinAndShutdownEndsIt) {
  TempFolder dir;
  auto built = builder::NodeBuilder().storage_path(dir.path()).enable_events(true).build();
  ASSERT_TRUE(built);
  Driver driver = std::move(*built);
  ASSERT_TRUE(driver.start());
  EXPECT_FALSE(driver.start());  // "node already running"
  // A quiet node asks for nothing sooner than its once-a-second tick: over
  // three ticks the loop wakes about once per tick, not thousands of times.
  const auto before = driver.counters();
  ASSERT_TRUE(eventually([&] { return driver.counters().ticks - before.ticks >= 3; }, 10s));
  const auto after = driver.counters();
  // Allows two wake-ups per tick plus two spare: over 3 ticks at most 8.
  EXPECT_LE(after.loop_wakeups - before.loop_wakeups, 2 * (after.ticks - before.ticks) + 2);
  driver.shutdown();
  EXPECT_FALSE(driver.running());
  // After shutdown a submit is turned down and reports it.
  EXPECT_FALSE(driver.submit({}));
}

// A destroyed driver leaves none of its shared state behind, whatever the
// runtime it ran on still holds. The state is watched through the event
// queue it alone keeps.
TEST(Driver, ADestroyedDriverLeavesNothingOfItsState) {
  // Runs one driver from build to destruction and returns a weak pointer to its event queue. If
  // that pointer has expired, nothing holds the queue any more.
  auto run_once = [](builder::NodeBuilder builder, const std::shared_ptr<common::Runtime>& stop_first) {
    std::weak_ptr<EventQueue> events;
    {
      // Port 0 lets the system pick a free one, so rounds cannot collide.
      auto built = std::move(builder).enable_events(true).add_tcp_server_interface("127.0.0.1", 0).build();
      EXPECT_TRUE(built);
      if (!built) return events;
      // The returned shared pointer is a temporary that dies with this statement; keeping it would
      // hold the queue alive and spoil the check.
      events = built->take_event_receiver();
      EXPECT_TRUE(built->start());
      built->shutdown();
      // A runtime that stops before the driver goes keeps, unrun, the
      // wake-ups the driver's destruction posts to it.
      if (stop_first) stop_first->shutdown();
    }
    // The driver was destroyed at the brace above, so the caller looks at the state after its
    // destruction.
    return events;
  };
  // On a runtime of its own, round after round.
  for (int round = 0; round < 4; ++round) {
    TempFolder dir;
    EXPECT_TRUE(run_once(builder::NodeBuilder().storage_path(dir.path()), nullptr).expired()) << "round " << round;
  }
  // On the caller's runtime, stopped first: the state goes with the runtime.
  TempFolder dir;
  auto runtime = common::Runtime::create(common::RuntimeOptions{.worker_threads = 1});
  auto events = run_once(builder::NodeBuilder().storage_path(dir.path()).runtime(runtime), runtime);
  // Drops the test's own reference before the check. Wake-ups that were kept unrun can hold the
  // driver's state until the runtime itself is gone.
  runtime.reset();
  EXPECT_TRUE(events.expired());
}

TEST(Driver, EventQueueDropsAndCountsWhatDoesNotFit) {
  // Room for two: ids 0 and 1 are queued and 2 is dropped, so the oldest events survive a full
  // queue and 0 comes out first.
  EventQueue queue(2);
  for (telvane_core::InterfaceId id = 0; id < 3; ++id) queue.push(ev::InterfaceDown{id});
  EXPECT_EQ(queue.dropped(), 1u);
  auto first = queue.pop_for(0ms);
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<ev::InterfaceDown>(*first).interface_index, 0u);
  queue.close();
  EXPECT_TRUE(queue.pop_for(0ms));  // what was queued is still handed out
  // The queue is closed and now empty, so nothing comes out and later pushes are refused.
  EXPECT_FALSE(queue.pop_for(1000ms));
  EXPECT_FALSE(queue.push(ev::InterfaceDown{9}));
}

TEST(Driver, BuilderDefaultsAndItsOwnEntries) {
  TempFolder dir;
  auto built =
      builder::NodeBuilder()
          .config_path(dir.path() / "no such file")
          .storage_path(dir.path() / "storage")
          .enable_events(false)
          .add_auto_interface(std::string("grp\xff", 4), "link", std::nullopt, std::nullopt, 29716, 42671, false)
          .build();
  // A config path that does not exist is no error; the defaults checked below apply.
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_FALSE(built->share_instance());
  EXPECT_EQ(built->flush_interval_secs(), 3600u);
  // With events disabled there is no queue to hand out.
  EXPECT_FALSE(built->take_event_receiver());
  ASSERT_EQ(built->interface_configs().size(), 1u);
  // The byte 0xFF is not valid UTF-8 and is replaced by U+FFFD, whose encoding is these three
  // bytes: four bytes go in, six come out.
  EXPECT_EQ(built->interface_configs()[0].group_id, "grp\xEF\xBF\xBD");
  // Asking about an unknown destination or link on a driver that was not started yields a plain
  // negative answer.
  EXPECT_FALSE(built->path_to(DestinationHash{}));
  EXPECT_FALSE(built->set_resource_strategy(LinkId{}, telvane_core::node::ResourceStrategy::AcceptAll));

  // Serving a shared instance names it; serving and joining at once is refused at start.
  auto shared = builder::NodeBuilder()
                    .storage_path(dir.path() / "s")
                    .shared_instance_server("drv-" + std::to_string(::getpid()))
                    .build();
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->share_instance(), "drv-" + std::to_string(::getpid()));
  auto both = builder::NodeBuilder()
                  .storage_path(dir.path() / "b")
                  .shared_instance_server("x")
                  .shared_instance_client("y")
                  .build();
  // The builder takes both settings without complaint; the conflict surfaces in start.
  ASSERT_TRUE(both);
  auto started = both->start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(),
            "configuration error: cannot both share_instance and connect_to_shared_instance");
}

TEST(Driver, StartRefusesBadEntries) {
  struct Case {
    std::string name;
    config::InterfaceConfig entry;
    std::string text;
  };
  // Each of these entries carries one defect and is otherwise filled in far enough for the check
  // under test to be the one that answers.
  config::InterfaceConfig no_port;
  no_port.type = "TCPServerInterface";
  config::InterfaceConfig bad_udp;
  bad_udp.type = "UDPInterface";
  bad_udp.listen_port = 4242;
  bad_udp.forward_ip = "not an address";
  bad_udp.forward_port = 4243;
  config::InterfaceConfig zero_ifac;
  zero_ifac.type = "TCPServerInterface";
  // A usable port, so the refusal comes from the access code size and not from a missing key.
  zero_ifac.listen_port = free_tcp_port();
  zero_ifac.networkname = "net";
  zero_ifac.ifac_size = 0;
  const std::vector<Case> cases = {
      {"missing key", no_port, "TCPServerInterface requires listen_port"},
      {"udp forward", bad_udp, "UDPInterface invalid forward address"},
      {"access code that cannot be built", zero_ifac, "configuration error"},
  };
  for (const auto& c : cases) {
    TempFolder dir;
    auto built = builder::NodeBuilder().storage_path(dir.path()).add_interface(c.entry).build();
    // Bad entries pass build; it is start that converts and refuses them.
    ASSERT_TRUE(built) << c.name;
    auto started = built->start();
    ASSERT_FALSE(started) << c.name;
    // Looks for a part of the message, which leaves room for a prefix around it.
    EXPECT_NE(started.error().message().find(c.text), std::string::npos) << c.name << ": " << started.error().message();
  }
}

TEST(Driver, RetryQueueHoldsPacketsForABlockedInterfaceUntilItConnects) {
  TempFolder dir;
  const auto port = free_tcp_port();
  config::InterfaceConfig client;
  client.type = "TCPClientInterface";
  client.target_host = "127.0.0.1";
  client.target_port = port;
  // A single slot makes the interface block after one packet, which forces the rest into the retry
  // queue.
  client.buffer_size = 1;
  client.reconnect_interval_secs = 1;
  auto built = builder::NodeBuilder().storage_path(dir.path()).add_interface(client).build();
  ASSERT_TRUE(built);
  Driver driver = std::move(*built);
  ASSERT_TRUE(driver.start());
  // Sends for the interface while nobody listens: the first fills its one
  // slot, the others wait in the retry queue.
  telvane_core::node::NodeOutput out;
  // Interface 0 is the one configured entry. Each packet is 40 bytes filled with its own number,
  // so its place in the order can be read from the stream later.
  for (std::uint8_t i = 0; i < 5; ++i)
    out.actions.push_back(telvane_core::transport::action::SendOnInterface{0, Bytes(40, i)});
  ASSERT_TRUE(driver.submit(std::move(out)));
  // Five packets less the one in the slot leaves 4. Waiting for this count before opening the
  // listener proves that the packets were queued and not sent straight away.
  ASSERT_TRUE(eventually([&] { return driver.counters().retry_queued == 4; }, 5s));
  // Now a listener: every packet arrives, in order.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), port});
  // Blocks until the client's next connection attempt, which its one-second reconnect interval
  // keeps close.
  auto socket = acceptor.accept();
  Bytes received;
  std::array<std::uint8_t, 4096> buffer{};
  const auto until = std::chrono::steady_clock::now() + 15s;
  // Five HDLC frames of 40 bytes each, flags around them.
  while (received.size() < 5 * 42 && std::chrono::steady_clock::now() < until) {
    // Later dispatches flush the queue; the tick makes one at least every second.
    boost::system::error_code ec;
    // Without this a read with no data would block past the deadline. An empty read sets ec
    // instead and the loop goes round again.
    socket.non_blocking(true);
    const auto n = socket.read_some(boost::asio::buffer(buffer), ec);
    if (!ec) received.insert(received.end(), buffer.begin(), buffer.begin() + n);
    std::this_thread::sleep_for(5ms);
  }
  std::vector<std::uint8_t> order;
  // A flag followed by something else opens a frame, and the byte after it is the packet's number.
  // In 7E 00 .. 00 7E 7E 01 the closing flag is skipped because another flag follows. The values 0
  // to 4 need no HDLC escaping, so a frame is 40 + 2 bytes, and five make the 210 awaited above.
  for (std::size_t i = 0; i + 1 < received.size(); ++i)
    if (received[i] == 0x7E && received[i + 1] != 0x7E) order.push_back(received[i + 1]);
  EXPECT_EQ(order, (std::vector<std::uint8_t>{0, 1, 2, 3, 4}));
}

// A relay hands the node what a connection delivered together in one call:
// frames that came in one stream write, far more than one burst, leave on
// the path's connection in the order they came, each once, and a repeat
// among them is still caught as one.
TEST(Driver, FramesRelayedTogetherLeaveInTheirOrderAndARepeatIsDropped) {
  TempFolder dir;
  const auto port = free_tcp_port();
  auto built = builder::NodeBuilder()
                   .storage_path(dir.path())
                   .enable_transport(true)
                   .add_tcp_server_interface("127.0.0.1", port)
                   .build();
  ASSERT_TRUE(built);
  Driver driver = std::move(*built);
  ASSERT_TRUE(driver.start());
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket in(io);
  boost::asio::ip::tcp::socket out(io);
  in.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  // Waiting for the first connection before opening the second fixes which gets which id. The
  // count also shows that the listener itself is not included.
  ASSERT_TRUE(eventually([&] { return driver.interface_count() == 1; }, 5s));
  out.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  ASSERT_TRUE(eventually([&] { return driver.interface_count() == 2; }, 5s));
  // Connections take ids after the configured entry: `in` is 1, `out` is 2.
  DestinationHash dest;
  dest.bytes.fill(0x42);
  telvane_core::TransportId via{};
  // Places the path by hand instead of waiting for an announce: traffic for dest is to leave on
  // interface 2, and the entry stays valid for an hour. The node's own transport id is fetched
  // here because frames must name this relay to be forwarded.
  driver.with_node([&](auto& n) {
    telvane_core::transport::PathEntry path;
    path.expires_ms = interfaces::mesh_clock_ms() + 3'600'000;
    path.interface_index = 2;
    path.hops = 3;
    path.next_hop = telvane_core::TransportId{};
    path.next_hop->bytes.fill(0x24);
    n.storage().insert_path(dest, path);
    via = n.transport().transport_id();
  });
  constexpr std::uint16_t kFrames = 300;
  // The stamp goes into the first two bytes, low byte first: 300 is stored as 2C 01. The same
  // stamp yields the same bytes each time, so calling this twice makes a true repeat.
  auto data_frame = [&](std::uint16_t stamp) {
    telvane_core::packet::Packet data;
    data.destination_hash = dest;
    data.header_type = telvane_core::packet::HeaderType::Header2;
    data.transport_type = telvane_core::packet::TransportType::Transport;
    data.transport_id = via;
    Bytes body(120, 0x5A);
    body[0] = static_cast<std::uint8_t>(stamp);
    body[1] = static_cast<std::uint8_t>(stamp >> 8);
    data.data = telvane_core::packet::PacketData::heap(std::move(body));
    return *data.pack();
  };
  Bytes stream;
  for (std::uint16_t stamp = 1; stamp <= kFrames; ++stamp) {
    interfaces::hdlc::append_frame(data_frame(stamp), stream);
    // Frame 7 comes again right after frame 150, well apart from its first appearance.
    if (stamp == kFrames / 2) interfaces::hdlc::append_frame(data_frame(7), stream);
  }
  boost::asio::write(in, boost::asio::buffer(stream));

  std::vector<std::uint16_t> stamps;
  // Lives outside the read loop because a TCP read may end in the middle of a frame, whose rest
  // comes with the next read.
  interfaces::hdlc::Deframer deframer(1000);
  std::array<std::uint8_t, 65536> buffer{};
  const auto until = std::chrono::steady_clock::now() + 15s;
  out.non_blocking(true);
  // Ends with the last stamp or at the deadline; in the second case the comparison below shows
  // which frames did not come.
  while ((stamps.empty() || stamps.back() != kFrames) && std::chrono::steady_clock::now() < until) {
    boost::system::error_code ec;
    const auto n = out.read_some(boost::asio::buffer(buffer), ec);
    // With a non-blocking socket this is mostly "no data yet", so it waits briefly and tries
    // again.
    if (ec) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    for (const auto& frame : deframer.feed(std::span(buffer.data(), n))) {
      auto relayed = telvane_core::packet::Packet::unpack(frame);
      ASSERT_TRUE(relayed);
      const auto body = relayed->as_bytes();
      // Guards the two stamp bytes read just below.
      ASSERT_GE(body.size(), 2u);
      stamps.push_back(static_cast<std::uint16_t>(body[0] | (body[1] << 8)));
    }
  }
  std::vector<std::uint16_t> expected(kFrames);
  for (std::uint16_t i = 0; i < kFrames; ++i) expected[i] = static_cast<std::uint16_t>(i + 1);
  // One comparison covers loss, order and repeats: a repeat let through would stand as a second 7
  // between 150 and 151.
  EXPECT_EQ(stamps, expected);
  // The repeat counts as received although it is not forwarded: 300 + 1.
  EXPECT_EQ(driver.counters().packets_in, kFrames + 1u);
  driver.shutdown();
}

TEST(Driver, SharedInstanceAnswersPythonWithTheDerivedKey) {
  TempFolder dir;
  // The process id keeps test runs at the same time from claiming the same socket name.
  const std::string instance = "driver-test-" + std::to_string(::getpid());
  auto built = builder::NodeBuilder().storage_path(dir.path()).shared_instance_server(instance).build();
  ASSERT_TRUE(built);
  Driver driver = std::move(*built);
  ASSERT_TRUE(driver.start());
  ASSERT_TRUE(driver.rpc_running());
  // The key is SHA-256 of the identity file's 64 bytes.
  std::ifstream file(dir.path() / "transport_identity", std::ios::binary);
  // The extra parentheses keep the compiler from reading this as a function declaration.
  const std::string secret((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  ASSERT_EQ(secret.size(), 64u);
  // The script derives the key on its own from the secret, which is passed in hex because raw
  // bytes may contain a zero and would not survive as an argument. In the raw literal \0 reaches
  // Python as an escape and becomes the leading zero byte of a Linux abstract socket name. The
  // second client fails the key handshake, and the exception it gets prints the line looked for
  // below.
  const auto result = rpc::testing::run_python(R"PY(
import sys, hashlib
from multiprocessing.connection import Client
key = hashlib.sha256(bytes.fromhex(sys.argv[2])).digest()
with Client("\0rns/" + sys.argv[1] + "/rpc", family="AF_UNIX", authkey=key) as c:
    c.send({"get": "link_count"})
    print("links", c.recv())
try:
    with Client("\0rns/" + sys.argv[1] + "/rpc", family="AF_UNIX", authkey=b"x" * 32) as c:
        c.send({"get": "link_count"})
        print("wrong key answered")
except Exception:
    print("wrong key refused")
)PY",
                                               {instance, common::hex_encode(secret)});
  EXPECT_EQ(result.exit_code, 0) << result.output;
  EXPECT_NE(result.output.find("links 0"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("wrong key refused"), std::string::npos) << result.output;
}

// A transport node started from a configuration file joins two others over
// TCP and carries a link and a resource between them, while a Python client
// asks it over the shared-instance RPC.
TEST(Driver, TransportNodeCarriesALinkAndAResourceWhilePythonAsksIt) {
  TempFolder dir;
  const auto port = free_tcp_port();
  const std::string instance = "driver-relay-" + std::to_string(::getpid());
  write_file(dir.path() / "relay.toml",
             fmt::format("[telvane]\nenable_transport = true\nshared_instance = true\ninstance_name = \"{}\"\n"
                         "[interfaces.listener]\ntype = \"TCPServerInterface\"\nlisten_ip = \"127.0.0.1\"\n"
                         "listen_port = {}\n",
                         instance, port));
  auto relay_built = build_from(dir.path() / "relay.toml", dir.path() / "relay");
  ASSERT_TRUE(relay_built) << relay_built.error().message();
  RunningNode relay(std::move(*relay_built));
  ASSERT_TRUE(relay.driver->rpc_running());

  // A node with a single TCP connection to the relay, so whatever passes between two of them goes
  // through it. It is returned by pointer because a RunningNode cannot be moved.
  auto edge = [&](const std::string& name) {
    telvane_core::node::NodeConfig settings;
    settings.default_resource_strategy = telvane_core::node::ResourceStrategy::AcceptAll;
    auto built = builder::NodeBuilder()
                     .storage_path(dir.path() / name)
                     .node_settings(settings)
                     .enable_transport(false)
                     .enable_events(true)
                     .add_tcp_client_interface("127.0.0.1", port)
                     .build();
    EXPECT_TRUE(built);
    return std::make_unique<RunningNode>(std::move(*built));
  };
  auto a = edge("a");
  auto b = edge("b");

  std::ifstream file(dir.path() / "relay" / "transport_identity", std::ios::binary);
  const std::string secret((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  rpc::testing::ChildResult asked;
  // Runs beside the transfer and polls until the relay reports two interfaces, a path and received
  // bytes. The loop gives up after 40 seconds with exit code 1, so a failing relay does not hang
  // the test.
  std::thread client([&] {
    asked = rpc::testing::run_python(R"PY(
import sys, time, hashlib
from multiprocessing.connection import Client
key = hashlib.sha256(bytes.fromhex(sys.argv[2])).digest()
def ask(request):
    with Client("\0rns/" + sys.argv[1] + "/rpc", family="AF_UNIX", authkey=key) as c:
        c.send(request)
        return c.recv()
deadline = time.monotonic() + 40
while True:
    stats = ask({"get": "interface_stats"})
    paths = ask({"get": "path_table"})
    links = ask({"get": "link_count"})
    moved = sum(i["rxb"] for i in stats["interfaces"])
    if len(stats["interfaces"]) >= 2 and len(paths) >= 1 and moved > 0:
        print("seen", len(stats["interfaces"]), len(paths), links)
        break
    if time.monotonic() > deadline:
        print("not seen", stats, paths); sys.exit(1)
    time.sleep(0.1)
)PY",
                                     {instance, common::hex_encode(secret)});
  });
  Bytes data(50000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13 + 1);
  // EXPECT and not ASSERT: returning here would destroy the client thread while it is still
  // joinable, which ends the whole process.
  EXPECT_TRUE(carry_resource(*a, *b, data, "relayed"));
  // The thread writes asked, so it may be read only after this join.
  client.join();
  EXPECT_EQ(asked.exit_code, 0) << asked.output;
  EXPECT_NE(asked.output.find("seen"), std::string::npos) << asked.output;
}

}  // namespace
}  // namespace telvane_std::driver
