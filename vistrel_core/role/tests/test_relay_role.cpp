// The relay role on a Wendril object receiving accord event batches from a
// second deployment's Wendril object over HTTPS: the batch is verified,
// scrubbed by the relay engine's scrubber and stored.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "http_test_identity.hpp"
#include "role_test_support.hpp"
#include "vistrel_core/role/roles.hpp"
#include "wendril/http/transports.hpp"
#include "wendril/runtime/wendril.hpp"

namespace {

using namespace std::chrono_literals;
using namespace role_test;
using wendril::runtime::Wendril;

constexpr std::string_view kSecret = "call me on 555-0100";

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
  server.directory = wendril::runtime::engine_verify_directory(relay.cell_->directory());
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

  auto sent = sender.runtime()->block_on(sender_w.send_envelope(
      "relay-node", wendril::model::MessageType::AccordEventsBatch, batch_body(kSecret), std::nullopt));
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
  auto put = node.runtime()->block_on(node.cell_->directory().put_public_key(record));
  ASSERT_TRUE(put) << put.error().message();
  node.register_key("agent-key", ingesttest::public_key_b64(ingesttest::agent_key()));
  auto node_signer = wendril::runtime::LocalSigner::from_seed_dir(config.seed_dir, "node-key");
  ASSERT_TRUE(node_signer);
  sender.register_key("node-key", common::base64_encode((*node_signer)->ed25519_public_key()));

  auto sent = sender.runtime()->block_on(sender_w.send_envelope(
      "node-key", wendril::model::MessageType::AccordEventsBatch, batch_body("private"), std::nullopt));
  ASSERT_TRUE(sent) << sent.error().message();
  ASSERT_TRUE(common::testing::eventually([&] { return node.payloads().size() == 1; }));
  EXPECT_NE(node.payloads().front().find("[scrubbed]"), std::string::npos);

  auto stopped = node.runtime()->block_on(vistrel_core::role::node::shutdown(**slot));
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_FALSE((*slot)->api_address());
  for (std::uint16_t p : {port, static_cast<std::uint16_t>(port + 1)})
    EXPECT_TRUE(connect_refused(p)) << "port " << p << " still accepts";
  EXPECT_TRUE(node.runtime()->block_on(vistrel_core::role::node::shutdown(**slot)));
  node.TearDown();
  sender.TearDown();
}

}  // namespace
