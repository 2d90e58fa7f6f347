// Two Wendril objects, each on an engine of its own, exchange durable inline
// texts over HTTPS on loopback, and the acknowledgements come back the same
// way: with mutual TLS (the client certificates carry the objects'
// federation keys, in development pairs held in memory, as a host mints
// them) and without. A condition an operator mends while the texts wait
// (the sender's clock out of step, the sender's key record imported late by
// the receiver) loses none of them: each is refused for now, retried, and
// handled exactly once after the mend. On both backends.
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "common/display_text.hpp"
#include "common/wall_clock.hpp"
#include "crypto/sha.hpp"
#include "daskor/engine/engine_cell.hpp"
#include "free_ports.hpp"
#include "http_test_support.hpp"
#include "key_registration.hpp"
#include "postgres_fixture.hpp"
#include "wendril/model/content.hpp"
#include "wendril/model/envelope.hpp"
#include "wendril/model/signing.hpp"

namespace {

using namespace http_test;
using daskor::outbound::OutboundStatus;
using wendril::runtime::Wendril;
using wendril::runtime::WendrilConfig;

struct Node : wendril_test::EngineFixture {
  void TestBody() override {}
};
using NodePostgres = wendril_test::OnPostgres<Node>;

// node-a sends to node-b; both listen over HTTPS on loopback.
template <class N>
struct HttpsPair {
  struct Options {
    bool mutual_tls = true;
    bool receiver_holds_sender = true;  // node-b's directory has node-a's key from the start
    // Each node's row of the other is the one its canonical bootstrap list
    // writes (add_peers, unsigned), node-a's while its clock runs this far
    // ahead; none: signed records, as register_key writes them.
    std::optional<std::chrono::seconds> bootstrap_rows_ahead;
    // Each node's row of either is the record that node signed for itself
    // (as register_federation_key makes it: valid from its signing), node-a's
    // signed and stored while node-a's clock runs this far ahead; node-b
    // stores node-a's record as its operator imports it.
    std::optional<std::chrono::seconds> own_records_ahead;
    // Where node-b's answers to node-a go; empty: node-a's own listener.
    std::string a_url_at_b;
  };

  explicit HttpsPair(Options o) : options(o) {
    a_engine.SetUp();
    b_engine.SetUp();
  }
  ~HttpsPair() {
    if (options.bootstrap_rows_ahead || options.own_records_ahead) common::set_wall_clock_offset({});
    if (a_stop) a_stop->send(true);
    if (b_stop) b_stop->send(true);
    if (a_ended && b_ended) {
      EXPECT_TRUE(common::testing::eventually([&] { return a_ended->load() && b_ended->load(); }));
    }
    a_engine.TearDown();
    b_engine.TearDown();
  }
  bool ready() const { return a_engine.cell_ && b_engine.cell_; }

  Identity identity(const std::string& name, std::uint8_t first) {
    const std::string dir = a_engine.dir_.path().string() + "/" + name;
    std::filesystem::create_directories(dir);
    Identity id;
    auto seed = engine_test::seed_bytes(32, first);
    std::copy(seed.begin(), seed.end(), id.seed.begin());
    id.public_key = crypto::Ed25519SigningKey::from_seed(id.seed)->public_key();
    auto pair = wendril::http::mint_dev_self_signed_pair(name, "127.0.0.1", id.seed);
    EXPECT_TRUE(pair);
    if (!pair) return id;
    id.pem = *pair;
    // The certificate alone, as the peer's trust anchor.
    id.cert_path = dir + "/cert.pem";
    write_text(id.cert_path, id.pem->cert_pem());
    return id;
  }

  std::shared_ptr<wendril::http::HttpsTransport> transport(const Identity& self, const Identity& peer,
                                                           const std::string& peer_id, std::uint16_t port,
                                                           std::uint16_t peer_port, N& engine,
                                                           std::string peer_url = {}) const {
    wendril::http::HttpServerConfig server;
    server.tls_identity = self.pem;
    server.listen_addr = {"127.0.0.1", port};
    server.mtls_required = options.mutual_tls;
    server.directory = wendril::runtime::engine_verify_directory(engine.cell_->directory());
    wendril::http::HttpClientOptions client;
    client.ca_pool = peer.cert_path;
    client.client_identity = self.pem;
    std::vector<wendril::http::BootstrapPeer> peers{
        {peer_id, fmt::format("https://127.0.0.1:{}/wendril/inbound", peer_port)}};
    auto urls = wendril::http::https_peer_urls(peers);
    if (!peer_url.empty()) urls[peer_id] = std::move(peer_url);
    auto t = wendril::http::HttpsTransport::create(server, client, std::move(urls));
    EXPECT_TRUE(t) << (t ? "" : t.error().message());
    return *t;
  }

