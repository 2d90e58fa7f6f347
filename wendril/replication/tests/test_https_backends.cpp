// Two engines, one on SQLite and one on PostgreSQL, converge by rounds over
// HTTPS with mutual TLS: each side's client certificate carries its
// federation key, and the receiving transport hands a frame on with the key
// the handshake proved.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <boost/asio/ip/tcp.hpp>

#include "common/encoding.hpp"
#include "common/time.hpp"
#include "common/watch.hpp"
#include "crypto/sha.hpp"
#include "daskor/engine/in_process_ingest.hpp"
#include "daskor/engine/topology_queries.hpp"
#include "hybrid_test_keys.hpp"
#include "http_test_identity.hpp"
#include "ingest_test_support.hpp"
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
        // As the Wendril object's frame intake does: a frame is not
        // dispatched, its sender hears at once that it was taken (dropped
        // unjudged, the server would answer 503 and the send fail).
        if (envelope->verdict) envelope->verdict->set(wendril::runtime::DispatchVerdict::Kind::taken);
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

// ---------------------------------------------------------------------------
// Records as a peer written from the Parts signs them: its envelope the
// record's own members (the Parts' field names, at the top level), its
// canonical bytes the Parts' Python-compatible canonical JSON, its times
// the Parts' 24-character text, its signatures Ed25519 over those bytes and
// ML-DSA-65 over them followed by the Ed25519 signature. Built here, from the
// Parts, not by this engine's writers and signers.

// The Python-compatible canonical JSON of the Parts: object members in byte
// order of their names, no white space, every character outside printable
// ASCII escaped (these envelopes hold ASCII only).
std::string parts_canonical(const common::json::Value& v) {
  if (v.is_null()) return "null";
  if (v.is_bool()) return v.as_bool() ? "true" : "false";
  if (v.is_number()) return std::string(v.number_text());
  if (v.is_string()) {
    std::string out = "\"";
    for (unsigned char c : v.as_string()) {
      EXPECT_LT(c, 0x80) << "an ASCII envelope";
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 0x20) {
        out += fmt::format("\\u{:04x}", c);
      } else {
        out += static_cast<char>(c);
      }
    }
    return out + "\"";
  }
  if (v.is_array()) {
    std::vector<std::string> items;
    for (const auto& item : v.as_array()) items.push_back(parts_canonical(item));
    return fmt::format("[{}]", fmt::join(items, ","));
  }
  std::vector<std::pair<std::string, const common::json::Value*>> members;
  for (const auto& m : v.as_object()) members.emplace_back(m.name, &m.value);
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> parts;
  for (const auto& [name, value] : members)
    parts.push_back(parts_canonical(common::json::Value(name)) + ":" + parts_canonical(*value));
  return fmt::format("{{{}}}", fmt::join(parts, ","));
}

// A Parts peer's hybrid signer: a test key pair, its halves made over the
// bytes as the Parts make them.
struct PartsSigner {
  const verification::testing::TestSigner& keys;
  std::string digest(const std::string& bytes) const {
    return common::hex_encode(crypto::sha256(verification::testing::bytes_of(bytes)));
  }
  std::string classical(const std::string& bytes) const { return keys.ed_sign_b64(verification::testing::bytes_of(bytes)); }
  std::string pqc(const std::string& bytes) const { return keys.pq_sign_b64(verification::testing::bytes_of(bytes)); }
};

// The same over a deployment's own Ed25519 key (its transport identity's).
struct SeedSigner {
  crypto::Ed25519SigningKey key;
  explicit SeedSigner(const http_test::Identity& id) : key(*crypto::Ed25519SigningKey::from_seed(id.seed)) {}
  std::string digest(const std::string& bytes) const {
    return common::hex_encode(crypto::sha256(verification::testing::bytes_of(bytes)));
  }
  std::string classical(const std::string& bytes) const {
    return common::base64_encode(key.sign(verification::testing::bytes_of(bytes)));
  }
};

std::string parts_time(common::UtcTime t) { return common::format_rfc3339_millis(t); }

// A key's registration of `pubkey` for the identity (`identity_type`,
// `identity_ref`): `registrar` signs an envelope of the record's members.
daskor::directory::KeyRecord parts_registration(const std::string& key_id, const std::string& pubkey,
                                                const std::string& registrar, const auto& signer,
                                                const std::string& identity_type, const std::string& identity_ref,
                                                common::UtcTime valid_from,
                                                std::optional<common::UtcTime> valid_until = std::nullopt) {
  daskor::directory::KeyRecord k;
  k.key_id = key_id;
  k.pubkey_ed25519_base64 = pubkey;
  k.algorithm = "hybrid";
  k.identity_type = identity_type;
  k.identity_ref = identity_ref;
  k.valid_from = k.scrub_timestamp = valid_from;
  k.valid_until = valid_until;
  common::json::Object envelope{{"key_id", key_id},
                                {"pubkey_ed25519_base64", k.pubkey_ed25519_base64},
                                {"identity_type", identity_type},
                                {"identity_ref", k.identity_ref},
                                {"valid_from", parts_time(valid_from)},
                                {"scrub_timestamp", parts_time(valid_from)}};
  if (valid_until) envelope.insert_or_assign("valid_until", common::json::Value(parts_time(*valid_until)));
  k.registration_envelope = common::json::Value(std::move(envelope));
  const auto bytes = parts_canonical(k.registration_envelope);
  k.original_content_hash = signer.digest(bytes);
  k.scrub_signature_classical = signer.classical(bytes);
  k.scrub_key_id = registrar;
  return k;
}

