// Rooting, the trust topology and the delegation graph over an in-memory
// directory: what needs a directory that fails on cue or holds rows no
// database would (attestations naming keys without a row). The directory
// service's rooting runs over the store's directory, as an engine's does.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "backend_services.hpp"
#include "common/encoding.hpp"
#include "common/record.hpp"
#include "common/runtime.hpp"
#include "crypto/primitives.hpp"
#include "crypto/sha.hpp"
#include "daskor/engine/directory_service.hpp"
#include "daskor/engine/topology_queries.hpp"
#include "federation/memory_directory.hpp"
#include "federation/sqlite_directory_support.hpp"
#include "topology_walks.hpp"
#include "verification/python_canonical.hpp"

namespace topology_queries_test {

using daskor::directory::Attestation;
using daskor::directory::KeyRecord;
using daskor::engine::RootingRejection;
using store_test::MemoryDirectory;

class TopologyQueriesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { runtime_ = common::Runtime::create({.worker_threads = 1, .blocking_threads = 1}); }
  static void TearDownTestSuite() {
    runtime_->shutdown();
    runtime_.reset();
  }

  template <class T>
  static T run(common::Task<T> task) {
    return runtime_->block_on(std::move(task));
  }

  // A row of `key_id` with the key of seed byte `own`, signed by the key of
  // seed byte `signer` as `signer_id` over its envelope's canonical bytes.
  static KeyRecord key(const std::string& key_id, std::uint8_t own, const std::string& signer_id, std::uint8_t signer,
                       const std::string& identity_type = "agent") {
    KeyRecord k;
    k.key_id = key_id;
    k.pubkey_ed25519_base64 = common::base64_encode(signing_key(own).public_key());
    k.identity_type = identity_type;
    k.identity_ref = "ref-" + key_id;
    k.registration_envelope = *common::json::parse(R"({"b":[1,2.50],"a":"é"})");
    const std::string content = verification::to_canonical_bytes(k.registration_envelope);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(content.data());
    k.original_content_hash = common::hex_encode(crypto::sha256(std::span(bytes, content.size())));
    k.scrub_signature_classical = common::base64_encode(signing_key(signer).sign(std::span(bytes, content.size())));
    k.scrub_key_id = signer_id;
    return k;
  }

  static crypto::Ed25519SigningKey signing_key(std::uint8_t seed) {
    const std::vector<std::uint8_t> bytes(32, seed);
    return std::move(*crypto::Ed25519SigningKey::from_seed(bytes));
  }

  static std::string pub(std::uint8_t seed) { return common::base64_encode(signing_key(seed).public_key()); }

  static Attestation attestation(const std::string& by, const std::string& of, const std::string& type, int second,
                                 const std::string& envelope = "{}") {
    Attestation a;
    a.attestation_id = fmt::format("{}-{}-{}-{}", by, of, type, second);
    a.attesting_key_id = by;
    a.attested_key_id = of;
    a.attestation_type = type;
    a.asserted_at = common::UtcTime::from_unix_millis(1'767'225'600'000 + second * 1000);
    a.attestation_envelope = *common::json::parse(envelope);
    return a;
  }

  static inline std::shared_ptr<common::Runtime> runtime_;
  std::shared_ptr<MemoryDirectory> dir_ = std::make_shared<MemoryDirectory>();
};

TEST_F(TopologyQueriesTest, RootingVerdicts) {
  dir_->seed_key(key("steward", 1, "steward", 1, "steward"));
  dir_->seed_key(key("agent", 2, "steward", 1));
  KeyRecord edited = key("edited", 3, "steward", 1);
  edited.registration_envelope = *common::json::parse(R"({"b":[1,2.5],"a":"é"})");  // 2.50 no longer
  dir_->seed_key(edited);
  dir_->seed_key(key("empty-signer", 4, "", 1));
  dir_->seed_key(key("", 5, "", 5));

  struct Case {
    std::string key_id;
    std::uint8_t claimed;
    std::string expected;
  };
  const Case cases[] = {
      {"agent", 2, R"({"verdict":"confirmed","chain":{"key_id":"agent","chain":[{"key_id":"agent",)"},
      {"edited", 3,
       R"({"verdict":"rejected","reason":"unsigned_provenance_link","key_id":"edited","signed_by_key_id":"steward",)"
       R"("detail":"original_content_hash mismatch"})"},
      // An empty signer id is looked up like any other.
      {"empty-signer", 4,
       R"({"verdict":"rejected","reason":"not_rooted_at_steward","key_id":"","identity_type":"agent"})"},
  };
  for (const auto& c : cases) {
    const std::string json =
        daskor::engine::rooting_verdict_json(run(daskor::engine::root_binding(dir_, c.key_id, pub(c.claimed))));
    EXPECT_EQ(json.substr(0, c.expected.size()), c.expected) << c.key_id;
  }
}

TEST_F(TopologyQueriesTest, AFailingDirectoryIsAVerdictNotAFailure) {
  dir_->seed_key(key("agent", 2, "steward", 1));
  dir_->failing.insert("lookup_public_key");
  const auto verdict = run(daskor::engine::root_binding(dir_, "agent", pub(2)));
  EXPECT_EQ(daskor::engine::rooting_verdict_json(verdict),
            R"({"verdict":"rejected","reason":"directory_error","detail":"backend: lookup_public_key failed"})");
  const auto chain = run(daskor::engine::provenance_chain(dir_, "agent"));
  ASSERT_FALSE(chain);
  EXPECT_EQ(chain.error().message(), "rooting_directory_error");
}

