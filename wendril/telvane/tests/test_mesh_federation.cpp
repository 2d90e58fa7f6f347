// Deployments federating over the mesh on loopback: each an engine with its
// own key directory, a Wendril object and a mesh transport joined over TCP.
// One pair of deployments is shared by the suite (starting nodes is the
// costly part); cases that need a further peer add a bare transport or a raw
// mesh node of their own and remove it again.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/encoding.hpp"
#include "common/log.hpp"
#include "common/sleep.hpp"
#include "crypto/primitives.hpp"
#include "crypto/sha.hpp"
#include "daskor/directory/revocation.hpp"
#include "daskor/engine/engine_cell.hpp"
#include "daskor/engine/transport_services.hpp"
#include "free_ports.hpp"
#include "key_registration.hpp"
#include "lossy_relay.hpp"
#include "runtime_test_fixture.hpp"
#include "telvane_core/destination/destination.hpp"
#include "telvane_std/driver/driver.hpp"
#include "verification/python_canonical.hpp"
#include "wendril/model/announce_attestation.hpp"
#include "wendril/model/envelope.hpp"
#include "wendril/model/signing.hpp"
#include "wendril/runtime/attestation_waits.hpp"
#include "wendril/runtime/inbound.hpp"
#include "wendril/runtime/rooting_directory.hpp"
#include "wendril/telvane/telvane_transport.hpp"

namespace {

using namespace std::chrono_literals;
using common::testing::eventually;
using wendril::runtime::Wendril;
using wendril::runtime::WendrilConfig;
using wendril::telvane::TelvaneTransport;
using wendril::telvane::TelvaneTransportConfig;

constexpr std::string_view kTarget = "wendril::transport::telvane";

std::uint16_t free_port() { return test_ports::free_tcp_port(); }

// The seconds a transport time-out's text names (the time that passed, to a
// tenth), and what the text says after them (": nothing was sent", ...);
// none for any other text. `message` as the transport or the Wendril object
// ("transport error: ...") gives it.
std::optional<std::pair<double, std::string>> timeout_named(const std::string& message) {
  static const std::regex shape(R"(^(transport error: )?transport timeout after ([0-9]+(\.[0-9])?)s(.*)$)");
  std::smatch m;
  if (!std::regex_match(message, m, shape)) return std::nullopt;
  return std::make_pair(std::stod(m[2].str()), m[4].str());
}

// The same of a text whose link closed under it once some of it left
// ("...: link closed before the transfer finished, after 35.2s: it was
// sent and ..."): the seconds named and what follows them.
std::optional<std::pair<double, std::string>> link_closed_named(const std::string& message) {
  static const std::regex shape(
      R"(^(transport error: )?transport-level i/o error: link closed before [^,]*, after ([0-9]+(\.[0-9])?)s(.*)$)");
  std::smatch m;
  if (!std::regex_match(message, m, shape)) return std::nullopt;
  return std::make_pair(std::stod(m[2].str()), m[4].str());
}

// Seeds of the federation keys: the fixture's signers use seed_bytes(32, first).
struct KeySeed {
  std::string key_id;
  std::uint8_t first;
};
const std::vector<KeySeed> kNodeKeys{{"node-a", 1},   {"node-b", 90},  {"node-c", 150},
                                     {"node-e", 180}, {"node-r", 200}, {"node-x", 210}};
constexpr std::uint8_t kStewardSeed = 220;

crypto::Ed25519SigningKey key_of(std::uint8_t first) {
  return std::move(*crypto::Ed25519SigningKey::from_seed(engine_test::seed_bytes(32, first)));
}
std::string pub_of(std::uint8_t first) { return common::base64_encode(key_of(first).public_key()); }

// A registration signed by the steward (or by itself, for the steward).
daskor::directory::KeyRecord registration(const std::string& key_id, std::uint8_t own,
                                          const std::string& identity_type) {
  return wendril_test::signed_registration(key_id, key_of(own), "steward", key_of(kStewardSeed), identity_type);
}

// What an inbound dispatch saw: the size and digest of each envelope.
struct Arrivals {
  std::mutex mutex;
  std::vector<std::pair<std::size_t, std::string>> seen;
  std::vector<std::optional<wendril::runtime::AuthenticatedPeer>> senders;  // as the transport vouched, in order
  void add(const std::vector<std::uint8_t>& bytes,
           std::optional<wendril::runtime::AuthenticatedPeer> sender = std::nullopt) {
    std::lock_guard lock(mutex);
    seen.emplace_back(bytes.size(), common::hex_encode(crypto::sha256(bytes)));
    senders.push_back(std::move(sender));
  }
  bool has(const std::vector<std::uint8_t>& bytes) {
    std::lock_guard lock(mutex);
    const auto want = std::make_pair(bytes.size(), common::hex_encode(crypto::sha256(bytes)));
    return std::find(seen.begin(), seen.end(), want) != seen.end();
  }
};

struct Engine : wendril_test::EngineFixture {
  void TestBody() override {}
};

// A mesh transport of its own identity file under `dir`.
TelvaneTransportConfig mesh_config(const std::filesystem::path& dir, const std::string& key_id, std::uint16_t port,
                                   std::vector<std::uint16_t> peers) {
  auto c = TelvaneTransportConfig::defaults(dir / "identity", key_id);
  c.listen_addr = {"127.0.0.1", port};
  for (auto p : peers) c.bootstrap_peers.push_back({"127.0.0.1", p});
  c.announce_interval = 1s;
  c.link_timeout = 10s;
  c.resource_timeout = 60s;
  return c;
}

// The transport of `config` on a free port, set in config.listen_addr.
common::Result<std::shared_ptr<TelvaneTransport>, wendril::runtime::TransportError> created_on_a_free_port(
    TelvaneTransportConfig& config, const wendril::telvane::TelvaneAuth& auth,
    const std::shared_ptr<common::Runtime>& runtime) {
  return test_ports::started_on_free_ports([&](std::uint16_t port) {
    config.listen_addr.port = port;
    return TelvaneTransport::create(config, auth, runtime);
  });
}

// One deployment: an engine, its Wendril object over a mesh transport, running.
struct Deployment {
  Engine engine;
  std::string key_id;
  std::uint8_t seed = 0;
  std::uint16_t port = 0;  // the one it listens on
  std::shared_ptr<TelvaneTransport> transport;
  std::optional<Wendril> wendril;
  std::shared_ptr<Arrivals> arrivals = std::make_shared<Arrivals>();
  std::shared_ptr<wendril::runtime::EventBus> events = *wendril::runtime::EventBus::create(256);
  std::optional<common::WatchSender> stop;
  std::shared_ptr<std::atomic<bool>> ended;
  // Set before start_mesh: changes to its mesh transport's configuration
  // (with interfaces of its own it is created on the ports they name, not
  // on a free one), wiring and Wendril object's configuration.
  std::function<void(TelvaneTransportConfig&)> adjust_mesh;
  std::function<void(wendril::telvane::TelvaneAuth&)> adjust_auth;
  std::function<void(WendrilConfig&)> adjust_wendril;
  // Set before start_mesh: called with the Wendril object before it runs.
  std::function<void(Wendril&)> before_run;

  wendril::telvane::TelvaneAuth auth(const std::string& id, std::uint8_t first) {
    wendril::telvane::TelvaneAuth a;
    a.signer = engine.seed_signer(id, first);
    a.rooting_directory =
        wendril::runtime::engine_rooting_directory(engine.cell_->directory());
    a.blackhole_rules = engine.cell_->transport_services().deny_list;
    a.hybrid_policy = verification::HybridPolicy::ed25519_fallback();
    a.network_events = events;
    return a;
  }

  std::vector<std::uint16_t> bootstrap;  // the ports its node dials

  void start(std::string id, std::uint8_t first, std::vector<std::uint16_t> peers) {
    key_id = std::move(id);
    seed = first;
    bootstrap = std::move(peers);
    engine.SetUp();
    // Every deployment holds the whole federation's key records.
    ASSERT_TRUE(engine.runtime()->block_on(engine.cell_->directory()
                                               .put_public_key(registration("steward", kStewardSeed, "steward"))));
    for (const auto& k : kNodeKeys)
      ASSERT_TRUE(engine.runtime()->block_on(engine.cell_->directory()
                                                 .put_public_key(registration(k.key_id, k.first, "agent"))));
    start_mesh();
  }

  // The mesh transport and the Wendril object over it, running; its mesh
  // identity kept under the engine's folder across restarts, and the port
  // it listens on too (this process holds its claim).
  void start_mesh() {
    // The default announce interval: the deployments find each other on
    // joining, not at the next periodic announce.
    auto mesh = mesh_config(engine.dir_.path() / "mesh", key_id, port, bootstrap);
    mesh.announce_interval = std::chrono::seconds(300);
    if (adjust_mesh) adjust_mesh(mesh);
    auto wiring = auth(key_id, seed);
    if (adjust_auth) adjust_auth(wiring);
    std::optional<common::Result<std::shared_ptr<TelvaneTransport>, wendril::runtime::TransportError>> made;
    if (port == 0 && mesh.interfaces.empty()) {
      made.emplace(created_on_a_free_port(mesh, wiring, engine.runtime()));
    } else {
      // On the ports it had: the node before lets go of them as its last
      // holder does, which may come a moment after stop_mesh.
      const std::string in_use = std::strerror(EADDRINUSE);
      EXPECT_TRUE(eventually([&] {
        made.emplace(TelvaneTransport::create(mesh, wiring, engine.runtime()));
        return *made || made->error().message().find(in_use) == std::string::npos;
      }));
    }
    ASSERT_TRUE(*made) << made->error().message();
    transport = **made;
    port = mesh.listen_addr.port;
    WendrilConfig config;
    config.dispatcher_poll_interval = 20ms;
    config.hybrid_policy = verification::HybridPolicy::ed25519_fallback();
    // The wait for an acknowledgement, an ephemeral text's for its
    // attestation among them: short, so that a text that earns none fails
    // in seconds, and still far above what the loopback round trip takes.
    config.durable_ack_timeout_seconds = 5;
    if (adjust_wendril) adjust_wendril(config);
    auto seen = arrivals;
    wendril::runtime::InboundDispatch dispatch = [seen](wendril::runtime::InboundEnvelope envelope,
                                                        const Wendril& w) -> common::Task<void> {
      seen->add(envelope.envelope_bytes, envelope.authenticated_peer);
      // What the sender said beside the envelope, as the run loop's own dispatch hands it on.
      std::optional<std::string> declined_by;
      if (envelope.acknowledgement_unwanted && envelope.authenticated_peer)
        declined_by = envelope.authenticated_peer->key_id;
      (void)co_await wendril::runtime::dispatch_inbound(w, envelope.transport_id, std::move(envelope.envelope_bytes),
                                                        envelope.received_at, std::move(envelope.verdict), nullptr,
                                                        std::move(envelope.answer_route), std::move(declined_by),
                                                        envelope.acknowledgement_unwanted);
    };
    wendril.emplace(engine.make_wendril(transport, config, key_id, seed, std::move(dispatch)));
    if (before_run) before_run(*wendril);
    auto [tx, watching] = common::make_watch();
    stop.emplace(std::move(tx));
    ended = engine.start(wendril->run(watching));
  }

  // Stops the Wendril object and its mesh node, as a process that ends does.
  void stop_mesh() {
    if (stop) stop->send(true);
    if (ended) {
      EXPECT_TRUE(eventually([&] { return ended->load(); }));
    }
    stop.reset();
    ended.reset();
    wendril.reset();
    transport.reset();
  }

  void finish() {
    stop_mesh();
    engine.TearDown();
  }
};

// A bare mesh transport listening into a channel of its own (no Wendril).
struct BarePeer {
  std::shared_ptr<TelvaneTransport> transport;
  std::shared_ptr<Arrivals> arrivals = std::make_shared<Arrivals>();
  std::optional<common::WatchSender> stop;
  std::shared_ptr<std::atomic<bool>> listening_ended = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> collecting_ended = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<common::Runtime> runtime;
  std::size_t channel_capacity = 16;
  // While set, nothing is taken from the channel: once it holds
  // channel_capacity envelopes, the intake is full.
  std::shared_ptr<std::atomic<bool>> held = std::make_shared<std::atomic<bool>>(false);

  void start(Deployment& host, TelvaneTransportConfig config, const std::string& key_id, std::uint8_t first,
             const std::function<void(wendril::telvane::TelvaneAuth&)>& adjust = {}) {
    runtime = host.engine.runtime();
    auto auth = host.auth(key_id, first);
    if (adjust) adjust(auth);
    auto made = created_on_a_free_port(config, auth, runtime);
    ASSERT_TRUE(made) << made.error().message();
    transport = *made;
    auto [tx, rx] = wendril::runtime::make_inbound_channel(*runtime, channel_capacity);
    auto [stopping, watching] = common::make_watch();
    stop.emplace(std::move(stopping));
    runtime->spawn([](std::shared_ptr<TelvaneTransport> t, wendril::runtime::InboundSender s, common::WatchReceiver w,
                      std::shared_ptr<std::atomic<bool>> done) -> common::Task<void> {
      (void)co_await t->listen(std::move(s), std::move(w));
      *done = true;
    }(transport, std::move(tx), std::move(watching), listening_ended));
    runtime->spawn([](wendril::runtime::InboundReceiver r, std::shared_ptr<Arrivals> seen,
                      std::shared_ptr<std::atomic<bool>> hold,
                      std::shared_ptr<std::atomic<bool>> done) -> common::Task<void> {
      for (;;) {
        while (hold->load()) co_await common::sleep_for(5ms);
        auto envelope = co_await r.receive();
        if (!envelope) break;
        seen->add(envelope->envelope_bytes);
      }
      *done = true;
    }(std::move(rx), arrivals, held, collecting_ended));
  }
  void finish() {
    if (stop) stop->send(true);
    EXPECT_TRUE(eventually([&] { return listening_ended->load() && collecting_ended->load(); }));
    transport.reset();
  }
};

// Holds the answers for one key id until opened; passes the others through.
class GatedRooting final : public wendril::runtime::RootingDirectory {
 public:
  GatedRooting(std::shared_ptr<wendril::runtime::RootingDirectory> inner, std::string held)
      : inner_(std::move(inner)), held_(std::move(held)) {}
  std::atomic<bool> open{false};
  std::atomic<int> waiting{0};
  common::Task<daskor::engine::RootingVerdict> root_binding(std::string key_id, std::string claimed) override {
    if (key_id == held_) {
      ++waiting;
      while (!open) co_await common::sleep_for(5ms);
      --waiting;
    }
    co_return co_await inner_->root_binding(std::move(key_id), std::move(claimed));
  }
  common::Task<common::Result<daskor::directory::ProvenanceChain, daskor::engine::RootingRejection>> provenance_chain(
      std::string key_id) override {
    co_return co_await inner_->provenance_chain(std::move(key_id));
  }

 private:
  std::shared_ptr<wendril::runtime::RootingDirectory> inner_;
  std::string held_;
};

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t salt) {
  std::vector<std::uint8_t> out(n);
  std::uint32_t x = 2463534242u ^ salt;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

// A durable text whose acknowledgement was lost goes again once the sweep
// saw its wait end and its back-off passed: both short, so that the rows of
// a case under loss converge within its wait, however the losses fall.
void converge_durable_rows_quickly(WendrilConfig& config) {
  config.sweep_ack_timeouts_interval = 200ms;
  config.dispatcher_backoff_max = 2s;
}

// An InlineText from `from` to `to`, signed by `from`'s federation key.
std::vector<std::uint8_t> signed_text(Deployment& from, const std::string& to, std::string text) {
  common::json::Object body;
  body.insert_or_assign("text", common::json::Value(std::move(text)));
  auto envelope = wendril::model::build_envelope(wendril::model::MessageType::InlineText, from.key_id, to,
                                                 common::json::Value(std::move(body)), std::nullopt);
  EXPECT_TRUE(envelope);
  EXPECT_TRUE(wendril::model::sign_envelope(*from.engine.seed_signer(from.key_id, from.seed), *envelope));
  const auto written = wendril::model::write_envelope(*envelope);
  return {written.begin(), written.end()};
}

class MeshFederation : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    a_ = new Deployment;
    b_ = new Deployment;
    a_->start("node-a", 1, {});
    a_port_ = a_->port;
    b_->start("node-b", 90, {a_port_});
  }
  static void TearDownTestSuite() {
    b_->finish();
    a_->finish();
    delete b_;
    delete a_;
  }
  void SetUp() override {
    if (!a_->transport || !b_->transport) GTEST_SKIP() << "deployments did not start";
    // Each case starts from the two deployments rooted in each other.
    ASSERT_TRUE(eventually([] {
      return a_->transport->rooted_peer("node-b").has_value() && b_->transport->rooted_peer("node-a").has_value();
    }));
  }

  static common::Result<wendril::runtime::SendAccepted, wendril::runtime::TransportError> send(
      Deployment& from, const std::string& to, std::vector<std::uint8_t> bytes) {
    return from.engine.runtime()->block_on(from.transport->send(to, std::move(bytes)));
  }
  // An ephemeral InlineText through the Wendril object.
  static common::Result<wendril::runtime::SendOutcome, wendril::model::WendrilError> send_text(Deployment& from,
                                                                                               const std::string& to,
                                                                                               std::string text) {
    common::json::Object body;
    body.insert_or_assign("text", common::json::Value(std::move(text)));
    return from.engine.runtime()->block_on(from.wendril->send_envelope(to, wendril::model::MessageType::InlineText,
                                                                       common::json::Value(std::move(body)), {}));
  }

  static Deployment* a_;
  static Deployment* b_;
  static std::uint16_t a_port_;
};
Deployment* MeshFederation::a_ = nullptr;
Deployment* MeshFederation::b_ = nullptr;
std::uint16_t MeshFederation::a_port_ = 0;

