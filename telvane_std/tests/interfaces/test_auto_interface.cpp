/*
 * Tests the auto interface at two levels. The pure parts (group address, choice of network
 * interfaces, tokens, packet layout, duplicate filter) run on fixed values. The rest starts real
 * orchestrators inside a pair of network namespaces, which needs root and skips elsewhere, and
 * watches them through the peer count, the queue that hands new interfaces over, and captured log
 * lines. Since the orchestrator runs on its own runtime, each step waits for a log line or a count
 * before the next one depends on it. Short announce and timeout settings keep those waits brief.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/runtime.hpp"
#include "interfaces/interface_test_support.hpp"
#include "interfaces/namespace_pair.hpp"
#include "interfaces/node_over_interfaces.hpp"
#include "telvane_std/interfaces/auto_interface.hpp"

namespace auto_interface_test {

using namespace std::chrono_literals;
using telvane_std_tests::NamespacePair;
using telvane_std_tests::runtime_in;
using node_over_interfaces::MeshNodes;
using telvane_std::interfaces::Bytes;
using telvane_std::interfaces::HandleQueue;
namespace autoif = telvane_std::interfaces::auto_interface;
using autoif::AutoInterfaceSettings;
using autoif::InterfaceAddress;
using autoif::Ipv6Bytes;

Ipv6Bytes v6(const char* text) {
  // Stays all zero if the text does not parse; the failed expectation marks the test but does not
  // stop it.
  Ipv6Bytes out{};
  EXPECT_EQ(inet_pton(AF_INET6, text, out.data()), 1) << text;
  return out;
}
InterfaceAddress entry(const char* name, const char* address) {
  InterfaceAddress out;
  out.name = name;
  // IPv6 is tried first. Text that fails it is read as IPv4, which fills just the first four bytes
  // of the same array and leaves is_v6 as it was.
  if (inet_pton(AF_INET6, address, out.address.data()) == 1) {
    out.is_v6 = true;
  } else {
    EXPECT_EQ(inet_pton(AF_INET, address, out.address.data()), 1) << address;
  }
  return out;
}

TEST(AutoInterface, GroupAddressFollowsFromTheGroupNameAndScope) {
  // SHA-256("telvane") = e891c7e38c36118447cfdbe14f08e945..., groups of bytes 2 to 13.
  struct Case {
    const char* group;
    const char* scope;
    const char* address;
  };
  // The fourth hex digit of the address is the scope: 2 link, 4 admin, 5 site, 8 organisation, e
  // global. Letter case does not matter, and a word that is not known, such as local or the
  // spelling with z, falls back to link scope. The group part stays the same in each row.
  const Case cases[] = {
      {"telvane", "link", "ff12:0:c7e3:8c36:1184:47cf:dbe1:4f08"},
      {"telvane", "Site", "ff15:0:c7e3:8c36:1184:47cf:dbe1:4f08"},
      {"telvane", "admin", "ff14:0:c7e3:8c36:1184:47cf:dbe1:4f08"},
      {"telvane", "organisation", "ff18:0:c7e3:8c36:1184:47cf:dbe1:4f08"},
      {"telvane", "organization", "ff12:0:c7e3:8c36:1184:47cf:dbe1:4f08"},
      {"telvane", "GLOBAL", "ff1e:0:c7e3:8c36:1184:47cf:dbe1:4f08"},
      {"telvane", "local", "ff12:0:c7e3:8c36:1184:47cf:dbe1:4f08"},
  };
  for (const auto& c : cases) {
    const auto address = autoif::derive_multicast_address(c.group, c.scope);
    ASSERT_TRUE(address) << c.scope;
    EXPECT_EQ(autoif::address_text(*address), c.address) << c.scope;
  }
  // Another group, another address.
  EXPECT_NE(*autoif::derive_multicast_address("other", "link"), *autoif::derive_multicast_address("telvane", "link"));
}

TEST(AutoInterface, ChoiceOfNics) {
  // The order counts: the chosen names are compared in the order of this list, and eth0 carries a
  // global address ahead of two link-local ones. gone0 has a usable address but no index below.
  const std::vector<InterfaceAddress> host = {
      entry("lo", "127.0.0.1"),     entry("lo", "::1"),          entry("eth0", "192.168.1.2"),
      entry("eth0", "2001:db8::1"), entry("eth0", "fe80::1"),    entry("eth0", "fe80::2"),
      entry("wlan0", "fe80::3"),    entry("docker0", "fe80::4"), entry("veth1a2b", "fe80::5"),
      entry("br-5f3c", "fe80::6"),  entry("eth1", "fe80::7"),    entry("gone0", "fe80::8"),
  };
  const std::map<std::string, std::uint32_t> indexes = {{"eth0", 2},     {"wlan0", 3},   {"docker0", 4},
                                                        {"veth1a2b", 5}, {"br-5f3c", 6}, {"eth1", 7}};
  const auto index_of = [&](const std::string& name) {
    const auto it = indexes.find(name);
    // Zero stands for no such interface, as if_nametoindex returns it.
    return it == indexes.end() ? 0u : it->second;
  };
  struct Case {
    const char* what;
    std::optional<std::string> devices;
    std::optional<std::string> ignored;
    std::vector<std::string> chosen;
  };
  // A missing device list and an empty one differ: nullopt allows any name, while "" allows none.
  // Blanks around names and an empty item after a trailing comma are tolerated. Both the ignore
  // list and the built-in prefixes take precedence over the allow list.
  const Case cases[] = {
      {"any", std::nullopt, std::nullopt, {"eth0", "wlan0", "eth1"}},
      {"listed with a blank", "eth0, wlan0", std::nullopt, {"eth0", "wlan0"}},
      {"default-ignored prefixes even when listed", "docker0,veth1a2b,br-5f3c", std::nullopt, {}},
      {"an empty list allows none", "", std::nullopt, {}},
      {"ignored with a trailing comma", std::nullopt, "eth0,", {"wlan0", "eth1"}},
      {"ignored wins over listed", "eth0,wlan0", "wlan0", {"eth0"}},
  };
  // Captures across all the cases; the warning for gone0 comes from those that do not restrict the
  // devices by name.
  common::log::ScopedCapture log("warn");
  for (const auto& c : cases) {
    AutoInterfaceSettings settings;
    settings.devices = c.devices;
    settings.ignored_devices = c.ignored;
    const auto nics = autoif::choose_nics(host, settings, index_of);
    std::vector<std::string> names;
    for (const auto& nic : nics) names.push_back(nic.name);
    EXPECT_EQ(names, c.chosen) << c.what;
    if (!nics.empty() && nics[0].name == "eth0") {
      // 2001:db8::1 comes earlier in the list but is not link-local, so it is passed over; fe80::2
      // comes too late.
      EXPECT_EQ(nics[0].address, v6("fe80::1")) << "the first link-local address wins";
      EXPECT_EQ(nics[0].index, 2u);
    }
  }
  EXPECT_TRUE(log.contains(common::log::Level::Warn, "telvane_std::interfaces::auto_interface::orchestrator",
                           "Could not get interface index for gone0, skipping"));
  // Only loopback and IPv4: nothing.
  EXPECT_TRUE(
      autoif::choose_nics({entry("lo", "127.0.0.1"), entry("lo", "::1"), entry("eth0", "10.0.0.1")}, {}, index_of)
          .empty());
}

TEST(AutoInterface, TokensPacketsAndPeerNames) {
  // A token holds for one group and one sender address together. Changing either, or cutting the
  // 32 bytes to 31, must fail the check.
  const auto token = autoif::discovery_token("telvane", "fe80::1");
  EXPECT_TRUE(autoif::verify_discovery_token(token, "telvane", "fe80::1"));
  EXPECT_FALSE(autoif::verify_discovery_token(token, "telvane", "fe80::2"));
  EXPECT_FALSE(autoif::verify_discovery_token(token, "other", "fe80::1"));
  EXPECT_FALSE(autoif::verify_discovery_token(std::span<const std::uint8_t>(token).first(31), "telvane", "fe80::1"));

  const autoif::InstanceId instance{1, 2, 3, 4, 5, 6, 7, 8};
  const auto packet = autoif::discovery_packet(token, instance, 42671);
  EXPECT_TRUE(std::equal(token.begin(), token.end(), packet.begin()));
  // Layout of the packet: token in bytes 0 to 31, instance id in 32 to 39, data port in 40 and 41
  // with the high byte first. 42671 is 0xA6AF, hence A6 and then AF.
  EXPECT_TRUE(std::equal(instance.begin(), instance.end(), packet.begin() + 32));
  EXPECT_EQ(packet[40], 0xA6);
  EXPECT_EQ(packet[41], 0xAF);

  EXPECT_EQ(autoif::address_text(v6("fe80:0:0:0:1a2b:3c4d:5e6f:7a8b")), "fe80::1a2b:3c4d:5e6f:7a8b");
  const auto peer = v6("fe80::1a2b:3c4d:5e6f:7a8b");
  // The name ends in the last four address bytes, here 5e6f7a8b. The port is added when it differs
  // from the last argument, our own data port, so that several peers at one address keep distinct
  // names.
  EXPECT_EQ(autoif::peer_name("eth0", peer, 42671, 42671), "auto/eth0/5e6f7a8b");
  EXPECT_EQ(autoif::peer_name("eth0", peer, 50000, 42671), "auto/eth0/5e6f7a8b:50000");
}

TEST(AutoInterface, RecentFramesDropCopiesWithinTheWindowAndKeep48) {
  using Clock = autoif::RecentFrames::Clock;
  autoif::RecentFrames recent;
  const auto t0 = Clock::now();
  const Bytes frame{1, 2, 3};
  EXPECT_FALSE(recent.is_duplicate(frame, t0));
  // A dropped copy does not restart the window. If it did, the copy 1 ms later would still count
  // as a duplicate instead of being new at 750 ms.
  EXPECT_TRUE(recent.is_duplicate(frame, t0 + 749ms));
  EXPECT_FALSE(recent.is_duplicate(frame, t0 + 750ms)) << "a copy 0.75 s later is new";
  // Two entries: the first frame and the one at 750 ms. The copy dropped at 749 ms was not stored.
  EXPECT_EQ(recent.size(), 2u);

  autoif::RecentFrames ring;
  for (std::uint8_t i = 0; i < 48; ++i) EXPECT_FALSE(ring.is_duplicate(Bytes{i}, t0));
  EXPECT_TRUE(ring.is_duplicate(Bytes{0}, t0 + 1ms));
  EXPECT_FALSE(ring.is_duplicate(Bytes{48}, t0 + 1ms));  // pushes out the oldest
  EXPECT_EQ(ring.size(), 48u);
  // Frame 0 is only 2 ms old, well inside the window, but frame 48 took its place, so it counts as
  // new. The ring's size limits the memory as much as the time does.
  EXPECT_FALSE(ring.is_duplicate(Bytes{0}, t0 + 2ms));
}

TEST(AutoInterfaceNamespaces, PeersDiscoverEachOtherExchangeAResourceAndTimeOut) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  NamespacePair pair;
  if (!pair.ok()) GTEST_SKIP() << "cannot make network namespaces here: `" << pair.failed_step() << "` failed";
  common::log::ScopedCapture log("info");
  auto runtime_a = runtime_in(pair.a());
  auto runtime_b = runtime_in(pair.b());
  ASSERT_TRUE(runtime_a && runtime_b);

  MeshNodes mesh(runtime_a);
  const std::size_t a = mesh.add_node(runtime_a);
  const std::size_t b = mesh.add_node(runtime_b);
  AutoInterfaceSettings settings;
  settings.announce_interval = 200ms;
  settings.peer_job_interval = 200ms;
  // More than seven announces long, so one late announcement does not drop a live peer, yet short
  // enough for the silence at the end to be noticed within the 10 s wait.
  settings.peer_timeout = 1500ms;
  // Both orchestrators draw from one counter, so interface ids do not collide between the two
  // nodes of this mesh.
  const auto next_id = std::make_shared<std::atomic<std::uint64_t>>(20);
  auto queue_a = std::make_shared<HandleQueue>(runtime_a->executor(), 32);
  auto queue_b = std::make_shared<HandleQueue>(runtime_b->executor(), 32);
  const auto count_a = autoif::spawn_orchestrator(*runtime_a, next_id, queue_a, settings);
  const auto count_b = autoif::spawn_orchestrator(*runtime_b, next_id, queue_b, settings);
  mesh.attach_arrivals(a, queue_a);
  mesh.attach_arrivals(b, queue_b);

  ASSERT_TRUE(MeshNodes::wait_until([&] { return mesh.interface_count(a) == 1 && mesh.interface_count(b) == 1; }, 10s));
  EXPECT_EQ(count_a->load(), 1u);
  // Each side names the other by the last four bytes of its address: A sees fe80::b1:5:6:7 as
  // 00060007, B sees fe80::a1:2:3:4 as 00030004.
  EXPECT_TRUE(log.contains(common::log::Level::Info, "telvane_std::interfaces::auto_interface::orchestrator",
                           "name=auto/" + pair.link_a() + "/00060007"));
  EXPECT_TRUE(log.contains(common::log::Level::Info, "telvane_std::interfaces::auto_interface::orchestrator",
                           "name=auto/" + pair.link_b() + "/00030004"));
  Bytes data(12'000);
  // The cast wraps at 256 (i = 37 gives 259, stored as 3). As 7 is odd, the pattern repeats only
  // every 256 bytes, so lost or swapped pieces would show in the received data.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  EXPECT_TRUE(mesh.transfer_resource(a, b, data, 20s));
  EXPECT_TRUE(mesh.transfer_resource(b, a, Bytes(3000, 0x42), 20s));

  // B's orchestrator ends with its driver; A stops hearing it and takes the
  // peer's interface down.
  queue_b->close();
  EXPECT_TRUE(MeshNodes::wait_until([&] { return mesh.interface_count(a) == 0; }, 10s));
  EXPECT_EQ(count_a->load(), 0u);
  EXPECT_TRUE(
      log.contains(common::log::Level::Info, "telvane_std::interfaces::auto_interface::orchestrator", "timed out"));
  runtime_a->shutdown();
  runtime_b->shutdown();
}

// A UDP socket of the test in namespace `ns`, bound to `address` (with the
// zone of `link`) and `port`; -1 on failure.
int socket_in(const std::string& ns, const std::string& link, const char* address, std::uint16_t port) {
  // Stays -1 whichever step fails, so the caller has one value to check.
  int out = -1;
  // setns changes the network namespace of the calling thread alone. A short-lived thread makes
  // the switch so that the test's own thread stays where it was. The socket keeps the namespace it
  // was created in and can be used from any thread afterwards; the join makes `out` ready to read.
  std::thread([&] {
    const int nsfd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0) return;
    if (setns(nsfd, CLONE_NEWNET) == 0) {
      const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in6 at{};
      at.sin6_family = AF_INET6;
      at.sin6_port = htons(port);
      inet_pton(AF_INET6, address, &at.sin6_addr);
      // Interface indexes belong to a namespace, so the lookup has to follow setns. Binding a
      // link-local address fails without the zone.
      at.sin6_scope_id = if_nametoindex(link.c_str());
      const int one = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0)
        out = fd;
      else if (fd >= 0)
        ::close(fd);
    }
    close(nsfd);
  }).join();
  return out;
}

// Whether every one of `ports` has a UDP over IPv6 socket bound in the
// namespace `ns`, as the namespace's own socket table lists them.
bool udp6_ports_bound(const std::string& ns, std::initializer_list<std::uint16_t> ports) {
  // Left empty when the namespace cannot be entered, so the result is false and a caller that
  // polls simply tries again.
  std::set<std::uint16_t> bound;
  std::thread([&] {
    const int nsfd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0) return;
    if (setns(nsfd, CLONE_NEWNET) == 0) {
      // thread-self: the table of this thread's namespace, not the process's.
      std::ifstream table("/proc/thread-self/net/udp6");
      std::string line;
      std::getline(table, line);  // the heading
      while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local;
        if (!(fields >> slot >> local)) continue;
        // The local column is the address and the port in hexadecimal, joined by a colon: a socket
        // on port 42671 ends in :A6AF. Searching from the right finds the port's colon.
        const auto colon = local.rfind(':');
        if (colon != std::string::npos)
          bound.insert(static_cast<std::uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16)));
      }
    }
    close(nsfd);
  }).join();
  return std::all_of(ports.begin(), ports.end(), [&](std::uint16_t p) { return bound.contains(p); });
}

// One orchestrator in namespace A; the test plays its peers from B, at
// fe80::b1:5:6:7.
class AutoInterfaceStranger : public ::testing::Test {
 protected:
  static constexpr std::string_view kTarget = "telvane_std::interfaces::auto_interface::orchestrator";

  // Also runs after a test that skipped or stopped halfway through start, so each resource is
  // checked first. The queue closes before the runtime that serves it shuts down.
  void TearDown() override {
    if (from_b_ >= 0) ::close(from_b_);
    if (data_b_ >= 0) ::close(data_b_);
    if (queue_) queue_->close();
    if (runtime_) runtime_->shutdown();
  }
  // Starts the orchestrator with a new-connection queue of `capacity`;
  // false (the test skips) where namespaces cannot be made.
  bool start(std::size_t capacity) {
    // The steps depend on each other: namespaces, then a runtime inside A, then the orchestrator,
    // then its bound sockets, and last the stranger's sockets in B. A false return leaves in skip_
    // the reason that the test prints.
    if (geteuid() != 0) {
      skip_ = "network namespaces need root";
      return false;
    }
    pair_.emplace();
    if (!pair_->ok()) {
      skip_ = "cannot make network namespaces here: `" + pair_->failed_step() + "` failed";
      return false;
    }
    runtime_ = runtime_in(pair_->a());
    if (!runtime_) return false;
    queue_ = std::make_shared<HandleQueue>(runtime_->executor(), capacity);
    count_ = autoif::spawn_orchestrator(*runtime_, std::make_shared<std::atomic<std::uint64_t>>(0), queue_, settings_);
    // The test sends to the orchestrator's unicast and data sockets: it
    // starts once both are bound.
    const auto unicast_port = static_cast<std::uint16_t>(settings_.discovery_port + 1);
    if (!MeshNodes::wait_until([&] { return udp6_ports_bound(pair_->a(), {unicast_port, settings_.data_port}); }, 10s))
      return false;
    // Port 0 lets the kernel pick a free source port, so this socket sends from another port than
    // data_b_, which is bound to the data port itself. Discovery must therefore go by the port
    // named in the packet, not by the source port.
    from_b_ = socket_in(pair_->b(), pair_->link_b(), "fe80::b1:5:6:7", 0);
    data_b_ = socket_in(pair_->b(), pair_->link_b(), "fe80::b1:5:6:7", settings_.data_port);
    unicast_a_.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "fe80::a1:2:3:4", &unicast_a_.sin6_addr);
    unicast_a_.sin6_port = htons(static_cast<std::uint16_t>(settings_.discovery_port + 1));
    // The packets leave from B, so the zone has to be the index of B's own link, which can only be
    // looked up inside B's namespace.
    std::thread([&] {
      const int nsfd = open(("/run/netns/" + pair_->b()).c_str(), O_RDONLY | O_CLOEXEC);
      if (nsfd >= 0 && setns(nsfd, CLONE_NEWNET) == 0)
        unicast_a_.sin6_scope_id = if_nametoindex(pair_->link_b().c_str());
      if (nsfd >= 0) close(nsfd);
    }).join();
    // Copied after the zone is filled in, so both destinations carry it; they differ in the port
    // alone.
    data_a_ = unicast_a_;
    data_a_.sin6_port = htons(settings_.data_port);
    return from_b_ >= 0 && data_b_ >= 0;
  }
  static void send_to(int fd, const sockaddr_in6& to, std::span<const std::uint8_t> bytes) {
    // A fatal assertion returns from this helper only; the calling test goes on, marked as failed.
    ASSERT_EQ(::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(bytes.size()));
  }
  // A discovery packet of the stranger naming `port` as its data port.
  void discover(std::uint16_t port) { send_to(from_b_, unicast_a_, autoif::discovery_packet(token_, instance_, port)); }
  // Empty if no interface arrives within 10 s. Taking a handle also frees its place in the queue,
  // which the test with a capacity of one relies on.
  std::optional<telvane_std::interfaces::InterfaceHandle> pop() {
    return runtime_->block_on(interface_test_support::pop_within(*queue_, 10s));
  }

  // Declared first and so destroyed last: the capture outlives the runtime that logs into it. In
  // the same way pair_ stands before runtime_ and queue_, so the namespaces go away after them.
  // The debug level is needed for the lines about refused packets.
  common::log::ScopedCapture log_{"debug"};
  AutoInterfaceSettings settings_;
  std::optional<NamespacePair> pair_;
  std::shared_ptr<common::Runtime> runtime_;
  std::shared_ptr<HandleQueue> queue_;
  autoif::PeerCount count_;
  int from_b_ = -1;
  int data_b_ = -1;
  sockaddr_in6 unicast_a_{};
  sockaddr_in6 data_a_{};
  // Must match the address that socket_in binds in start, since a token is checked against the
  // sender's address, and the group name the orchestrator uses by default.
  const autoif::Token token_ = autoif::discovery_token("telvane", "fe80::b1:5:6:7");
  const autoif::InstanceId instance_{9, 9, 9, 9, 9, 9, 9, 9};
  // The reason given when start fails at a step that sets no text of its own, such as the runtime
  // or the wait for the ports.
  std::string skip_ = "the orchestrator did not start";
};

TEST_F(AutoInterfaceStranger, DiscoveryPacketsAreCheckedAndThePeerTableBounded) {
  // The queue has room for more peers than the table, so it is the table's bound that refuses the
  // surplus below and not a full queue.
  if (!start(autoif::kMaxPeers + 10)) GTEST_SKIP() << skip_;
  auto& log = log_;
  const auto& count = count_;
  const auto& pair = *pair_;
  const int from_b = from_b_;
  const int data_b = data_b_;
  const auto& unicast_a = unicast_a_;
  const auto& data_a = data_a_;
  const auto& token = token_;
  const auto& instance = instance_;

  // Too short; another group's token; data before any discovery.
  send_to(from_b, unicast_a, std::span<const std::uint8_t>(token).first(31));
  const auto foreign = autoif::discovery_token("other", "fe80::b1:5:6:7");
  send_to(from_b, unicast_a, foreign);
  send_to(data_b, data_a, Bytes{1, 2, 3});
  // Each refusal logs its own line. Waiting for all three before reading the count shows that none
  // of the packets made a peer.
  for (const char* line : {"malformed discovery packet (31 bytes) from fe80::b1:5:6:7", "invalid discovery token from",
                           "data from unknown peer fe80::b1:5:6:7"})
    EXPECT_TRUE(MeshNodes::wait_until([&] { return log.contains(common::log::Level::Debug, kTarget, line); }, 10s))
        << line;
  EXPECT_EQ(count->load(), 0u);

  // A token alone registers a peer on our own data port; its data reaches
  // that peer's interface, even from another source port.
  send_to(from_b, unicast_a, token);
  ASSERT_TRUE(MeshNodes::wait_until([&] { return count->load() == 1; }, 10s));
  auto first = pop();
  ASSERT_TRUE(first);
  // No port in the name: a token without a port means the peer uses the same data port as we do.
  EXPECT_EQ(first->name(), "auto/" + pair.link_a() + "/00060007");
  EXPECT_EQ(first->hw_mtu(), autoif::kAutoHwMtu);
  EXPECT_EQ(first->mtu(), 500u);
  send_to(from_b, data_a, Bytes{4, 5, 6});
  auto got = runtime_->block_on(interface_test_support::receive_within(*first, 10s));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (Bytes{4, 5, 6}));

  // Packets naming other data ports are other peers, up to the table's bound.
  // They go in small bursts, each waited for, so that a busy machine cannot
  // drop any of them at the receiving socket.
  constexpr std::size_t kBurst = 16;
  for (std::size_t sent = 0; sent < autoif::kMaxPeers + 5; ++sent) {
    const auto packet = autoif::discovery_packet(token, instance, static_cast<std::uint16_t>(40000 + sent));
    send_to(from_b, unicast_a, packet);
    // The peer from the bare token is already there and sent + 1 packets have gone out, so the
    // count should be sent + 2 until the table is full. After the first 16 packets (sent = 15)
    // that makes 17.
    const std::size_t expected = std::min(sent + 2, autoif::kMaxPeers);
    if ((sent + 1) % kBurst == 0 || expected == autoif::kMaxPeers) {
      ASSERT_TRUE(MeshNodes::wait_until([&] { return count->load() == expected; }, 10s)) << "after " << sent + 1;
    }
  }
  // Every packet past the bound is refused with its own warning; all of them
  // are in before the table is looked at again.
  const std::size_t refused = autoif::kMaxPeers + 5 - (autoif::kMaxPeers - 1);
  ASSERT_TRUE(MeshNodes::wait_until([&] { return log.count(common::log::Level::Warn, kTarget) >= refused; }, 10s));
  EXPECT_TRUE(log.contains(common::log::Level::Warn, kTarget, "AutoInterface: peer table full"));
  EXPECT_EQ(count->load(), autoif::kMaxPeers);
  // The closing bracket ends the match right after the port, so a longer number cannot pass for
  // 40000.
  EXPECT_TRUE(log.contains(common::log::Level::Info, kTarget, "name=auto/" + pair.link_a() + "/00060007:40000)"));
  // A known peer heard again is only refreshed: once a packet sent after it
  // has been handled, the table has not grown and no warning came.
  const std::size_t warnings = log.count(common::log::Level::Warn, kTarget);
  // The bare token again stands for the first peer. The 5-byte packet that follows is a marker:
  // its debug line tells that the token before it has been dealt with.
  send_to(from_b, unicast_a, token);
  send_to(from_b, unicast_a, Bytes{1, 2, 3, 4, 5});
  ASSERT_TRUE(MeshNodes::wait_until(
      [&] { return log.contains(common::log::Level::Debug, kTarget, "malformed discovery packet (5 bytes)"); }, 10s));
  EXPECT_EQ(count->load(), autoif::kMaxPeers);
  EXPECT_EQ(log.count(common::log::Level::Warn, kTarget), warnings);
}

TEST_F(AutoInterfaceStranger, APeerTheDriverCannotTakeYetIsRegisteredFromItsNextPacket) {
  // With room for one handle, and nobody taking it until pop, the second peer finds the queue
  // full.
  if (!start(1)) GTEST_SKIP() << skip_;
  discover(41000);
  ASSERT_TRUE(MeshNodes::wait_until([&] { return count_->load() == 1; }, 10s));
  // The queue holds one handle: the next peer is refused and leaves the table.
  discover(41001);
  ASSERT_TRUE(MeshNodes::wait_until(
      [&] {
        return log_.contains(common::log::Level::Warn, kTarget,
                             "AutoInterface: new-interface channel full, cannot register peer fe80::b1:5:6:7:41001");
      },
      10s));
  // Read without waiting: the refused peer must already be out of the count when its warning
  // appears.
  EXPECT_EQ(count_->load(), 1u);
  auto first = pop();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name(), "auto/" + pair_->link_a() + "/00060007:41000");
  // The same packet as before. Had the refused peer stayed in the table, this would merely refresh
  // it and no handle would ever come; because it left, it is registered as new.
  discover(41001);
  auto second = pop();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->name(), "auto/" + pair_->link_a() + "/00060007:41001");
  EXPECT_EQ(count_->load(), 2u);
  // If the first handle drew id n, the refused one drew n + 1 and this one comes after it. Ids may
  // have gaps, so they do not count peers.
  EXPECT_GT(second->id(), first->id() + 1) << "the refused registration drew an id too";
}

TEST(AutoInterfaceNamespaces, OwnEchoesWatchTheCarrier) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  NamespacePair pair;
  if (!pair.ok()) GTEST_SKIP() << "cannot make network namespaces here: `" << pair.failed_step() << "` failed";
  constexpr std::string_view kTarget = "telvane_std::interfaces::auto_interface::orchestrator";
  // Debug is on for the orchestrator alone, since the line about its own echo is logged at that
  // level; the rest stays at info.
  common::log::ScopedCapture log(fmt::format("info,{}=debug", kTarget));
  auto runtime = runtime_in(pair.a());
  ASSERT_TRUE(runtime);
  AutoInterfaceSettings settings;
  // Without loopback the host would not get its own multicast back, and there would be no echo to
  // watch.
  settings.multicast_loopback = true;
  settings.announce_interval = 100ms;
  settings.peer_job_interval = 100ms;
  // Fifteen announces long: a loaded machine that holds the orchestrator
  // back for a moment does not take its echoes for a lost carrier.
  settings.echo_timeout = 1500ms;
  auto queue = std::make_shared<HandleQueue>(runtime->executor(), 4);
  const auto count =
      autoif::spawn_orchestrator(*runtime, std::make_shared<std::atomic<std::uint64_t>>(0), queue, settings);
  // Its own announcements come back and make no peer. The carrier is watched
  // from the first echo on: the link goes down only once one came back.
  const std::string heard = fmt::format("AutoInterface: own multicast echo heard on {}", pair.link_a());
  ASSERT_TRUE(MeshNodes::wait_until([&] { return log.contains(common::log::Level::Debug, kTarget, heard); }, 10s));
  // ip runs as a separate process and is told the namespace by name; a result other than 0 would
  // mean that the link never changed, and the wait below would be pointless.
  ASSERT_EQ(std::system(fmt::format("ip -n {} link set {} down", pair.a(), pair.link_a()).c_str()), 0);
  const std::string lost = fmt::format("AutoInterface: multicast echo timeout on {}. Carrier lost.", pair.link_a());
  EXPECT_TRUE(MeshNodes::wait_until([&] { return log.contains(common::log::Level::Warn, kTarget, lost); }, 10s));
  // Up again, with the address that going down took.
  ASSERT_EQ(std::system(fmt::format("ip -n {} link set {} up", pair.a(), pair.link_a()).c_str()), 0);
  // The kernel removes IPv6 addresses when a link goes down. nodad skips duplicate address
  // detection, so the address can be used at once instead of staying tentative for a while.
  ASSERT_EQ(
      std::system(fmt::format("ip -n {} addr replace fe80::a1:2:3:4/64 dev {} nodad", pair.a(), pair.link_a()).c_str()),
      0);
  const std::string recovered = fmt::format("AutoInterface: carrier recovered on {}", pair.link_a());
  EXPECT_TRUE(MeshNodes::wait_until([&] { return log.contains(common::log::Level::Warn, kTarget, recovered); }, 10s));
  EXPECT_EQ(count->load(), 0u);
  // One warning for the loss and one for the recovery, though the check runs every 100 ms: the
  // carrier state is logged when it changes, not at each pass.
  EXPECT_EQ(log.count(common::log::Level::Warn, kTarget), 2u) << "once each";
  queue->close();
  runtime->shutdown();
}

TEST(AutoInterfaceNamespaces, NoUsableNicEndsTheOrchestrator) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  NamespacePair pair;
  if (!pair.ok()) GTEST_SKIP() << "cannot make network namespaces here: `" << pair.failed_step() << "` failed";
  common::log::ScopedCapture log("warn");
  auto runtime = runtime_in(pair.a());
  ASSERT_TRUE(runtime);
  AutoInterfaceSettings settings;
  // An allow list with no match in this namespace, so the choice comes out empty.
  settings.devices = "eth9";
  auto queue = std::make_shared<HandleQueue>(runtime->executor(), 4);
  autoif::spawn_orchestrator(*runtime, std::make_shared<std::atomic<std::uint64_t>>(0), queue, settings);
  EXPECT_TRUE(MeshNodes::wait_until(
      [&] {
        return log.contains(common::log::Level::Warn, "telvane_std::interfaces::auto_interface::orchestrator",
                            "AutoInterface: no suitable network interfaces found");
      },
      10s));
  // The queue is still open and the runtime still up here, so reaching zero tasks means that the
  // orchestrator ended by itself and left nothing running.
  EXPECT_TRUE(MeshNodes::wait_until([&] { return runtime->live_tasks() == 0; }, 10s));
  runtime->shutdown();
}

}  // namespace auto_interface_test