  // Builds and starts both objects; node-b's texts go to `texts`. Each node
  // must know the other's URL before either listens, so both ports are drawn
  // first, and drawn again while another program binds one of them first.
  void start() {
    a_id = identity("node-a", 1);
    b_id = identity("node-b", 90);
    if (options.own_records_ahead) {
      common::set_wall_clock_offset(*options.own_records_ahead);
      const auto a_record = own_record("node-a", a_id);
      put_record(a_engine, a_record);
      common::set_wall_clock_offset({});
      const auto b_record = own_record("node-b", b_id);
      put_record(b_engine, b_record);
      put_record(a_engine, b_record);
      put_record(b_engine, a_record);
      auto listening =
          test_ports::started_on_free_ports([&](std::uint16_t port) { return listen_on(port, port + 1); }, 2);
      ASSERT_TRUE(listening) << listening.error().message();
      return;
    }
    a_engine.register_key("node-a", a_id.public_b64());
    b_engine.register_key("node-b", b_id.public_b64());
    if (options.bootstrap_rows_ahead) {
      seed_bootstrap_peer(b_engine, "node-a", a_id.public_b64());
      // node-a starts with its clock ahead: its row of node-b records that
      // clock, and so does everything else it writes before it is put right.
      common::set_wall_clock_offset(*options.bootstrap_rows_ahead);
      seed_bootstrap_peer(a_engine, "node-b", b_id.public_b64());
    } else {
      a_engine.register_key("node-b", b_id.public_b64());
      if (options.receiver_holds_sender) import_sender();
    }
    auto listening = test_ports::started_on_free_ports([&](std::uint16_t port) { return listen_on(port, port + 1); }, 2);
    ASSERT_TRUE(listening) << listening.error().message();
  }
  // Why the pair did not come up; nothing of it runs any more.
  struct NotListening {
    std::string text;
    const std::string& message() const { return text; }
  };
  common::Result<void, NotListening> listen_on(std::uint16_t a_port, std::uint16_t b_port) {
    launch(a_port, b_port);
    if (testing::Test::HasFatalFailure()) return tl::unexpected(NotListening{"the objects were not built"});
    const bool settled = common::testing::eventually([&] {
      return (a_transport->bound_port() == a_port && b_transport->bound_port() == b_port) ||
             a_transport->listen_failure() || b_transport->listen_failure();
    });
    std::string failure = a_transport->listen_failure().value_or(b_transport->listen_failure().value_or(""));
    if (settled && failure.empty()) return {};
    halt();
    return tl::unexpected(NotListening{failure.empty() ? "the listeners did not bind in time" : failure});
  }
  void launch(std::uint16_t a_port, std::uint16_t b_port) {
    a_transport = transport(a_id, b_id, "node-b", a_port, b_port, a_engine);
    b_transport = transport(b_id, a_id, "node-a", b_port, a_port, b_engine, options.a_url_at_b);
    WendrilConfig config;
    config.dispatcher_poll_interval = 20ms;
    // Retries come within two seconds, however many attempts a row made.
    config.dispatcher_backoff_max = 2s;
    config.hybrid_policy = verification::HybridPolicy::ed25519_fallback();
    a.emplace(a_engine.make_wendril(a_transport, config, "node-a", 1));
    b.emplace(b_engine.make_wendril(b_transport, config, "node-b", 90));
    ASSERT_EQ(a->signer()->ed25519_public_key(), a_id.public_key);
    ASSERT_EQ(b->signer()->ed25519_public_key(), b_id.public_key);
    texts = b->inline_text_subscribers().subscribe().second;
    auto [as, aw] = common::make_watch();
    auto [bs, bw] = common::make_watch();
    a_stop.emplace(std::move(as));
    b_stop.emplace(std::move(bs));
    a_ended = a_engine.start(a->run(aw));
    b_ended = b_engine.start(b->run(bw));
  }
  // Stops both objects and waits until both have ended.
  void halt() {
    a_stop->send(true);
    b_stop->send(true);
    ASSERT_TRUE(common::testing::eventually([&] { return a_ended->load() && b_ended->load(); }));
    a_stop.reset();
    b_stop.reset();
    a_ended.reset();
    b_ended.reset();
    texts.reset();
    a.reset();
    b.reset();
  }
  // The operator's mend: node-b's directory gets node-a's key record.
  void import_sender() { b_engine.register_key("node-a", a_id.public_b64()); }
  // The record `id` signs for itself now, by this process's clock, valid
  // from its signing as a registration is.
  static daskor::directory::KeyRecord own_record(const std::string& key_id, const Identity& id) {
    const auto key = crypto::Ed25519SigningKey::from_seed(id.seed);
    return wendril_test::signed_registration(key_id, *key, key_id, *key, "agent", common::utc_now());
  }
  static void put_record(N& engine, const daskor::directory::KeyRecord& record) {
    auto put = engine.runtime()->block_on(engine.cell_->directory().put_public_key(record));
    ASSERT_TRUE(put) << record.key_id << ": " << put.error().message();
  }
  // The row a canonical bootstrap list writes for `key_id`, as the host's
  // start-up writes it (again at a restart, where it changes nothing).
  static void seed_bootstrap_peer(N& engine, const std::string& key_id, const std::string& pubkey_b64) {
    daskor::engine::DirectoryService::PeerSeed seed;
    seed.key_id = key_id;
    seed.pubkey_ed25519_base64 = pubkey_b64;
    seed.identity_type = "agent";
    auto added = engine.runtime()->block_on(engine.cell_->directory().add_peers({std::move(seed)}));
    ASSERT_TRUE(added) << added.error().message();
  }