TEST_F(MeshFederation, TwoDeploymentsRootEachOtherAndExchangeAcknowledgedTexts) {
  // Each side rooted the other's announce at the destination it announces.
  for (auto [self, peer] : {std::pair{a_, b_}, std::pair{b_, a_}}) {
    auto rooted = self->transport->rooted_peer(peer->key_id);
    ASSERT_TRUE(rooted);
    EXPECT_EQ(rooted->destination_hash, peer->transport->destination_hash());
    EXPECT_EQ(rooted->identity_hash, peer->transport->transport_identity_hash());
    EXPECT_EQ(rooted->provenance.chain.size(), 2u);  // the key, then the steward
    const auto& pk = peer->transport->transport_public_key();
    EXPECT_TRUE(std::equal(rooted->transport_identity_pubkey.begin(), rooted->transport_identity_pubkey.end(),
                           pk.begin() + 32));
  }

  // Named, not bound: a lambda below captures them (clang 14 refuses a binding).
  auto id_texts = b_->wendril->inline_text_subscribers().subscribe();
  auto& id = std::get<0>(id_texts);
  auto& texts = std::get<1>(id_texts);
  (void)id;
  std::vector<std::string> got;
  auto take = [&](std::size_t until) {
    return eventually([&] {
      while (auto t = texts->try_next()) {
        got.push_back(t->sender_key_id + ":" + t->text);
        if (t->receipt) t->receipt->handled();
      }
      return got.size() >= until;
    });
  };
  // An ephemeral text is sent once B attests it, which B does once the
  // subscriber answered for it.
  auto direct = std::async(std::launch::async, [] { return send_text(*a_, "node-b", "over the mesh"); });
  ASSERT_TRUE(take(1));
  auto sent = direct.get();
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(sent->transport_id, "telvane");

  auto queued = a_->engine.runtime()->block_on(a_->wendril->send_durable("node-b", "durable over the mesh", {}));
  ASSERT_TRUE(queued) << queued.error().message();
  // Acknowledged once the subscriber answered for it.
  ASSERT_TRUE(take(2));
  EXPECT_EQ(got, (std::vector<std::string>{"node-a:over the mesh", "node-a:durable over the mesh"}));
  EXPECT_TRUE(a_->engine.reaches(queued->queue_id, daskor::outbound::OutboundStatus::delivered));
  auto row = a_->engine.status(queued->queue_id);
  ASSERT_TRUE(row && row->ack_envelope_bytes);
  auto ack = wendril::model::read_envelope(std::string_view(
      reinterpret_cast<const char*>(row->ack_envelope_bytes->data()), row->ack_envelope_bytes->size()));
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->message_type, wendril::model::MessageType::DeliveryAttestation);
  EXPECT_EQ(ack->signing_key_id, "node-b");
  // The link's rooted identity is handed on with each envelope.
  {
    std::lock_guard lock(b_->arrivals->mutex);
    ASSERT_FALSE(b_->arrivals->senders.empty());
    for (const auto& sender : b_->arrivals->senders)
      EXPECT_EQ(sender,
                (wendril::runtime::AuthenticatedPeer{"node-a", wendril::runtime::PeerAuthentication::rooted_link}));
  }
  // Both envelopes to B shared one link.
  EXPECT_EQ(a_->transport->peer_link_count(), 1u);
}

// More ephemeral texts than B's one consumer has room for: B refuses the
// rest for now and answers each with its refusal, as its HTTPS endpoint
// answers 503, so A's caller hears the reason at once. Every text is either
// taken by B and reported sent, or refused and reported so with B's reason;
// none is reported sent that B refused, and the texts taken are reported
// sent before B's consumer handles them, as HTTPS answers 202.
TEST_F(MeshFederation, AnEphemeralTextBeyondTheReceiversFeedIsRefusedToItsCallerWithTheReason) {
  common::log::ScopedCapture logs("wendril::wendril=debug");
  constexpr std::size_t kRoom = 4, kSent = 10;
  // Named, not bound: a lambda below captures them (clang 14 refuses a binding).
  auto id_texts = b_->wendril->inline_text_subscribers().subscribe(kRoom);
  auto& texts = std::get<1>(id_texts);
  auto consumer_full_at_b = [] {
    const auto failures = b_->wendril->metrics().snapshot().verify_failures_total;
    auto it = failures.find("consumer_full");
    return it == failures.end() ? std::uint64_t{0} : it->second;
  };
  const std::uint64_t before = consumer_full_at_b();
  auto refused_by_b = [&] { return consumer_full_at_b() - before; };
  const std::uint64_t refused_before = [] {
    const auto failures = a_->wendril->metrics().snapshot().send_failures_total;
    auto it = failures.find("telvane:consumer_full");
    return it == failures.end() ? std::uint64_t{0} : it->second;
  }();
  std::vector<std::future<common::Result<wendril::runtime::SendOutcome, wendril::model::WendrilError>>> sends;
  for (std::size_t i = 0; i < kSent; ++i)
    sends.push_back(
        std::async(std::launch::async, [i] { return send_text(*a_, "node-b", fmt::format("burst {}", i)); }));
  // B holds the first four and refuses the other six; every call has its
  // answer before B's consumer takes anything.
  ASSERT_TRUE(eventually([&] { return refused_by_b() == kSent - kRoom; }));
  for (auto& send : sends) ASSERT_EQ(send.wait_for(60s), std::future_status::ready);
  std::set<std::string> handled;
  ASSERT_TRUE(eventually([&] {
    while (auto t = texts->try_next()) {
      handled.insert(t->text);
      t->receipt->handled();
    }
    return handled.size() == kRoom;
  }));

  std::set<std::string> reported_sent;
  std::size_t raised = 0;
  for (std::size_t i = 0; i < kSent; ++i) {
    auto outcome = sends[i].get();
    if (outcome) {
      reported_sent.insert(fmt::format("burst {}", i));
      continue;
    }
    ++raised;
    EXPECT_EQ(outcome.error().message(),
              "refused by the receiver: consumer_full: an inline-text subscriber is full; retry later");
  }
  EXPECT_EQ(reported_sent, handled);
  EXPECT_EQ(handled.size() + raised, kSent);
  EXPECT_EQ(raised, refused_by_b());
  EXPECT_EQ(a_->wendril->metrics().snapshot().send_failures_total.at("telvane:consumer_full") - refused_before, raised);
  EXPECT_EQ(a_->wendril->attestation_waits().size(), 0u);
  // B's log says who sends a refused text again: nobody, its caller was told
  // (at WARN at most once a second, the others at DEBUG).
  std::size_t deferred = 0;
  for (const auto& e : logs.events())
    if (e.message == "text deferred; its caller is told, and it is sent again only if its sender queued it") ++deferred;
  EXPECT_EQ(deferred, kSent - kRoom);
}

TEST_F(MeshFederation, TheQueriesShowTheRunningNodesPaths) {
  // A neighbour's path: no next hop, and the rooted key id beside it.
  auto path = a_->transport->path_to(b_->transport->destination_hash());
  ASSERT_TRUE(path);
  EXPECT_EQ(path->federation_key_id, "node-b");
  EXPECT_TRUE(path->next_hop.empty());
  EXPECT_EQ(path->local_transport_identity, wendril::telvane::hex_lower(a_->transport->transport_identity_hash()));
  EXPECT_GT(path->expires, path->queried_at);  // RFC 3339 texts of one offset sort by time

  const auto table = a_->transport->path_table();
  EXPECT_TRUE(std::any_of(table.begin(), table.end(), [&](const auto& r) {
    return r.destination_hash == b_->transport->destination_hash() && r.federation_key_id == "node-b";
  }));
  EXPECT_TRUE(std::is_sorted(table.begin(), table.end(),
                             [](const auto& x, const auto& y) { return x.destination_hash < y.destination_hash; }));
  for (const auto& r : a_->transport->path_table(path->hops)) EXPECT_LE(r.hops, path->hops);

  // A hash of the wrong length answers nothing, or is refused.
  const std::vector<std::uint8_t> short_hash(15, 1);
  EXPECT_FALSE(a_->transport->path_to(short_hash));
  EXPECT_TRUE(a_->transport->drop_path(short_hash).error().is<wendril::telvane::routing_error::InvalidArgument>());
  EXPECT_TRUE(a_->transport->request_path(short_hash).error().is<wendril::telvane::routing_error::InvalidArgument>());

  // The interfaces the node runs: A's server holds B's connection.
  const auto interfaces = a_->transport->interface_statistics();
  EXPECT_FALSE(interfaces.empty());
  EXPECT_EQ(a_->transport->interface_specs().size(), 1u);
  EXPECT_EQ(a_->transport->interface_specs()[0].name, fmt::format("tcp-server-127.0.0.1:{}", a_port_));
  EXPECT_FALSE(a_->transport->interface_spec_by_id(1));
  EXPECT_EQ(b_->transport->interface_specs().size(), 2u);
  EXPECT_EQ(b_->transport->interface_specs()[1].kind, "TCPClientInterface");
  EXPECT_TRUE(a_->transport->tunnels().empty());
  EXPECT_TRUE(a_->transport->reverse_table().empty());
  EXPECT_EQ(a_->transport->transport_identity_hash(), a_->transport->driver()->transport_identity_hash());
}

TEST_F(MeshFederation, AnEightMebibyteEnvelopeTravelsAsOneResource) {
  auto big = pattern(wendril::telvane::kMaxEnvelopeBytes, 3);
  auto sent = send(*a_, "node-b", big);
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_FALSE(sent->refusal);
  EXPECT_TRUE(eventually([&] { return b_->arrivals->has(big); }));

  big.push_back(0);
  auto refused = send(*a_, "node-b", big);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), "body_too_large");
}

TEST_F(MeshFederation, AnUnknownPeerIsUnreachable) {
  auto sent = send(*a_, "node-nobody", {1, 2, 3});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind(), "unreachable");
}