TEST_F(TopologyQueriesTest, TopologyNodesWithoutARecordAndFailingReads) {
  dir_->seed_key(key("s", 1, "s", 1));
  dir_->seed_attestation(attestation("s", "ghost", "scores", 1, R"({"dimension":"q"})"));
  auto topology = run(daskor::engine::federation_directory_query(dir_, {"s", std::nullopt, std::nullopt, false}));
  ASSERT_TRUE(topology);
  EXPECT_EQ(common::json::to_text(topology->nodes),
            R"([{"key_id":"ghost","identity_type":""},{"key_id":"s","identity_type":"agent","identity_ref":"ref-s"}])");

  // Each read the query makes, failing in turn, fails the whole query.
  for (const char* failing : {"list_attestations_by", "list_attestations_for", "lookup_public_key"}) {
    dir_->failing = {failing};
    auto failed = run(daskor::engine::federation_directory_query(dir_, {"s", std::nullopt, std::nullopt, false}));
    ASSERT_FALSE(failed) << failing;
    EXPECT_EQ(failed.error().message(), fmt::format("backend: {} failed", failing));
  }
  dir_->failing.clear();
  const int before = dir_->calls;
  EXPECT_FALSE(run(daskor::engine::federation_directory_query(dir_, {})));
  EXPECT_EQ(dir_->calls, before);
}

TEST_F(TopologyQueriesTest, DelegationWalkReadsEachKeyOnce) {
  dir_->seed_attestation(attestation("a", "b", "delegates_to", 1));
  dir_->seed_attestation(attestation("b", "a", "delegates_to", 2));
  dir_->seed_attestation(attestation("b", "b", "delegates_to", 3));
  auto graph = run(daskor::engine::delegates_to_graph(dir_, "a", 3));
  ASSERT_TRUE(graph);
  std::vector<std::string> edges;
  for (const auto& e : graph->edges) edges.push_back(fmt::format("{}>{}@{}", e.from_key, e.to_key, e.depth));
  EXPECT_EQ(edges, (std::vector<std::string>{"a>b@1", "b>a@2", "b>b@2"}));
  EXPECT_EQ(dir_->calls, 2);

  // A failure at the second level fails the walk.
  dir_->failing_keys.insert("b");
  auto failed = run(daskor::engine::delegates_to_graph(dir_, "a", 3));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "backend: list_attestations_by failed");
  const int before = dir_->calls;
  EXPECT_FALSE(run(daskor::engine::delegates_to_graph(dir_, "", 3)));
  EXPECT_EQ(dir_->calls, before);
}

// The directory service's rooting over the store's directory, holding what
// its writes would refuse: signers that name each other. The walk stops at
// the key met twice; a chain whose signatures hold but whose keys' standing
// cannot be read is no confirmation.
class TopologyServiceTest : public TopologyQueriesTest {
 protected:
  // One statement in the portable text on the store's lane.
  void execute(const std::string& sql) {
    auto body = [sql](daskor::db::Db& db) { return db.execute(sql); };
    auto done = run(store_.lane->run(body));
    ASSERT_TRUE(done && *done) << sql;
  }
  // A row named by no stored key yet names itself first, then its signer.
  void seed_signed_by(const KeyRecord& k) {
    KeyRecord first = k;
    first.algorithm = "hybrid";
    first.scrub_key_id = k.key_id;
    ASSERT_EQ(store_.insert_row("federation_keys", first), "") << k.key_id;
  }

  store_test::SqliteDirectoryFixture store_{runtime_};
};

TEST_F(TopologyServiceTest, TheServiceStopsALoopOfSignersAndConfirmsNoUnreadableStanding) {
  const KeyRecord ring[] = {key("ring-a", 30, "ring-b", 31), key("ring-b", 31, "ring-c", 32),
                            key("ring-c", 32, "ring-a", 30)};
  for (const auto& k : ring) seed_signed_by(k);
  for (const auto& k : ring)
    execute(fmt::format("UPDATE vistrel.federation_keys SET scrub_key_id = '{}' WHERE key_id = '{}'", k.scrub_key_id,
                        k.key_id));
  seed_signed_by(key("steward", 1, "steward", 1, "steward"));
  const auto service = daskor::engine::directory_service_of(store_.directory);
  EXPECT_EQ(daskor::engine::rooting_verdict_json(run(service.root_binding("ring-b", pub(31)))),
            R"({"verdict":"rejected","reason":"cycle_detected","key_id":"ring-b"})");
  auto raw = run(service.provenance_chain("ring-a"));
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().reason(), "cycle_detected");
  // The steward confirms while its standing reads; not once it cannot be read.
  ASSERT_TRUE(run(service.root_binding("steward", pub(1))));
  execute("ALTER TABLE vistrel.federation_revocations RENAME TO revocations_gone");
  ASSERT_TRUE(run(daskor::engine::root_binding(store_.directory, "steward", pub(1))));
  const auto unread = run(service.root_binding("steward", pub(1)));
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().reason(), "directory_error");
}

}  // namespace topology_queries_test