  std::string send(const std::string& text) {
    auto queued = a_engine.runtime()->block_on(a->send_durable("node-b", text, {}));
    EXPECT_TRUE(queued) << queued.error().message();
    return queued ? queued->queue_id : std::string();
  }
  // A durable text as a sender whose clock runs `skew` ahead signs it: its
  // row's first attempt carries that sent_at; every later one is signed
  // afresh, by the clock as it then is.
  std::string send_signed_at(const std::string& text, std::chrono::seconds skew) {
    wendril::model::InlineText body{text, common::Uuid{*wendril::model::random_uuid_v4_bytes()}};
    auto envelope = wendril::model::build_envelope_at(
        wendril::model::MessageType::InlineText, "node-a", "node-b", wendril::model::to_value(body), std::nullopt,
        *common::utc_now().plus(skew), *wendril::model::random_uuid_v4_bytes());
    return enqueue(std::move(envelope), true);
  }
  // `envelope`, signed by node-a, queued as it is; its row asks for an
  // acknowledgement when `requires_ack`.
  std::string enqueue(wendril::model::WendrilEnvelope envelope, bool requires_ack) {
    EXPECT_TRUE(wendril::model::sign_envelope(a->envelope_signer(), envelope));
    const std::string bytes = wendril::model::write_envelope(envelope);
    const auto hash = wendril::model::body_sha256(envelope);
    daskor::outbound::OutboundEnqueue row;
    row.sender_key_id = "node-a";
    row.destination_key_id = "node-b";
    row.message_type = std::string(wendril::model::wire_name(envelope.message_type));
    row.wendril_schema_version = std::string(wendril::model::kSchemaVersionText);
    row.envelope_bytes.assign(bytes.begin(), bytes.end());
    row.body_sha256.assign(hash.begin(), hash.end());
    row.body_size_bytes = static_cast<std::int32_t>(bytes.size());
    row.requires_ack = requires_ack;
    if (requires_ack) row.ack_timeout_seconds = 60;
    row.max_attempts = 20;
    row.ttl_seconds = 86400;
    row.next_attempt_after = common::utc_now();
    auto id = a_engine.runtime()->block_on(a->queue()->enqueue_outbound(std::move(row)));
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : std::string();
  }

  // The row, once its last attempt was refused with `reason` and it waits
  // for the next (pending: not failed, not abandoned).
  bool refused_for_now(const std::string& queue_id, const std::string& reason) {
    return common::testing::eventually([&] {
      auto row = a_engine.status(queue_id);
      return row && row->status == OutboundStatus::pending && row->last_error_class == reason;
    });
  }
  // Hands on every text that reaches node-b's subscriber, until `want` are
  // delivered at node-a; answers what was handed on, in order.
  std::vector<std::string> handle_until_delivered(const std::vector<std::string>& want) {
    std::vector<std::string> handed;
    EXPECT_TRUE(common::testing::eventually([&] {
      while (auto text = texts->try_next()) {
        handed.push_back(text->text);
        text->receipt->handled();
      }
      for (const auto& id : want) {
        auto row = a_engine.status(id);
        if (!row || row->status != OutboundStatus::delivered) return false;
      }
      return true;
    }));
    while (auto late = texts->try_next()) handed.push_back(late->text);
    return handed;
  }