// Announces of quelm.wendril from a raw mesh node next to A, each carrying
// application data that must not root: nothing A holds changes.
TEST_F(MeshFederation, ForgedOrUnrootedAttestationsAreNotTrusted) {
  common::log::ScopedCapture logs("wendril::transport::telvane=trace");
  Engine scratch;
  scratch.SetUp();
  telvane_core::OsRandomSource random;
  auto forger = telvane_core::identity::Identity::generate(random);
  telvane_std::driver::builder::NodeBuilder builder;
  builder.identity(forger).storage_path(scratch.dir_.path() / "forger").add_tcp_client_interface("127.0.0.1", a_port_);
  auto driver = builder.build();
  ASSERT_TRUE(driver) << driver.error().message();
  const std::string aspect = "wendril";
  auto dest = telvane_core::destination::Destination::create(forger, telvane_core::destination::Direction::In,
                                                             telvane_core::packet::DestinationType::Single, "quelm",
                                                             std::span<const std::string>(&aspect, 1));
  ASSERT_TRUE(dest);
  const auto forged_dest = dest->hash();
  driver->register_destination(std::move(*dest));
  ASSERT_TRUE(driver->start());
  const auto own_key = forger.ed25519_public_key();
  std::array<std::uint8_t, 32> forger_key{};
  std::copy(own_key.begin(), own_key.end(), forger_key.begin());

  auto attest = [&](const std::string& key_id, std::uint8_t signing_seed, std::string claimed_pub,
                    const std::array<std::uint8_t, 32>& transport_key) {
    wendril::model::AnnounceAttestation att;
    att.transport_identity_pubkey = common::base64_encode(transport_key);
    att.federation_key_id = key_id;
    att.federation_pubkey_ed25519_base64 = std::move(claimed_pub);
    att.epoch = 9;
    const auto bytes = wendril::model::AnnounceAttestation::signing_bytes(transport_key, key_id, 9);
    att.signature = common::base64_encode(key_of(signing_seed).sign(bytes));
    return att.encode();
  };
  struct Case {
    std::string name;
    std::string app_data;
    std::string log_part;  // the line A logs when it refuses
  };
  const std::vector<Case> cases{
      {"not an attestation", "plain mesh node", "app-data is not a valid attestation"},
      {"key id the directory lacks", attest("node-unknown", 7, pub_of(7), forger_key), "federation key did not root"},
      {"claimed key differs from the directory's", attest("node-b", 7, pub_of(7), forger_key),
       "federation key did not root"},
      {"right claim, signed by another key", attest("node-b", 7, pub_of(90), forger_key),
       "attestation signature did not verify"},
      // B's own attestation, copied into an announce of another identity.
      {"a genuine attestation replayed", *b_->transport->announce_app_data(),
       "attestation names another transport identity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.sink().clear();
    std::vector<std::uint8_t> app(c.app_data.begin(), c.app_data.end());
    ASSERT_TRUE(eventually([&] {
      (void)driver->announce(forged_dest, app);
      return logs.contains(common::log::Level::Warn, kTarget, c.log_part) ||
             logs.contains(common::log::Level::Debug, kTarget, c.log_part);
    }));
    EXPECT_FALSE(a_->transport->key_id_for_destination(forged_dest.bytes));
    EXPECT_EQ(a_->transport->rooted_peer("node-b")->destination_hash, b_->transport->destination_hash());
  }
  driver->shutdown();
  scratch.TearDown();
}

// A denied peer is not sent to, and nothing it sends is heard: neither what
// its key signed nor bytes that claim no signer, on a link it identified
// before the rule or on one it identifies afterwards (whose transfers the
// node may finish before the transport saw the identification). Each
// transfer A's node proved ends dropped by A's transport, which closes the
// link.
TEST_F(MeshFederation, ABlackholedPeerIsNeitherSentToNorHeard) {
  const auto b_identity = b_->transport->transport_identity_hash();
  const std::vector<std::uint8_t> hash(b_identity.begin(), b_identity.end());
  auto& rt = *a_->engine.runtime();
  // B's link to A, identified, before the rule.
  const auto before = signed_text(*b_, "node-a", "before the rule");
  ASSERT_TRUE(send(*b_, "node-a", before));
  ASSERT_TRUE(eventually([&] { return a_->arrivals->has(before); }));
  ASSERT_TRUE(rt.block_on(a_->transport->blackhole_add(hash, std::nullopt, std::string("abusive"))));
  const std::vector<std::vector<std::uint8_t>> unheard{signed_text(*b_, "node-a", "under the rule"), pattern(2000, 9),
                                                       signed_text(*b_, "node-a", "again")};

  auto refused = send(*a_, "node-b", {1, 2, 3});
  ASSERT_FALSE(refused);
  ASSERT_EQ(refused.error().kind(), "peer_blackholed");
  EXPECT_EQ(refused.error().as<wendril::runtime::transport_error::PeerBlackholed>().reason, "abusive");
  EXPECT_TRUE(eventually([&] {
    auto rules = rt.block_on(a_->transport->blackhole_list());
    return rules && rules->size() == 1 && rules->front().hits >= 1;
  }));

  {
    common::log::ScopedCapture logs("wendril::transport::telvane=info");
    auto dropped = [&] {
      std::size_t n = 0;
      for (const auto& e : logs.events())
        n += e.target == kTarget && e.message.starts_with("inbound envelope dropped: ") &&
             e.message.find("blackholed") != std::string::npos;
      return n;
    };
    // The first goes on the link identified before the rule, the others on
    // links B opens afresh once A closed the one before. A send whose link
    // A closed before the transfer ended is not proved: it failed, or its
    // last part had gone out and its proof went with the link.
    std::size_t proved = 0;
    for (const auto& bytes : unheard) {
      const auto sent = send(*b_, "node-a", bytes);
      proved += sent.has_value() && !sent->proof_lost_with_link;
    }
    EXPECT_TRUE(eventually([&] { return dropped() >= proved; }));
    for (const auto& bytes : unheard) EXPECT_FALSE(a_->arrivals->has(bytes));
  }

  // Lifted, the rule stops refusing in both directions.
  ASSERT_TRUE(rt.block_on(a_->transport->blackhole_remove(hash)));
  const auto heard = pattern(2000, 10);
  auto again = send(*b_, "node-a", heard);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(eventually([&] { return a_->arrivals->has(heard); }));
  // Handled after all of them, as the node finished them.
  for (const auto& bytes : unheard) EXPECT_FALSE(a_->arrivals->has(bytes));
  EXPECT_TRUE(send(*a_, "node-b", {4, 5, 6}));
}

TEST_F(MeshFederation, TheDenyListOperationsCheckTheirArguments) {
  auto& rt = *a_->engine.runtime();
  const std::vector<std::uint8_t> hash(16, 0x42);
  struct Case {
    std::string name;
    std::vector<std::uint8_t> hash;
    std::optional<std::string> until;
    bool ok;
  };
  const std::vector<Case> cases{
      {"permanent", hash, std::nullopt, true},
      {"until with an offset", hash, std::string("2999-01-01T00:00:00+02:00"), true},
      {"15-byte hash", std::vector<std::uint8_t>(15, 1), std::nullopt, false},
      {"until that is no time", hash, std::string("tomorrow"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto added = rt.block_on(a_->transport->blackhole_add(c.hash, c.until, std::nullopt));
    EXPECT_EQ(added.has_value(), c.ok);
    if (!added) {
      EXPECT_TRUE(added.error().is<wendril::telvane::routing_error::InvalidArgument>());
    }
  }
  auto rules = rt.block_on(a_->transport->blackhole_list());
  ASSERT_TRUE(rules);
  ASSERT_EQ(rules->size(), 1u);
  EXPECT_EQ(rules->front().until, "2998-12-31T22:00:00+00:00");
  EXPECT_EQ(rt.block_on(a_->transport->blackhole_prune_expired()).value_or(99), 0u);
  ASSERT_TRUE(rt.block_on(a_->transport->blackhole_remove(hash)));
  ASSERT_TRUE(rt.block_on(a_->transport->blackhole_remove(hash)));  // removing an absent rule succeeds
  EXPECT_TRUE(rt.block_on(a_->transport->blackhole_list())->empty());
}

TEST_F(MeshFederation, APeerRestartedWithANewIdentityIsRootedAgain) {
  const auto dir = a_->engine.dir_.path() / "node-c";
  const auto port = free_port();
  BarePeer first;
  first.start(*a_, mesh_config(dir, "node-c", port, {a_port_}), "node-c", 150);
  ASSERT_TRUE(eventually([&] { return a_->transport->rooted_peer("node-c").has_value(); }));
  const auto old_dest = first.transport->destination_hash();
  EXPECT_EQ(a_->transport->rooted_peer("node-c")->destination_hash, old_dest);
  first.finish();

  // The same deployment with a new mesh identity (and the same epoch).
  std::filesystem::remove(dir / "identity");
  auto announces = a_->events->subscribe(wendril::runtime::EventCategory::announces);
  auto links = a_->events->subscribe(wendril::runtime::EventCategory::links);
  BarePeer second;
  second.start(*a_, mesh_config(dir, "node-c", port, {a_port_}), "node-c", 150);
  const auto new_dest = second.transport->destination_hash();
  ASSERT_NE(new_dest, old_dest);
  ASSERT_TRUE(eventually([&] {
    auto peer = a_->transport->rooted_peer("node-c");
    return peer && peer->destination_hash == new_dest;
  }));
  // The rebinding was announced on the bus as a peer rooted anew.
  bool published = false;
  for (auto got = announces.try_receive(); got.value; got = announces.try_receive())
    published |= got.value->peer_key_id == "node-c" &&
                 got.value->identity_hash == std::vector<std::uint8_t>(new_dest.begin(), new_dest.end()) &&
                 got.value->severity == wendril::runtime::EventSeverity::info;
  EXPECT_TRUE(published);

  const auto envelope = pattern(5000, 4);
  auto sent = send(*a_, "node-c", envelope);
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_TRUE(eventually([&] { return second.arrivals->has(envelope); }));
  bool link_up = false;
  for (auto got = links.try_receive(); got.value; got = links.try_receive())
    link_up |= got.value->kind == wendril::runtime::NetworkEventKind::LinkEstablished &&
               got.value->message == "link established" && got.value->transport_id == "telvane";
  EXPECT_TRUE(link_up);
  second.finish();
}

TEST_F(MeshFederation, AnEnvelopeCrossesARelayingNode) {
  Engine scratch;
  scratch.SetUp();
  // R: a transport node between A and E, with no destination of its own.
  const auto relay_port = free_port();
  telvane_std::driver::builder::NodeBuilder builder;
  builder.storage_path(scratch.dir_.path() / "relay")
      .enable_transport(true)
      .add_tcp_server_interface("127.0.0.1", relay_port)
      .add_tcp_client_interface("127.0.0.1", a_port_);
  auto relay = builder.build();
  ASSERT_TRUE(relay) << relay.error().message();
  ASSERT_TRUE(relay->start());
  const auto relay_id = relay->transport_identity_hash();

  BarePeer e;
  e.start(*a_, mesh_config(scratch.dir_.path() / "node-e", "node-e", free_port(), {relay_port}), "node-e", 180);
  ASSERT_TRUE(eventually([&] { return a_->transport->rooted_peer("node-e").has_value(); }));
  auto path = a_->transport->path_to(e.transport->destination_hash());
  ASSERT_TRUE(path);
  EXPECT_EQ(path->next_hop, std::vector<std::uint8_t>(relay_id.begin(), relay_id.end()));
  EXPECT_EQ(path->federation_key_id, "node-e");
  auto direct = a_->transport->path_to(b_->transport->destination_hash());
  ASSERT_TRUE(direct);
  EXPECT_GT(path->hops, direct->hops);

  const auto envelope = pattern(100'000, 5);
  auto sent = send(*a_, "node-e", envelope);
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_TRUE(eventually([&] { return e.arrivals->has(envelope); }));
  e.finish();
  relay->shutdown();
  scratch.TearDown();
}

// X's intake full (its channel holds one envelope, which nobody takes, and a
// second waits for room): X's loop still answers a link request, so B, which
// has no link to X yet, reaches it; once the channel is emptied, every
// envelope arrives.
TEST_F(MeshFederation, ALinkRequestIsAnsweredWhileTheIntakeIsFull) {
  BarePeer x;
  x.channel_capacity = 1;
  *x.held = true;
  x.start(*a_, mesh_config(a_->engine.dir_.path() / "node-x-full", "node-x", free_port(), {a_port_}), "node-x", 210);
  ASSERT_TRUE(eventually([&] {
    return a_->transport->rooted_peer("node-x").has_value() && b_->transport->rooted_peer("node-x").has_value();
  }));
  const std::vector<std::vector<std::uint8_t>> envelopes{pattern(2000, 31), pattern(2000, 32), pattern(2000, 33)};
  for (std::size_t i = 0; i < 2; ++i) {
    auto sent = send(*a_, "node-x", envelopes[i]);
    ASSERT_TRUE(sent) << sent.error().message();
  }
  auto sent = send(*b_, "node-x", envelopes[2]);
  EXPECT_TRUE(sent) << sent.error().message();
  *x.held = false;
  for (const auto& envelope : envelopes) EXPECT_TRUE(eventually([&] { return x.arrivals->has(envelope); }));
  x.finish();
}

// X hears A directly and B through A; A's rooting hangs, B's does not wait for it.
TEST_F(MeshFederation, OneSlowRootingHoldsBackNoOtherPeer) {
  auto gate = std::make_shared<GatedRooting>(
      wendril::runtime::engine_rooting_directory(a_->engine.cell_->directory()), "node-a");
  BarePeer x;
  x.start(*a_, mesh_config(a_->engine.dir_.path() / "node-x", "node-x", free_port(), {a_port_}), "node-x", 210,
          [&](auto& auth) { auth.rooting_directory = gate; });
  ASSERT_TRUE(eventually([&] { return gate->waiting.load() > 0 && x.transport->rooted_peer("node-b").has_value(); }));
  EXPECT_FALSE(x.transport->rooted_peer("node-a"));
  gate->open = true;
  EXPECT_TRUE(eventually([&] { return x.transport->rooted_peer("node-a").has_value(); }));
  x.finish();
}

TEST_F(MeshFederation, UnderTheStrictPolicyAChainWithoutPostQuantumRowsDoesNotRoot) {
  common::log::ScopedCapture logs("wendril::transport::telvane=warn");
  BarePeer x;
  x.start(*a_, mesh_config(a_->engine.dir_.path() / "node-x-strict", "node-x", free_port(), {a_port_}), "node-x", 210,
          [](auto& auth) { auth.hybrid_policy = verification::HybridPolicy::strict(); });
  EXPECT_TRUE(eventually([&] { return logs.contains(common::log::Level::Warn, kTarget, "hybrid-pending"); }));
  EXPECT_FALSE(x.transport->rooted_peer("node-a"));
  x.finish();
}

TEST_F(MeshFederation, AnIdlePeerLinkIsClosedAndReopenedByTheNextSend) {
  auto config = mesh_config(a_->engine.dir_.path() / "node-x-idle", "node-x", free_port(), {a_port_});
  config.link_idle_timeout = 200ms;
  // The upkeep closes the idle link: looked at this often, it does so soon
  // after the idle time, not up to a second later.
  config.upkeep_interval = 100ms;
  BarePeer x;
  x.start(*a_, std::move(config), "node-x", 210);
  ASSERT_TRUE(eventually([&] { return x.transport->rooted_peer("node-a").has_value(); }));
  for (std::uint8_t round : {1, 2}) {
    SCOPED_TRACE(round);
    // Four sends at once to a peer with no link yet take turns on one link.
    std::vector<std::vector<std::uint8_t>> envelopes;
    for (std::uint8_t i = 0; i < 4; ++i) envelopes.push_back(pattern(3000, static_cast<std::uint8_t>(round * 10 + i)));
    auto delivered = std::make_shared<std::atomic<int>>(0);
    for (const auto& envelope : envelopes)
      x.runtime->spawn([](std::shared_ptr<TelvaneTransport> t, std::vector<std::uint8_t> bytes,
                          std::shared_ptr<std::atomic<int>> ok) -> common::Task<void> {
        if (co_await t->send("node-a", std::move(bytes))) ++*ok;
      }(x.transport, envelope, delivered));
    ASSERT_TRUE(eventually([&] { return delivered->load() == 4; }));
    for (const auto& envelope : envelopes) EXPECT_TRUE(eventually([&] { return a_->arrivals->has(envelope); }));
    EXPECT_EQ(x.transport->peer_link_count(), 1u);
    EXPECT_EQ(x.transport->established_link_count(), 1u);
    EXPECT_TRUE(
        eventually([&] { return x.transport->peer_link_count() == 0 && x.transport->established_link_count() == 0; }));
  }
  x.finish();
}

// A table of rooted peers held to one entry: the peer rooted later takes the
// place of the one this side keeps no link to, and is not recorded while
// the one in the table has a link.
TEST_F(MeshFederation, AFullTableOfRootedPeersMakesRoomByForgettingTheLeastRecentlyUsedIdleOne) {
  common::log::ScopedCapture logs("wendril::transport::telvane=info");
  auto config = mesh_config(a_->engine.dir_.path() / "node-x-cap", "node-x", free_port(), {a_port_});
  config.max_rooted_peers = 1;
  BarePeer x;
  x.start(*a_, std::move(config), "node-x", 210);
  // X hears A, and B through A: whichever roots second takes the first's place.
  ASSERT_TRUE(eventually(
      [&] { return logs.contains(common::log::Level::Info, kTarget, "rooted peer forgotten to make room"); }));
  EXPECT_EQ(x.transport->rooted_peers().size(), 1u);

  // A send keeps a link to the peer in the table; the other's announce then
  // finds no room.
  std::string kept;
  ASSERT_TRUE(eventually([&] {
    auto rooted = x.transport->rooted_peers();
    if (rooted.empty()) return false;
    kept = rooted.front().first;
    return x.runtime->block_on(x.transport->send(kept, pattern(500, 14))).has_value();
  }));
  Deployment& other = kept == "node-a" ? *b_ : *a_;
  // A peer takes a destination's announce only when its emission second is
  // later than the last one's, and the other side's greeting may have gone
  // out this very second: announce again each 1.1 s until one is taken.
  const auto& app_data = *other.transport->announce_app_data();
  auto announce_at = std::chrono::steady_clock::now();
  bool announced = true;
  EXPECT_TRUE(eventually([&] {
    if (std::chrono::steady_clock::now() >= announce_at) {
      announced &= other.transport->driver()
                       ->announce(telvane_core::DestinationHash(other.transport->destination_hash()),
                                  telvane_core::Bytes(app_data.begin(), app_data.end()))
                       .has_value();
      announce_at = std::chrono::steady_clock::now() + 1100ms;
    }
    return logs.contains(common::log::Level::Warn, kTarget, "rooted-peer table full of peers in use");
  }));
  EXPECT_TRUE(announced);
  EXPECT_TRUE(x.transport->rooted_peer(kept));
  EXPECT_FALSE(x.transport->rooted_peer(other.key_id));
  EXPECT_EQ(x.transport->rooted_peers().size(), 1u);
  x.finish();
}

TEST_F(MeshFederation, APeerWhoseKeyIsRevokedIsNoLongerRooted) {
  BarePeer r;
  r.start(*a_, mesh_config(a_->engine.dir_.path() / "node-r", "node-r", free_port(), {a_port_}), "node-r", 200);
  ASSERT_TRUE(eventually([&] { return a_->transport->rooted_peer("node-r").has_value(); }));
  // By the steward, which registered it.
  const auto rev = wendril_test::signed_revocation("9b6f8e52-3c1a-4d7e-8f90-000000000001", "node-r", "steward",
                                                   key_of(kStewardSeed), *common::utc_now().plus(-std::chrono::minutes(1)));
  ASSERT_TRUE(
      a_->engine.runtime()->block_on(a_->engine.cell_->directory().put_revocation(rev)));
  // Its next announce no longer roots, and the binding goes.
  EXPECT_TRUE(eventually([&] { return !a_->transport->rooted_peer("node-r").has_value(); }));
  auto sent = send(*a_, "node-r", {1});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind(), "unreachable");
  r.finish();
}

// A send over the kept link sleeps until the peer's proof wakes it: its
// waits end once for that change, not every few milliseconds of the
// transfer on a clock of their own.
TEST_F(MeshFederation, AWaitingSendIsWokenByItsLinksEventsNotByAClock) {
  ASSERT_TRUE(send(*a_, "node-b", {7}));  // the link up, before counting
  const auto envelope = pattern(1 << 20, 11);
  const auto before = common::metrics::value("wendril_telvane_wait_wakeups_total");
  auto sent = send(*a_, "node-b", envelope);
  ASSERT_TRUE(sent) << sent.error().message();
  const auto wakeups = common::metrics::value("wendril_telvane_wait_wakeups_total") - before;
  EXPECT_GE(wakeups, 1u);  // the proof came while it waited
  // The other deployment's own sends (none are due) would add a few at most.
  EXPECT_LE(wakeups, 3u);
  EXPECT_TRUE(eventually([&] { return b_->arrivals->has(envelope); }));
}

// A send given up by its caller (while it waits for its turn, or for its
// proof should it get the turn first) leaves the link to the next send.
TEST_F(MeshFederation, ASendCancelledWhileWaitingForItsTurnHoldsNothing) {
  auto& rt = *a_->engine.runtime();
  // Earlier tests of the suite may have left links to other peers open:
  // count from a link to node-b that is already up.
  ASSERT_TRUE(send(*a_, "node-b", {9}));
  const auto links_before = a_->transport->peer_link_count();
  const auto big = pattern(4 << 20, 12);
  const auto small = pattern(1000, 13);
  auto first_done = std::make_shared<std::atomic<bool>>(false);
  rt.spawn([](std::shared_ptr<TelvaneTransport> t, std::vector<std::uint8_t> bytes,
              std::shared_ptr<std::atomic<bool>> done) -> common::Task<void> {
    (void)co_await t->send("node-b", std::move(bytes));
    *done = true;
  }(a_->transport, big, first_done));
  // Cancelled by a limit that passes while the big envelope holds the link.
  rt.block_on([](std::shared_ptr<TelvaneTransport> t, std::vector<std::uint8_t> bytes) -> common::Task<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    (void)co_await (t->send("node-b", std::move(bytes)) || common::sleep_for(5ms));
  }(a_->transport, small));
  ASSERT_TRUE(eventually([&] { return first_done->load(); }));
  auto next = send(*a_, "node-b", small);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_TRUE(eventually([&] { return b_->arrivals->has(big) && b_->arrivals->has(small); }));
  EXPECT_EQ(a_->transport->peer_link_count(), links_before);
}

}  // namespace

namespace {

// A third deployment, C, dialling A (through `via` when given), both rooted
// in each other.
void start_rooted_c(Deployment& c, Deployment& a, std::uint16_t via) {
  c.start("node-c", 150, {via});
  ASSERT_TRUE(c.transport);
  ASSERT_TRUE(eventually([&] {
    auto at_a = a.transport->rooted_peer("node-c");
    return at_a && at_a->destination_hash == c.transport->destination_hash() &&
           c.transport->rooted_peer(a.key_id).has_value();
  }));
}

// Takes what the subscription holds, handled, until `count` texts came.
template <class Texts>
bool handled_texts(Texts& texts, std::vector<std::string>& got, std::size_t count) {
  return eventually([&] {
    while (auto t = texts->try_next()) {
      got.push_back(t->text);
      if (t->receipt) t->receipt->handled();
    }
    return got.size() >= count;
  });
}

}  // namespace

// C's link identification never reaches A (the relay between them drops
// every one C sends, as a lossy medium may lose the one packet that carries
// it): A takes C's texts all the same, since dispatch verifies each
// envelope's signature, and answers them over the link they came on; the
// link vouches for nobody.
TEST_F(MeshFederation, TextsOverALinkWhoseIdentificationIsLostAreHandledAndAnswered) {
  wendril_test::LossyRelay relay(a_port_, [](const telvane_core::packet::Packet& p, bool towards_a) {
    return towards_a && p.context == telvane_core::packet::PacketContext::LinkIdentify;
  });
  Deployment c;
  start_rooted_c(c, *a_, relay.port());
  auto id_texts = a_->wendril->inline_text_subscribers().subscribe();
  auto& texts = std::get<1>(id_texts);
  const std::size_t arrivals_before = [] {
    std::lock_guard lock(a_->arrivals->mutex);
    return a_->arrivals->senders.size();
  }();

  // Ephemeral texts: each attested, before A's consumer takes any.
  for (int i = 0; i < 3; ++i) {
    auto sent = send_text(c, "node-a", fmt::format("unidentified {}", i));
    ASSERT_TRUE(sent) << sent.error().message();
  }
  EXPECT_GE(relay.dropped(), 1u);
  // A durable one: acknowledged once A's consumer handled it.
  auto queued = c.engine.runtime()->block_on(c.wendril->send_durable("node-a", "durable, unidentified", {}));
  ASSERT_TRUE(queued) << queued.error().message();
  std::vector<std::string> got;
  ASSERT_TRUE(handled_texts(texts, got, 4));
  // Each once; an attested text may reach its consumer after a later one.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got,
            (std::vector<std::string>{"durable, unidentified", "unidentified 0", "unidentified 1", "unidentified 2"}));
  EXPECT_TRUE(c.engine.reaches(queued->queue_id, daskor::outbound::OutboundStatus::delivered));
  {
    std::lock_guard lock(a_->arrivals->mutex);
    for (std::size_t i = arrivals_before; i < a_->arrivals->senders.size(); ++i)
      EXPECT_FALSE(a_->arrivals->senders[i]) << "an unidentified link vouched for its sender";
  }
  // Reached, by its answers.
  EXPECT_TRUE(c.wendril->reachability()->peer_snapshot("node-a").contains("telvane"));
  c.finish();
}

