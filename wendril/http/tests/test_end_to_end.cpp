// Two Wendril objects, each on an engine of its own, exchange a durable
// inline text over HTTPS with mutual TLS, and the acknowledgement comes back
// the same way: the client certificates carry the objects' federation keys,
// in development pairs held in memory (as a host mints them), and each side
// judges the other's server by the directory.
#include <boost/asio/ip/tcp.hpp>

#include "daskor/engine/engine_cell.hpp"
#include "free_ports.hpp"
#include "http_test_support.hpp"
#include "wendril/model/envelope.hpp"

namespace {

using namespace http_test;
using wendril::runtime::Wendril;
using wendril::runtime::WendrilConfig;

struct Node : wendril_test::EngineFixture {
  void TestBody() override {}
};

// A port free at the time of asking: each node must know the other's URL
// before either listens.
std::uint16_t free_port() { return test_ports::free_tcp_port(); }

TEST(HttpsEndToEnd, ADurableTextIsAcknowledgedOverMutualTls) {
  Node a_engine, b_engine;
  a_engine.SetUp();
  b_engine.SetUp();
  // The seeds the fixture's signers use (first bytes 1 and 90).
  auto identity = [&](const std::string& name, std::uint8_t first) {
    Identity id;
    auto seed = engine_test::seed_bytes(32, first);
    std::copy(seed.begin(), seed.end(), id.seed.begin());
    id.public_key = crypto::Ed25519SigningKey::from_seed(id.seed)->public_key();
    auto pair = wendril::http::mint_dev_self_signed_pair(name, "127.0.0.1", id.seed);
    EXPECT_TRUE(pair);
    if (pair) id.pem = *pair;
    return id;
  };
  const Identity a_id = identity("node-a", 1);
  const Identity b_id = identity("node-b", 90);
  const std::uint16_t a_port = free_port(), b_port = free_port();
  auto transport = [&](const Identity& self, const std::string& peer_id, std::uint16_t port, std::uint16_t peer_port,
                       Node& engine) {
    wendril::http::HttpServerConfig server;
    server.tls_identity = self.pem;
    server.listen_addr = {"127.0.0.1", port};
    server.mtls_required = true;
    server.directory = wendril::runtime::engine_verify_directory(engine.cell_->directory());
    wendril::http::HttpClientOptions client;
    client.client_identity = self.pem;
    client.server_directory = server.directory;
    std::vector<wendril::http::BootstrapPeer> peers{
        {peer_id, fmt::format("https://127.0.0.1:{}/wendril/inbound", peer_port)}};
    auto t = wendril::http::HttpsTransport::create(server, client, wendril::http::https_peer_urls(peers));
    EXPECT_TRUE(t) << (t ? "" : t.error().message());
    return *t;
  };
  auto a_transport = transport(a_id, "node-b", a_port, b_port, a_engine);
  auto b_transport = transport(b_id, "node-a", b_port, a_port, b_engine);

  WendrilConfig config;
  config.dispatcher_poll_interval = 20ms;
  config.hybrid_policy = verification::HybridPolicy::ed25519_fallback();
  auto a = a_engine.make_wendril(a_transport, config, "node-a", 1);
  auto b = b_engine.make_wendril(b_transport, config, "node-b", 90);
  ASSERT_EQ(a.signer()->ed25519_public_key(), a_id.public_key);
  ASSERT_EQ(b.signer()->ed25519_public_key(), b_id.public_key);
  for (auto* e : {&a_engine, &b_engine}) {
    e->register_key("node-a", a_id.public_b64());
    e->register_key("node-b", b_id.public_b64());
  }
  auto subscription = b.inline_text_subscribers().subscribe();
  auto& texts = subscription.second;

  auto [a_stop, a_watch] = common::make_watch();
  auto [b_stop, b_watch] = common::make_watch();
  auto a_ended = a_engine.start(a.run(a_watch));
  auto b_ended = b_engine.start(b.run(b_watch));
  ASSERT_TRUE(common::testing::eventually(
      [&] { return a_transport->bound_port() == a_port && b_transport->bound_port() == b_port; }));

  auto queued = a_engine.runtime()->block_on(a.send_durable("node-b", "over https", {}));
  ASSERT_TRUE(queued) << queued.error().message();
  // Acknowledged once its consumer answered for it.
  std::optional<wendril::runtime::InlineText> text;
  ASSERT_TRUE(common::testing::eventually([&] { return (text = texts->try_next()).has_value(); }));
  EXPECT_EQ(text->sender_key_id + ":" + text->text, "node-a:over https");
  text->receipt->handled();
  EXPECT_TRUE(a_engine.reaches(queued->queue_id, daskor::outbound::OutboundStatus::delivered));
  auto row = a_engine.status(queued->queue_id);
  ASSERT_TRUE(row && row->ack_envelope_bytes);
  auto ack = wendril::model::read_envelope(std::string_view(
      reinterpret_cast<const char*>(row->ack_envelope_bytes->data()), row->ack_envelope_bytes->size()));
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->message_type, wendril::model::MessageType::DeliveryAttestation);
  EXPECT_EQ(ack->signing_key_id, "node-b");

  a_stop.send(true);
  b_stop.send(true);
  EXPECT_TRUE(common::testing::eventually([&] { return a_ended->load() && b_ended->load(); }));
  a_engine.TearDown();
  b_engine.TearDown();
}

}  // namespace
