// Two engines, one on SQLite and one on PostgreSQL, converge by rounds over
// HTTPS with mutual TLS: each side's client certificate carries its
// federation key, and the receiving transport hands a frame on with the key
// the handshake proved.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "common/watch.hpp"
#include "http_test_identity.hpp"
#include "replication_fixture.hpp"
#include "runtime_test_fixture.hpp"
#include "wendril/http/server.hpp"
#include "wendril/http/transports.hpp"
#include "wendril/runtime/memory_transport.hpp"
#include "wendril/runtime/verify_directory.hpp"
#include "wendril/runtime/wendril.hpp"

namespace replication_test {
namespace {

namespace rep = wendril::replication;
namespace http = wendril::http;

// The HTTPS transport's own endpoint under mutual TLS, its inbound channel
// feeding one replication runtime as a Wendril run loop would: each frame
// as from the key the handshake proved.
class FrameEndpoint {
 public:
  FrameEndpoint(Node& node, const http_test::Identity& self) {
    http::HttpServerConfig config;
    config.tls_cert_path = self.cert_path;
    config.tls_key_path = self.key_path;
    config.mtls_required = true;
    config.directory = wendril::runtime::engine_verify_directory(node.directory());
    config.listen_addr.ip = "127.0.0.1";
    auto transport = http::HttpsTransport::create(config, http::HttpClientOptions{}, {});
    if (!transport) throw std::runtime_error(transport.error().message());
    transport_ = *transport;
    auto [tx, rx] = common::make_watch();
    stop_ = std::make_unique<common::WatchSender>(std::move(tx));
    auto [sender, receiver] = wendril::runtime::make_inbound_channel(*node.runtime(), 64);
    node.runtime()->spawn([](std::shared_ptr<http::HttpsTransport> t, wendril::runtime::InboundSender in,
                             common::WatchReceiver s, std::shared_ptr<std::atomic<bool>> ended) -> common::Task<void> {
      (void)co_await t->listen(std::move(in), std::move(s));
      *ended = true;
    }(transport_, std::move(sender), std::move(rx), ended_));
    node.runtime()->spawn([](wendril::runtime::InboundReceiver in, std::shared_ptr<Slot> slot) -> common::Task<void> {
      while (auto envelope = co_await in.receive()) {
        std::shared_ptr<rep::ReplicationRuntime> replication;
        {
          std::lock_guard lock(slot->mutex);
          replication = slot->runtime;
        }
        if (replication) replication->receive_frame(rep::frame_of(std::move(*envelope)));
      }
    }(std::move(receiver), slot_));
    EXPECT_TRUE(eventually([&] { return transport_->bound_port() != 0; }));
  }
  ~FrameEndpoint() {
    stop_->send(true);
    eventually([&] { return ended_->load(); });
  }
  void feed(std::shared_ptr<rep::ReplicationRuntime> replication) {
    std::lock_guard lock(slot_->mutex);
    slot_->runtime = std::move(replication);
  }
  std::string url() const {
    return fmt::format("https://127.0.0.1:{}{}", transport_->bound_port(), http::kInboundPath);
  }

 private:
  struct Slot {
    std::mutex mutex;
    std::shared_ptr<rep::ReplicationRuntime> runtime;
  };
  std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
  std::shared_ptr<http::HttpsTransport> transport_;
  std::unique_ptr<common::WatchSender> stop_;
  std::shared_ptr<std::atomic<bool>> ended_ = std::make_shared<std::atomic<bool>>(false);
};

std::shared_ptr<wendril::runtime::Transport> client_to(const http_test::Identity& self,
                                                       const http_test::Identity& peer, const std::string& peer_key,
                                                       const std::string& url) {
  http::HttpClientOptions client;
  client.ca_pool = peer.cert_path;
  client.client_cert = self.cert_path;
  client.client_key = self.key_path;
  auto t = http::HttpsTransport::create(http::HttpServerConfig{}, client, {{peer_key, url}});
  if (!t) throw std::runtime_error(t.error().message());
  return *t;
}

// The two nodes' transport identities, their certificates under `dir`, and
// their keys, which each directory holds on its operator's word (the records
// replicated are signed by keys of their own).
struct TransportIdentities {
  explicit TransportIdentities(const engine_test::TempDir& dir)
      : a(identity(dir, "a", "node-a", 11)),
        b(identity(dir, "b", "node-b", 77)),
        keys{{"node-a", a.public_b64()}, {"node-b", b.public_b64()}} {}
  http_test::Identity a, b;
  std::map<std::string, std::string> keys;

