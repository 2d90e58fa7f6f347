// The RPC's replies: from a small fake node where a table's content must be
// chosen exactly, and from a real protocol node through its adapter.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "telvane_std/node/clocks.hpp"
#include "telvane_std/rpc/core_rpc_node.hpp"
#include "telvane_std/rpc/handlers.hpp"

namespace telvane_std::rpc {
namespace {

using telvane_core::DestinationHash;
using telvane_core::TransportId;

DestinationHash dest(std::uint8_t fill) {
  std::array<std::uint8_t, 16> bytes{};
  bytes.fill(fill);
  return DestinationHash(bytes);
}
TransportId transport(std::uint8_t fill) {
  std::array<std::uint8_t, 16> bytes{};
  bytes.fill(fill);
  return TransportId(bytes);
}
HashBytes hash_bytes(std::uint8_t fill, std::size_t n = 16) { return HashBytes(n, fill); }
Bytes bytes16(std::uint8_t fill) { return Bytes{hash_bytes(fill)}; }

class FakeNode : public RpcNode {
 public:
  std::uint64_t now = 100'000;
  std::vector<RpcInterface> ifaces;
  std::vector<RpcLink> link_rows;
  std::vector<RpcPath> path_rows;
  std::vector<RpcRate> rate_rows;
  bool transport_on = false;

  std::uint64_t now_ms() const override { return now; }
  std::vector<RpcInterface> interfaces(std::uint64_t) const override { return ifaces; }
  std::vector<RpcLink> links() const override { return link_rows; }
  bool transport_enabled() const override { return transport_on; }
  TransportId transport_id() const override { return transport(0x77); }
  std::optional<DestinationHash> probe_responder() const override { return std::nullopt; }
  std::uint64_t path_lifetime_secs() const override { return 60; }
  std::vector<RpcPath> paths() const override { return path_rows; }
  std::optional<RpcPath> path(const DestinationHash& d) const override {
    for (const RpcPath& p : path_rows)
      if (p.destination == d) return p;
    return std::nullopt;
  }
  bool drop_path(const DestinationHash& d) override {
    return std::erase_if(path_rows, [&](const RpcPath& p) { return p.destination == d; }) > 0;
  }
  std::vector<RpcRate> rates() const override { return rate_rows; }
  std::optional<std::size_t> drop_announce_queues() override { return std::nullopt; }
};

class RpcHandlers : public ::testing::Test {
 protected:
  RpcValue reply(const RpcRequest& request, std::size_t peers = 0) {
    return build_reply(request, ReplyInputs{node, started, counters, status, peers});
  }
  static const RpcValue& at(const RpcValue& dict, std::string_view key) {
    const RpcValue* value = std::get<Dict>(dict.data).find(key);
    EXPECT_NE(value, nullptr) << key;
    static const RpcValue missing;
    return value ? *value : missing;
  }