// C's links never identify to A (the relay drops every identification), and
// A denies C's mesh identity: what C's key signed is still not heard, since
// the key it claims roots at that identity. Bytes that claim no signer
// cannot be put to anyone; they reach dispatch, which refuses them.
TEST_F(MeshFederation, ADeniedPeerWhoseLinksNeverIdentifyIsNotHeardUnderItsOwnKey) {
  wendril_test::LossyRelay relay(a_port_, [](const telvane_core::packet::Packet& p, bool towards_a) {
    return towards_a && p.context == telvane_core::packet::PacketContext::LinkIdentify;
  });
  Deployment c;
  start_rooted_c(c, *a_, relay.port());
  auto& rt = *a_->engine.runtime();
  const auto c_identity = c.transport->transport_identity_hash();
  const std::vector<std::uint8_t> hash(c_identity.begin(), c_identity.end());
  ASSERT_TRUE(rt.block_on(a_->transport->blackhole_add(hash, std::nullopt, std::string("abusive"))));
  auto schema_refusals = [] {
    const auto failures = a_->wendril->metrics().snapshot().verify_failures_total;
    auto it = failures.find("schema_invalid");
    return it == failures.end() ? std::uint64_t{0} : it->second;
  };
  const auto refusals_before = schema_refusals();
  {
    common::log::ScopedCapture logs("wendril::transport::telvane=info");
    const auto under_its_key = signed_text(c, "node-a", "unidentified, denied");
    auto sent = c.engine.runtime()->block_on(c.transport->send("node-a", under_its_key));
    ASSERT_TRUE(sent) << sent.error().message();
    EXPECT_TRUE(
        eventually([&] { return logs.contains(common::log::Level::Info, kTarget, "sender identity is blackholed"); }));
    EXPECT_FALSE(a_->arrivals->has(under_its_key));
  }
  const auto unclaimed = pattern(2000, 11);
  auto sent = c.engine.runtime()->block_on(c.transport->send("node-a", unclaimed));
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_TRUE(eventually([&] { return schema_refusals() > refusals_before; }));
  EXPECT_GE(relay.dropped(), 1u);
  ASSERT_TRUE(rt.block_on(a_->transport->blackhole_remove(hash)));
  c.finish();
}

// A peer whose links never come up (the relay between C and A drops every
// proof of a link request, both ways), though each side rooted the other:
// an ephemeral text's call ends at the sender's own time-out for the link,
// or at the call's bound when that comes first, saying that nothing was
// sent; and nothing was. A peer not reached is no fault of the sender's:
// its send error is told at INFO, as one of a peer not rooted is.
TEST_F(MeshFederation, ACallToAPeerWhoseLinkNeverComesUpEndsAtTheFirstTimeOutSayingNothingWasSent) {
  wendril_test::LossyRelay relay(a_port_, [](const telvane_core::packet::Packet& p, bool) {
    return p.packet_type == telvane_core::packet::PacketType::Proof &&
           p.context == telvane_core::packet::PacketContext::Lrproof;
  });
  Deployment c;
  c.adjust_mesh = [](TelvaneTransportConfig& config) { config.link_timeout = 2s; };
  c.adjust_wendril = [](WendrilConfig& config) { config.durable_ack_timeout_seconds = 120; };
  start_rooted_c(c, *a_, relay.port());
  auto timeouts = [](Deployment& d) {
    const auto failures = d.wendril->metrics().snapshot().send_failures_total;
    const auto it = failures.find("telvane:timeout");
    return it == failures.end() ? std::uint64_t{0} : it->second;
  };
  auto arrived = [](Deployment& d) {
    std::lock_guard lock(d.arrivals->mutex);
    return d.arrivals->seen.size();
  };
  const struct {
    const char* name;
    Deployment* from;
    Deployment* to;
    double least_s;  // the time the text names: at least this, and below the bound
    double bound_s;
  } cases[] = {
      // A's bound (5 s) passes before its link's time-out (10 s): it names the bound.
      {"the call's bound first", a_, &c, 5, 5.05},
      // C's link times out (2 s) long before its bound (120 s): it names the time that passed.
      {"the link's time-out first", &c, a_, 2, 120},
  };
  common::log::ScopedCapture logs("wendril::wendril=info");
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const auto timeouts_before = timeouts(*k.from);
    const auto arrived_before = arrived(*k.to);
    auto sending = std::async(std::launch::async, [&] { return send_text(*k.from, k.to->key_id, k.name); });
    ASSERT_EQ(sending.wait_for(60s), std::future_status::ready) << "the call waits out its bound";
    auto sent = sending.get();
    ASSERT_FALSE(sent);
    const auto named = timeout_named(sent.error().message());
    ASSERT_TRUE(named) << sent.error().message();
    EXPECT_GE(named->first, k.least_s) << sent.error().message();
    EXPECT_LT(named->first, k.bound_s) << sent.error().message();
    EXPECT_EQ(named->second, ": nothing was sent");
    EXPECT_EQ(timeouts(*k.from) - timeouts_before, 1u);
    EXPECT_EQ(arrived(*k.to), arrived_before);
  }
  EXPECT_GE(relay.dropped(), 2u);
  // The link's time-out reached the send (the bound's did not).
  EXPECT_TRUE(logs.contains(common::log::Level::Info, "wendril::wendril", "transport send error"));
  EXPECT_EQ(logs.count(common::log::Level::Warn, "wendril::wendril"), 0u);
  EXPECT_EQ(logs.count(common::log::Level::Error, "wendril::wendril"), 0u);
  c.finish();
}

// C without any consumer refuses A's text, and A's caller hears why at once
// (its answer comes before the bound, with C's reason). Restarted (same mesh
// identity) with its rooting of A held back, C cannot send to A by itself,
// yet A's texts are answered at once: C's answers go back over A's link.
TEST_F(MeshFederation, AReceiverRefusesAtOnceWithoutAConsumerAndAnswersAtOnceOnceRestarted) {
  Deployment c;
  start_rooted_c(c, *a_, a_port_);
  auto refused = send_text(*a_, "node-c", "nobody takes this");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "refused by the receiver: no_consumer: no handler or subscriber takes InlineText yet; retry later");
  EXPECT_GE(a_->wendril->metrics().snapshot().send_failures_total.at("telvane:no_consumer"), 1u);
  {
    auto id_texts = c.wendril->inline_text_subscribers().subscribe();
    auto& texts = std::get<1>(id_texts);
    auto sent = send_text(*a_, "node-c", "before the restart");
    ASSERT_TRUE(sent) << sent.error().message();
    std::vector<std::string> got;
    ASSERT_TRUE(handled_texts(texts, got, 1));
  }

  const auto emitted_before = a_->transport->rooted_peer("node-c")->emitted_at;
  c.stop_mesh();
  auto gate =
      std::make_shared<GatedRooting>(wendril::runtime::engine_rooting_directory(c.engine.cell_->directory()), "node-a");
  c.adjust_auth = [gate](wendril::telvane::TelvaneAuth& auth) { auth.rooting_directory = gate; };
  c.start_mesh();
  ASSERT_TRUE(c.transport);
  auto id_texts = c.wendril->inline_text_subscribers().subscribe();
  auto& texts = std::get<1>(id_texts);
  // A roots C's announce of the new start.
  ASSERT_TRUE(eventually([&] {
    auto peer = a_->transport->rooted_peer("node-c");
    return peer && peer->emitted_at > emitted_before;
  }));
  ASSERT_TRUE(eventually([&] { return gate->waiting.load() > 0; }));  // A's announce heard, held
  EXPECT_FALSE(c.transport->rooted_peer("node-a"));
  for (int i = 0; i < 3; ++i) {
    auto sent = send_text(*a_, "node-c", fmt::format("after the restart {}", i));
    ASSERT_TRUE(sent) << sent.error().message();
  }
  std::vector<std::string> got;
  ASSERT_TRUE(handled_texts(texts, got, 3));
  EXPECT_FALSE(c.transport->rooted_peer("node-a"));
  gate->open = true;
  c.finish();
}

namespace {

// `from`'s first texts to `to`: an ephemeral one attested, a durable one
// acknowledged, both handled by `to`, each once. Nothing orders the two at
// `to`: the ephemeral text is attested once dispatch took it, which may be
// before its subscriber has it, and the durable one may then come first.
void texts_go_through(Deployment& from, Deployment& to, const std::string& what) {
  SCOPED_TRACE(what);
  auto id_texts = to.wendril->inline_text_subscribers().subscribe();
  auto& texts = std::get<1>(id_texts);
  common::json::Object body;
  body.insert_or_assign("text", common::json::Value(what));
  auto sent = from.engine.runtime()->block_on(from.wendril->send_envelope(
      to.key_id, wendril::model::MessageType::InlineText, common::json::Value(std::move(body)), {}));
  ASSERT_TRUE(sent) << sent.error().message();
  auto queued = from.engine.runtime()->block_on(from.wendril->send_durable(to.key_id, what + ", durably", {}));
  ASSERT_TRUE(queued) << queued.error().message();
  std::vector<std::string> got;
  ASSERT_TRUE(handled_texts(texts, got, 2));
  EXPECT_TRUE(from.engine.reaches(queued->queue_id, daskor::outbound::OutboundStatus::delivered));
  (void)handled_texts(texts, got, 2);  // anything handed on twice meanwhile
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{what, what + ", durably"}));
}

// Starts E, then C (dialling E over TCP when `c_dials`, else wired by their
// own interfaces), waits until each rooted the other, and sends a first text
// each way.
void start_and_exchange(Deployment& c, Deployment& e, bool c_dials) {
  e.start("node-e", 180, {});
  ASSERT_TRUE(e.transport);
  c.start("node-c", 150, c_dials ? std::vector<std::uint16_t>{e.port} : std::vector<std::uint16_t>{});
  ASSERT_TRUE(c.transport);
  ASSERT_TRUE(eventually([&] {
    return c.transport->rooted_peer("node-e").has_value() && e.transport->rooted_peer("node-c").has_value();
  }));
  texts_go_through(c, e, "before the restart, from C");
  texts_go_through(e, c, "before the restart, from E");
}

// Two deployments, C and E, announcing once an hour and keeping an idle
// link as long, so that only what a restart itself sets off can root a
// restarted side, or close a link to it, before the suite ends; `wire`
// gives their interfaces (none: C dials E over TCP). Each sends to the other
// before the restart, so that each keeps a link to the other.
void restart_each_side_and_send_at_once(
    const std::function<void(TelvaneTransportConfig& c, TelvaneTransportConfig& e)>& wire,
    bool links_close_with_the_connection) {
  for (const bool restart_c : {true, false}) {
    SCOPED_TRACE(restart_c ? "C restarts" : "E restarts");
    Deployment c, e;
    std::optional<TelvaneTransportConfig> c_wiring, e_wiring;
    for (auto* d : {&c, &e})
      d->adjust_mesh = [&, d](TelvaneTransportConfig& config) {
        config.announce_interval = config.link_idle_timeout = std::chrono::hours(1);
        if (!wire) return;
        auto& wired = d == &c ? c_wiring : e_wiring;
        if (!wired) {  // drawn once, and kept across the restart
          c_wiring.emplace();
          e_wiring.emplace();
          wire(*c_wiring, *e_wiring);
        }
        config.interfaces = wired->interfaces;
      };
    if (wire)
      c.adjust_wendril = e.adjust_wendril = [](WendrilConfig& config) { config.durable_ack_timeout_seconds = 60; };
    start_and_exchange(c, e, !wire);
    if (::testing::Test::HasFatalFailure()) return;

    Deployment& restarted = restart_c ? c : e;
    Deployment& other = restart_c ? e : c;
    ASSERT_EQ(other.transport->peer_link_count(), 1u);
    restarted.stop_mesh();
    restarted.start_mesh();
    ASSERT_TRUE(restarted.transport);
    ASSERT_TRUE(eventually([&] { return restarted.transport->rooted_peer(other.key_id).has_value(); }));
    // Its server's side of the connection went down, or its client dialled
    // the restarted side anew: either way the link it kept is closed.
    if (links_close_with_the_connection) {
      EXPECT_TRUE(eventually([&] { return other.transport->peer_link_count() == 0; }));
    }
    texts_go_through(restarted, other, "first after the restart, from the restarted side");
    texts_go_through(other, restarted, "after the restart, to the restarted side");
    c.finish();
    e.finish();
  }
}

}  // namespace

// Over TCP, C dialling E: the side restarted with its mesh identity roots the
// other within seconds, from the announce the other's node makes as the
// connection comes up again (E's on taking C's new connection, C's on
// dialling E's new process), which carries its attestation. The link the
// other kept to it closes with the connection it ran on; the restarted
// side's first texts go through at once, and the other's to it.
TEST_F(MeshFederation, OverTcpARestartedSideRootsItsPeerAtOnceAndItsFirstTextsGoThrough) {
  restart_each_side_and_send_at_once({}, true);
}

// Over UDP nothing comes up again when a side restarts: the restarted side
// asks the peer it knew before for its path, and the peer's node answers with
// an announce that carries its attestation. The other side's first text to it
// finds the link it kept to the old process dead (its advertisement goes
// unanswered) and goes again on a new link, within the default bound.
TEST_F(MeshFederation, OverUdpARestartedSideAsksItsKnownPeerForItsPathAndItsFirstTextsGoThrough) {
  restart_each_side_and_send_at_once(
      [](TelvaneTransportConfig& c, TelvaneTransportConfig& e) {
        const auto c_port = test_ports::free_udp_port(), e_port = test_ports::free_udp_port();
        namespace ie = wendril::telvane::interface_entry;
        c.interfaces = {ie::Udp{{"127.0.0.1", c_port}, {"127.0.0.1", e_port}}};
        e.interfaces = {ie::Udp{{"127.0.0.1", e_port}, {"127.0.0.1", c_port}}};
      },
      false);
}

// One frame in twenty lost each way between C and A, once they rooted each
// other: every ephemeral text reported sent was handled, one that raised
// did so within its bound and with one of the texts a send can raise, and
// every durable text ends acknowledged and handled once.
TEST_F(MeshFederation, UnderLossEveryTextReportedSentIsHandledAndEveryDurableOneArrivesOnce) {
  auto lossy = std::make_shared<std::atomic<bool>>(false);
  auto draws = std::make_shared<std::atomic<std::uint32_t>>(12345);
  wendril_test::LossyRelay relay(a_port_, [lossy, draws](const telvane_core::packet::Packet&, bool) {
    if (!lossy->load()) return false;
    // One in twenty of the frames, by a hash of a counter (no clock, no random source).
    std::uint32_t x = draws->fetch_add(0x9E3779B9u);
    x ^= x >> 16;
    x *= 0x45d9f3bu;
    x ^= x >> 16;
    return x % 20 == 0;
  });
  Deployment c;
  c.adjust_wendril = converge_durable_rows_quickly;
  start_rooted_c(c, *a_, relay.port());
  auto id_texts = a_->wendril->inline_text_subscribers().subscribe(1024);
  auto& texts = std::get<1>(id_texts);
  lossy->store(true);

  constexpr int kEphemeral = 20, kDurable = 10;
  std::set<std::string> reported_sent;
  for (int i = 0; i < kEphemeral; ++i) {
    const std::string text = fmt::format("lossy {}", i);
    auto sent = send_text(c, "node-a", text);
    if (sent) {
      reported_sent.insert(text);
      continue;
    }
    const std::string why = sent.error().message();
    EXPECT_TRUE(why.starts_with("destination unreachable: no delivery attestation from node-a within 5s") ||
                why.starts_with("transport error: ") || why.starts_with("refused by the receiver: "))
        << why;
  }
  std::vector<std::string> queued;
  for (int i = 0; i < kDurable; ++i) {
    auto q = c.engine.runtime()->block_on(c.wendril->send_durable("node-a", fmt::format("lossy durable {}", i), {}));
    ASSERT_TRUE(q) << q.error().message();
    queued.push_back(q->queue_id);
  }
  std::multiset<std::string> handled;
  auto take = [&] {
    while (auto t = texts->try_next()) {
      handled.insert(t->text);
      if (t->receipt) t->receipt->handled();
    }
  };
  // A lost frame costs a row one attempt, and some rows lose several: a
  // generous wait for them all, not a bound on the attempts.
  auto undelivered = [&] {
    std::vector<std::string> waiting;
    for (const auto& id : queued) {
      auto row = c.engine.status(id);
      if (!row || row->status != daskor::outbound::OutboundStatus::delivered) waiting.push_back(id);
    }
    return waiting;
  };
  ASSERT_TRUE(eventually(
      [&] {
        take();
        return undelivered().empty();
      },
      5min))
      << fmt::format("{}", fmt::join(undelivered(), ", "));
  take();
  for (const auto& text : reported_sent) EXPECT_EQ(handled.count(text), 1u) << text;
  for (int i = 0; i < kDurable; ++i) EXPECT_EQ(handled.count(fmt::format("lossy durable {}", i)), 1u) << i;
  EXPECT_GT(relay.dropped(), 0u);
  lossy->store(false);
  c.finish();
}