 private:
  static http_test::Identity identity(const engine_test::TempDir& dir, const std::string& folder,
                                      const std::string& name, std::uint8_t first) {
    const std::string certs = (dir.path() / folder).string();
    std::filesystem::create_directories(certs);
    return http_test::dev_identity(certs, name, first);
  }
};

rep::ReplicationSettings every_trust_kind_with(const std::string& peer) {
  rep::ReplicationSettings s;
  for (auto kind : trust_kinds()) s.pairs.push_back({peer, kind});
  s.cadence = 1s;
  s.round_timeout = 3s;
  s.key_ids = test_key_ids;
  return s;
}

TEST(ReplicationOverHttps, SqliteAndPostgresEnginesConvergeByRoundsOverMutualTls) {
  VISTREL_SKIP_WITHOUT_PG();
  engine_test::TempDir dir;
  auto pg = pg_test::Database::migrated();
  const TransportIdentities ids(dir);
  const auto &node_a = ids.a, &node_b = ids.b;

  Node a(dir, "a", {}, ids.keys);        // SQLite
  Node b(dir, "b", pg.dsn(), ids.keys);  // PostgreSQL
  a.seed_every_kind();
  b.put_key("dave");
  a.grant_trust("node-b");
  b.grant_trust("node-a");

  FrameEndpoint a_in(a, node_a), b_in(b, node_b);
  auto ra = rep::ReplicationRuntime::start(a.runtime(), a.directory_service(),
                                           {client_to(node_a, node_b, "node-b", b_in.url())},
                                           every_trust_kind_with("node-b"));
  ASSERT_TRUE(ra) << ra.error();
  auto rb = rep::ReplicationRuntime::start(b.runtime(), b.directory_service(),
                                           {client_to(node_b, node_a, "node-a", a_in.url())},
                                           every_trust_kind_with("node-a"));
  ASSERT_TRUE(rb) << rb.error();
  a_in.feed(*ra);
  b_in.feed(*rb);

  for (auto kind : trust_kinds()) {
    SCOPED_TRACE(std::string(rep::log_name(kind)));
    const std::size_t want = kind == EnvelopeKind::key ? 7 : 1;
    EXPECT_TRUE(within([&] { return a.refs(kind).size() == want && b.refs(kind) == a.refs(kind); }, 30s))
        << "a holds " << a.refs(kind).size() << ", b holds " << b.refs(kind).size();
  }
  a.run((*ra)->stop());
  b.run((*rb)->stop());
  EXPECT_EQ((*ra)->stats().refused_unauthenticated + (*rb)->stats().refused_unauthenticated, 0u);
  EXPECT_GT((*ra)->stats().frames_queued, 0u);
  EXPECT_GT((*rb)->stats().frames_queued, 0u);
}

// A SQLite deployment holding forged records, which a PostgreSQL one pulls
// over mutual TLS without granting it trust: a revocation of a key both hold
// "by" the peer's own transport key, its signature random bytes, and the
// record of a key nobody holds, signed by nobody. Neither is stored, each is
// counted once, and the key still verifies.
TEST(ReplicationOverHttps, APeersForgeriesAreRefusedOverMutualTls) {
  VISTREL_SKIP_WITHOUT_PG();
  engine_test::TempDir dir;
  auto pg = pg_test::Database::migrated();
  const TransportIdentities ids(dir);
  const auto &node_a = ids.a, &node_b = ids.b;
  Node a(dir, "a", {}, ids.keys);        // SQLite, the forger
  Node b(dir, "b", pg.dsn(), ids.keys);  // PostgreSQL
  for (Node* node : {&a, &b}) {
    node->put_key("node-a");
    node->put_key("node-b");
    node->put_record(Node::key_signed_by("carol", "alice"));
  }
  auto forged = Node::revocation_by("5b6f8e52-3c1a-4d7e-8f90-000000000001", "carol", "alice", true);
  forged.revoking_key_id = forged.scrub_key_id = "node-a";
  a.store_unchecked(forged);
  a.store_unchecked(Node::forged_key("dave"));

  FrameEndpoint a_in(a, node_a), b_in(b, node_b);
  rep::ReplicationSettings answering;  // answers b's rounds, offering the test's keys' records
  answering.key_ids = test_key_ids;
  auto ra = rep::ReplicationRuntime::start(a.runtime(), a.directory_service(),
                                           {client_to(node_a, node_b, "node-b", b_in.url())}, answering);
  ASSERT_TRUE(ra) << ra.error();
  (*ra)->register_peer("node-b", EnvelopeKind::key);
  (*ra)->register_peer("node-b", EnvelopeKind::revocation);
  rep::ReplicationSettings pulling;
  pulling.pairs = {{"node-a", EnvelopeKind::key}, {"node-a", EnvelopeKind::revocation}};
  pulling.cadence = 1s;
  pulling.round_timeout = 3s;
  pulling.key_ids = test_key_ids;
  auto rb = rep::ReplicationRuntime::start(b.runtime(), b.directory_service(),
                                           {client_to(node_b, node_a, "node-a", a_in.url())}, pulling);
  ASSERT_TRUE(rb) << rb.error();
  a_in.feed(*ra);
  b_in.feed(*rb);
  EXPECT_TRUE(within([&] { return (*rb)->stats().records_refused >= 2; }, 30s));
  // Frames of later rounds ask for neither again.
  const auto frames = (*rb)->stats().frames_queued;
  EXPECT_TRUE(within([&] { return (*rb)->stats().frames_queued >= frames + 12; }, 30s));
  a.run((*ra)->stop());
  b.run((*rb)->stop());
  EXPECT_EQ((*rb)->stats().records_refused, 2u);
  EXPECT_TRUE(b.refs(EnvelopeKind::revocation).empty());
  auto standing = b.run(b.directory().key_standing("carol"));
  ASSERT_TRUE(standing && *standing);
  EXPECT_EQ((*standing)->unusable, std::nullopt);
  auto dave = b.run(b.directory().lookup_public_key("dave"));
  ASSERT_TRUE(dave);
  EXPECT_FALSE(*dave) << "the forged key is not stored";
}

}  // namespace
}  // namespace replication_test

