// The relay role on a Wendril object receiving accord event batches from a
// second deployment's Wendril object over HTTPS: the batch is verified,
// scrubbed by the relay engine's scrubber and stored.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <filesystem>
#include <random>
#include <string>

#include "daskor/engine/engine_cell.hpp"
#include "daskor/scrub/scrubber.hpp"
#include "http_test_support.hpp"
#include "ingest_test_support.hpp"
#include "vistrel_core/role/roles.hpp"
#include "wendril/runtime/wendril.hpp"

namespace {

using namespace std::chrono_literals;
using wendril::runtime::Wendril;

constexpr std::string_view kSecret = "call me on 555-0100";

// Stands for a real scrubber: every `note` member becomes "[scrubbed]".
class NoteScrubber final : public daskor::scrub::Scrubber {
 public:
  common::Result<std::uint64_t, daskor::ScrubError> scrub(daskor::trace::BatchEnvelope& batch) const override {
    std::uint64_t n = 0;
    for (auto& event : batch.events)
      for (auto& component : event.trace.components)
        if (component.data.find("note") != nullptr) {
          component.data.insert_or_assign("note", "[scrubbed]");
          ++n;
        }
    return n;
  }
};

struct Deployment : wendril_test::EngineFixture {
  void TestBody() override {}
  std::shared_ptr<daskor::scrub::Scrubber> scrubber;
  void SetUp() override {
    auto config = engine_test::sqlite_config(engine_dsn());
    config.scrubber = scrubber;
    auto cell = daskor::engine::open_engine(config, engine_test::quiet_seams(dir_));
    ASSERT_TRUE(cell) << cell.error().message();
    cell_ = *cell;
    queue_ = std::make_shared<const daskor::store::OutboundQueue>(cell_->backend().outbound());
  }
  std::vector<std::string> payloads() {
    auto body = [](daskor::store::Db& db) {
      std::vector<std::string> out;
      auto ran = db.query("SELECT payload FROM trace_events ORDER BY payload", {}, [&](daskor::store::DbRow& row) {
        auto text = row.text("payload");
        if (text) out.push_back(*text);
        return daskor::store::DbResult<bool>(true);
      });
      EXPECT_TRUE(ran) << ran.error().message();
      return out;
    };
    return runtime()->block_on(cell_->backend().lane().run(std::move(body))).value_or(std::vector<std::string>{});
  }
};

std::uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

bool bindable(boost::asio::io_context& io, std::uint16_t port) {
  boost::asio::ip::tcp::acceptor a(io);
  boost::system::error_code ec;
  a.open(boost::asio::ip::tcp::v4(), ec);
  if (!ec) a.bind({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

// A port p such that p and p + 1 are free right now. They are drawn below the
// kernel's ephemeral range, where the outgoing connections of tests running
// beside this one take their local ports, so p + 1 is not taken by one of them
// between this check and the node's bind.
std::uint16_t free_port_pair() {
  static std::mt19937 draw{std::random_device{}()};
  std::uniform_int_distribution<int> below_ephemeral(20000, 32000);
  boost::asio::io_context io;
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto port = static_cast<std::uint16_t>(below_ephemeral(draw));
    if (bindable(io, port) && bindable(io, static_cast<std::uint16_t>(port + 1))) return port;
  }
  ADD_FAILURE() << "no free port pair";
  return 0;
}

TEST(RelayRole, StoresTheScrubbedBatchesAPeerSendsOverHttps) {
  Deployment relay, sender;
  relay.scrubber = std::make_shared<NoteScrubber>();
  relay.SetUp();
  sender.SetUp();
  const std::string certs = relay.dir_.path().string() + "/relay-cert";
  std::filesystem::create_directories(certs);
  const http_test::Identity relay_id = http_test::dev_identity(certs, "relay-node", 30);
  const std::uint16_t port = free_port();

  wendril::http::HttpServerConfig server;
  server.tls_cert_path = relay_id.cert_path;
  server.tls_key_path = relay_id.key_path;
  server.listen_addr = {"127.0.0.1", port};
  server.directory = wendril::runtime::engine_verify_directory(relay.cell_->backend().directory());
  auto relay_transport = wendril::http::HttpsTransport::create(server, {}, {});
  ASSERT_TRUE(relay_transport) << relay_transport.error().message();
  wendril::http::HttpClientOptions client;
  client.ca_pool = relay_id.cert_path;
  auto sender_transport = wendril::http::HttpsTransport::create(
      {}, client, {{"relay-node", fmt::format("https://127.0.0.1:{}/wendril/inbound", port)}});
  ASSERT_TRUE(sender_transport) << sender_transport.error().message();

  wendril::runtime::WendrilConfig config;
  config.hybrid_policy = verification::HybridPolicy::ed25519_fallback();
  Wendril relay_w = relay.make_wendril(*relay_transport, config, "relay-node", 30);
  Wendril sender_w = sender.make_wendril(*sender_transport, config, "sender-node", 60);
  relay.register_key("relay-node", relay_id.public_b64());
  relay.register_key("sender-node", common::base64_encode(sender_w.signer()->ed25519_public_key()));
  relay.register_key("agent-key", ingesttest::public_key_b64(ingesttest::agent_key()));
  sender.register_key("relay-node", relay_id.public_b64());

  auto installed = relay.runtime()->block_on(vistrel_core::role::relay::run(relay_w, relay.cell_));
  ASSERT_TRUE(installed) << installed.error().message();
  auto [relay_stop, relay_watch] = common::make_watch();
  auto [sender_stop, sender_watch] = common::make_watch();
  auto relay_ended = relay.start(relay_w.run(relay_watch));
  auto sender_ended = sender.start(sender_w.run(sender_watch));
  ASSERT_TRUE(common::testing::eventually([&] { return (*relay_transport)->bound_port() == port; }));

  ingesttest::TraceSpec trace;
  trace.components = {
      ingesttest::component("THOUGHT_START", fmt::format(R"({{"attempt_index":0,"note":"{}"}})", kSecret))};
  auto body = common::json::parse(ingesttest::batch_of({ingesttest::signed_trace(trace)}).to_json_text());
  ASSERT_TRUE(body);
  auto sent = sender.runtime()->block_on(
      sender_w.send_envelope("relay-node", wendril::model::MessageType::AccordEventsBatch, *body, std::nullopt));
  ASSERT_TRUE(sent) << sent.error().message();
  ASSERT_TRUE(common::testing::eventually([&] { return relay.payloads().size() == 1; }));
  const std::string stored = relay.payloads().front();
  EXPECT_NE(stored.find("[scrubbed]"), std::string::npos) << stored;
  EXPECT_EQ(stored.find(kSecret), std::string::npos) << stored;

  relay_stop.send(true);
  sender_stop.send(true);
  EXPECT_TRUE(common::testing::eventually([&] { return relay_ended->load() && sender_ended->load(); }));
  relay.TearDown();
  sender.TearDown();
}

}  // namespace

namespace {

// A node started from its configuration receives a peer's batch over plain
// HTTP on the port after its read API's, and its shutdown frees both ports.
TEST(NodeRole, RelaysABatchSentToTheNextPortAndStopsOnShutdown) {
  Deployment node, sender;
  node.scrubber = std::make_shared<NoteScrubber>();
  node.SetUp();
  sender.SetUp();
  const std::uint16_t port = free_port_pair();

  vistrel_core::role::NodeConfig config;
  config.key_id = "node-key";
  config.seed_dir = node.dir_.path() / "node-seed";
  std::filesystem::create_directories(config.seed_dir);
  engine_test::write_file((config.seed_dir / "ed25519.seed").string(), engine_test::seed_bytes(32, 50));
  config.listen_addr = {"127.0.0.1", port};
  config.engine = node.cell_;
  config.upstream = {"a", "a", "b"};
  auto slot = node.runtime()->block_on(vistrel_core::role::node::run(config));
  ASSERT_TRUE(slot) << slot.error().message();
  EXPECT_EQ((*slot)->relay_address(), fmt::format("127.0.0.1:{}", port + 1));

  auto transport = wendril::http::HttpTransport::create(
      {{"127.0.0.1", 0}, {{"node-key", fmt::format("http://127.0.0.1:{}/wendril/inbound", port + 1)}}, 30s, {}});
  ASSERT_TRUE(transport);
  // The node verifies under the strict policy: the sender signs with both halves.
  const auto sender_seeds = sender.dir_.path() / "seeds-sender-node";
  std::filesystem::create_directories(sender_seeds);
  engine_test::write_file((sender_seeds / "ml_dsa_65.seed").string(), engine_test::seed_bytes(32, 9));
  Wendril sender_w = sender.make_wendril(*transport, {}, "sender-node", 60);
  auto sender_signer = wendril::runtime::LocalSigner::from_seed_dir(sender_seeds, "sender-node");
  ASSERT_TRUE(sender_signer);
  auto keys = (*sender_signer)->identity_public_keys();
  ASSERT_TRUE(keys && keys->second);
  auto record = store_test::contract_key("sender-node");
  record.pubkey_ed25519_base64 = common::base64_encode(keys->first);
  record.pubkey_ml_dsa_65_base64 = common::base64_encode(*keys->second);
  auto put = node.runtime()->block_on(node.cell_->backend().directory()->put_public_key(record));
  ASSERT_TRUE(put) << put.error().message();
  node.register_key("agent-key", ingesttest::public_key_b64(ingesttest::agent_key()));
  auto node_signer = wendril::runtime::LocalSigner::from_seed_dir(config.seed_dir, "node-key");
  ASSERT_TRUE(node_signer);
  sender.register_key("node-key", common::base64_encode((*node_signer)->ed25519_public_key()));

  ingesttest::TraceSpec trace;
  trace.components = {ingesttest::component("THOUGHT_START", R"({"attempt_index":0,"note":"private"})")};
  auto body = common::json::parse(ingesttest::batch_of({ingesttest::signed_trace(trace)}).to_json_text());
  ASSERT_TRUE(body);
  auto sent = sender.runtime()->block_on(
      sender_w.send_envelope("node-key", wendril::model::MessageType::AccordEventsBatch, *body, std::nullopt));
  ASSERT_TRUE(sent) << sent.error().message();
  ASSERT_TRUE(common::testing::eventually([&] { return node.payloads().size() == 1; }));
  EXPECT_NE(node.payloads().front().find("[scrubbed]"), std::string::npos);

  auto stopped = node.runtime()->block_on(vistrel_core::role::node::shutdown(**slot));
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_FALSE((*slot)->api_address());
  for (std::uint16_t p : {port, static_cast<std::uint16_t>(port + 1)}) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), p}, ec);
    EXPECT_TRUE(ec) << "port " << p << " still accepts";
  }
  EXPECT_TRUE(node.runtime()->block_on(vistrel_core::role::node::shutdown(**slot)));
  node.TearDown();
  sender.TearDown();
}

}  // namespace