  FakeNode node;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  InterfaceCountersTable counters;
  InterfaceStatusTable status;
};

TEST_F(RpcHandlers, InterfaceStatisticsListEachInterfaceButLocalClients) {
  node.ifaces = {
      {1, "tcp_client/1", 0.5, 0.25, false, std::nullopt},
      {2, "LocalClient[default]", 0, 0, false, 16},
      {3, "Local[default]/7", 0, 0, true, std::nullopt},
      {4, "UDP", 0, 0, false, std::nullopt},
      {5, "Loc", 0, 0, false, std::nullopt},
      {6, "auto/eth0/0a0b0c0d", 0, 0, false, std::nullopt},
  };
  auto c1 = std::make_shared<interfaces::InterfaceCounters>();
  c1->rx_bytes = 100;
  c1->tx_bytes = 40;
  counters.entries[1] = c1;
  status.entries[4] = false;

  const RpcValue stats = reply(request::GetInterfaceStats{}, 3);
  const auto& listed = std::get<List>(at(stats, "interfaces").data).items;
  ASSERT_EQ(listed.size(), 5u);  // the local client's connection is not listed
  const struct {
    std::size_t index;
    const char* type;
    const char* short_name;
    std::int64_t bitrate;
    RpcValue clients;
    RpcValue peers;
  } expected[] = {
      {0, "TCPClientInterface", "tcp_client/1", 10'000'000, None{}, None{}},
      {1, "LocalInterface", "default", 1'000'000'000, std::int64_t{1}, None{}},
      {2, "UDPInterface", "UDP", 10'000'000, None{}, None{}},
      {3, "Interface", "Loc", 10'000'000, None{}, None{}},
      {4, "AutoInterface", "auto/eth0/0a0b0c0d", 10'000'000, None{}, std::int64_t{3}},
  };
  for (const auto& e : expected) {
    const RpcValue& entry = listed[e.index];
    EXPECT_EQ(std::get<Dict>(entry.data).entries.size(), 20u);
    EXPECT_EQ(at(entry, "type"), RpcValue(e.type)) << e.index;
    EXPECT_EQ(at(entry, "short_name"), RpcValue(e.short_name)) << e.index;
    EXPECT_EQ(at(entry, "bitrate"), RpcValue(e.bitrate)) << e.index;
    EXPECT_EQ(at(entry, "clients"), e.clients) << e.index;
    EXPECT_EQ(at(entry, "peers"), e.peers) << e.index;
  }
  // Counters and status where the tables have them; zero and up where not.
  EXPECT_EQ(at(listed[0], "rxb"), RpcValue(std::int64_t{100}));
  EXPECT_EQ(at(listed[0], "txb"), RpcValue(std::int64_t{40}));
  EXPECT_EQ(at(listed[0], "incoming_announce_frequency"), RpcValue(0.5));
  EXPECT_EQ(at(listed[3], "rxb"), RpcValue(std::int64_t{0}));
  EXPECT_EQ(at(listed[3], "rxs"), RpcValue(0.0));
  EXPECT_EQ(at(listed[3], "status"), RpcValue(true));
  EXPECT_EQ(at(listed[2], "status"), RpcValue(false));
  EXPECT_EQ(at(listed[1], "ifac_size"), RpcValue(std::int64_t{128}));
  EXPECT_EQ(at(listed[0], "ifac_size"), RpcValue(None{}));
  EXPECT_EQ(at(stats, "rxb"), RpcValue(std::int64_t{100}));
  // Without transport the dict has exactly its six keys.
  EXPECT_EQ(std::get<Dict>(stats.data).entries.size(), 6u);

  node.transport_on = true;
  const RpcValue with_transport = reply(request::GetInterfaceStats{});
  EXPECT_EQ(std::get<Dict>(with_transport.data).entries.size(), 10u);
  EXPECT_EQ(at(with_transport, "transport_id"), RpcValue(bytes16(0x77)));
  EXPECT_EQ(at(with_transport, "probe_responder"), RpcValue(None{}));
}

TEST_F(RpcHandlers, PathsAndTheirQueries) {
  node.ifaces = {{1, "tcp_client/1", 0, 0, false, std::nullopt}};
  node.path_rows = {
      {dest(1), node.now + 30'000, std::nullopt, 0, 1},
      {dest(2), node.now + 30'000, transport(9), 1, 1},
      {dest(3), node.now + 30'000, transport(9), 3, 42},
  };
  const struct {
    std::optional<std::int64_t> max_hops;
    std::size_t listed;
  } filters[] = {{std::nullopt, 3}, {1, 2}, {0, 1}, {-1, 0}};
  for (const auto& f : filters) {
    const RpcValue table = reply(request::GetPathTable{f.max_hops});
    EXPECT_EQ(std::get<List>(table.data).items.size(), f.listed) << f.max_hops.value_or(99);
  }
  const RpcValue table = reply(request::GetPathTable{});
  const auto& rows = std::get<List>(table.data).items;
  EXPECT_EQ(at(rows[0], "via"), RpcValue(bytes16(1)));  // a neighbour: the destination itself
  EXPECT_EQ(at(rows[1], "via"), RpcValue(bytes16(9)));
  EXPECT_EQ(at(rows[2], "interface"), RpcValue("unknown"));
  // Learned a lifetime before expiry: 30 s from now less 60 s is 30 s ago.
  const double now_wall = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(std::get<double>(at(rows[0], "expires").data), now_wall + 30, 2);
  EXPECT_NEAR(std::get<double>(at(rows[0], "timestamp").data), now_wall - 30, 2);

  EXPECT_EQ(reply(request::GetNextHop{hash_bytes(1)}), RpcValue(bytes16(1)));
  EXPECT_EQ(reply(request::GetNextHop{hash_bytes(2, 20)}), RpcValue(bytes16(9)));  // bytes past 16 ignored
  EXPECT_EQ(reply(request::GetNextHop{hash_bytes(1, 15)}), RpcValue(None{}));
  EXPECT_EQ(reply(request::GetNextHopIfName{hash_bytes(2)}), RpcValue("tcp_client/1"));
  EXPECT_EQ(reply(request::GetNextHopIfName{hash_bytes(3)}), RpcValue("unknown"));
  EXPECT_EQ(reply(request::GetNextHopIfName{hash_bytes(8)}), RpcValue("unknown"));

  EXPECT_EQ(reply(request::DropPath{hash_bytes(8)}), RpcValue(false));
  EXPECT_EQ(reply(request::DropPath{hash_bytes(1, 15)}), RpcValue(false));
  EXPECT_EQ(reply(request::DropAllVia{hash_bytes(9, 15)}), RpcValue(std::int64_t{0}));
  EXPECT_EQ(node.path_rows.size(), 3u);
  EXPECT_EQ(reply(request::DropAllVia{hash_bytes(9)}), RpcValue(std::int64_t{2}));
  EXPECT_EQ(reply(request::DropPath{hash_bytes(1)}), RpcValue(true));
  EXPECT_TRUE(node.path_rows.empty());
}

TEST_F(RpcHandlers, LinksRatesAndWhatTheNodeCannotDo) {
  node.ifaces = {{1, "tcp_client/1", 0, 0, false, std::nullopt}};
  telvane_core::LinkId id{};
  node.link_rows = {
      {id, RpcLinkState::Active, dest(4), 1, node.now / 1000 - 12},
      {id, RpcLinkState::Pending, dest(5), 7, std::nullopt},
  };
  const RpcValue links = reply(request::GetLinkTable{});
  const auto& rows = std::get<List>(links.data).items;
  EXPECT_EQ(at(rows[0], "state"), RpcValue("active"));
  EXPECT_EQ(at(rows[0], "age"), RpcValue(12.0));
  EXPECT_EQ(at(rows[0], "interface"), RpcValue("tcp_client/1"));
  EXPECT_EQ(at(rows[1], "age"), RpcValue(None{}));
  EXPECT_EQ(at(rows[1], "interface"), RpcValue(""));
  EXPECT_EQ(reply(request::GetLinkCount{}), RpcValue(std::int64_t{1}));

  node.rate_rows = {{dest(6), node.now - 5000, 0, 2}, {dest(7), node.now, node.now + 10'000, 0}};
  const RpcValue rates = reply(request::GetRateTable{});
  const auto& rate_rows = std::get<List>(rates.data).items;
  EXPECT_EQ(at(rate_rows[0], "blocked_until"), RpcValue(0.0));
  EXPECT_EQ(at(rate_rows[0], "rate_violations"), RpcValue(std::int64_t{2}));
  EXPECT_GT(std::get<double>(at(rate_rows[1], "blocked_until").data),
            std::get<double>(at(rate_rows[1], "last").data) + 9);

  // A node without a blackhole list, destination-data marks or announce
  // queues says so instead of answering true.
  EXPECT_EQ(reply(request::BlackholeIdentity{hash_bytes(1), std::nullopt, std::nullopt}), RpcValue(false));
  EXPECT_EQ(reply(request::UnblackholeIdentity{hash_bytes(1)}), RpcValue(false));
  EXPECT_EQ(reply(request::GetBlackholedIdentities{}), RpcValue(Dict{}));
  EXPECT_EQ(reply(request::DestinationDataRetain{hash_bytes(1)}), RpcValue(false));
  EXPECT_EQ(reply(request::DropAnnounceQueues{}), RpcValue(false));
  EXPECT_EQ(reply(request::GetFirstHopTimeout{hash_bytes(1)}), RpcValue(6.0));
  EXPECT_EQ(reply(request::GetPacketSnr{hash_bytes(1)}), RpcValue(None{}));
}

TEST(RpcInterfaceNames, TypesAndShortNames) {
  const struct {
    const char* name;
    const char* type;
    const char* short_name;
  } cases[] = {
      {"AutoInterface[eth0]", "AutoInterface", "eth0"},
      {"tcp_server/1.2.3.4:5", "TCPServerInterface", "tcp_server/1.2.3.4:5"},
      {"TCPClient", "TCPClientInterface", "TCPClient"},
      {"udp_0", "UDPInterface", "udp_0"},
      {"local]x[", "LocalInterface", "local]x["},
      {"serial_0", "Interface", "serial_0"},
      {"x[]", "Interface", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(interface_type_name(c.name), c.type) << c.name;
    EXPECT_EQ(interface_short_name(c.name), c.short_name) << c.name;
  }
}

TEST(RpcAnnounceFrequency, FromTheLastAnnounceTimes) {
  EXPECT_EQ(announce_frequency({}, 1000), 0.0);
  EXPECT_EQ(announce_frequency({500}, 1000), 0.0);
  EXPECT_EQ(announce_frequency({1000, 1000}, 1000), 0.0);
  // Two announces a second apart, the newest a second ago: 2 in 2 s.
  EXPECT_DOUBLE_EQ(announce_frequency({1000, 2000}, 3000), 1.0);
  // A clock reading before the newest time counts as no time since.
  EXPECT_DOUBLE_EQ(announce_frequency({1000, 1500}, 1200), 4.0);
}

TEST(RpcTrafficSampler, TurnsByteCountsIntoBitRates) {
  InterfaceCountersTable table;
  const auto start = std::chrono::steady_clock::now();
  auto counters = std::make_shared<interfaces::InterfaceCounters>(start);
  table.entries[1] = counters;
  table.entries[2] = nullptr;  // a gap in the table is passed over
  counters->rx_bytes = 1000;
  sample_interface_counters(table, start + std::chrono::seconds(2));
  EXPECT_DOUBLE_EQ(counters->rates().rx_bps, 4000.0);
  EXPECT_DOUBLE_EQ(counters->rates().tx_bps, 0.0);
}

TEST(RpcTrafficSampler, RunsWhileTheTableLives) {
  auto table = std::make_shared<InterfaceCountersTable>();
  auto counters = std::make_shared<interfaces::InterfaceCounters>();
  table->entries[1] = counters;
  std::thread sampler(run_traffic_sampler, std::weak_ptr<InterfaceCountersTable>(table), std::chrono::milliseconds(5));
  // Bytes keep coming, so that every sample sees some since the one before.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (counters->rates().tx_bps == 0 && std::chrono::steady_clock::now() < deadline) {
    counters->tx_bytes += 1;
    std::this_thread::yield();
  }
  EXPECT_GT(counters->rates().tx_bps, 0);
  table.reset();
  sampler.join();  // returns once the table is gone
}

// The adapter over a real protocol node: names, paths and removal reach the
// node's own tables.
TEST(RpcCoreNode, RepliesFromAProtocolNode) {
  telvane_core::OsRandomSource random;
  telvane_core::node::NodeConfig config;
  config.transport.enable_transport = true;
  node::MemoryNode core(config, telvane_core::identity::Identity::generate(random), storage::MemoryStorage{}, nullptr,
                        std::make_unique<node::SystemWallClock>());
  core.set_interface_name(3, "tcp_client/3");
  std::uint64_t clock_ms = 50'000;
  auto rpc_node = make_core_rpc_node(
      core, CoreRpcNodeOptions{
                [&] { return clock_ms; },
                [](telvane_core::InterfaceId id) { return id == 3 ? std::optional<std::size_t>(8) : std::nullopt; },
                std::nullopt});
  telvane_core::transport::PathEntry entry;
  entry.expires_ms = clock_ms + 1000;
  entry.interface_index = 3;
  entry.next_hop = transport(5);
  entry.hops = 2;
  core.transport().storage().insert_path(dest(1), entry);

  InterfaceCountersTable counters;
  InterfaceStatusTable status;
  const ReplyInputs inputs{*rpc_node, std::chrono::steady_clock::now(), counters, status, 0};
  const RpcValue stats = build_reply(request::GetInterfaceStats{}, inputs);
  const auto& listed = std::get<List>(std::get<Dict>(stats.data).find("interfaces")->data).items;
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(*std::get<Dict>(listed[0].data).find("name"), RpcValue("tcp_client/3"));
  EXPECT_EQ(*std::get<Dict>(listed[0].data).find("ifac_size"), RpcValue(std::int64_t{64}));
  const auto& id = core.transport().transport_id().bytes;
  EXPECT_EQ(*std::get<Dict>(stats.data).find("transport_id"),
            RpcValue(Bytes{std::vector<std::uint8_t>(id.begin(), id.end())}));

  EXPECT_EQ(build_reply(request::GetNextHopIfName{hash_bytes(1)}, inputs), RpcValue("tcp_client/3"));
  EXPECT_EQ(build_reply(request::GetLinkCount{}, inputs), RpcValue(std::int64_t{0}));
  EXPECT_EQ(build_reply(request::DropAnnounceQueues{}, inputs), RpcValue(true));
  EXPECT_EQ(build_reply(request::DropAllVia{hash_bytes(5)}, inputs), RpcValue(std::int64_t{1}));
  EXPECT_EQ(core.transport().storage().get_path(dest(1)), nullptr);
}

}  // namespace
}  // namespace telvane_std::rpc