// A key's registration for the identity "ref-{key_id}".
daskor::directory::KeyRecord parts_key(const std::string& key_id, const PartsSigner& own, const std::string& registrar,
                                       const auto& signer, const std::string& identity_type,
                                       common::UtcTime valid_from, std::optional<common::UtcTime> valid_until) {
  return parts_registration(key_id, own.keys.ed_pub_b64(), registrar, signer, identity_type, "ref-" + key_id,
                            valid_from, valid_until);
}

daskor::directory::Revocation parts_revocation(const std::string& id, const std::string& revoked,
                                               const std::string& revoking, const auto& signer,
                                               common::UtcTime at) {
  daskor::directory::Revocation r;
  r.revocation_id = id;
  r.revoked_key_id = revoked;
  r.revoking_key_id = revoking;
  r.revoked_at = r.effective_at = r.scrub_timestamp = at;
  r.revocation_envelope = common::json::Value(common::json::Object{{"revoked_key_id", revoked},
                                                                   {"revoking_key_id", revoking},
                                                                   {"effective_at", parts_time(at)},
                                                                   {"scrub_timestamp", parts_time(at)}});
  const auto bytes = parts_canonical(r.revocation_envelope);
  r.original_content_hash = signer.digest(bytes);
  r.scrub_signature_classical = signer.classical(bytes);
  r.scrub_key_id = revoking;
  return r;
}

daskor::directory::Attestation parts_attestation(const std::string& id, const std::string& attesting,
                                                 const std::string& attested, const auto& signer, common::UtcTime at) {
  daskor::directory::Attestation a;
  a.attestation_id = id;
  a.attesting_key_id = attesting;
  a.attested_key_id = attested;
  a.attestation_type = "vouches_for";
  a.asserted_at = a.scrub_timestamp = at;
  a.attestation_envelope = common::json::Value(common::json::Object{{"attested_key_id", attested},
                                                                    {"attestation_type", "vouches_for"},
                                                                    {"scrub_timestamp", parts_time(at)}});
  const auto bytes = parts_canonical(a.attestation_envelope);
  a.original_content_hash = signer.digest(bytes);
  a.scrub_signature_classical = signer.classical(bytes);
  a.scrub_key_id = attesting;
  return a;
}

std::vector<std::string> directory_case_keys() {
  return {"steward", "victim", "other",        "loner", "expiring", "alice",
          "bob",     "owned",  "fake-steward", "a-agent", "mallory", "node-a"};
}