namespace replication_test {
namespace {

class ReplicationOnWendril : public wendril_test::EngineFixture {};

TEST_F(ReplicationOnWendril, StartsOverTheObjectsDirectoryAndTransports) {
  auto sink = wendril::runtime::MemoryTransport::sink("mem");
  auto wendril = make_wendril(sink);
  rep::ReplicationSettings s;
  s.pairs = {{"peer", EnvelopeKind::key}, {"peer", EnvelopeKind::family}};
  auto started = rep::start_replication(wendril, s);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ((*started)->registered_count(), 2u);
  // The first rounds start at once, through the object's transport.
  EXPECT_TRUE(eventually([&] { return sink->started() >= 2; }));
  runtime()->block_on((*started)->stop());
  EXPECT_EQ((*started)->registered_count(), 0u);
}

}  // namespace
}  // namespace replication_test

namespace replication_test {
namespace {

// The run loop of a Wendril object hands replication frames to the runtime
// start_replication installed, with the sender the transport proved; the
// in-memory transport proves nobody, so the frame is refused as such, and
// an envelope next to it still reaches inbound dispatch.
TEST_F(ReplicationOnWendril, TheRunLoopRoutesFramesToReplicationAndEnvelopesToDispatch) {
  // Named, not bound: a lambda below captures them (clang 14 refuses a binding).
  auto near_far = wendril::runtime::MemoryTransport::pair("mem");
  auto& near = std::get<0>(near_far);
  auto& far = std::get<1>(near_far);
  auto dispatched = std::make_shared<std::atomic<int>>(0);
  auto wendril = make_wendril(far, {}, "sender", 1,
                              [dispatched](wendril::runtime::InboundEnvelope, const wendril::runtime::Wendril&)
                                  -> common::Task<void> {
                                ++*dispatched;
                                co_return;
                              });
  rep::ReplicationSettings s;
  s.pairs = {{"peer", EnvelopeKind::key}};
  auto started = rep::start_replication(wendril, s);
  ASSERT_TRUE(started) << started.error();
  auto [stop, watching] = common::make_watch();
  auto ended = start(wendril.run(watching));

  const auto frame = wendril::model::encode_replication_frame(wendril::model::SummaryMessage{EnvelopeKind::key, {}},
                                                              1);
  EXPECT_TRUE(eventually([&] {
    (void)runtime()->block_on(near->send("sender", frame));
    return (*started)->stats().refused_unauthenticated > 0;
  }));
  const std::string text = R"({"not":"a frame"})";
  ASSERT_TRUE(runtime()->block_on(near->send("sender", {text.begin(), text.end()})));
  EXPECT_TRUE(eventually([&] { return dispatched->load() == 1; }));
  EXPECT_EQ((*started)->stats().frames_queued, 0u);

  stop.send(true);
  EXPECT_TRUE(eventually([&] { return ended->load(); }));
  runtime()->block_on((*started)->stop());
}

}  // namespace
}  // namespace replication_test