namespace {

using telvane_core::packet::PacketContext;
using telvane_core::packet::PacketType;

bool is_resource_proof(const telvane_core::packet::Packet& p) {
  return p.packet_type == PacketType::Proof && p.context == PacketContext::ResourcePrf;
}

using SteadyClock = std::chrono::steady_clock;

}  // namespace

// A's proof of one of C's transfers is lost: C's node asks for it again
// after a second and A sends it again from its cache, so the transfer ends
// proved in about that, and the transfer after it goes at once. (The node
// used to wait ten seconds before asking, and the next transfer on the link
// waited behind it.)
TEST_F(MeshFederation, OneLostResourceProofCostsOneQueryAndHoldsBackNoLaterTransfer) {
  auto lose = std::make_shared<std::atomic<int>>(0);
  wendril_test::LossyRelay relay(a_port_, [lose](const telvane_core::packet::Packet& p, bool towards_a) {
    return !towards_a && is_resource_proof(p) && lose->fetch_sub(1) > 0;
  });
  Deployment c;
  start_rooted_c(c, *a_, relay.port());
  ASSERT_TRUE(send(c, "node-a", {1}));  // the link up
  lose->store(1);
  const auto start = SteadyClock::now();
  for (std::uint8_t salt : {1, 2}) {
    auto sent = send(c, "node-a", pattern(2000, salt));
    ASSERT_TRUE(sent) << sent.error().message();
  }
  const auto took = SteadyClock::now() - start;
  EXPECT_EQ(relay.dropped(), 1u);
  EXPECT_LT(took, 8s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  c.finish();
}

// A transfer whose time ran out (its receiver asked for parts, none of which
// came) is let go as its send reports: the receiver is told to drop it, so
// nothing of it arrives once the send said how it ended, and the link
// carries the next transfer at once instead of the old one's rest.
TEST_F(MeshFederation, ATransferPastItsTimeOutIsLetGoAndNothingOfItArrivesAfterItsSendEnded) {
  auto losing = std::make_shared<std::atomic<bool>>(false);
  wendril_test::LossyRelay relay(a_port_, [losing](const telvane_core::packet::Packet& p, bool towards_a) {
    return towards_a && p.context == PacketContext::Resource && losing->load();
  });
  Deployment c;
  c.adjust_mesh = [](TelvaneTransportConfig& config) { config.resource_timeout = 3s; };
  start_rooted_c(c, *a_, relay.port());
  ASSERT_TRUE(send(c, "node-a", {1}));  // the link up
  losing->store(true);
  const auto given_up = pattern(2000, 3);
  auto timed_out = send(c, "node-a", given_up);
  ASSERT_FALSE(timed_out);
  const auto named = timeout_named(timed_out.error().message());
  ASSERT_TRUE(named) << timed_out.error().message();
  EXPECT_GE(named->first, 3);  // the transfer's 3 s, after its link's look
  EXPECT_EQ(named->second, ": it was sent and no answer came: it may or may not have arrived");
  losing->store(false);
  const auto next = pattern(2000, 4);
  auto sent = send(c, "node-a", next);
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_TRUE(eventually([&] { return a_->arrivals->has(next); }));
  EXPECT_FALSE(a_->arrivals->has(given_up));
  c.finish();
}

// C stops, as a process that ends does, while its acknowledgement of A's
// durable text is on its way: A has it (its row is settled), but every proof
// of it that A sends is lost, so C's send of it is still waiting when C's
// runtime stops. An answer that could not go because the runtime stopped is
// normal (its sender's recovery answers for it): C says so at INFO, and
// warns of nothing.
TEST_F(MeshFederation, AReceiverStoppedWhileItsAnswerIsOnItsWayWarnsOfNothing) {
  auto losing = std::make_shared<std::atomic<bool>>(false);
  wendril_test::LossyRelay relay(a_port_, [losing](const telvane_core::packet::Packet& p, bool towards_a) {
    return !towards_a && is_resource_proof(p) && losing->load();
  });
  Deployment c;
  start_rooted_c(c, *a_, relay.port());
  auto id_texts = c.wendril->inline_text_subscribers().subscribe();
  auto& texts = std::get<1>(id_texts);
  losing->store(true);  // from now on C sends nothing but its answer
  auto queued = a_->engine.runtime()->block_on(a_->wendril->send_durable("node-c", "answered as C stops", {}));
  ASSERT_TRUE(queued) << queued.error().message();
  std::vector<std::string> got;
  ASSERT_TRUE(handled_texts(texts, got, 1));
  EXPECT_TRUE(a_->engine.reaches(queued->queue_id, daskor::outbound::OutboundStatus::delivered));
  // A's node writes its proof of the answer as the answer's last part
  // arrives, on its own output path: the write may cross the relay after
  // A's dispatch has settled the row.
  ASSERT_TRUE(eventually([&] { return relay.dropped() >= 1u; }));

  common::log::ScopedCapture logs("warn,wendril::wendril=info");
  c.finish();
  const auto events = logs.events();
  for (const auto& e : events) {
    if (e.level > common::log::Level::Warn) continue;
    const auto* task = e.field("task");
    EXPECT_FALSE(task && *task == "wendril.acknowledge") << common::log::format_line(e);
    EXPECT_NE(e.target, "wendril::wendril") << common::log::format_line(e);
  }
  // Told at INFO: cut by the runtime's stop, or ended by the node's (which
  // nothing hears any more), its part gone.
  EXPECT_TRUE(std::any_of(
      events.begin(), events.end(),
      [](const common::log::Event& e) {
        const auto* peer = e.field("peer_key_id");
        if (e.level != common::log::Level::Info || !peer || *peer != "node-a") return false;
        const auto* error = e.field("error");
        return e.message == "acknowledgement not sent: the runtime stopped" ||
               (e.message == "acknowledgement send failed" && error &&
                *error ==
                    "transport error: transport-level i/o error: the mesh node was shut down (its Wendril object was "
                    "closed): it was sent and no answer came: it may or may not have arrived");
      }))
      << [&] {
           std::string all;
           for (const auto& e : events) all += common::log::format_line(e) + "\n";
           return all;
         }();
}

// For a minute every resource proof one way between C and A is lost, then
// none: A's proofs of C's texts, or C's proofs of A's answers, while C sends
// a durable text every second and an ephemeral one every ten. What is
// promised holds: every durable text is handled by A once, within 30 s of
// its send (a transfer's data arrives; only its proof does not), and ends
// acknowledged; with A's proofs of C's texts lost, each is acknowledged
// within seconds of being handled (A's answer ends the transfer its proof
// would have ended, so the texts after it go at once). An ephemeral text is
// handled at most once, and one that was not is reported as may or may not
// have arrived. Nothing of it is logged at ERROR.
TEST_F(MeshFederation, WhileEveryResourceProofOneWayIsLostEveryTextIsHandledOnceAndSoon) {
  using SystemClock = std::chrono::system_clock;
  for (const bool towards_c : {true, false}) {
    SCOPED_TRACE(towards_c ? "A's proofs lost" : "C's proofs lost");
    auto lossy = std::make_shared<std::atomic<bool>>(false);
    wendril_test::LossyRelay relay(a_port_, [lossy, towards_c](const telvane_core::packet::Packet& p, bool towards_a) {
      return lossy->load() && towards_a != towards_c && is_resource_proof(p);
    });
    Deployment c;
    c.adjust_wendril = [](WendrilConfig& config) {
      converge_durable_rows_quickly(config);
      config.durable_ack_timeout_seconds = 30;
    };
    start_rooted_c(c, *a_, relay.port());
    auto id_texts = a_->wendril->inline_text_subscribers().subscribe(1024);
    auto& texts = std::get<1>(id_texts);
    std::mutex mutex;
    std::map<std::string, std::vector<SteadyClock::time_point>> handled_at;
    std::map<std::string, SystemClock::time_point> first_handled_utc;
    std::atomic<bool> taking{true};
    std::thread taker([&] {
      while (taking) {
        while (auto t = texts->try_next()) {
          {
            std::lock_guard lock(mutex);
            handled_at[t->text].push_back(SteadyClock::now());
            first_handled_utc.try_emplace(t->text, SystemClock::now());
          }
          if (t->receipt) t->receipt->handled();
        }
        std::this_thread::sleep_for(5ms);
      }
    });
    common::log::ScopedCapture logs("warn");
    lossy->store(true);
    const auto loss_starts = SteadyClock::now();
    const auto loss_ends = loss_starts + 60s;
    // The ephemeral texts, one after the other, each waiting for its answer.
    std::map<std::string, std::optional<std::string>> ephemeral;  // text -> what its send raised
    std::thread ephemeral_sender([&] {
      for (int i = 0; SteadyClock::now() < loss_ends; ++i) {
        const std::string text = fmt::format("lossy proofs {}", i);
        auto sent = send_text(c, "node-a", text);
        {
          std::lock_guard lock(mutex);
          ephemeral[text] = sent ? std::nullopt : std::optional(sent.error().message());
        }
        std::this_thread::sleep_until(loss_starts + (i + 1) * 10s);
      }
    });
    std::map<std::string, SteadyClock::time_point> sent_at;
    std::map<std::string, std::string> queued;  // text -> queue id
    for (int i = 0; SteadyClock::now() < loss_ends; ++i) {
      const std::string durable = fmt::format("lossy proofs, durably {}", i);
      sent_at[durable] = SteadyClock::now();
      auto q = c.engine.runtime()->block_on(c.wendril->send_durable("node-a", durable, {}));
      ASSERT_TRUE(q) << q.error().message();
      queued[durable] = q->queue_id;
      std::this_thread::sleep_until(loss_starts + (i + 1) * 1s);
    }
    ephemeral_sender.join();
    lossy->store(false);
    EXPECT_TRUE(eventually(
        [&] {
          return std::all_of(queued.begin(), queued.end(), [&](const auto& entry) {
            auto row = c.engine.status(entry.second);
            return row && row->status == daskor::outbound::OutboundStatus::delivered;
          });
        },
        3min));
    std::this_thread::sleep_for(500ms);  // a second hand-over, were there one
    taking = false;
    taker.join();
    EXPECT_GT(relay.dropped(), 0u);
    for (const auto& [text, at] : sent_at) {
      const auto it = handled_at.find(text);
      if (it == handled_at.end()) {
        ADD_FAILURE() << text << " never handled";
        continue;
      }
      EXPECT_EQ(it->second.size(), 1u) << text;
      EXPECT_LT(it->second.front() - at, 30s) << text;
      auto row = c.engine.status(queued.at(text));
      if (!row || !row->delivered_at) continue;  // told above
      if (towards_c) {
        // Acknowledged in the seconds the answer's own transfer takes, with
        // room for a loaded machine.
        const std::int64_t handled_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(first_handled_utc.at(text).time_since_epoch())
                .count();
        EXPECT_LT(row->delivered_at->unix_millis() - handled_ms, 10'000) << text;
      }
    }
    for (const auto& [text, raised] : ephemeral) {
      const auto it = handled_at.find(text);
      const std::size_t handled = it == handled_at.end() ? 0 : it->second.size();
      EXPECT_LE(handled, 1u) << text;
      if (raised) {
        EXPECT_NE(raised->find("may or may not have arrived"), std::string::npos) << text << ": " << *raised;
      } else {
        EXPECT_EQ(handled, 1u) << text << " was reported sent";
      }
    }
    for (const auto& e : logs.events())
      EXPECT_NE(e.level, common::log::Level::Error) << e.target << ": " << e.message;
    c.finish();
  }
}

// The connection between C and A fails at the moment A's proof of C's text
// would pass: A handled the text and attests it over a new link once C's
// node dialled again. The call waits for that within its bound rather than
// raise "link closed before the transfer finished".
TEST_F(MeshFederation, AConnectionCutAtTheProofCostsAHandledTextNoRaise) {
  auto armed = std::make_shared<std::atomic<bool>>(false);
  wendril_test::LossyRelay relay(
      a_port_, [](const telvane_core::packet::Packet&, bool) { return false; },
      [armed](const telvane_core::packet::Packet& p, bool towards_a) {
        return !towards_a && is_resource_proof(p) && armed->exchange(false);
      });
  Deployment c;
  c.adjust_wendril = [](WendrilConfig& config) { config.durable_ack_timeout_seconds = 40; };
  start_rooted_c(c, *a_, relay.port());
  auto id_texts = a_->wendril->inline_text_subscribers().subscribe();
  auto& texts = std::get<1>(id_texts);
  armed->store(true);
  auto sent = send_text(c, "node-a", "at the cut");  // the first, on a link of its own
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(relay.cuts(), 1u);
  std::vector<std::string> got;
  ASSERT_TRUE(handled_texts(texts, got, 1));
  std::this_thread::sleep_for(500ms);  // a second hand-over, were there one
  while (auto t = texts->try_next()) got.push_back(t->text);
  EXPECT_EQ(std::count(got.begin(), got.end(), "at the cut"), 1) << fmt::format("{}", fmt::join(got, ", "));
  c.finish();
}

// As above, with one more frame lost after the cut, the first of its kind
// either way: A, alive, answers the handled text over a link of its own
// once C's node dialled again, and C, hearing A announce on the new
// connection, waits for that answer for its greeting and 14 s more (its
// link time-out here a minute). A frame lost on that way costs
// its own copy within that time: C's announce on the reconnection (A's
// request goes at C's greeting instead), A's request or C's proof of it
// (the request goes again at the greeting), the answer's advertisement
// (its copy a second later). No call raises for a text A handled.
TEST_F(MeshFederation, ALateAnswerAfterACutComesWithinItsWaitWithAFrameOfItsWayLost) {
  using P = telvane_core::packet::Packet;
  const struct {
    const char* name;
    bool towards_a;
    bool (*lost)(const P&);
  } cases[] = {
      {"C's announce on the new connection", true, [](const P& p) { return p.packet_type == PacketType::Announce; }},
      {"A's request for its link", false, [](const P& p) { return p.packet_type == PacketType::LinkRequest; }},
      {"C's proof of that link", true,
       [](const P& p) { return p.packet_type == PacketType::Proof && p.context == PacketContext::Lrproof; }},
      {"the answer's advertisement", false, [](const P& p) { return p.context == PacketContext::ResourceAdv; }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto cut = std::make_shared<std::atomic<int>>(0);  // 1 armed, 2 done
    auto lose = std::make_shared<std::atomic<bool>>(true);
    const bool towards = k.towards_a;
    const auto lost = k.lost;
    wendril_test::LossyRelay relay(
        a_port_,
        [cut, lose, towards, lost](const P& p, bool towards_a) {
          return cut->load() == 2 && towards_a == towards && lost(p) && lose->exchange(false);
        },
        [cut](const P& p, bool towards_a) {
          int armed = 1;
          return !towards_a && is_resource_proof(p) && cut->compare_exchange_strong(armed, 2);
        });
    Deployment c;
    c.adjust_mesh = [](TelvaneTransportConfig& config) { config.link_timeout = 60s; };
    c.adjust_wendril = [](WendrilConfig& config) { config.durable_ack_timeout_seconds = 120; };
    start_rooted_c(c, *a_, relay.port());
    auto id_texts = a_->wendril->inline_text_subscribers().subscribe();
    auto& texts = std::get<1>(id_texts);
    cut->store(1);
    auto sent = send_text(c, "node-a", "at the cut");
    EXPECT_TRUE(sent) << sent.error().message();
    EXPECT_EQ(relay.cuts(), 1u);
    EXPECT_FALSE(lose->load()) << "nothing of the kind was lost";
    std::vector<std::string> got;
    ASSERT_TRUE(handled_texts(texts, got, 1));
    EXPECT_EQ(got, std::vector<std::string>{"at the cut"});
    c.finish();
  }
}

// C sends A two texts at once, the second waiting for the link behind the
// first, and every part of the first text's first window is lost (a small
// text's one part, say): A asks for them again when its window times out,
// on the round trip C told it (half a second at least, until it has timed
// a part). The first transfer is A's still all that time, so it is not cut
// for the text waiting behind it: both are handled, once, and both calls
// hear so.
TEST_F(MeshFederation, AWindowOfPartsLostWhileAnotherTextWaitsCutsNeitherText) {
  enum class Loss { idle, armed, dropping };
  auto loss = std::make_shared<std::atomic<Loss>>(Loss::idle);
  wendril_test::LossyRelay relay(a_port_, [loss](const telvane_core::packet::Packet& p, bool towards_a) {
    if (towards_a && p.context == PacketContext::Resource) {
      auto armed = Loss::armed;
      return loss->compare_exchange_strong(armed, Loss::dropping) || loss->load() == Loss::dropping;
    }
    // A's request for them again ends the loss.
    if (!towards_a && p.context == PacketContext::ResourceReq) {
      auto dropping = Loss::dropping;
      (void)loss->compare_exchange_strong(dropping, Loss::idle);
    }
    return false;
  });
  Deployment c;
  c.adjust_wendril = [](WendrilConfig& config) { config.durable_ack_timeout_seconds = 30; };
  start_rooted_c(c, *a_, relay.port());
  auto id_texts = a_->wendril->inline_text_subscribers().subscribe();
  auto& texts = std::get<1>(id_texts);
  ASSERT_TRUE(send_text(c, "node-a", "the link up"));
  std::vector<std::string> got;
  ASSERT_TRUE(handled_texts(texts, got, 1));
  loss->store(Loss::armed);
  auto first = std::async(std::launch::async, [&] { return send_text(c, "node-a", "its window lost"); });
  ASSERT_TRUE(eventually([&] { return relay.dropped() > 0; }));
  auto second = std::async(std::launch::async, [&] { return send_text(c, "node-a", "waiting behind it"); });
  for (auto* sending : {&first, &second}) {
    auto sent = sending->get();
    EXPECT_TRUE(sent) << sent.error().message();
  }
  ASSERT_TRUE(handled_texts(texts, got, 3));
  std::this_thread::sleep_for(500ms);  // a second hand-over, were there one
  while (auto t = texts->try_next()) got.push_back(t->text);
  EXPECT_EQ(got, (std::vector<std::string>{"the link up", "its window lost", "waiting behind it"}));
  EXPECT_EQ(loss->load(), Loss::idle) << "A never asked for the lost parts again";
  c.finish();
}

// A reached C's peer A, and then A went silent (the relay between them
// passes nothing more, while C's connection to it stays up): C's next call
// finds its kept link dead (its advertisement goes unanswered, so nothing
// of the text left), goes once more on a new link, and ends at that link's
// time-out, long before the call's bound, saying truly that nothing was
// sent. So do the calls after it. A silence from the moment of a fresh
// link's advertisement, over before the call's bound, fails its transfer
// (or closes its link, whose round trip the peer never confirmed), which
// ends the call at once, saying again that nothing was sent.
TEST_F(MeshFederation, ACallToAPeerThatWentSilentEndsAtTheLinksTimeOutSayingWhatLeft) {
  auto silent = std::make_shared<std::atomic<bool>>(false);
  // From the first advertisement C sends while armed, the next `silences` frames each way are lost.
  auto advertisement_armed = std::make_shared<std::atomic<bool>>(false);
  auto silences = std::make_shared<std::atomic<int>>(0);
  wendril_test::LossyRelay relay(a_port_, [=](const telvane_core::packet::Packet& p, bool towards_a) {
    if (silent->load()) return true;
    if (towards_a && p.context == PacketContext::ResourceAdv && advertisement_armed->exchange(false)) silences->store(4);
    if (silences->load() > 0) {
      // The advertisement and its three copies, and all between.
      if (towards_a && p.context == PacketContext::ResourceAdv) silences->fetch_sub(1);
      return true;
    }
    return false;
  });
  Deployment c;
  c.adjust_mesh = [](TelvaneTransportConfig& config) { config.link_timeout = 2s; };
  c.adjust_wendril = [](WendrilConfig& config) { config.durable_ack_timeout_seconds = 120; };
  start_rooted_c(c, *a_, relay.port());
  auto id_texts = a_->wendril->inline_text_subscribers().subscribe();
  ASSERT_TRUE(send_text(c, "node-a", "A reached"));
  auto arrived = [] {
    std::lock_guard lock(a_->arrivals->mutex);
    return a_->arrivals->seen.size();
  };
  // A time-out names the time that passed: its link's 2 s, and for the
  // first call the unanswered advertisement on the kept link before it.
  const std::string timed_out = "transport timeout after";
  const struct {
    const char* name;
    bool fresh_link;  // the kept link torn down first
    bool go_silent;
    std::set<std::string> raised;  // one of these, or `timed_out` saying nothing was sent
  } cases[] = {
      {"the first call after A went silent", false, true, {timed_out}},
      {"the call after it", false, true, {timed_out}},
      {"a silence from the advertisement on", true, false,
       {"transport error: transport-level i/o error: resource failed: resource transfer timed out: nothing was sent",
        "transport error: transport-level i/o error: link closed before the transfer finished: nothing was sent"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    silent->store(k.go_silent);
    if (k.fresh_link) {
      for (const auto& link : c.transport->established_links())
        (void)c.engine.runtime()->block_on(
            c.transport->link_teardown(std::vector<std::uint8_t>(link.link_id.begin(), link.link_id.end())));
      advertisement_armed->store(true);
    }
    const auto arrived_before = arrived();
    auto sending = std::async(std::launch::async, [&] { return send_text(c, "node-a", k.name); });
    ASSERT_EQ(sending.wait_for(60s), std::future_status::ready) << "the call waits for its bound (120 s)";
    auto sent = sending.get();
    ASSERT_FALSE(sent);
    if (k.raised.contains(timed_out)) {
      const auto named = timeout_named(sent.error().message());
      ASSERT_TRUE(named) << sent.error().message();
      EXPECT_GE(named->first, 2);
      EXPECT_LT(named->first, 120);
      EXPECT_EQ(named->second, ": nothing was sent");
    } else {
      EXPECT_TRUE(k.raised.contains(sent.error().message())) << sent.error().message();
    }
    EXPECT_EQ(arrived(), arrived_before);
  }
  silent->store(false);
  c.finish();
}

// C stops, its runtime too (as a process that ends), while its answers to
// A's texts are still in its dispatch: every request and proof A sends for
// C's answers is lost, so each answer holds C's way back for seconds, and
// once the answers on their way in the background are at their bound (256),
// each dispatch sends its text's answer itself, waiting. The stop cuts them,
// which is what a stop does (their sender's recovery answers for them), no
// fault: nothing of it is logged at ERROR.
TEST_F(MeshFederation, AReceiverStoppedWithAnswersInItsDispatchLogsNoError) {
  wendril_test::LossyRelay relay(a_port_, [](const telvane_core::packet::Packet& p, bool towards_a) {
    return !towards_a && (is_resource_proof(p) || p.context == PacketContext::ResourceReq);
  });
  Deployment c;
  start_rooted_c(c, *a_, relay.port());
  // No consumer at C: each text is refused, and the refusal goes back over its link.
  constexpr int kTexts = 320;
  std::atomic<int> sent{0};
  auto& rt = *a_->engine.runtime();
  for (int i = 0; i < kTexts; ++i)
    rt.spawn([](std::shared_ptr<TelvaneTransport> t, std::vector<std::uint8_t> bytes,
                std::atomic<int>* done) -> common::Task<void> {
      (void)co_await t->send("node-c", std::move(bytes));
      ++*done;
    }(a_->transport, signed_text(*a_, "node-c", fmt::format("answered as C stops {}", i)), &sent));
  ASSERT_TRUE(eventually([&] { return sent.load() == kTexts; }, 2min));
  // Every text came to C's dispatch: 256 answers wait in the background,
  // the last 64 in the dispatches (as many as dispatch takes at once).
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard lock(c.arrivals->mutex);
        return c.arrivals->seen.size() == kTexts;
      },
      2min));
  common::log::ScopedCapture logs("warn,wendril::wendril=debug");
  c.finish();
  for (const auto& e : logs.events())
    EXPECT_NE(e.level, common::log::Level::Error) << common::log::format_line(e);
  // The stop did end dispatches sending their answers: cut by the runtime's
  // stop, or their answers ended by the node's.
  EXPECT_TRUE(logs.contains(common::log::Level::Debug, "wendril::wendril", "inbound dispatch cut by the stop") ||
              logs.contains(common::log::Level::Info, "wendril::wendril", "acknowledgement send failed"));
  EXPECT_GT(relay.dropped(), 0u);
}

// Either side restarts (C dials E). The other side sends a text while the
// restarted side is down, its link request carried by nothing: it goes as
// the restarted side's connection comes up and its announce gives the path,
// well inside the twelve seconds it waited for the link request to go again
// (the dialling side's reconnect interval when the dialled side restarted).
// The restarted side's first text goes as soon as it rooted the other.
TEST_F(MeshFederation, AfterEitherSideRestartsTheFirstTextsBothWaysGoAtOnce) {
  for (const bool restart_c : {true, false}) {
    SCOPED_TRACE(restart_c ? "C restarts" : "E restarts");
    Deployment c, e;
    for (auto* d : {&c, &e}) {
      d->adjust_mesh = [](TelvaneTransportConfig& config) {
        config.announce_interval = config.link_idle_timeout = std::chrono::hours(1);
      };
      d->adjust_wendril = [](WendrilConfig& config) { config.durable_ack_timeout_seconds = 30; };
    }
    start_and_exchange(c, e, true);
    if (::testing::Test::HasFatalFailure()) return;

    Deployment& restarted = restart_c ? c : e;
    Deployment& other = restart_c ? e : c;
    restarted.stop_mesh();
    ASSERT_TRUE(eventually([&] { return other.transport->peer_link_count() == 0; }));
    auto sending = std::async(std::launch::async,
                              [&] { return send_text(other, restarted.key_id, "sent while the other side was down"); });
    std::this_thread::sleep_for(300ms);  // its link request gone nowhere
    std::optional<decltype(restarted.wendril->inline_text_subscribers().subscribe())> to_restarted;
    restarted.before_run = [&](Wendril& w) { to_restarted.emplace(w.inline_text_subscribers().subscribe()); };
    restarted.start_mesh();
    ASSERT_TRUE(restarted.transport);
    const auto started = SteadyClock::now();
    {
      auto sent = sending.get();
      ASSERT_TRUE(sent) << sent.error().message();
    }
    const auto other_took = SteadyClock::now() - started;
    std::vector<std::string> got;
    ASSERT_TRUE(handled_texts(std::get<1>(*to_restarted), got, 1));
    auto id_back = other.wendril->inline_text_subscribers().subscribe();
    auto& to_other = std::get<1>(id_back);
    for (;;) {
      auto sent = send_text(restarted, other.key_id, "at once, from the restarted side");
      if (sent) break;
      ASSERT_NE(sent.error().message().find("no Telvane destination known"), std::string::npos)
          << sent.error().message();
      ASSERT_LT(SteadyClock::now() - started, 30s);
      std::this_thread::sleep_for(100ms);
    }
    const auto both_took = SteadyClock::now() - started;
    std::vector<std::string> back;
    ASSERT_TRUE(handled_texts(to_other, back, 1));
    EXPECT_LT(other_took, 8s) << std::chrono::duration_cast<std::chrono::milliseconds>(other_took).count() << " ms";
    EXPECT_LT(both_took, 8s) << std::chrono::duration_cast<std::chrono::milliseconds>(both_took).count() << " ms";
    restarted.before_run = {};
    c.finish();
    e.finish();
  }
}

// One frame of each kind lost, once, between C and A (the first of its kind
// after the case starts; those of a link's set-up on a link opened for the
// case): the two texts C then sends, one after the other, are each handled
// once and reported sent. What the pair took is written to the test's
// record ("costs_ms"), the figures of what a lost frame of each kind costs.
// (No hashmap update goes over TCP: the link's signalled MTU makes even the
// largest envelope a resource of a few parts, all named by the advertisement.)
TEST_F(MeshFederation, ASingleLostFrameOfAnyKindCostsTheTextsNothing) {
  struct Kind {
    std::string name;
    bool towards_a;  // sent by C
    std::function<bool(const telvane_core::packet::Packet&)> is;
    bool new_link;  // a frame of a link's set-up: the case opens a new link
  };
  using P = telvane_core::packet::Packet;
  const std::vector<Kind> kinds{
      {"link request", true, [](const P& p) { return p.packet_type == PacketType::LinkRequest; }, true},
      {"link proof", false,
       [](const P& p) { return p.packet_type == PacketType::Proof && p.context == PacketContext::Lrproof; }, true},
      {"round-trip packet", true, [](const P& p) { return p.context == PacketContext::Lrrtt; }, true},
      {"identify", true, [](const P& p) { return p.context == PacketContext::LinkIdentify; }, true},
      {"resource advertisement", true, [](const P& p) { return p.context == PacketContext::ResourceAdv; }, false},
      {"part request", false, [](const P& p) { return p.context == PacketContext::ResourceReq; }, false},
      {"part", true, [](const P& p) { return p.context == PacketContext::Resource; }, false},
      {"resource proof", false, [](const P& p) { return is_resource_proof(p); }, false},
      {"the attestation (its advertisement)", false, [](const P& p) { return p.context == PacketContext::ResourceAdv; },
       false},
  };
  auto rule = std::make_shared<std::optional<Kind>>();
  auto rule_mutex = std::make_shared<std::mutex>();
  wendril_test::LossyRelay relay(a_port_, [rule, rule_mutex](const P& p, bool towards_a) {
    std::lock_guard lock(*rule_mutex);
    if (!*rule || (*rule)->towards_a != towards_a || !(*rule)->is(p)) return false;
    rule->reset();  // once
    return true;
  });
  Deployment c;
  c.adjust_wendril = [](WendrilConfig& config) { config.durable_ack_timeout_seconds = 40; };
  start_rooted_c(c, *a_, relay.port());
  auto id_texts = a_->wendril->inline_text_subscribers().subscribe(64);
  auto& texts = std::get<1>(id_texts);
  ASSERT_TRUE(send_text(c, "node-a", "the link up"));
  std::string costs;
  std::vector<std::string> got;
  std::size_t expected = 1;
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    if (kind.new_link)
      for (const auto& link : c.transport->established_links())
        (void)c.engine.runtime()->block_on(
            c.transport->link_teardown(std::vector<std::uint8_t>(link.link_id.begin(), link.link_id.end())));
    const std::size_t dropped_before = relay.dropped();
    {
      std::lock_guard lock(*rule_mutex);
      *rule = kind;
    }
    const auto start = SteadyClock::now();
    for (int i = 0; i < 2; ++i) {
      auto sent = send_text(c, "node-a", fmt::format("{} {}", kind.name, i));
      ASSERT_TRUE(sent) << sent.error().message();
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
    {
      std::lock_guard lock(*rule_mutex);
      rule->reset();
    }
    EXPECT_EQ(relay.dropped(), dropped_before + 1);
    expected += 2;
    ASSERT_TRUE(handled_texts(texts, got, expected));
    costs += fmt::format("{}{}: {}", costs.empty() ? "" : "; ", kind.name, took);
  }
  std::this_thread::sleep_for(500ms);  // a second hand-over, were there one
  while (auto t = texts->try_next()) got.push_back(t->text);
  EXPECT_EQ(got.size(), expected);
  RecordProperty("costs_ms", costs);
  std::cout << "lost frame costs (ms, two texts): " << costs << "\n";
  c.finish();
}

// A's answer to C's text lost on its way back (the attestation's
// advertisement) with C's calls bound to 3 s: A, the link's responder, is
// told a round trip of at least half a second (its copy would go 4 s after
// the first) but advertises the answer again on the round trip it saw
// itself, about a second after. Both texts C then sends end as handled
// within their bound, the answer's copy settling the first.
TEST_F(MeshFederation, ALostAnswerAdvertisementIsSettledByItsCopyWithinACallsBoundOf3s) {
  using P = telvane_core::packet::Packet;
  auto armed = std::make_shared<std::atomic<bool>>(false);
  wendril_test::LossyRelay relay(a_port_, [armed](const P& p, bool towards_a) {
    return !towards_a && p.context == PacketContext::ResourceAdv && armed->exchange(false);
  });
  Deployment c;
  c.adjust_wendril = [](WendrilConfig& config) { config.durable_ack_timeout_seconds = 3; };
  start_rooted_c(c, *a_, relay.port());
  auto id_texts = a_->wendril->inline_text_subscribers().subscribe(64);
  auto& texts = std::get<1>(id_texts);
  {
    auto up = send_text(c, "node-a", "the link up");
    ASSERT_TRUE(up) << up.error().message();
  }
  armed->store(true);
  for (int i = 0; i < 2; ++i) {
    auto sent = send_text(c, "node-a", fmt::format("its answer lost {}", i));
    ASSERT_TRUE(sent) << sent.error().message();
  }
  EXPECT_FALSE(armed->load());
  EXPECT_EQ(relay.dropped(), 1u);
  std::vector<std::string> got;
  ASSERT_TRUE(handled_texts(texts, got, 3));
  c.finish();
}

// C sends A texts at once, the rest waiting for the link behind the first,
// and the first text's one part is lost, then the next two, four or six
// requests A sends for it (its window's time-outs, or its answers to C's queries).
// The first transfer is given to the texts waiting only once A no longer
// answers for it, by what A said: A answers C's query for the proof it does
// not hold with its request for the part, and a request lost meanwhile is
// asked again within A's own time-out for the part. Given away, it is still
// served: A, never told it was cancelled, asks for its part again and gets
// it, then takes the next advertisement. Every text is handled once, each call
// hears so and each durable text is acknowledged on its first attempt.
TEST_F(MeshFederation, APartAndTheRequestsForItLostWhileOtherTextsWaitCostNoText) {
  struct Losses {
    std::atomic<bool> armed{false};
    std::atomic<int> requests{0};  // A's requests still to lose once the part was lost
    std::atomic<int> parts_lost{0};
    std::atomic<int> requests_lost{0};
  };
  auto losses = std::make_shared<Losses>();
  auto requests_to_lose = std::make_shared<std::atomic<int>>(2);
  wendril_test::LossyRelay relay(a_port_, [losses, requests_to_lose](const telvane_core::packet::Packet& p,
                                                                    bool towards_a) {
    if (towards_a && p.context == PacketContext::Resource && losses->armed.exchange(false)) {
      losses->requests.store(requests_to_lose->load());
      ++losses->parts_lost;
      return true;
    }
    if (!towards_a && p.context == PacketContext::ResourceReq && losses->requests.load() > 0) {
      --losses->requests;
      ++losses->requests_lost;
      return true;
    }
    return false;
  });
  Deployment c;
  c.adjust_wendril = [](WendrilConfig& config) {
    config.durable_ack_timeout_seconds = 30;
    config.sweep_ack_timeouts_interval = 200ms;
  };
  start_rooted_c(c, *a_, relay.port());
  auto id_texts = a_->wendril->inline_text_subscribers().subscribe(64);
  auto& texts = std::get<1>(id_texts);
  ASSERT_TRUE(send_text(c, "node-a", "the link up"));
  std::vector<std::string> got;
  ASSERT_TRUE(handled_texts(texts, got, 1));
  const struct {
    const char* name;
    bool durable;
    int texts;
    int requests_lost;
    int runs;
  } cases[] = {
      {"ephemeral, one waiting", false, 2, 2, 4},
      {"durable, one waiting", true, 2, 2, 4},
      {"ephemeral, seven waiting", false, 8, 2, 1},
      {"durable, seven waiting", true, 8, 2, 1},
      {"ephemeral, four requests lost", false, 2, 4, 1},
      {"durable, four requests lost", true, 2, 4, 1},
      {"ephemeral, six requests lost", false, 2, 6, 1},
      {"durable, six requests lost", true, 2, 6, 1},
      {"ephemeral, seven waiting, six requests lost", false, 8, 6, 1},
  };
  // An ephemeral text's transfer gives the link to the next text as soon as
  // its part went out, its answer telling its end: still served, it is not
  // lost however many of its requests are.
  common::log::ScopedCapture logs("wendril::transport::telvane=debug");
  const std::string gave_way = "a send's transfer gave its link to the next send: every part went out, still served";
  for (const auto& k : cases) {
    for (int run = 0; run < k.runs; ++run) {
      SCOPED_TRACE(testing::Message() << k.name << ", run " << run);
      requests_to_lose->store(k.requests_lost);
      const int parts_before = losses->parts_lost.load(), requests_before = losses->requests_lost.load();
      losses->armed.store(true);
      std::vector<std::string> sent_texts;
      for (int i = 0; i < k.texts; ++i) sent_texts.push_back(fmt::format("{} {}.{}", k.name, run, i));
      std::vector<std::future<common::Result<wendril::runtime::SendOutcome, wendril::model::WendrilError>>> calls;
      std::vector<std::string> queued;
      auto start = [&](const std::string& text) {
        if (k.durable) {
          auto q = c.engine.runtime()->block_on(c.wendril->send_durable("node-a", text, {}));
          ASSERT_TRUE(q) << q.error().message();
          queued.push_back(q->queue_id);
        } else {
          calls.push_back(std::async(std::launch::async, [&c, text] { return send_text(c, "node-a", text); }));
        }
      };
      start(sent_texts.front());
      ASSERT_TRUE(eventually([&] { return losses->parts_lost.load() > parts_before; }));
      for (std::size_t i = 1; i < sent_texts.size(); ++i) start(sent_texts[i]);
      for (auto& call : calls) {
        auto sent = call.get();
        EXPECT_TRUE(sent) << sent.error().message();
      }
      const std::size_t before = got.size();
      ASSERT_TRUE(handled_texts(texts, got, before + sent_texts.size()))
          << fmt::format("{}", fmt::join(std::vector<std::string>(got.begin() + before, got.end()), ", "));
      for (const auto& id : queued) {
        EXPECT_TRUE(c.engine.reaches(id, daskor::outbound::OutboundStatus::delivered)) << id;
        auto row = c.engine.status(id);
        ASSERT_TRUE(row);
        EXPECT_EQ(row->attempt_count, 1) << id;
      }
      std::this_thread::sleep_for(500ms);  // a second hand-over, were there one
      while (auto t = texts->try_next()) got.push_back(t->text);
      std::multiset<std::string> handled(got.begin() + before, got.end());
      for (const auto& text : sent_texts) EXPECT_EQ(handled.count(text), 1u) << text;
      EXPECT_EQ(handled.size(), sent_texts.size());
      EXPECT_EQ(losses->parts_lost.load(), parts_before + 1);
      EXPECT_EQ(losses->requests_lost.load(), requests_before + k.requests_lost);
      if (!k.durable) {
        EXPECT_TRUE(logs.contains(common::log::Level::Debug, "wendril::transport::telvane", gave_way));
      }
      logs.sink().clear();
    }
  }
  c.finish();
}

// C's send to A waits on C's mesh node (for a link that never comes up, or
// for the answer to a text whose part went and after which nothing came
// back), and C stops: nothing hears C's node any more, so the send ends at
// the stop, long before its own bound (a link's 60 s, a transfer's 120 s),
// saying truly what left. A text sent through the Wendril object beside it
// ends at the stop too, which is C's own doing and so no warning of C's.
TEST_F(MeshFederation, AStoppedNodeEndsTheSendsWaitingOnItAtOnceSayingWhatLeft) {
  const std::string stopped = "transport-level i/o error: the mesh node was shut down (its Wendril object was closed)";
  const struct {
    const char* name;
    bool fresh_link;  // the kept link torn down first: the send's new one never comes up
    std::string raised;
  } cases[] = {
      {"its link never comes up", true, stopped + ": nothing was sent"},
      {"its part went and nothing came back", false,
       stopped + ": it was sent and no answer came: it may or may not have arrived"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto silent = std::make_shared<std::atomic<bool>>(false);
    auto armed = std::make_shared<std::atomic<bool>>(false);
    wendril_test::LossyRelay relay(a_port_, [silent, armed](const telvane_core::packet::Packet& p, bool towards_a) {
      if (armed->load() && towards_a && p.context == PacketContext::Resource) silent->store(true);
      return silent->load() && (!towards_a || p.context != PacketContext::Resource);
    });
    Deployment c;
    c.adjust_mesh = [](TelvaneTransportConfig& config) {
      config.link_timeout = 60s;
      config.resource_timeout = 120s;
    };
    start_rooted_c(c, *a_, relay.port());
    ASSERT_TRUE(send(c, "node-a", signed_text(c, "node-a", "A reached")));
    if (k.fresh_link) {
      for (const auto& link : c.transport->established_links())
        (void)c.engine.runtime()->block_on(
            c.transport->link_teardown(std::vector<std::uint8_t>(link.link_id.begin(), link.link_id.end())));
      silent->store(true);
    } else {
      armed->store(true);
    }
    auto bytes = signed_text(c, "node-a", k.name);
    auto sending = std::async(std::launch::async, [&] { return send(c, "node-a", bytes); });
    ASSERT_TRUE(eventually([&] { return relay.dropped() > 0; }));
    common::log::ScopedCapture logs("wendril::wendril=debug");
    auto sending_text = std::async(std::launch::async, [&] { return send_text(c, "node-a", "beside it"); });
    std::this_thread::sleep_for(200ms);  // the sends wait on the node
    // The run's stop stops the node; the Wendril object itself lives on
    // until the call made on it has ended (its owner's part: a call on an
    // object destroyed under it would read freed state).
    c.stop->send(true);
    ASSERT_EQ(sending.wait_for(20s), std::future_status::ready) << "the send waits out its own bound";
    auto sent = sending.get();
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message(), k.raised);
    ASSERT_EQ(sending_text.wait_for(20s), std::future_status::ready) << "the text waits out its own bound";
    auto sent_text = sending_text.get();
    ASSERT_FALSE(sent_text);
    EXPECT_NE(sent_text.error().message().find(stopped), std::string::npos) << sent_text.error().message();
    EXPECT_TRUE(logs.contains(common::log::Level::Debug, "wendril::wendril", "transport send error"));
    EXPECT_FALSE(logs.contains(common::log::Level::Warn, "wendril::wendril", "transport send error"));
    c.finish();
  }
}

// C's text goes whole to A, which handles it, and from then on the way
// between them is silent for good (every frame either way lost): no proof,
// no answer, no new link. C's transfer waits out its proof, the text goes
// once more on a new link, which does not come up: the call ends at that
// link's time-out, as one to a peer gone away does, well before its own
// bound (60 s), saying that the text may or may not have arrived and naming
// the time that passed, not the link's 5 s alone. On a loaded machine the
// silent link may close first, its keep-alives unheard: the call then ends
// the link time-out after that close, saying the same.
TEST_F(MeshFederation, ALinkSilentForGoodAfterATextsLastPartEndsItsCallAtTheLinksTimeOut) {
  auto silent = std::make_shared<std::atomic<bool>>(false);
  auto armed = std::make_shared<std::atomic<bool>>(false);
  wendril_test::LossyRelay relay(a_port_, [silent, armed](const telvane_core::packet::Packet& p, bool towards_a) {
    if (silent->load()) return true;
    // The text's one part passes; nothing after it does.
    if (towards_a && p.context == PacketContext::Resource && armed->load()) silent->store(true);
    return false;
  });
  Deployment c;
  c.adjust_mesh = [](TelvaneTransportConfig& config) { config.link_timeout = 5s; };
  c.adjust_wendril = [](WendrilConfig& config) { config.durable_ack_timeout_seconds = 60; };
  start_rooted_c(c, *a_, relay.port());
  auto id_texts = a_->wendril->inline_text_subscribers().subscribe();
  auto& texts = std::get<1>(id_texts);
  ASSERT_TRUE(send_text(c, "node-a", "the link up"));
  std::vector<std::string> got;
  ASSERT_TRUE(handled_texts(texts, got, 1));
  armed->store(true);
  const auto began = SteadyClock::now();
  auto sending = std::async(std::launch::async, [&] { return send_text(c, "node-a", "then silence"); });
  ASSERT_TRUE(handled_texts(texts, got, 2));
  EXPECT_EQ(got.back(), "then silence");
  ASSERT_EQ(sending.wait_for(50s), std::future_status::ready) << "the call waits out its own bound";
  const double took = std::chrono::duration<double>(SteadyClock::now() - began).count();
  auto sent = sending.get();
  ASSERT_FALSE(sent);
  // The new link's time-out, or, should the silent link close first (its
  // peer's keep-alives unheard), the link time-out after that close.
  auto named = timeout_named(sent.error().message());
  if (!named) named = link_closed_named(sent.error().message());
  ASSERT_TRUE(named) << sent.error().message();
  EXPECT_EQ(named->second, ": it was sent and no answer came: it may or may not have arrived");
  // The proof's wait and the new link's time-out, as they passed.
  EXPECT_GT(named->first, 5) << sent.error().message();
  EXPECT_LE(named->first, took + 0.1) << sent.error().message();
  EXPECT_GT(relay.dropped(), 0u);
  silent->store(false);
  c.finish();
}

// C dials E through a relay, and E is killed while C's text is in flight:
// E took the text whole and handled it, and everything E sent back since
// (the proof, the answer) was lost. The relay's connection closes with E,
// and C's link to E ends as C's client finds that. No answer can come over
// that link, and a peer that lives would answer over a new one within the
// link time-out (5 s): past that, the call ends saying the text may or may
// not have arrived and naming the time that passed. E started again on its
// folder takes nothing again, and its answer sent again may come first,
// ending the call as sent. Either way well before the call's own bound
// (60 s), which a call used to wait out whole. E started again announces
// on C's new connection: heard again, E is greeted and the wait ends 14 s
// after the greeting (a second and a tenth after the announce), a long
// link time-out (60 s, the call's bound 120 s) notwithstanding.
TEST_F(MeshFederation, AReceiverKilledWithATextInFlightEndsItsCallOnceItsLinkIsGone) {
  const struct {
    const char* name;
    bool proof_passes;  // C heard that E took the text whole
    bool started_again;
    const char* before;  // what the call ended before
    std::chrono::seconds link_timeout;
  } cases[] = {
      {"its proof lost, E started again", false, true, "the transfer finished", 5s},
      {"its proof lost, E down for good", false, false, "the transfer finished", 5s},
      {"its proof came, E started again", true, true, "the text's answer came", 5s},
      {"its proof came, E down for good", true, false, "the text's answer came", 5s},
      {"its proof lost, E started again, a long link time-out", false, true, "the transfer finished", 60s},
      {"its proof came, E started again, a long link time-out", true, true, "the text's answer came", 60s},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Every frame towards C lost but E's requests for the text's parts (and
    // its proof of them, when it passes).
    auto silent = std::make_shared<std::atomic<bool>>(false);
    Deployment e, c;
    e.start("node-e", 180, {});
    ASSERT_TRUE(e.transport);
    const bool proof_passes = k.proof_passes;
    wendril_test::LossyRelay relay(e.port,
                                   [silent, proof_passes](const telvane_core::packet::Packet& p, bool towards_e) {
                                     return !towards_e && silent->load() && p.context != PacketContext::ResourceReq &&
                                            !(proof_passes && is_resource_proof(p));
                                   });
    const auto link_timeout = k.link_timeout;
    c.adjust_mesh = [link_timeout](TelvaneTransportConfig& config) { config.link_timeout = link_timeout; };
    c.adjust_wendril = [](WendrilConfig& config) { config.durable_ack_timeout_seconds = 120; };
    c.start("node-c", 150, {relay.port()});
    ASSERT_TRUE(c.transport);
    ASSERT_TRUE(eventually([&] {
      return c.transport->rooted_peer("node-e").has_value() && e.transport->rooted_peer("node-c").has_value();
    }));
    {
      auto id_texts = e.wendril->inline_text_subscribers().subscribe();
      auto& texts = std::get<1>(id_texts);
      {
        auto reached = send_text(c, "node-e", "E reached");
        ASSERT_TRUE(reached) << reached.error().message();
      }
      std::vector<std::string> got;
      ASSERT_TRUE(handled_texts(texts, got, 1));
      silent->store(true);
      auto sending = std::async(std::launch::async, [&] { return send_text(c, "node-e", "in flight at the kill"); });
      ASSERT_TRUE(handled_texts(texts, got, 2));
      EXPECT_EQ(got.back(), "in flight at the kill");
      e.stop_mesh();
      std::optional<decltype(e.wendril->inline_text_subscribers().subscribe())> after_restart;
      if (k.started_again) {
        silent->store(false);
        e.before_run = [&](Wendril& w) { after_restart.emplace(w.inline_text_subscribers().subscribe()); };
        e.start_mesh();
        e.before_run = {};
        ASSERT_TRUE(e.transport);
      }
      ASSERT_EQ(sending.wait_for(45s), std::future_status::ready)
          << "the call waits out the link time-out after the close (" << k.link_timeout.count() << " s)";
      auto sent = sending.get();
      // E's answer, sent again once it was up, may come within that time.
      if (!k.started_again || !sent) {
        ASSERT_FALSE(sent);
        const std::string what =
            fmt::format("transport error: transport-level i/o error: link closed before {}, after ", k.before);
        const std::string said = sent.error().message();
        ASSERT_TRUE(said.starts_with(what)) << said;
        EXPECT_TRUE(said.ends_with("s: it was sent and no answer came: it may or may not have arrived")) << said;
        // The link time-out passed in it, or, E heard again after the close,
        // the greeting delay and 14 s after it, whichever is less.
        const double link_timeout_s = static_cast<double>(k.link_timeout.count());
        EXPECT_GE(std::stod(said.substr(what.size())), k.started_again ? std::min(link_timeout_s, 15.1) : link_timeout_s)
            << said;
      }
      if (after_restart) {
        while (auto again = std::get<1>(*after_restart)->try_next()) EXPECT_NE(again->text, "in flight at the kill");
      }
    }
    silent->store(false);
    c.finish();
    e.finish();
  }
}

// E's handler took C's durable text and E proved its transfer, but its
// acknowledgement never reached C: E was stopped while the acknowledgement's
// advertisement was being lost, or the connection was cut as it went (and
// E stopped and started again, or lived on). The link the text went on
// closes, and no acknowledgement can come that way. E started again
// announces on C's new connection, and sends none: once C heard it again
// the row waits for the greeting and 14 s more, then goes again with its
// back-off rather than once its wait for the acknowledgement (600 s here)
// ran out, and E acknowledges the copy without handing the text on again.
// A live E sends its own acknowledgement again over a link of its own
// within that wait: the row is settled on its first attempt, never moved
// at the close. Either way the text is handled once.
TEST_F(MeshFederation, ADurableTextWhoseAcknowledgementLeftWithItsLinkGoesAgainOnTheNextLink) {
  using SystemClock = std::chrono::system_clock;
  const struct {
    const char* name;
    bool cut;            // the connection cut as the acknowledgement's advertisement passed
    bool started_again;  // E stopped then, and started again on its folder
    int passed_first;    // advertisements of it lost before the one the cut takes (the proof well in)
  } cases[] = {
      {"E stopped with its acknowledgement lost, started again", false, true, 0},
      {"the connection cut at its acknowledgement, E stopped and started again", true, true, 0},
      {"the connection cut at its acknowledgement, E lives on", true, false, 0},
      {"the connection cut at its acknowledgement's copy, E lives on", true, false, 1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto losing = std::make_shared<std::atomic<bool>>(false);
    auto cutting = std::make_shared<std::atomic<bool>>(false);
    auto lost_before_cut = std::make_shared<std::atomic<int>>(k.passed_first);
    Deployment e, c;
    e.start("node-e", 180, {});
    ASSERT_TRUE(e.transport);
    // Towards C, E's advertisements: the acknowledgement's transfer.
    auto acknowledgement = [](const telvane_core::packet::Packet& p, bool towards_e) {
      return !towards_e && p.context == PacketContext::ResourceAdv;
    };
    wendril_test::LossyRelay relay(
        e.port,
        [losing, cutting, lost_before_cut, acknowledgement](const telvane_core::packet::Packet& p, bool towards_e) {
          if (!acknowledgement(p, towards_e)) return false;
          if (cutting->load() && lost_before_cut->load() > 0) return lost_before_cut->fetch_sub(1) > 0;
          return losing->load();
        },
        [cutting, lost_before_cut, acknowledgement](const telvane_core::packet::Packet& p, bool towards_e) {
          return acknowledgement(p, towards_e) && lost_before_cut->load() == 0 && cutting->exchange(false);
        });
    // A row moved goes again at once: moved at the close, its copy would
    // race a live E's own acknowledgement.
    c.adjust_wendril = [](WendrilConfig& config) {
      config.durable_ack_timeout_seconds = 600;
      config.dispatcher_backoff_base = 1ms;
    };
    c.start("node-c", 150, {relay.port()});
    ASSERT_TRUE(c.transport);
    ASSERT_TRUE(eventually([&] {
      return c.transport->rooted_peer("node-e").has_value() && e.transport->rooted_peer("node-c").has_value();
    }));
    std::vector<std::string> got;
    {
      auto id_texts = e.wendril->inline_text_subscribers().subscribe();
      auto& texts = std::get<1>(id_texts);
      {
        auto reached = send_text(c, "node-e", "E reached");
        ASSERT_TRUE(reached) << reached.error().message();
      }
      ASSERT_TRUE(handled_texts(texts, got, 1));
      (k.cut ? cutting : losing)->store(true);
      auto queued = c.engine.runtime()->block_on(c.wendril->send_durable("node-e", "its answer lost", {}));
      ASSERT_TRUE(queued) << queued.error().message();
      ASSERT_TRUE(handled_texts(texts, got, 2));
      EXPECT_EQ(got.back(), "its answer lost");
      // The transfer was proved, and the acknowledgement went from E and was lost.
      EXPECT_TRUE(eventually([&] {
        auto row = c.engine.status(queued->queue_id);
        return row && row->transport_delivered_at.has_value();
      }));
      EXPECT_TRUE(eventually([&] { return k.cut ? relay.cuts() == 1 : relay.dropped() > 0; }));
      std::optional<decltype(e.wendril->inline_text_subscribers().subscribe())> after_restart;
      SystemClock::time_point restarted_at{};
      if (k.started_again) {
        e.stop_mesh();
        losing->store(false);
        e.before_run = [&](Wendril& w) { after_restart.emplace(w.inline_text_subscribers().subscribe()); };
        restarted_at = SystemClock::now();
        e.start_mesh();
        e.before_run = {};
        ASSERT_TRUE(e.transport);
      }
      ASSERT_TRUE(eventually(
          [&] {
            auto row = c.engine.status(queued->queue_id);
            return row && row->status == daskor::outbound::OutboundStatus::delivered;
          },
          3min))
          << "the row waits for its acknowledgement's time-out (600 s)";
      auto row = c.engine.status(queued->queue_id);
      ASSERT_TRUE(row && row->delivered_at);
      if (k.started_again) {
        EXPECT_GE(row->delivered_at->unix_millis(),
                  std::chrono::duration_cast<std::chrono::milliseconds>(restarted_at.time_since_epoch()).count());
        EXPECT_GE(row->attempt_count, 2);  // only the copy could be acknowledged
      } else {
        EXPECT_EQ(row->attempt_count, 1) << "moved while E's own acknowledgement was coming";
      }
      std::this_thread::sleep_for(500ms);  // a second hand-over, were there one
      while (auto t = texts->try_next()) got.push_back(t->text);
      if (after_restart)
        while (auto t = std::get<1>(*after_restart)->try_next()) got.push_back(t->text);
      EXPECT_EQ(std::count(got.begin(), got.end(), "its answer lost"), 1) << fmt::format("{}", fmt::join(got, ", "));
    }
    c.finish();
    e.finish();
  }
}

namespace {

// What E's node sends of its own accord to announce itself (as it starts,
// on each new connection, its greetings), not its answers to a request for
// its path.
bool is_own_announce(const telvane_core::packet::Packet& p) {
  return p.packet_type == PacketType::Announce && p.context != PacketContext::PathResponse;
}

// C starts, dialling `c_dials` (a relay before E; none when their own
// interfaces join them); once each side rooted the other, E's handler takes
// C's first text (`e_texts`: E's subscription).
template <class Texts>
void start_c_and_reach_e(Deployment& c, std::vector<std::uint16_t> c_dials, Deployment& e, Texts& e_texts,
                         std::vector<std::string>& got) {
  c.start("node-c", 150, std::move(c_dials));
  ASSERT_TRUE(c.transport);
  ASSERT_TRUE(eventually([&] {
    return c.transport->rooted_peer("node-e").has_value() && e.transport->rooted_peer("node-c").has_value();
  }));
  auto reached = MeshFederation::send_text(c, "node-e", "E reached");
  ASSERT_TRUE(reached) << reached.error().message();
  ASSERT_TRUE(handled_texts(e_texts, got, 1));
}

// E, started again, opens a link to C for a text of its own and proves its
// identity on it; C's handler takes the text (`c_texts`: C's subscription).
template <class Texts>
void link_from_e_started_again(Deployment& e, Texts& c_texts) {
  ASSERT_TRUE(e.transport);
  ASSERT_TRUE(eventually([&] { return e.transport->rooted_peer("node-c").has_value(); }));
  auto lives = MeshFederation::send_text(e, "node-c", "E lives");
  ASSERT_TRUE(lives) << lives.error().message();
  std::vector<std::string> got;
  ASSERT_TRUE(handled_texts(c_texts, got, 1));
}

// C's durable text to E, handled by E's handler (`e_texts`; what it takes
// joins `got`) and its transfer proved, its acknowledgement lost on its way
// to C (`losing` set meanwhile: the relay between them drops it); E is
// stopped then and started again on its folder, with `muting` set from then
// on. Once E is up, `prove_it_lives` shows C that it lives, no announce of
// E reaching C; the row is then settled within 3 minutes, after that began,
// and E handed the text on once. `settled`: the row then.
template <class Texts, class Relay>
void durable_text_whose_acknowledgement_left_with_e(Deployment& c, Deployment& e, Texts& e_texts,
                                                    std::vector<std::string>& got, const Relay& relay,
                                                    std::atomic<bool>& losing, std::atomic<bool>& muting,
                                                    const std::function<void()>& prove_it_lives,
                                                    std::optional<daskor::outbound::OutboundRow>& settled) {
  using SystemClock = std::chrono::system_clock;
  losing.store(true);
  auto queued = c.engine.runtime()->block_on(c.wendril->send_durable("node-e", "its answer lost", {}));
  ASSERT_TRUE(queued) << queued.error().message();
  ASSERT_TRUE(handled_texts(e_texts, got, 2));
  EXPECT_TRUE(eventually([&] {
    auto row = c.engine.status(queued->queue_id);
    return row && row->transport_delivered_at.has_value();
  }));
  EXPECT_TRUE(eventually([&] { return relay.dropped() > 0; }));
  const auto e_destination = e.transport->destination_hash();  // its identity's, kept across its restart
  e.stop_mesh();
  losing.store(false);
  muting.store(true);
  const auto announces_of_e = c.transport->announces_heard(e_destination);
  std::optional<decltype(e.wendril->inline_text_subscribers().subscribe())> after_restart;
  e.before_run = [&](Wendril& w) { after_restart.emplace(w.inline_text_subscribers().subscribe()); };
  e.start_mesh();
  e.before_run = {};
  ASSERT_TRUE(e.transport);
  const auto proving_at = SystemClock::now();
  ASSERT_NO_FATAL_FAILURE(prove_it_lives());
  EXPECT_EQ(c.transport->announces_heard(e_destination), announces_of_e) << "an announce of E reached C";
  const bool delivered = eventually(
      [&] {
        auto row = c.engine.status(queued->queue_id);
        return row && row->status == daskor::outbound::OutboundStatus::delivered;
      },
      3min);
  auto row = c.engine.status(queued->queue_id);
  ASSERT_TRUE(row);
  ASSERT_TRUE(delivered) << "the row waits for an announce of E, or its acknowledgement's time-out (600 s): "
                         << daskor::outbound::status_word(row->status) << " after " << row->attempt_count
                         << " attempt(s)";
  ASSERT_TRUE(row->delivered_at);
  EXPECT_GE(row->delivered_at->unix_millis(),
            std::chrono::duration_cast<std::chrono::milliseconds>(proving_at.time_since_epoch()).count());
  std::this_thread::sleep_for(500ms);  // a second hand-over, were there one
  while (auto t = e_texts->try_next()) got.push_back(t->text);
  while (auto t = std::get<1>(*after_restart)->try_next()) got.push_back(t->text);
  EXPECT_EQ(std::count(got.begin(), got.end(), "its answer lost"), 1) << fmt::format("{}", fmt::join(got, ", "));
  settled = std::move(row);
}

}  // namespace

// As above, E stopped with its acknowledgement lost and started again; but
// every announce E makes of its own accord is lost on its way to C, and
// only its answers to C's requests for its path pass. C never hears E
// announce; E proves it lives over a link instead: the one it opens to C
// for a text of its own, on which it proves its identity. The row waits the
// greeting and 14 s more from that link, as from an announce, then goes
// again, and E acknowledges the copy without handing the text on again,
// well before the row's wait for its acknowledgement (600 s) ran out.
TEST_F(MeshFederation, ADurableTextWhoseAcknowledgementLeftWithItsLinkGoesAgainOnceItsPeerProvedItLivesOverALink) {
  auto losing = std::make_shared<std::atomic<bool>>(false);
  auto muting = std::make_shared<std::atomic<bool>>(false);
  Deployment e, c;
  e.start("node-e", 180, {});
  ASSERT_TRUE(e.transport);
  wendril_test::LossyRelay relay(e.port, [losing, muting](const telvane_core::packet::Packet& p, bool towards_e) {
    if (towards_e) return false;
    if (p.context == PacketContext::ResourceAdv) return losing->load();  // the acknowledgement's transfer
    return muting->load() && is_own_announce(p);
  });
  c.adjust_wendril = [](WendrilConfig& config) {
    config.durable_ack_timeout_seconds = 600;
    config.dispatcher_backoff_base = 1ms;
  };
  std::vector<std::string> got;
  {
    auto id_texts = e.wendril->inline_text_subscribers().subscribe();
    auto& texts = std::get<1>(id_texts);
    ASSERT_NO_FATAL_FAILURE(start_c_and_reach_e(c, {relay.port()}, e, texts, got));
    auto c_id_texts = c.wendril->inline_text_subscribers().subscribe();
    std::optional<daskor::outbound::OutboundRow> row;
    ASSERT_NO_FATAL_FAILURE(durable_text_whose_acknowledgement_left_with_e(
        c, e, texts, got, relay, *losing, *muting, [&] { link_from_e_started_again(e, std::get<1>(c_id_texts)); },
        row));
    EXPECT_GE(row->attempt_count, 2);  // only the copy could be acknowledged
  }
  c.finish();
  e.finish();
}

// As in AReceiverKilledWithATextInFlightEndsItsCallOnceItsLinkIsGone, E is
// killed with C's ephemeral text handled and its answer lost, and started
// again; but every announce E makes of its own accord is lost on its way to
// C. E proves it lives over the link it opens to C for a text of its own:
// the call ends the greeting delay and 14 s after that link, as after an
// announce, rather than at the link time-out (120 s) after the close.
TEST_F(MeshFederation, ACallWhoseLinkClosedEndsOnceItsPeerProvedItLivesOverALink) {
  auto silent = std::make_shared<std::atomic<bool>>(false);
  auto muting = std::make_shared<std::atomic<bool>>(false);
  Deployment e, c;
  e.start("node-e", 180, {});
  ASSERT_TRUE(e.transport);
  // While silent, every frame towards C is lost but E's requests for the
  // text's parts and its proof of them.
  wendril_test::LossyRelay relay(e.port, [silent, muting](const telvane_core::packet::Packet& p, bool towards_e) {
    if (towards_e) return false;
    if (silent->load()) return p.context != PacketContext::ResourceReq && !is_resource_proof(p);
    return muting->load() && is_own_announce(p);
  });
  const std::chrono::seconds link_timeout = 120s;
  c.adjust_mesh = [link_timeout](TelvaneTransportConfig& config) { config.link_timeout = link_timeout; };
  c.adjust_wendril = [](WendrilConfig& config) { config.durable_ack_timeout_seconds = 240; };
  std::vector<std::string> got;
  {
    auto id_texts = e.wendril->inline_text_subscribers().subscribe();
    auto& texts = std::get<1>(id_texts);
    ASSERT_NO_FATAL_FAILURE(start_c_and_reach_e(c, {relay.port()}, e, texts, got));
    auto c_id_texts = c.wendril->inline_text_subscribers().subscribe();
    silent->store(true);
    auto sending = std::async(std::launch::async, [&] { return send_text(c, "node-e", "in flight at the kill"); });
    ASSERT_TRUE(handled_texts(texts, got, 2));
    e.stop_mesh();
    silent->store(false);
    muting->store(true);
    e.start_mesh();
    ASSERT_NO_FATAL_FAILURE(link_from_e_started_again(e, std::get<1>(c_id_texts)));
    auto sent = sending.get();
    // E's answer, sent again once it was up, may come within that time.
    if (!sent) {
      const auto named = link_closed_named(sent.error().message());
      ASSERT_TRUE(named) << sent.error().message();
      EXPECT_LT(named->first, std::chrono::duration<double>(link_timeout).count()) << sent.error().message();
    }
  }
  c.finish();
  e.finish();
}

// As in ADurableTextWhoseAcknowledgementLeftWithItsLinkGoesAgainOnceItsPeerProvedItLivesOverALink,
// E stopped with its acknowledgement lost and started again on its folder;
// but C and E meet over UDP, through a relay that from then on loses every
// announce of E on its way to C (its answers to requests for its path too).
// Over UDP nothing closes with E's process, and C keeps its path to E; E
// has nothing to send and opens no link. What proves E lives to C is the
// link C opens to it: C's next text finds the link it kept dead and goes on
// a new one, whose proof E signs. The row waits the greeting and 14 s more
// from that proof, then goes again, and E acknowledges the copy without
// handing the text on again, well before the row's wait for its
// acknowledgement (600 s) ran out.
TEST_F(MeshFederation, OverUdpADurableTextWhoseAcknowledgementLeftWithItsLinkGoesAgainOnceALinkToItsPeerProvedIt) {
  auto losing = std::make_shared<std::atomic<bool>>(false);
  auto muting = std::make_shared<std::atomic<bool>>(false);
  const auto c_port = test_ports::free_udp_port(), e_port = test_ports::free_udp_port();
  wendril_test::LossyUdpRelay relay(
      c_port, e_port, [losing, muting](const telvane_core::packet::Packet& p, bool towards_e) {
        if (towards_e) return false;
        if (p.context == PacketContext::ResourceAdv) return losing->load();  // the acknowledgement's transfer
        return muting->load() && p.packet_type == PacketType::Announce;      // its own, and its paths' answers
      });
  Deployment e, c;
  namespace ie = wendril::telvane::interface_entry;
  const auto wire = [](std::uint16_t own, std::uint16_t relay_port) {
    return [own, relay_port](TelvaneTransportConfig& config) {
      // Nothing periodic: only the restart and the texts make the mesh speak.
      config.announce_interval = config.link_idle_timeout = std::chrono::hours(1);
      config.interfaces = {ie::Udp{{"127.0.0.1", own}, {"127.0.0.1", relay_port}}};
    };
  };
  e.adjust_mesh = wire(e_port, relay.e_side_port());
  c.adjust_mesh = wire(c_port, relay.c_side_port());
  c.adjust_wendril = [](WendrilConfig& config) {
    config.durable_ack_timeout_seconds = 600;
    config.dispatcher_backoff_base = 1ms;
  };
  e.start("node-e", 180, {});
  ASSERT_TRUE(e.transport);
  std::vector<std::string> got;
  {
    auto id_texts = e.wendril->inline_text_subscribers().subscribe();
    auto& texts = std::get<1>(id_texts);
    ASSERT_NO_FATAL_FAILURE(start_c_and_reach_e(c, {}, e, texts, got));
    const auto e_destination = e.transport->destination_hash();
    std::uint64_t announces_of_e = 0;
    // C's next text, on the link C kept, then on the one it opens.
    const auto link_from_c = [&] {
      announces_of_e = c.transport->announces_heard(e_destination);
      ASSERT_TRUE(eventually([&] { return e.transport->rooted_peer("node-c").has_value(); }));
      auto lives = send_text(c, "node-e", "E lives");
      ASSERT_TRUE(lives) << lives.error().message();
    };
    std::optional<daskor::outbound::OutboundRow> row;
    ASSERT_NO_FATAL_FAILURE(
        durable_text_whose_acknowledgement_left_with_e(c, e, texts, got, relay, *losing, *muting, link_from_c, row));
    EXPECT_EQ(row->attempt_count, 2);  // only the copy could be acknowledged, and it was
    EXPECT_EQ(c.transport->announces_heard(e_destination), announces_of_e) << "an announce of E reached C";
  }
  c.finish();
  e.finish();
}