// A deployment relays to another over mutual TLS, without a trust grant:
// records a peer built from the Parts signed, and records a hostile peer
// made of genuine signatures. The receiver takes what the signatures prove:
// another engine's post-quantum half waits as a half still to come, an
// attestation its signer made before it expired is taken, an operator's
// revocation of its agent's key counts, and a steward's of a key it did not
// register is kept counting for nothing; a steward's revocation re-aimed at
// another key, an attestation turned about another key and a registration
// reused for another are refused, a squatter's row gives way to the
// operator's record, and a key calling itself a steward roots nothing.
void a_peer_gives_only_what_its_signatures_prove(bool relayer_on_postgres) {
  VISTREL_SKIP_WITHOUT_PG();
  engine_test::TempDir dir;
  auto pg = pg_test::Database::migrated();
  const TransportIdentities ids(dir);
  const auto &node_a = ids.a, &node_b = ids.b;
  Node a(dir, "a", relayer_on_postgres ? pg.dsn() : std::string(), ids.keys);  // the relayer
  Node b(dir, "b", relayer_on_postgres ? std::string() : pg.dsn(), ids.keys);  // the receiver
  const PartsSigner steward{verification::testing::signer(0x31)}, victim{verification::testing::signer(0x32)},
      loner{verification::testing::signer(0x33)}, expiring{verification::testing::signer(0x34)},
      completer{verification::testing::signer(0x35)}, squatter{verification::testing::signer(0x36)},
      owner{verification::testing::signer(0x37)};
  const auto long_ago = at(1'700'000'000);
  const auto steward_key = parts_key("steward", steward, "steward", steward, "steward", long_ago, std::nullopt);
  const auto expiring_key =
      parts_key("expiring", expiring, "expiring", expiring, "agent", long_ago, at(1'700'086'400));
  for (Node* node : {&a, &b}) {
    node->put_key("node-a");
    node->put_key("node-b");
    node->put_record(steward_key);
    node->put_record(parts_key("victim", victim, "steward", steward, "agent", long_ago, std::nullopt));
    node->put_record(parts_key("other", victim, "steward", steward, "agent", long_ago, std::nullopt));
    node->put_record(parts_key("loner", loner, "loner", loner, "agent", long_ago, std::nullopt));
    node->put_record(expiring_key);
  }
  // The agent key of the relayer's deployment, its operator's key its
  // registrar.
  const SeedSigner relayers_operator(node_a);
  for (Node* node : {&a, &b})
    node->put_record(parts_key("a-agent", loner, "node-a", relayers_operator, "agent", long_ago, std::nullopt));
  // What the relayer holds, as its own engine might hold it: genuine
  // signatures re-aimed at other members...
  auto re_aimed = parts_revocation("7b6f8e52-3c1a-4d7e-8f90-000000000001", "other", "steward", steward,
                                   at(1'700'000'300));
  re_aimed.revoked_key_id = "victim";
  a.store_unchecked(re_aimed);
  auto about_victim = parts_attestation("7a1a1a1a-0000-4000-8000-000000000003", "alice", "bob",
                                        PartsSigner{store_test::keys_of("alice")}, at(1'700'000'400));
  about_victim.attested_key_id = "victim";
  about_victim.weight = 1.0;
  a.store_unchecked(about_victim);
  auto mallory = parts_key("issued", victim, "steward", steward, "agent", long_ago, std::nullopt);
  mallory.key_id = "mallory";
  mallory.pubkey_ed25519_base64 = squatter.keys.ed_pub_b64();
  a.store_unchecked(mallory);
  // ... and what peers built from the Parts signed: the relayer's operator's
  // revocation of its agent's key,
  // an attestation whose half another engine made with its own key (alice's
  // row holds no ML-DSA-65 key: a half still to come),
  auto completed_elsewhere = parts_attestation("7a1a1a1a-0000-4000-8000-000000000001", "alice", "bob",
                                               PartsSigner{store_test::keys_of("alice")}, at(1'700'000'400));
  completed_elsewhere.scrub_signature_pqc = completer.pqc(parts_canonical(completed_elsewhere.attestation_envelope));
  completed_elsewhere.pqc_completed_at = at(1'700'000'450);
  a.store_unchecked(completed_elsewhere);
  a.store_unchecked(parts_revocation("7b6f8e52-3c1a-4d7e-8f90-000000000003", "a-agent", "node-a", relayers_operator,
                                     at(1'700'000'350)));
  // an attestation its signer made before it expired,
  a.store_unchecked(parts_attestation("7a1a1a1a-0000-4000-8000-000000000002", "expiring", "bob", expiring,
                                      at(1'700'000'500)));
  // a steward's revocation of a key it did not register; and a squatter's
  // key and a key calling itself a steward.
  a.store_unchecked(parts_revocation("7b6f8e52-3c1a-4d7e-8f90-000000000002", "loner", "steward", steward,
                                     at(1'700'000'600)));
  a.store_unchecked(parts_key("owned", squatter, "owned", squatter, "agent", long_ago, std::nullopt));
  a.store_unchecked(parts_key("fake-steward", squatter, "fake-steward", squatter, "steward", long_ago, std::nullopt));

  FrameEndpoint a_in(a, node_a), b_in(b, node_b);
  rep::ReplicationSettings answering;
  answering.key_ids = directory_case_keys;
  auto ra = rep::ReplicationRuntime::start(a.runtime(), a.directory_service(),
                                           {client_to(node_a, node_b, "node-b", b_in.url())}, answering);
  ASSERT_TRUE(ra) << ra.error();
  rep::ReplicationSettings pulling;
  for (auto kind : {EnvelopeKind::key, EnvelopeKind::attestation, EnvelopeKind::revocation}) {
    (*ra)->register_peer("node-b", kind);
    pulling.pairs.push_back({"node-a", kind});
  }
  pulling.cadence = 1s;
  pulling.round_timeout = 3s;
  pulling.key_ids = directory_case_keys;
  auto rb = rep::ReplicationRuntime::start(b.runtime(), b.directory_service(),
                                           {client_to(node_b, node_a, "node-a", a_in.url())}, pulling);
  ASSERT_TRUE(rb) << rb.error();
  a_in.feed(*ra);
  b_in.feed(*rb);
  auto standing = [&](const std::string& key_id) {
    auto s = b.run(b.directory().key_standing(key_id));
    EXPECT_TRUE(s && *s) << key_id;
    return s && *s ? (*s)->unusable : std::optional<std::string>("not held");
  };
  auto held_attestation = [&](const std::string& id) {
    auto found = b.run(b.directory().get_attestation(id));
    return found && *found ? std::optional<daskor::directory::Attestation>(**found) : std::nullopt;
  };
  EXPECT_TRUE(within(
      [&] {
        return held_attestation("7a1a1a1a-0000-4000-8000-000000000001") &&
               held_attestation("7a1a1a1a-0000-4000-8000-000000000002") &&
               b.holds_revocation("7b6f8e52-3c1a-4d7e-8f90-000000000002") &&
               b.run(b.directory().lookup_public_key("fake-steward")).value_or(std::nullopt) &&
               standing("a-agent") && (*rb)->stats().records_refused >= 3;
      },
      30s));
  a.run((*ra)->stop());
  b.run((*rb)->stop());
  EXPECT_EQ(standing("loner"), std::nullopt) << "a steward's revocation of a key it did not register counts for nothing";
  EXPECT_EQ(standing("victim"), std::nullopt) << "the re-aimed revocation is refused";
  EXPECT_EQ(standing("other"), std::nullopt);
  EXPECT_THAT(standing("a-agent"), ::testing::Optional(::testing::StartsWith("key a-agent is revoked")))
      << "its registrar's revocation counts";
  EXPECT_EQ((*rb)->stats().records_refused, 3u) << "the re-aimed revocation, attestation and registration";
  EXPECT_FALSE(held_attestation("7a1a1a1a-0000-4000-8000-000000000003"));
  EXPECT_FALSE(b.run(b.directory().lookup_public_key("mallory")).value_or(std::nullopt));
  auto pending = held_attestation("7a1a1a1a-0000-4000-8000-000000000001");
  ASSERT_TRUE(pending);
  EXPECT_FALSE(pending->scrub_signature_pqc) << "stored pending its own half";
  EXPECT_TRUE(held_attestation("7a1a1a1a-0000-4000-8000-000000000002")) << "signed before its signer expired";
  EXPECT_THAT(standing("expiring"), ::testing::Optional(::testing::StartsWith("key expiring has expired")));
  // The squatter's row is stored, speaks for nothing, and gives way to the
  // operator's record of the key.
  auto fake = b.run(b.directory().root_binding("fake-steward", squatter.keys.ed_pub_b64()));
  ASSERT_FALSE(fake);
  EXPECT_TRUE(fake.error().is<daskor::engine::RootingRejection::NotRootedAtSteward>()) << fake.error().kind();
  auto genuine = parts_key("owned", owner, "owned", owner, "agent", long_ago, std::nullopt);
  auto squatted = b.run(b.directory().lookup_public_key("owned"));
  ASSERT_TRUE(squatted && *squatted);
  EXPECT_EQ((*squatted)->pubkey_ed25519_base64, squatter.keys.ed_pub_b64());
  b.put_record(genuine);
  auto owned = b.run(b.directory().lookup_public_key("owned"));
  ASSERT_TRUE(owned && *owned);
  EXPECT_EQ((*owned)->pubkey_ed25519_base64, owner.keys.ed_pub_b64());
}

TEST(ReplicationOverHttps, APeerGivesOnlyWhatItsSignaturesProveToAPostgresReceiver) {
  a_peer_gives_only_what_its_signatures_prove(false);
}
TEST(ReplicationOverHttps, APeerGivesOnlyWhatItsSignaturesProveToASqliteReceiver) {
  a_peer_gives_only_what_its_signatures_prove(true);
}

// ---------------------------------------------------------------------------
// Whom a key speaks for, over mutual TLS between deployments: each record
// below signed as a peer built from the Parts signs it, held by one
// deployment and pulled by another in replication's rounds; the receiver's
// ingest, rooting and standing answer by its one rule.

// A seed's Ed25519 key, which signs records and traces alike.
struct TraceKey {
  crypto::Ed25519SigningKey key;
  explicit TraceKey(std::uint8_t fill) : key(ingesttest::key_from_byte(fill)) {}
  std::string pub() const { return ingesttest::public_key_b64(key); }
  std::string digest(const std::string& bytes) const {
    return common::hex_encode(crypto::sha256(verification::testing::bytes_of(bytes)));
  }
  std::string classical(const std::string& bytes) const {
    return common::base64_encode(key.sign(verification::testing::bytes_of(bytes)));
  }
};

// A trace of the agent "agent-hash" signed by `key` as `key_id`, as the
// receiver's ingest stores or refuses it: "stored", or its refusal's text.
std::string ingest_of(Node& node, const std::string& key_id, const TraceKey& key, const std::string& trace_id) {
  ingesttest::TraceSpec spec;
  spec.trace_id = trace_id;
  spec.key_id = key_id;
  auto stored = node.run(daskor::engine::store_captured_batch(
      node.cell(), ingesttest::body_of(ingesttest::batch_of({ingesttest::signed_trace(spec, key.key)}))));
  return stored ? std::string("stored") : stored.error().message();
}

std::string rooting_of(Node& node, const std::string& key_id, const std::string& pub) {
  auto verdict = node.run(node.directory().root_binding(key_id, pub));
  return verdict ? std::string("confirmed") : std::string(verdict.error().kind());
}

// One deployment's end of the rounds over HTTPS with mutual TLS: its
// endpoint, and once started its replication, which answers every peer it
// names and pulls the trust records of those it pulls from, each second.
class Deployment {
 public:
  Deployment(Node& node, const http_test::Identity& identity, std::string key_id)
      : node_(node), identity_(identity), key_id_(std::move(key_id)), endpoint_(node, identity) {}
  struct Peer {
    const Deployment* deployment;
    bool pulled;
  };
  void start(const std::vector<Peer>& peers, std::vector<std::string> key_ids) {
    std::vector<std::shared_ptr<wendril::runtime::Transport>> transports;
    rep::ReplicationSettings settings;
    settings.cadence = 1s;
    settings.round_timeout = 3s;
    settings.key_ids = [key_ids] { return key_ids; };
    for (std::size_t i = 0; i < peers.size(); ++i) {
      const Deployment& peer = *peers[i].deployment;
      transports.push_back(client_to(identity_, peer.identity_, peer.key_id_, peer.endpoint_.url()));
      if (peers[i].pulled)
        for (auto kind : {EnvelopeKind::key, EnvelopeKind::attestation, EnvelopeKind::revocation})
          settings.pairs.push_back({peer.key_id_, kind, i});
    }
    auto started = rep::ReplicationRuntime::start(node_.runtime(), node_.directory_service(), transports, settings);
    ASSERT_TRUE(started) << started.error();
    replication_ = *started;
    for (std::size_t i = 0; i < peers.size(); ++i)
      for (auto kind : {EnvelopeKind::key, EnvelopeKind::attestation, EnvelopeKind::revocation})
        replication_->register_peer(peers[i].deployment->key_id_, kind, i);
    endpoint_.feed(replication_);
  }
  void stop() {
    if (replication_) node_.run(replication_->stop());
  }
  const rep::ReplicationRuntime& replication() const { return *replication_; }

 private:
  Node& node_;
  const http_test::Identity& identity_;
  std::string key_id_;
  FrameEndpoint endpoint_;
  std::shared_ptr<rep::ReplicationRuntime> replication_;
};

// The seed of a transport identity in a file, for an engine's own key.
std::string seed_file(engine_test::TempDir& dir, const std::string& name, const http_test::Identity& id) {
  const std::string path = dir.file(name + ".seed");
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(id.seed.data()),
                                              static_cast<std::streamsize>(id.seed.size()));
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  return path;
}

// A deployment without a trust grant relays to another what its own engine
// holds (its records stored past its directory's checks), and the receiver
// takes only what its rule allows: a revoked steward's records dated before
// its revocation count for nothing (refused, or kept counting for nothing);
// an expired steward's registration is taken and binds nothing; a steward's
// child (an agent key) binds no other agent, nor a substrate whose reserved
// dimension it then may not emit; a relay's own members (subject_key_ids,
// attestation_evidence) are refused; a key's binding follows its steward's
// revocation at once; what a squatter signed goes with its row; a stripped
// post-quantum half leaves the key's hybrid messages a pending row's.
void a_grantless_relays_records_count_only_by_the_rule(bool receiver_on_postgres) {
  VISTREL_SKIP_WITHOUT_PG();
  engine_test::TempDir dir;
  auto pg = pg_test::Database::migrated();
  const TransportIdentities ids(dir);
  Node a(dir, "a", receiver_on_postgres ? std::string() : pg.dsn(), ids.keys);  // the relayer
  Node b(dir, "b", receiver_on_postgres ? pg.dsn() : std::string(), ids.keys);  // the receiver
  const TraceKey steward_s(0x41), steward_t(0x42), steward_r(0x43), steward_e(0x44), s_child(0x45), t_child(0x46),
      r_child(0x47), late(0x48), for_h(0x49), substrate(0x4a), expired_child(0x4b), squatter(0x4c), owner(0x4d);
  const auto long_ago = at(1'700'000'000);
  const auto june_2025 = at(1'748'736'000);
  // Whole seconds: the envelopes name their times to the millisecond.
  const std::int64_t now = common::utc_now().unix_seconds();
  const auto an_hour_ago = at(now - 3600);
  auto steward_of = [&](const char* id, const TraceKey& k, std::optional<common::UtcTime> until = std::nullopt) {
    return parts_registration(id, k.pub(), id, k, "steward", std::string("ref-") + id, long_ago, until);
  };
  for (Node* node : {&a, &b}) {
    node->put_key("node-a");
    node->put_key("node-b");
    node->put_record(steward_of("steward-s", steward_s));
    node->put_record(steward_of("steward-t", steward_t));
    node->put_record(steward_of("steward-r", steward_r));
    node->put_record(steward_of("steward-e", steward_e, an_hour_ago));
    node->put_record(parts_registration("r-child", r_child.pub(), "steward-r", steward_r, "agent", "agent-r", long_ago));
    // Revoked for key compromise ten minutes ago.
    node->put_revocation(parts_revocation("7c000000-0000-4000-8000-000000000001", "steward-r", "steward-r", steward_r,
                                          at(now - 600)));
  }
  // What the relayer's engine holds: a steward's children for two agents,
  // one of which ("agent-hash", whose traces ingest reads) they bind first.
  a.store_unchecked(parts_registration("t-child", t_child.pub(), "steward-t", steward_t, "agent", "agent-hash",
                                       long_ago));
  a.store_unchecked(parts_registration("s-child", s_child.pub(), "steward-s", steward_s, "agent", "agent-c", long_ago));
  // The revoked steward's records, dated before its revocation.
  a.store_unchecked(parts_registration("late", late.pub(), "steward-r", steward_r, "agent", "agent-hash", june_2025));
  a.store_unchecked(parts_attestation("7c100000-0000-4000-8000-000000000001", "steward-r", "bob", steward_r, june_2025));
  a.store_unchecked(parts_revocation("7c000000-0000-4000-8000-000000000002", "r-child", "steward-r", steward_r,
                                     june_2025));
  // The expired steward's registration, signed while it was in force.
  a.store_unchecked(parts_registration("expired-child", expired_child.pub(), "steward-e", steward_e, "agent",
                                       "agent-e", june_2025));
  // The steward's child registering for another agent and as a substrate,
  // and the substrate's reserved dimension.
  a.store_unchecked(parts_registration("z-for-h", for_h.pub(), "s-child", s_child, "agent", "agent-hash", long_ago));
  a.store_unchecked(parts_registration("z-substrate", substrate.pub(), "s-child", s_child, "substrate_daskor",
                                       "agent-c", long_ago));
  auto uptime = parts_attestation("7c100000-0000-4000-8000-000000000002", "z-substrate", "z-substrate", substrate,
                                  long_ago);
  uptime.attestation_type = "scores";
  uptime.attestation_envelope = common::json::Value(common::json::Object{{"attested_key_id", "z-substrate"},
                                                                         {"attestation_type", "scores"},
                                                                         {"dimension", "system:uptime:v1"},
                                                                         {"scrub_timestamp", parts_time(long_ago)}});
  uptime.original_content_hash = substrate.digest(parts_canonical(uptime.attestation_envelope));
  uptime.scrub_signature_classical = substrate.classical(parts_canonical(uptime.attestation_envelope));
  a.store_unchecked(uptime);
  // A relay's own members beside genuine signatures.
  auto with_subjects = parts_attestation("7c100000-0000-4000-8000-000000000003", "alice", "bob",
                                         PartsSigner{store_test::keys_of("alice")}, long_ago);
  with_subjects.subject_key_ids = {"victim"};
  a.store_unchecked(with_subjects);
  auto evidenced = parts_registration("evidenced", owner.pub(), "evidenced", owner, "agent", "agent-v", long_ago);
  evidenced.attestation_evidence = common::json::Value(common::json::Object{{"note", "the relay's"}});
  a.store_unchecked(evidenced);
  // A squatter's record under a key id and its attestation; its
  // "self-revocation" comes once they are held (nothing its key signs is
  // taken after it).
  a.store_unchecked(parts_registration("squatted", squatter.pub(), "squatted", squatter, "agent", "agent-q", long_ago));
  a.store_unchecked(parts_attestation("7c100000-0000-4000-8000-000000000004", "squatted", "bob", squatter, long_ago));
  // A genuine hybrid record stripped of its ML-DSA-65 key and half.
  const PartsSigner hybrid{verification::testing::signer(0x4e)};
  a.store_unchecked(parts_key("pq-key", hybrid, "pq-key", hybrid, "agent", long_ago, std::nullopt));

  const std::vector<std::string> key_ids{"steward-s", "steward-t", "steward-r", "steward-e", "t-child",
                                         "s-child",   "late",      "r-child",   "expired-child", "z-for-h",
                                         "z-substrate", "alice",   "evidenced", "squatted",  "pq-key"};
  Deployment relayer(a, ids.a, "node-a"), receiver(b, ids.b, "node-b");
  relayer.start({{&receiver, false}}, key_ids);
  receiver.start({{&relayer, true}}, key_ids);
  auto held = [&](const std::string& key_id) { return b.run(b.directory().lookup_public_key(key_id)).value_or(std::nullopt); };
  // Refused: the revoked steward's registration and attestation, the
  // substrate's reserved dimension, the relay's members (two records).
  EXPECT_TRUE(within(
      [&] {
        for (const char* id : {"t-child", "s-child", "expired-child", "z-for-h", "z-substrate", "squatted", "pq-key"})
          if (!held(id)) return false;
        return b.holds_revocation("7c000000-0000-4000-8000-000000000002") &&
               b.run(b.directory().get_attestation("7c100000-0000-4000-8000-000000000004")).value_or(std::nullopt) &&
               receiver.replication().stats().records_refused >= 5;
      },
      30s));
  a.store_unchecked(parts_revocation("7c000000-0000-4000-8000-000000000003", "squatted", "squatted", squatter,
                                     at(1'700'000'100)));
  EXPECT_TRUE(within([&] { return b.holds_revocation("7c000000-0000-4000-8000-000000000003"); }, 30s));
  relayer.stop();
  receiver.stop();

  // No signing time outruns a revocation.
  EXPECT_FALSE(held("late"));
  EXPECT_FALSE(b.run(b.directory().get_attestation("7c100000-0000-4000-8000-000000000001")).value_or(std::nullopt));
  auto r_child_standing = b.run(b.directory().key_standing("r-child"));
  ASSERT_TRUE(r_child_standing && *r_child_standing);
  EXPECT_EQ((*r_child_standing)->unusable, std::nullopt) << "the revoked steward's revocation counts for nothing";
  auto bound = [&](const std::string& key_id) {
    auto b_now = b.run(b.directory().key_binding(key_id));
    EXPECT_TRUE(b_now && *b_now) << key_id;
    return b_now && *b_now ? (*b_now)->binding : daskor::directory::Binding{};
  };
  EXPECT_FALSE(bound("expired-child").speaks) << bound("expired-child").text();
  EXPECT_THAT(bound("expired-child").text(), ::testing::StartsWith("key steward-e of its chain may not vouch for it"));
  // A registrar binds only what it may; the reserved dimension follows.
  EXPECT_EQ(ingest_of(b, "t-child", t_child, "t-1"), "stored");
  EXPECT_THAT(ingest_of(b, "z-for-h", for_h, "z-1"),
              ::testing::StartsWith("verify: signing key z-for-h speaks for no agent here: key z-for-h of its chain was "
                                    "registered by key s-child for another identity"));
  EXPECT_EQ(rooting_of(b, "z-for-h", for_h.pub()), "rooting_unsigned_provenance_link");
  EXPECT_FALSE(bound("z-substrate").speaks);
  EXPECT_FALSE(b.run(b.directory().get_attestation("7c100000-0000-4000-8000-000000000002")).value_or(std::nullopt));
  // The relay's own members are refused.
  EXPECT_FALSE(b.run(b.directory().get_attestation("7c100000-0000-4000-8000-000000000003")).value_or(std::nullopt));
  EXPECT_FALSE(held("evidenced"));
  // Judged at use: the steward's revocation ends its child's binding at once.
  EXPECT_EQ(rooting_of(b, "t-child", t_child.pub()), "confirmed");
  b.put_revocation(parts_revocation("7c000000-0000-4000-8000-000000000004", "steward-t", "steward-t", steward_t,
                                at(1'700'000'200)));
  EXPECT_THAT(ingest_of(b, "t-child", t_child, "t-2"),
              ::testing::StartsWith("verify: signing key t-child speaks for no agent here: key steward-t of its chain "
                                    "may not vouch for it: key steward-t is revoked"));
  EXPECT_EQ(rooting_of(b, "t-child", t_child.pub()), "rooting_broken_provenance_link");
  // What the squatter signed goes with its row.
  auto squatted = b.run(b.directory().key_standing("squatted"));
  ASSERT_TRUE(squatted && *squatted);
  EXPECT_THAT((*squatted)->unusable, ::testing::Optional(::testing::StartsWith("key squatted is revoked")));
  b.put_record(parts_registration("squatted", owner.pub(), "squatted", owner, "agent", "agent-q", long_ago));
  auto genuine = b.run(b.directory().key_standing("squatted"));
  ASSERT_TRUE(genuine && *genuine);
  EXPECT_EQ((*genuine)->key.pubkey_ed25519_base64, owner.pub());
  EXPECT_EQ((*genuine)->unusable, std::nullopt);
  EXPECT_FALSE(b.run(b.directory().get_attestation("7c100000-0000-4000-8000-000000000004")).value_or(std::nullopt));
  // The stripped half: the key's hybrid messages verify as a pending row's.
  const std::string message = "signed by pq-key";
  const auto bytes = verification::testing::bytes_of(message);
  auto verified = b.run(b.directory().verify_hybrid(
      std::vector<std::uint8_t>(bytes.begin(), bytes.end()), "pq-key", hybrid.keys.ed_sign_b64(bytes),
      hybrid.keys.pq_sign_b64(bytes), verification::HybridPolicy::ed25519_fallback(), std::nullopt));
  ASSERT_TRUE(verified) << verified.error().message();
  EXPECT_EQ(verified->name(), "ed25519_fallback");
}

TEST(ReplicationOverHttps, AGrantlessRelaysRecordsCountOnlyByTheRuleAtASqliteReceiver) {
  a_grantless_relays_records_count_only_by_the_rule(false);
}
TEST(ReplicationOverHttps, AGrantlessRelaysRecordsCountOnlyByTheRuleAtAPostgresReceiver) {
  a_grantless_relays_records_count_only_by_the_rule(true);
}

// A trust grant is the power to revoke what its holder gave, and it ends:
// the holder's revocations of the receiver's own key and of its operator's
// key count for nothing; a steward the holder gave binds its child while the
// grant holds and nothing once it is withdrawn. Three deployments: C trusts
// B, which trusts A; a revocation of C's own key that A signed, which B
// holds as an earlier version would, reaches C from B and counts for
// nothing, whatever B's grant.
void a_grant_revokes_what_it_gave_and_ends(bool receiver_on_postgres) {
  VISTREL_SKIP_WITHOUT_PG();
  engine_test::TempDir dir;
  auto pg = pg_test::Database::migrated();
  const TransportIdentities ids(dir);
  const auto node_c = http_test::dev_identity((dir.path() / "b").string(), "node-c", 121);
  auto keys = ids.keys;
  keys.emplace("node-c", node_c.public_b64());
  Node a(dir, "a", receiver_on_postgres ? std::string() : pg.dsn(), keys);
  Node b(dir, "b", receiver_on_postgres ? pg.dsn() : std::string(), keys, LocalKey{"node-b", seed_file(dir, "b", ids.b)});
  Node c(dir, "c", {}, keys, LocalKey{"node-c", seed_file(dir, "c", node_c)});
  const SeedSigner a_signs(ids.a);
  const TraceKey operators(0x51), sa(0x52), sa_child(0x53);
  const auto long_ago = at(1'700'000'000);
  for (Node* node : {&a, &b, &c})
    for (const char* key : {"node-a", "node-b", "node-c"}) node->put_key(key);
  for (Node* node : {&a, &b})
    node->put_record(parts_registration("operators-key", operators.pub(), "operators-key", operators, "agent",
                                        "agent-o", long_ago));
  b.grant_trust("node-a");
  c.grant_trust("node-b");
  // What A gives: its own steward and the steward's child, and A's
  // revocations of B's own key and of B's operator's key, taking effect in a
  // year (they count at A, which its engine's own rule would keep refusing
  // B's certificate for otherwise).
  const auto next_year = at(common::utc_now().unix_seconds() + 365 * 86'400);
  a.store_unchecked(parts_registration("steward-a", sa.pub(), "steward-a", sa, "steward", "ref-steward-a", long_ago));
  a.store_unchecked(parts_registration("sa-child", sa_child.pub(), "steward-a", sa, "agent", "agent-hash", long_ago));
  a.store_unchecked(parts_revocation("7d000000-0000-4000-8000-000000000001", "node-b", "node-a", a_signs, next_year));
  a.store_unchecked(
      parts_revocation("7d000000-0000-4000-8000-000000000002", "operators-key", "node-a", a_signs, next_year));
  // And the relay's: A's revocation of C's own key, held by B unjudged.
  b.store_unchecked(parts_revocation("7d000000-0000-4000-8000-000000000003", "node-c", "node-a", a_signs, next_year));

  const std::vector<std::string> key_ids{"node-a", "node-b", "node-c", "operators-key", "steward-a", "sa-child"};
  Deployment da(a, ids.a, "node-a"), db(b, ids.b, "node-b"), dc(c, node_c, "node-c");
  da.start({{&db, false}}, key_ids);
  db.start({{&da, true}, {&dc, false}}, key_ids);
  dc.start({{&db, true}}, key_ids);
  EXPECT_TRUE(within(
      [&] {
        return b.run(b.directory().lookup_public_key("sa-child")).value_or(std::nullopt) &&
               b.holds_revocation("7d000000-0000-4000-8000-000000000001") &&
               b.holds_revocation("7d000000-0000-4000-8000-000000000002") &&
               c.holds_revocation("7d000000-0000-4000-8000-000000000003");
      },
      30s));
  da.stop();
  db.stop();
  dc.stop();
  EXPECT_FALSE(b.counts_revocation("7d000000-0000-4000-8000-000000000001"))
      << "a grant holder's revocation of this deployment's own key";
  EXPECT_FALSE(b.counts_revocation("7d000000-0000-4000-8000-000000000002"))
      << "a grant holder's revocation of a key it did not give";
  EXPECT_FALSE(c.counts_revocation("7d000000-0000-4000-8000-000000000003"))
      << "a relayed revocation of this deployment's own key";
  EXPECT_TRUE(b.counts_revocation("7d000000-0000-4000-8000-000000000003")) << "as the relay holds it";
  // The steward A gave binds its child while A's grant holds.
  EXPECT_EQ(ingest_of(b, "sa-child", sa_child, "sa-1"), "stored");
  auto withdrawn = b.run(b.directory().revoke_trust("node-a", "operator"));
  ASSERT_TRUE(withdrawn) << withdrawn.error().message();
  EXPECT_THAT(ingest_of(b, "sa-child", sa_child, "sa-2"),
              ::testing::StartsWith("verify: signing key sa-child speaks for no agent here: its chain ends at key "
                                    "steward-a, which no trust anchor of this directory gave"));
  EXPECT_EQ(rooting_of(b, "sa-child", sa_child.pub()), "rooting_not_rooted_at_steward");
}

TEST(ReplicationOverHttps, AGrantRevokesWhatItGaveAndEndsAtASqliteReceiver) { a_grant_revokes_what_it_gave_and_ends(false); }
TEST(ReplicationOverHttps, AGrantRevokesWhatItGaveAndEndsAtAPostgresReceiver) { a_grant_revokes_what_it_gave_and_ends(true); }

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