  Options options;
  N a_engine, b_engine;
  Identity a_id, b_id;
  std::shared_ptr<wendril::http::HttpsTransport> a_transport, b_transport;
  std::optional<Wendril> a, b;
  std::shared_ptr<wendril::runtime::InlineTextStream> texts;
  std::optional<common::WatchSender> a_stop, b_stop;
  std::shared_ptr<std::atomic<bool>> a_ended, b_ended;
};

template <class N>
void acknowledged_over_mutual_tls() {
  HttpsPair<N> pair({});
  if (!pair.ready()) return;
  pair.start();
  if (testing::Test::HasFatalFailure()) return;
  const std::string id = pair.send("over https");
  // Acknowledged once its consumer answered for it.
  std::optional<wendril::runtime::InlineText> text;
  ASSERT_TRUE(common::testing::eventually([&] { return (text = pair.texts->try_next()).has_value(); }));
  EXPECT_EQ(text->sender_key_id + ":" + text->text, "node-a:over https");
  text->receipt->handled();
  EXPECT_TRUE(pair.a_engine.reaches(id, OutboundStatus::delivered));
  auto row = pair.a_engine.status(id);
  ASSERT_TRUE(row && row->ack_envelope_bytes);
  auto ack = wendril::model::read_envelope(std::string_view(
      reinterpret_cast<const char*>(row->ack_envelope_bytes->data()), row->ack_envelope_bytes->size()));
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->message_type, wendril::model::MessageType::DeliveryAttestation);
  EXPECT_EQ(ack->signing_key_id, "node-b");
}

TEST(HttpsEndToEnd, ADurableTextIsAcknowledgedOverMutualTls) { acknowledged_over_mutual_tls<Node>(); }

// This system's own ephemeral text waits on the receiver's answer alone and
// says so: over mutual TLS, which proves its sender, it is handed on and
// answered, and no acknowledgement follows it; a durable text after it is
// acknowledged as ever, the only acknowledgement either end counts. Over a
// connection that proves no one, the receiver acknowledges both.
template <class N>
void ephemeral_text_goes_unacknowledged(bool mutual_tls) {
  SCOPED_TRACE(mutual_tls ? "mutual TLS" : "no client certificates");
  HttpsPair<N> pair({.mutual_tls = mutual_tls});
  if (!pair.ready()) return;
  pair.start();
  if (testing::Test::HasFatalFailure()) return;
  auto sent = pair.a_engine.runtime()->block_on(pair.a->send_envelope(
      "node-b", wendril::model::MessageType::InlineText,
      wendril::model::to_value(wendril::model::InlineText{"ephemeral", std::nullopt}), std::nullopt));
  ASSERT_TRUE(sent) << sent.error().message();
  std::vector<std::string> handed;
  const std::string id = pair.send("durable");
  for (const auto& text : pair.handle_until_delivered({id})) handed.push_back(text);
  EXPECT_EQ(handed, (std::vector<std::string>{"ephemeral", "durable"}));
  const auto count = [](const std::map<std::string, std::uint64_t>& counts) {
    auto it = counts.find("DeliveryAttestation");
    return it == counts.end() ? std::uint64_t{0} : it->second;
  };
  // (The receiver counts an acknowledgement sent once its post is answered,
  // which may come after the sender counted it received.)
  const std::uint64_t acknowledgements = mutual_tls ? 1 : 2;
  EXPECT_TRUE(common::testing::eventually([&] {
    return count(pair.a->metrics().snapshot().envelopes_received_total) == acknowledgements &&
           count(pair.b->metrics().snapshot().envelopes_sent_total) == acknowledgements;
  }));
}

TEST(HttpsEndToEnd, AnEphemeralTextGoesUnacknowledged) {
  ephemeral_text_goes_unacknowledged<Node>(true);
  ephemeral_text_goes_unacknowledged<Node>(false);
}
TEST(HttpsEndToEndPostgres, AnEphemeralTextGoesUnacknowledged) {
  ephemeral_text_goes_unacknowledged<NodePostgres>(true);
  ephemeral_text_goes_unacknowledged<NodePostgres>(false);
}

