// Two engines, one on SQLite and one on PostgreSQL, converge by rounds over
// HTTPS with mutual TLS: each side's client certificate carries its
// federation key, and the receiving endpoint hands a frame to replication
// as from the key the handshake proved.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "common/watch.hpp"
#include "http_test_support.hpp"
#include "replication_fixture.hpp"
#include "wendril/http/server.hpp"
#include "wendril/http/transports.hpp"
#include "wendril/runtime/memory_transport.hpp"
#include "wendril/runtime/verify_directory.hpp"
#include "wendril/runtime/wendril.hpp"

namespace replication_test {
namespace {

namespace rep = wendril::replication;
namespace http = wendril::http;

constexpr std::string_view kPath = "/wendril/replication";

// An HTTPS endpoint under mutual TLS that feeds one replication runtime.
class FrameEndpoint {
 public:
  FrameEndpoint(Node& node, const http_test::Identity& self) {
    http::HttpServerConfig config;
    config.tls_cert_path = self.cert_path;
    config.tls_key_path = self.key_path;
    config.mtls_required = true;
    config.directory = wendril::runtime::engine_verify_directory(node.directory());
    auto tls = http::build_server_tls_config(config);
    if (!tls) throw std::runtime_error(tls.error().message());
    http::ServeOptions options;
    options.tls = *tls;
    options.status = status_;
    auto slot = slot_;
    options.routes.push_back(
        {"POST", std::string(kPath), [slot](http::HttpRequest& request) -> common::Task<http::HttpResponse> {
           std::shared_ptr<rep::ReplicationRuntime> replication;
           {
             std::lock_guard lock(slot->mutex);
             replication = slot->runtime;
           }
           http::HttpResponse response;
           response.status = 503;
           if (replication) {
             rep::InboundFrame frame;
             frame.bytes = std::move(request.body);
             frame.transport_id = "http";
             if (request.client) frame.authenticated_peer = request.client->name;
             response.status = replication->receive_frame(std::move(frame)) == rep::FrameVerdict::queued ? 202 : 403;
           }
           co_return response;
         }});
    auto [tx, rx] = common::make_watch();
    stop_ = std::make_unique<common::WatchSender>(std::move(tx));
    node.runtime()->spawn([](http::ServeOptions o, common::WatchReceiver s,
                             std::shared_ptr<std::atomic<bool>> ended) -> common::Task<void> {
      http::SocketAddress any_port;  // built apart: an aggregate inside co_await is destroyed twice by g++ 12
      any_port.ip = "127.0.0.1";
      co_await http::serve_http(std::move(any_port), std::move(o), std::move(s));
      *ended = true;
    }(std::move(options), std::move(rx), ended_));
    EXPECT_TRUE(eventually([&] { return status_->port.load() != 0; }));
  }
  ~FrameEndpoint() {
    stop_->send(true);
    eventually([&] { return ended_->load(); });
  }
  void feed(std::shared_ptr<rep::ReplicationRuntime> replication) {
    std::lock_guard lock(slot_->mutex);
    slot_->runtime = std::move(replication);
  }
  std::string url() const { return fmt::format("https://127.0.0.1:{}{}", status_->port.load(), kPath); }

 private:
  struct Slot {
    std::mutex mutex;
    std::shared_ptr<rep::ReplicationRuntime> runtime;
  };
  std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
  std::shared_ptr<http::ServeStatus> status_ = std::make_shared<http::ServeStatus>();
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
  const std::string certs = dir.path().string();
  std::filesystem::create_directories(certs + "/alice");
  std::filesystem::create_directories(certs + "/bob");
  const auto alice = http_test::dev_identity(certs + "/alice", "alice", 11);
  const auto bob = http_test::dev_identity(certs + "/bob", "bob", 77);
  const std::map<std::string, std::string> keys{{"alice", alice.public_b64()}, {"bob", bob.public_b64()}};

  Node a(dir, "a", {}, keys);         // SQLite
  Node b(dir, "b", pg.dsn(), keys);   // PostgreSQL
  a.seed_every_kind();
  b.put_key("dave");
  a.grant_trust("bob");
  b.grant_trust("alice");

  FrameEndpoint a_in(a, alice), b_in(b, bob);
  auto ra = rep::ReplicationRuntime::start(a.runtime(), a.directory(), {client_to(alice, bob, "bob", b_in.url())},
                                           every_trust_kind_with("bob"));
  ASSERT_TRUE(ra) << ra.error();
  auto rb = rep::ReplicationRuntime::start(b.runtime(), b.directory(), {client_to(bob, alice, "alice", a_in.url())},
                                           every_trust_kind_with("alice"));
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