// The sender's clock 400 s ahead when its texts were signed, then put right:
// the receiver refuses each first attempt (sent_at_out_of_window), the rows
// wait for their next attempt instead of ending failed, and each goes again
// under the corrected clock and is handled once; delivered, a row names no
// error of its refused attempt.
template <class N>
void clock_put_right() {
  common::log::ScopedCapture logs("wendril::wendril=debug");
  HttpsPair<N> pair({});
  if (!pair.ready()) return;
  pair.start();
  if (testing::Test::HasFatalFailure()) return;
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(pair.send_signed_at(fmt::format("skewed {}", i), 400s));
  ids.push_back(pair.send("on time"));
  std::vector<std::string> handed = pair.handle_until_delivered(ids);
  std::sort(handed.begin(), handed.end());
  EXPECT_EQ(handed, (std::vector<std::string>{"on time", "skewed 0", "skewed 1", "skewed 2"}));
  // Each skewed row was refused once, counted under its reason, and went again.
  for (std::size_t i = 0; i < 3; ++i) {
    const auto row = pair.a_engine.status(ids[i]);
    EXPECT_EQ(row->attempt_count, 2);
    EXPECT_EQ(row->last_error_class, std::nullopt);
    EXPECT_EQ(row->last_error_detail, std::nullopt);
  }
  EXPECT_EQ(pair.a->metrics().snapshot().send_failures_total.at("http:sent_at_out_of_window"), 3u);
  // The refusal says by how much: the skew is read in whole seconds when the
  // attempt arrives, so the time since the text was signed takes some off
  // the 400.
  std::size_t worded = 0;
  for (const auto& e : logs.events()) {
    const std::string* error = e.field("error");
    if (!error || !e.field("verify_error_class") || *e.field("verify_error_class") != "sent_at_out_of_window") continue;
    std::int64_t skew = 0;
    ASSERT_EQ(std::sscanf(error->c_str(), "sent_at %" SCNd64 "s from the receiver's clock, beyond 300s", &skew), 1)
        << *error;
    EXPECT_GT(skew, 300) << *error;
    EXPECT_LE(skew, 400) << *error;
    ++worded;
  }
  EXPECT_EQ(worded, 3u);
  EXPECT_EQ(pair.a_engine.status(ids[3])->attempt_count, 1);
  const auto refused = pair.b->metrics().snapshot().verify_failures_total;
  EXPECT_EQ(refused.at("sent_at_out_of_window"), 3u);
}

TEST(HttpsEndToEnd, TextsSignedUnderAClockOutOfStepAreHandledOnceItIsPutRight) { clock_put_right<Node>(); }
TEST(HttpsEndToEndPostgres, TextsSignedUnderAClockOutOfStepAreHandledOnceItIsPutRight) {
  clock_put_right<NodePostgres>();
}

// A text each way (their bodies "to b{suffix}", "to a{suffix}"), each
// handled and delivered on its first attempt.
template <class N>
void texts_go_both_ways_at_their_first_attempt(HttpsPair<N>& pair, const std::string& suffix) {
  auto back = pair.a->inline_text_subscribers().subscribe().second;
  const std::string there = pair.send("to b" + suffix);
  auto queued_back = pair.b_engine.runtime()->block_on(pair.b->send_durable("node-a", "to a" + suffix, {}));
  ASSERT_TRUE(queued_back) << queued_back.error().message();
  const std::string back_id = queued_back->queue_id;
  EXPECT_TRUE(common::testing::eventually([&] {
    for (auto* stream : {pair.texts.get(), back.get()})
      while (auto text = stream->try_next()) text->receipt->handled();
    auto a_row = pair.a_engine.status(there);
    auto b_row = pair.b_engine.status(back_id);
    return a_row && b_row && a_row->status == OutboundStatus::delivered && b_row->status == OutboundStatus::delivered;
  }));
  for (auto [engine, id] : {std::pair{&pair.a_engine, there}, std::pair{&pair.b_engine, back_id}}) {
    const auto row = engine->status(id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->attempt_count, 1) << row->last_error_class.value_or("") << ": "
                                     << row->last_error_detail.value_or("");
  }
}

// node-a starts with its clock an hour ahead and writes its canonical
// bootstrap peer's row then; its clock is put right while it runs. Neither
// side's unsigned bootstrap row is "not yet valid" under the right clock:
// texts go both ways over mutual TLS, each handled on its first attempt,
// and again once both have been started again over the same databases (the
// bootstrap list written anew, which leaves the row as it was).
template <class N>
void bootstrap_rows_written_ahead_hold_once_the_clock_is_right() {
  HttpsPair<N> pair({.bootstrap_rows_ahead = std::chrono::hours(1)});
  if (!pair.ready()) return;
  pair.start();
  if (testing::Test::HasFatalFailure()) return;
  common::set_wall_clock_offset({});
  for (const std::string life : {"running", "started again"}) {
    SCOPED_TRACE(life);
    if (life == "started again") {
      pair.halt();
      HttpsPair<N>::seed_bootstrap_peer(pair.a_engine, "node-b", pair.b_id.public_b64());
      auto listening = test_ports::started_on_free_ports(
          [&](std::uint16_t port) { return pair.listen_on(port, port + 1); }, 2);
      ASSERT_TRUE(listening) << listening.error().message();
    }
    texts_go_both_ways_at_their_first_attempt(pair, fmt::format(", {}", life));
  }
}

TEST(HttpsEndToEnd, BootstrapRowsWrittenByAClockAheadHoldOnceItIsPutRight) {
  bootstrap_rows_written_ahead_hold_once_the_clock_is_right<Node>();
}
TEST(HttpsEndToEndPostgres, BootstrapRowsWrittenByAClockAheadHoldOnceItIsPutRight) {
  bootstrap_rows_written_ahead_hold_once_the_clock_is_right<NodePostgres>();
}

// node-a registered its own key while its clock ran an hour ahead, and
// node-b imported that record; node-a's clock is put right before either
// transport starts. A record dated from its own signing was signed before
// any directory held it: texts go both ways over mutual TLS, each handled on
// its first attempt, with no operator's hand on either row.
template <class N>
void own_records_signed_ahead_hold_once_the_clock_is_right() {
  HttpsPair<N> pair({.own_records_ahead = std::chrono::hours(1)});
  if (!pair.ready()) return;
  pair.start();
  if (testing::Test::HasFatalFailure()) return;
  texts_go_both_ways_at_their_first_attempt(pair, "");
}

TEST(HttpsEndToEnd, OwnRecordsSignedByAClockAheadHoldOnceItIsPutRight) {
  own_records_signed_ahead_hold_once_the_clock_is_right<Node>();
}
TEST(HttpsEndToEndPostgres, OwnRecordsSignedByAClockAheadHoldOnceItIsPutRight) {
  own_records_signed_ahead_hold_once_the_clock_is_right<NodePostgres>();
}

// A row queued without asking for an acknowledgement goes again as it was
// stored, the same bytes: a receiver that refused it at a gate (the sender's
// admission: a cohort scope the receiver records nothing of) refuses each
// copy for the same reason and with the same status, and the row waits for
// its next attempt; it never ends delivered while nothing took it.
template <class N>
void a_copy_of_a_refused_row_is_refused_alike() {
  HttpsPair<N> pair({});
  if (!pair.ready()) return;
  pair.start();
  if (testing::Test::HasFatalFailure()) return;
  auto body = common::json::parse(R"({"priority":"advisory","kind":"deprecation","title":"t","body":"b"})");
  ASSERT_TRUE(body);
  auto envelope = wendril::model::build_envelope_at(wendril::model::MessageType::FederationAnnouncement, "node-a",
                                                    "node-b", *body, std::nullopt, common::utc_now(),
                                                    *wendril::model::random_uuid_v4_bytes());
  envelope.cohort_scope = daskor::trace::cohort_scope::Family{};
  const std::string id = pair.enqueue(std::move(envelope), false);
  // Its first attempt and at least two copies, each refused so.
  ASSERT_TRUE(common::testing::eventually([&] {
    auto row = pair.a_engine.status(id);
    return row && row->attempt_count >= 3 && row->status == OutboundStatus::pending;
  }));
  const auto row = pair.a_engine.status(id);
  EXPECT_EQ(row->last_error_class, "cohort_scope_violation");
  // The reason once, as the class; the detail is the receiver's text.
  EXPECT_TRUE(row->last_error_detail->starts_with("HTTP 403 Forbidden: ") &&
              row->last_error_detail->find("cohort_scope_violation") == std::string::npos)
      << *row->last_error_detail;
  EXPECT_FALSE(row->delivered_at);
  const auto refused = pair.b->metrics().snapshot().verify_failures_total;
  EXPECT_GE(refused.at("replay_detected"), 1u) << "the stored bytes went again";
  auto emitted = pair.b_engine.runtime()->block_on(pair.b_engine.queue().list_outbound({}, 10));
  ASSERT_TRUE(emitted);
  EXPECT_TRUE(emitted->empty()) << "nothing of it was taken, nothing attested";
}

TEST(HttpsEndToEnd, ACopyOfARefusedRowIsRefusedAlike) { a_copy_of_a_refused_row_is_refused_alike<Node>(); }
TEST(HttpsEndToEndPostgres, ACopyOfARefusedRowIsRefusedAlike) { a_copy_of_a_refused_row_is_refused_alike<NodePostgres>(); }

// The receiver gets the sender's key record a step late, with or without
// mutual TLS: either way its answer is 403 unknown_key (over mutual TLS the
// handshake completes and the request is answered so), the sender's rows
// wait for their next attempt, and once the record is imported every text
// is handled exactly once.
template <class N>
void key_imported_late(bool mutual_tls) {
  SCOPED_TRACE(mutual_tls ? "mutual TLS" : "no client certificates");
  HttpsPair<N> pair({.mutual_tls = mutual_tls, .receiver_holds_sender = false});
  if (!pair.ready()) return;
  pair.start();
  if (testing::Test::HasFatalFailure()) return;
  std::vector<std::string> ids{pair.send("early 1"), pair.send("early 2")};
  for (const auto& id : ids) {
    ASSERT_TRUE(pair.refused_for_now(id, "unknown_key"));
    EXPECT_EQ(*pair.a_engine.status(id)->last_error_detail,
              "HTTP 403 Forbidden: unknown signing key: node-a");
  }
  EXPECT_GE(pair.b->metrics().snapshot().verify_failures_total.at("unknown_key"), 2u);
  EXPECT_FALSE(pair.texts->try_next());
  pair.import_sender();
  ids.push_back(pair.send("after"));
  std::vector<std::string> handed = pair.handle_until_delivered(ids);
  std::sort(handed.begin(), handed.end());
  EXPECT_EQ(handed, (std::vector<std::string>{"after", "early 1", "early 2"}));
}

// A certificate whose common name is `name`, however long, over the key of
// `seed`: made with OpenSSL's own calls, which take a name past the 64
// characters its text tools allow, as a stranger's may be.
std::shared_ptr<const wendril::http::PemIdentity> named_at_length(const std::string& name,
                                                                 const std::array<std::uint8_t, 32>& seed) {
  auto pair = wendril::http::mint_dev_self_signed_pair("short", "127.0.0.1", seed);
  EXPECT_TRUE(pair);
  if (!pair) return nullptr;
  BIO* key_in = BIO_new_mem_buf((*pair)->key_pem().data(), static_cast<int>((*pair)->key_pem().size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_in, nullptr, nullptr, nullptr);
  BIO_free(key_in);
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_NAME* subject = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_NID(subject, NID_commonName, V_ASN1_UTF8STRING,
                             reinterpret_cast<const unsigned char*>(name.data()), static_cast<int>(name.size()), -1, 0);
  X509_set_issuer_name(cert, subject);
  X509_set_pubkey(cert, key);
  EXPECT_GT(X509_sign(cert, key, nullptr), 0);
  BIO* cert_out = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cert_out, cert);
  char* text = nullptr;
  const long length = BIO_get_mem_data(cert_out, &text);
  auto named = std::make_shared<const wendril::http::PemIdentity>(std::string(text, static_cast<std::size_t>(length)),
                                                                   (*pair)->key_pem(), "named at length");
  BIO_free(cert_out);
  X509_free(cert);
  EVP_PKEY_free(key);
  return named;
}

// Strangers whose certificates name keys the directory does not hold, one
// connection each, a name of 20,000 bytes among them: each is answered 403
// unknown_key and counted, the name shown by the echo rule in the answer
// and the log, and however many come, at most one of their refusals a
// second is logged for that name.
TEST(HttpsEndToEnd, StrangersCertificatesAreEchoedBoundedAndLoggedAtMostOnceASecond) {
  HttpsPair<Node> pair({});
  if (!pair.ready()) return;
  pair.start();
  if (testing::Test::HasFatalFailure()) return;
  const std::string long_name = "stranger\n" + std::string(20'000 - 9, 'x');
  const auto seed = engine_test::seed_bytes(32, 150);
  std::array<std::uint8_t, 32> key_seed{};
  std::copy(seed.begin(), seed.end(), key_seed.begin());
  const auto stranger = named_at_length(long_name, key_seed);
  ASSERT_TRUE(stranger);
  wendril::http::HttpClientOptions options;
  options.ca_pool = pair.b_id.cert_path;
  options.client_identity = stranger;
  options.timeout = 60'000ms;
  const std::string url = fmt::format("https://127.0.0.1:{}/wendril/inbound", pair.b_transport->bound_port());
  const std::string expected = "unknown_key: unknown signing key: " + common::shown_echo(long_name);
  const auto refused_before = [&] {
    const auto failures = pair.b->metrics().snapshot().verify_failures_total;
    auto it = failures.find("unknown_key");
    return it == failures.end() ? std::uint64_t{0} : it->second;
  };
  const std::uint64_t before = refused_before();
  constexpr int kStrangers = 60;
  common::log::ScopedCapture log("warn");
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kStrangers; ++i) {
    auto answer = post(*pair.b_engine.runtime(), options, url, bytes_of("let me in"));
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(answer->status, 403u);
    EXPECT_EQ(answer->body, expected);
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  EXPECT_LE(expected.size(), common::kEchoLimit + 64);
  EXPECT_EQ(refused_before() - before, std::uint64_t{kStrangers});
  // The server tells of a refused certificate in its own line, naming the
  // keys, at most once a second for one name; dispatch's refusal lines say
  // nothing more of it.
  std::size_t refusal_lines = 0;
  for (const auto& event : log.events()) {
    // At most an echo of the name and the fixed words around it.
    for (const auto& field : event.fields) EXPECT_LE(field.value.size(), common::kEchoLimit + 96) << field.name;
    if (const auto* e = event.field("event")) {
      if (*e == "wendril.https.client_certificate_refused") ++refusal_lines;
      EXPECT_NE(*e, "wendril.dispatch_inbound.verify_rejected");
    }
  }
  EXPECT_GE(refusal_lines, 1u);
  EXPECT_LE(refusal_lines, static_cast<std::size_t>(seconds.count()) + 1);
}

// node-b stops, as a process that ends does, while its acknowledgement of
// node-a's durable text is on its way: node-b's URL of node-a leads to a
// peer that reads the request and never answers. An answer that could not
// go because the runtime stopped is normal (its sender's recovery answers
// for it): node-b says so at INFO, and warns of nothing.
TEST(HttpsEndToEnd, AReceiverStoppedWhileItsAnswerIsOnItsWayWarnsOfNothing) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  silent.non_blocking(true);
  HttpsPair<Node> pair(
      {.a_url_at_b = fmt::format("http://127.0.0.1:{}/wendril/inbound", silent.local_endpoint().port())});
  if (!pair.ready()) return;
  pair.start();
  if (testing::Test::HasFatalFailure()) return;
  pair.send("answered as node-b stops");
  std::optional<wendril::runtime::InlineText> text;
  ASSERT_TRUE(common::testing::eventually([&] { return (text = pair.texts->try_next()).has_value(); }));
  text->receipt->handled();
  boost::asio::ip::tcp::socket answer(io);
  boost::system::error_code ec;
  ASSERT_TRUE(common::testing::eventually([&] { return !silent.accept(answer, ec); }));
  answer.non_blocking(false);
  std::string request;
  boost::asio::read_until(answer, boost::asio::dynamic_buffer(request), "\r\n\r\n", ec);
  ASSERT_FALSE(ec) << ec.message();

  common::log::ScopedCapture logs("warn,wendril::wendril=info");
  pair.b_stop->send(true);
  ASSERT_TRUE(common::testing::eventually([&] { return pair.b_ended->load(); }));
  pair.b_engine.TearDown();
  const auto events = logs.events();
  for (const auto& e : events) {
    if (e.level > common::log::Level::Warn) continue;
    const auto* task = e.field("task");
    EXPECT_FALSE(task && *task == "wendril.acknowledge") << common::log::format_line(e);
    EXPECT_NE(e.target, "wendril::wendril") << common::log::format_line(e);
  }
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const common::log::Event& e) {
    const auto* peer = e.field("peer_key_id");
    return e.level == common::log::Level::Info && e.message == "acknowledgement not sent: the runtime stopped" &&
           peer && *peer == "node-a";
  }));
}

TEST(HttpsEndToEnd, AKeyImportedLateLosesNoText) {
  key_imported_late<Node>(false);
  key_imported_late<Node>(true);
}
TEST(HttpsEndToEndPostgres, AKeyImportedLateLosesNoText) {
  key_imported_late<NodePostgres>(false);
  key_imported_late<NodePostgres>(true);
}

}  // namespace
