// The directory's rules as the engine's directory service runs them, over
// the store's directory on both backends: what a rule refuses never reaches
// the rows, and what it admits is stored as the store's write stores it.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "admission_test_records.hpp"
#include "backend_services.hpp"
#include "common/encoding.hpp"
#include "common/json.hpp"
#include "common/wall_clock.hpp"
#include "counting_lane.hpp"
#include "crypto/sha.hpp"
#include "daskor/engine/axis_schemas.hpp"
#include "daskor/engine/directory_service.hpp"
#include "daskor/engine/engine_slot.hpp"
#include "daskor/engine/ops/derived.hpp"
#include "daskor/engine/trust_gate.hpp"
#include "daskor/groups/family.hpp"
#include "daskor/rules/axis_schema.hpp"
#include "daskor/rules/verify_refusal.hpp"
#include "database_directory_backends.hpp"
#include "detection_event_records.hpp"
#include "directory_service_fixture.hpp"
#include "directory_test_support.hpp"
#include "engine_test_support.hpp"
#include "key_directory_test_records.hpp"
#include "pg_test_support.hpp"

namespace test_directory_service {

using store_test::DirectoryBackendTest;

// Tests built on this fixture go through service_ for the rules under test and through dir() to
// plant rows or read back what was stored, so an outcome is confirmed independently of the
// service's own answer.
class DirectoryServiceTest : public engine_test::DirectoryServiceFixture {};

// The axis schema of "scores" attestations.

namespace axis_schemas {

using daskor::engine::PinnedAxisSchemas;
using Blobs = std::map<std::string, std::string>;

// Gives the digest under which a text is both pinned and stored, so a pin and its blob agree. The
// cast views the characters as bytes without copying them, so the text must outlive the call.
inline std::string sha256_hex(std::string_view text) {
  return common::hex_encode(
      crypto::sha256(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
}

// Has the length of a SHA-256 digest in hexadecimal. The parentheses matter: with braces the
// string would hold the two characters 64 and 'f' instead of 64 copies of 'f'.
inline const std::string kFailingDigest(64, 'f');

// The bytes under a digest from `blobs`; kFailingDigest fails as storage.
inline common::Task<daskor::engine::PinnedAxisSchemas::Fetched> fetch_from(std::shared_ptr<const Blobs> blobs,
                                                                           std::string sha256) {
  using Fetched = daskor::engine::PinnedAxisSchemas::Fetched;
  using daskor::engine::SchemaResolverError;
  // Checked before the map is searched, so a storage failure stays distinct from a digest that is
  // merely absent. The first surfaces as schema_resolver_backend, the second as
  // schema_resolver_blob_missing.
  if (sha256 == kFailingDigest)
    co_return common::make_unexpected(SchemaResolverError(SchemaResolverError::Backend{"disk on fire"}));
  // The map is held by a shared pointer taken by value, so the coroutine's own frame keeps it
  // alive for as long as the task may still run.
  auto it = blobs->find(sha256);
  // An absent blob is a successful fetch with no bytes. Deciding that a pinned schema must exist
  // is left to the caller of the fetch.
  if (it == blobs->end()) co_return Fetched(std::nullopt);
  co_return Fetched(std::vector<std::uint8_t>(it->second.begin(), it->second.end()));
}

// Admits a numeric score of at most 1 and requires it; any other member must be a string. A
// dimension therefore passes as an additional property, while a score of 7 breaks the maximum and
// an integer confidence breaks the additional-property rule, which makes two separate violations.
inline constexpr std::string_view kCodingSchema =
    R"({"$schema":"https://json-schema.org/draft/2020-12/schema","type":"object",)"
    R"("properties":{"score":{"type":"number","maximum":1}},"required":["score"],"additionalProperties":)"
    R"({"type":"string"}})";

}  // namespace axis_schemas

TEST_P(DirectoryServiceTest, ScoresEnvelopesMeetTheirAxisSchema) {
  using namespace store_test::fed_attestation;
  using namespace axis_schemas;
  using daskor::directory::Attestation;
  seed_keys({"alice", "bob"});
  // Cut off after the colon, so it cannot be parsed as JSON at all. The blob {"type": 5} below
  // does parse but is no valid schema, and the two end in different error kinds.
  const std::string not_json = "{\"type\": ";
  auto blobs = std::make_shared<Blobs>(Blobs{{sha256_hex(kCodingSchema), std::string(kCodingSchema)},
                                             {sha256_hex(not_json), not_json},
                                             {sha256_hex("{\"type\": 5}"), "{\"type\": 5}"}});
  // Each axis stands for one way a look-up can end: a usable schema, bytes that are not JSON, JSON
  // that is no schema, a digest no blob has, and a digest whose fetch fails. An axis left out,
  // such as music, has no pin and its envelopes are not checked.
  std::map<std::string, std::string, std::less<>> pins{{"coding", sha256_hex(kCodingSchema)},
                                                       {"broken", sha256_hex(not_json)},
                                                       {"uncompilable", sha256_hex("{\"type\": 5}")},
                                                       {"missing", std::string(64, '0')},
                                                       {"failing", kFailingDigest}};
  // The lambda is no coroutine itself; it returns the task of fetch_from, whose parameters own the
  // map pointer and the digest. The task therefore refers to nothing inside the lambda.
  PinnedAxisSchemas::Fetch fetch = [blobs](std::string sha256) { return fetch_from(blobs, std::move(sha256)); };
  service_.install_axis_schemas(std::make_shared<PinnedAxisSchemas>(std::move(pins), std::move(fetch)));

  // Numbers the attestation ids, so that no case runs into a row an earlier one stored. The first
  // record gets an id ending in 000000000001; {:012} pads with zeros to keep the UUID's shape.
  int next_id = 0;
  auto scored = [&](std::string type, std::string dimension, common::json::Value score, bool extra) {
    // The dimension goes in first and the score is then set with insert_or_assign, which replaces
    // a score the envelope may already hold instead of keeping the old one.
    auto envelope = with({{"dimension", dimension.c_str()}});
    envelope.insert_or_assign("score", std::move(score));
    // An integer where the coding schema wants a string, so this member alone adds one violation.
    if (extra) envelope.insert_or_assign("confidence", common::json::Value(std::int64_t{3}));
    auto a = attestation(std::move(type), "bob", std::move(envelope));
    a.attestation_id = fmt::format("00000000-0000-4000-8000-{:012}", ++next_id);
    return a;
  };
  const common::json::Value in_range(0.5), too_high(std::int64_t{7});
  // The violations the validator reports for the bad envelope: a score
  // above its maximum and a member outside the schema's properties.
  const auto bad = scored("scores", "capacity:coding:v1", too_high, true);
  // The expected count comes from running the validator directly on the same envelope, so the case
  // below compares the service's count with the validator's and does not fix a number of its own.
  const auto violations =
      daskor::rules::validate_axis_schema(*common::json::parse(kCodingSchema), bad.attestation_envelope);
  ASSERT_TRUE(violations);
  // With a single violation, a service that stopped at the first one would give the same count,
  // and the case about counting them all would show nothing.
  ASSERT_GE(violations->size(), 2u);

  struct Case {
    const char* name;
    Attestation record;
    std::string error_prefix;  // empty: admitted
    std::string kind = "";
    // An empty suffix or prefix matches any text, so cases that leave one out are judged by their
    // remaining fields.
    std::string error_suffix = "";
  };
  // The axis is the middle part of the dimension: capacity:broken:v2 is looked up under the pin
  // "broken", and the error names axis=broken. The pin carries no version, so v1 and v2 would meet
  // the same schema.
  const std::vector<Case> cases{
      {"a conforming envelope", scored("scores", "capacity:coding:v1", in_range, false), ""},
      {"every violation counted", bad,
       "envelope schema violation for dimension \"capacity:coding:v1\" (axis=\"coding\"): ",
       "federation_envelope_schema_violation", fmt::format(": {} violation(s)", violations->size())},
      {"an axis without a pinned schema", scored("scores", "capacity:music:v1", too_high, true), ""},
      {"another type is not checked", scored("vouches_for", "capacity:coding:v1", too_high, true), ""},
      {"a schema that does not compile", scored("scores", "capacity:uncompilable:v1", in_range, false), "",
       "federation_envelope_schema_violation", ": 1 violation(s)"},
      {"schema bytes that are not JSON", scored("scores", "capacity:broken:v2", in_range, false),
       fmt::format("backend: schema resolver: axis schema bytes are not valid JSON (axis=broken, sha256={}): ",
                   sha256_hex(not_json)),
       "federation_backend", " (schema_resolver_not_json)"},
      {"a pinned schema not stored", scored("scores", "capacity:missing:v1", in_range, false),
       fmt::format("backend: schema resolver: axis schema not found in blob storage (axis=missing, sha256={}) "
                   "(schema_resolver_blob_missing)",
                   std::string(64, '0')),
       "federation_backend"},
      {"storage failing", scored("scores", "capacity:failing:v1", in_range, false),
       "backend: schema resolver: backend: disk on fire (schema_resolver_backend)", "federation_backend"},
  };
  for (const auto& c : cases) {
    auto put = run(service_.put_attestation(c.record));
    // Both fields have to be empty for a case to count as admitted. The schema that does not
    // compile has no prefix but does name a kind, so it is still expected to be refused.
    if (c.error_prefix.empty() && c.kind.empty()) {
      EXPECT_TRUE(put) << c.name << ": " << put.error().message();
      continue;
    }
    // Has to be an ASSERT, since the lines after it read the error, which exists only when the
    // write was refused.
    ASSERT_FALSE(put) << c.name;
    EXPECT_TRUE(put.error().message().starts_with(c.error_prefix)) << c.name << ": " << put.error().message();
    EXPECT_TRUE(put.error().message().ends_with(c.error_suffix)) << c.name << ": " << put.error().message();
    if (!c.kind.empty()) {
      EXPECT_EQ(put.error().kind(), c.kind) << c.name;
    }
  }
  auto listed = run(dir().list_attestations_for("bob"));
  ASSERT_TRUE(listed);
  // The conforming envelope, the music one and the vouches_for one. The five refused records left
  // no row for bob.
  EXPECT_EQ(listed->size(), 3u);

  // Back to the resolver a service starts with: nothing is checked.
  service_.install_axis_schemas(nullptr);
  // The record that was refused for its violations above, so its admission now can only come from
  // the schemas having been taken out.
  auto again = bad;
  again.attestation_id = "00000000-0000-4000-8000-999999999999";
  auto put = run(service_.put_attestation(again));
  EXPECT_TRUE(put) << put.error().message();
}

// The trust gate of signed writes.

namespace trust_gate {

using daskor::FederationError;
using daskor::TrustScoringError;
using daskor::engine::AdmissionGate;

// A scorer that gives one prepared answer and records how it was asked, so a test can tell a gate
// that skipped the scorer from one that asked and accepted the answer.
class FixedScorer final : public daskor::directory::TrustScoring {
 public:
  explicit FixedScorer(common::Result<double, TrustScoringError> answer) : answer_(std::move(answer)) {}
  common::Task<common::Result<double, TrustScoringError>> score_key(std::string key_id,
                                                                    std::uint32_t recursion_depth) override {
    ++calls;
    last_key = key_id;
    last_depth = recursion_depth;
    // Returns a copy of the member, so the prepared answer is still there for a further call.
    co_return answer_;
  }
  int calls = 0;
  std::string last_key;
  std::uint32_t last_depth = 0;

 private:
  common::Result<double, TrustScoringError> answer_;
};

// A plain test and not a parameterised one: the gate is called directly with a stand-alone scorer,
// so no directory or backend takes part and a small runtime is enough to drive the task.
TEST(TrustGate, JudgesTheSignersScoreAgainstTheThreshold) {
  auto runtime = common::Runtime::create({.worker_threads = 1, .blocking_threads = 1});
  using R = common::Result<double, TrustScoringError>;
  const auto not_found = R(common::make_unexpected(TrustScoringError(TrustScoringError::KeyNotFound{"k1"})));
  const auto broken = R(common::make_unexpected(TrustScoringError(TrustScoringError::Backend{"disk full"})));
  struct Case {
    const char* name;
    R answer;
    double threshold;
    bool scorer_asked;
    const char* refusal;  // nullptr: admitted; "": refused as below the threshold, whatever the text
  };
  // The bound is inclusive: 0.5 passes a threshold of 0.5 while 0.49 does not. A threshold of zero
  // or less admits without asking, even where the scorer would fail. An unknown key counts as
  // score 0, but a storage failure keeps its own error. Infinity is refused although it is greater
  // than the threshold, so a score must be finite as well as high enough.
  const std::vector<Case> cases{
      {"zero threshold never asks", not_found, 0.0, false, nullptr},
      {"negative threshold never asks", R(0.0), -1.0, false, nullptr},
      {"equal score admits", R(0.5), 0.5, true, nullptr},
      {"higher score admits", R(0.9), 0.5, true, nullptr},
      {"lower score refused", R(0.49), 0.5, true, "trust score 0.49 for key_id=k1 is below threshold 0.5"},
      {"unknown key scores zero", not_found, 0.5, true, "trust score 0 for key_id=k1 is below threshold 0.5"},
      {"scorer storage failure", broken, 0.5, true, "backend: trust_scoring: backend: disk full"},
      {"NaN score refused", R(std::nan("")), 0.5, true, ""},
      {"infinite score refused", R(std::numeric_limits<double>::infinity()), 0.5, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new scorer for each case, so the call count starts from zero and can be compared with 0 or
    // 1.
    auto scorer = std::make_shared<FixedScorer>(c.answer);
    // The 3 is the gate's recursion depth. It differs from the scorer's initial 0, so finding 3 in
    // last_depth proves that the gate handed it on.
    auto outcome = runtime->block_on(daskor::engine::trust_scoring(AdmissionGate{scorer, c.threshold, 3}, "k1"));
    EXPECT_EQ(scorer->calls, c.scorer_asked ? 1 : 0);
    if (c.scorer_asked) {
      EXPECT_EQ(scorer->last_key, "k1");
      EXPECT_EQ(scorer->last_depth, 3u);
    }
    if (c.refusal == nullptr) {
      EXPECT_TRUE(outcome) << outcome.error().message();
    } else if (*c.refusal == '\0') {
      ASSERT_FALSE(outcome);
      // The kind of error is enough here. For NaN and infinity the test leaves open how the score
      // is written in the message.
      EXPECT_TRUE(outcome.error().is<FederationError::TrustBelowThreshold>());
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().message(), c.refusal);
    }
  }
  runtime->shutdown();
}

}  // namespace trust_gate

// The gate judges the signer before the store sees the row: a refused
// attestation or revocation leaves nothing behind, and without a gate the
// same rows are stored.
TEST_P(DirectoryServiceTest, TheTrustGateRefusesALowScoredSignerBeforeItsRowIsWritten) {
  using namespace store_test::fed_attestation;
  using store_test::key_records::key_revocation;
  // alice signs the attestation and steward signs the revocation, as the refusals below name them.
  // Both have valid keys in the directory, so what stops their writes is the score and not a
  // missing signer.
  seed_keys({"alice", "bob", "steward"});
  under_.seed_key(store_test::key_records::steward_issued_key("k1"));
  // The scorer knows no key, so each signer it is asked about scores 0 and falls below 0.5.
  service_.install_admission_gate(
      daskor::engine::AdmissionGate{std::make_shared<store_test::key_records::UnknownKeys>(), 0.5, 1});
  const auto scored = attestation("scores", "bob", with({{"dimension", "capacity:coding:v1"}}));
  const auto revocation = key_revocation("4b6f8e52-3c1a-4d7e-8f90-1a2b3c4d5e6f", "k1", 1'700'000'200);

  auto attested = run(service_.put_attestation(scored));
  ASSERT_FALSE(attested);
  EXPECT_EQ(attested.error().message(), "trust score 0 for key_id=alice is below threshold 0.5");
  auto revoked = run(service_.put_revocation(revocation));
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().message(), "trust score 0 for key_id=steward is below threshold 0.5");
  // admit_writer applies the same gate to a key id alone, with no row involved. Only the error's
  // type is checked here, as the two writes above already fix the text.
  auto claim = run(service_.admit_writer("steward"));
  ASSERT_FALSE(claim);
  EXPECT_TRUE(claim.error().is<daskor::FederationError::TrustBelowThreshold>());
  // A write without a signer is left to the write's own refusal.
  EXPECT_TRUE(run(service_.admit_writer("")));
  // Read through dir(), beneath the service, so the count shows what is in the rows whatever the
  // gate says.
  EXPECT_EQ(run(dir().list_attestations_for("bob"))->size(), 0u);
  EXPECT_EQ(run(dir().revocations_for("k1"))->size(), 0u);

  // An empty optional takes the gate away. The same two records are then sent again unchanged, so
  // the gate is the only difference between refusal and admission.
  service_.install_admission_gate(std::nullopt);
  auto stored = run(service_.put_attestation(scored));
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_TRUE(*stored);
  // Goes through put_revocation_if_new, which also reports whether the row was new. True here
  // confirms that the refused attempt with the same revocation left nothing behind.
  auto first = run(service_.put_revocation_if_new(revocation));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(*first);
  EXPECT_EQ(run(dir().list_attestations_for("bob"))->size(), 1u);
  EXPECT_EQ(run(dir().revocations_for("k1"))->size(), 1u);
}

// An occurrence hands out its encryption keys while it speaks for its
// identity: bound, with keys, and before its valid_until.
TEST_P(DirectoryServiceTest, EncryptionKeysOnlyForBoundUnexpiredOccurrences) {
  seed_keys({"id", "occ-open", "occ-expired", "occ-later", "occ-bare"});
  // Both strings have the length of real base64: 43 characters and one padding sign decode to 32
  // bytes, and 1579 with one padding sign to 1184 bytes.
  const daskor::directory::EncryptionPubkeys keys{std::string(43, 'A') + "=", std::string(1579, 'A') + "="};
  // Writes straight to the directory, so the service's read is the only part of it under test. The
  // lambda has to return void because ASSERT_TRUE leaves by a plain return; a failure ends this
  // lambda and not the whole test.
  auto put_occurrence = [&](const char* occurrence, std::optional<common::UtcTime> valid_until,
                            std::optional<daskor::directory::EncryptionPubkeys> published) {
    daskor::groups::IdentityOccurrence o;
    o.identity_key_id = "id";
    o.occurrence_key_id = occurrence;
    o.device_class = "laptop";
    o.asserted_at = common::UtcTime::from_unix_seconds(1'700'000'100);
    o.valid_until = valid_until;
    o.encryption_pubkeys = std::move(published);
    ASSERT_TRUE(run(dir().put_identity_occurrence(std::move(o)))) << occurrence;
  };
  put_occurrence("occ-open", std::nullopt, keys);
  // The expiry is taken relative to the present, one hour back here and one hour ahead for
  // occ-later, so the cases hold whenever the test is run.
  put_occurrence("occ-expired", store_test::hours_from_now(-1), keys);
  put_occurrence("occ-later", store_test::hours_from_now(1), keys);
  put_occurrence("occ-bare", std::nullopt, std::nullopt);
  struct Case {
    const char* occurrence;
    bool has_keys;
  };
  // occ-unknown was never bound. It is expected to give the same answer as an expired or keyless
  // occurrence: a successful look-up with no keys, not an error.
  for (const Case c : {Case{"occ-open", true}, Case{"occ-expired", false}, Case{"occ-later", true},
                       Case{"occ-bare", false}, Case{"occ-unknown", false}}) {
    auto found = run(service_.encryption_pubkeys_for_occurrence(c.occurrence));
    ASSERT_TRUE(found) << c.occurrence << ": " << found.error().message();
    // Two layers are told apart: found says whether the look-up worked, and the optional inside it
    // whether there are keys to hand out.
    EXPECT_EQ(found->has_value(), c.has_keys) << c.occurrence;
    // The EXPECT above does not stop the test, so the optional is tested again before it is
    // dereferenced.
    if (c.has_keys && *found) {
      EXPECT_EQ(**found, keys);
    }
  }
}

// An occurrence look-up that fails is no occurrence without keys: the
// service answers with the look-up's own error.
TEST_P(DirectoryServiceTest, AFailedOccurrenceLookupIsTheLookupsError) {
  // With the table renamed, the query itself fails. An empty table would only give no rows, which
  // is a proper answer and not an error.
  execute("ALTER TABLE vistrel.federation_identity_occurrences RENAME TO occurrences_gone");
  // The same look-up made directly on the directory supplies the error text that the service is
  // then expected to pass on unchanged.
  auto looked_up = run(dir().lookup_identity_for_occurrence("occ"));
  ASSERT_FALSE(looked_up);
  auto pubkeys = run(service_.encryption_pubkeys_for_occurrence("occ"));
  ASSERT_FALSE(pubkeys);
  EXPECT_EQ(pubkeys.error().message(), looked_up.error().message());
  // Equal messages alone could come from both calls failing for some unrelated reason; the prefix
  // ties the failure to storage.
  EXPECT_TRUE(pubkeys.error().message().starts_with("backend: ")) << pubkeys.error().message();
}

// Signatures checked against the directory's keys.

namespace signer_checks {

using store_test::key_records::at;
using store_test::key_records::key_revocation;
using store_test::key_records::Signer;

using engine_test::CountingLane;

}  // namespace signer_checks

TEST_P(DirectoryServiceTest, VerificationThroughTheDirectoryNeedsAKeyInForce) {
  using namespace signer_checks;
  // Two signers with different seeds. The stranger's signature is well formed but made with a key
  // that no row here holds.
  const Signer signer(5), stranger(6);
  const auto now = common::utc_now();
  // Offsets are counted from a single reading of the clock, so the windows built below are
  // consistent with one another.
  const auto hours = [&now](int h) { return *now.plus(std::chrono::hours(h)); };
  seed_keys({"steward"});
  // All these rows carry the same signer's keys under different ids, so one pair of signatures
  // fits each of them and the cases differ only in window, revocation and the post-quantum half.
  // ml_dsa chooses whether the row has that half; without it the row counts as hybrid-pending.
  auto with_window = [&](std::string id, bool ml_dsa, common::UtcTime from, std::optional<common::UtcTime> until) {
    auto k = signer.key(std::move(id), ml_dsa);
    k.valid_from = from;
    k.scrub_timestamp = from;
    k.valid_until = until;
    return k;
  };
  for (const auto& k : {with_window("hybrid", true, at(1'700'000'000), std::nullopt),
                        with_window("pending", false, at(1'700'000'000), std::nullopt),
                        with_window("not-yet", false, hours(24), std::nullopt),
                        with_window("expired", false, at(1'700'000'000), hours(-1)),
                        with_window("expiring", false, at(1'700'000'000), hours(1)),
                        with_window("revoked", true, at(1'700'000'000), std::nullopt),
                        with_window("revoked-later", false, at(1'700'000'000), std::nullopt)})
    ASSERT_TRUE(run(dir().put_public_key(k))) << k.key_id;
  // Unsigned rows as the canonical bootstrap list writes them, while this
  // engine's clock ran a day ahead: one stays so, one is revoked since.
  common::set_wall_clock_offset(std::chrono::hours(24));
  // The seeds hold a key id, an Ed25519 key and an identity type, and no signature. The service
  // fills in the times when it writes the rows, which is why the clock is shifted around the call.
  std::vector<daskor::engine::DirectoryService::PeerSeed> seeds;
  for (const char* id : {"bootstrap-ahead", "bootstrap-revoked"})
    seeds.push_back({.key_id = id, .pubkey_ed25519_base64 = signer.key(id).pubkey_ed25519_base64, .identity_type = "agent"});
  auto seeded = run(service_.add_peers(std::move(seeds)));
  // Set back before the result is asserted. A failing ASSERT returns at once, and the shifted
  // clock would otherwise carry over into the tests that run later in the same process.
  common::set_wall_clock_offset({});
  ASSERT_TRUE(seeded) << seeded.error().message();
  ASSERT_TRUE(run(
      dir().put_revocation(key_revocation("6b6f8e52-3c1a-4d7e-8f90-1a2b3c4d5e6f", "bootstrap-revoked", 1'700'000'500))));
  ASSERT_TRUE(
      run(dir().put_revocation(key_revocation("7b6f8e52-3c1a-4d7e-8f90-1a2b3c4d5e6f", "revoked", 1'700'000'500))));
  auto later = key_revocation("8b6f8e52-3c1a-4d7e-8f90-1a2b3c4d5e6f", "revoked-later", 1'700'000'500);
  // The revocation is already stored but takes effect a day from now, so the key must still
  // verify. It is the effective time that counts, not the presence of a row.
  later.effective_at = hours(24);
  ASSERT_TRUE(run(dir().put_revocation(later)));

  common::json::Object body;
  // The bytes c3 a9 are one accented letter in UTF-8, so the signed text is not pure ASCII and the
  // signatures depend on how such a character is written out.
  body.insert_or_assign("statement", common::json::Value(std::string("caf\xc3\xa9")));
  const common::json::Value envelope(std::move(body));
  // The service receives these bytes and not the envelope, so they must be the same serialisation
  // that the two signatures were made over.
  const std::string bytes = Signer::bytes(envelope);
  const std::string classical = signer.classical(envelope);
  const std::string pqc = signer.pqc(envelope);
  using verification::HybridPolicy;
  // A window of 60 seconds for pending rows. Durations are given as seconds and nanoseconds, so
  // {59, 500'000'000} is 59.5 seconds and is accepted, while {60, 0} is refused: the age must be
  // strictly below the window.
  const auto soft = HybridPolicy::soft_freshness({60, 0});
  struct Case {
    const char* name;
    std::string key_id;
    std::string classical;
    std::optional<std::string> pqc;
    HybridPolicy policy;
    std::optional<verification::HybridDuration> row_age;
    std::string expected;  // the outcome's name, or the error's text (a prefix for crypto texts with times)
  };
  // The state of the key outranks good signatures: "revoked" is refused with both halves valid, at
  // 1'700'000'500, which is 22:21:40Z. Rows "not-yet" and "bootstrap-ahead" both start a day
  // ahead, yet only the first is refused, because the second is unsigned; a revocation still stops
  // such a row. A half missing on one side is refused even under the fallback policy.
  const std::vector<Case> cases{
      {"both halves", "hybrid", classical, pqc, HybridPolicy::strict(), std::nullopt, "hybrid_verified"},
      {"both halves, any policy", "hybrid", classical, pqc, soft, std::nullopt, "hybrid_verified"},
      {"a stranger's classical half", "hybrid", stranger.classical(envelope), pqc, HybridPolicy::strict(), std::nullopt,
       "crypto: Classical signature verification failed: Ed25519"},
      {"no post-quantum half for a hybrid key", "hybrid", classical, std::nullopt, HybridPolicy::ed25519_fallback(),
       std::nullopt, "PQC signature without pubkey (or vice versa) \xe2\x80\x94 both required"},
      {"pending under strict", "pending", classical, std::nullopt, HybridPolicy::strict(), std::nullopt,
       "hybrid-pending row rejected by Strict policy"},
      {"pending under fallback", "pending", classical, std::nullopt, HybridPolicy::ed25519_fallback(), std::nullopt,
       "ed25519_fallback"},
      {"pending and fresh", "pending", classical, std::nullopt, soft, verification::HybridDuration{59, 500'000'000},
       "ed25519_hybrid_pending"},
      {"pending and stale", "pending", classical, std::nullopt, soft, verification::HybridDuration{60, 0},
       "hybrid-pending row rejected by SoftFreshness (row_age Some(60s), window 60s)"},
      {"unknown key", "ghost", classical, pqc, HybridPolicy::ed25519_fallback(), std::nullopt,
       "crypto: verify_unknown_key"},
      {"not yet valid", "not-yet", classical, std::nullopt, HybridPolicy::ed25519_fallback(), std::nullopt,
       "crypto: key not-yet is not yet valid (valid_from "},
      {"expired", "expired", classical, std::nullopt, HybridPolicy::ed25519_fallback(), std::nullopt,
       "crypto: key expired has expired (valid_until "},
      {"an unsigned row written by a clock ahead", "bootstrap-ahead", classical, std::nullopt,
       HybridPolicy::ed25519_fallback(), std::nullopt, "ed25519_fallback"},
      {"an unsigned row written ahead, revoked", "bootstrap-revoked", classical, std::nullopt,
       HybridPolicy::ed25519_fallback(), std::nullopt, "crypto: key bootstrap-revoked is revoked (effective_at "},
      {"expiring later", "expiring", classical, std::nullopt, HybridPolicy::ed25519_fallback(), std::nullopt,
       "ed25519_fallback"},
      {"revoked, both halves valid", "revoked", classical, pqc, HybridPolicy::strict(), std::nullopt,
       "crypto: key revoked is revoked (effective_at 2023-11-14T22:21:40Z)"},
      {"revocation not yet in force", "revoked-later", classical, std::nullopt, HybridPolicy::ed25519_fallback(),
       std::nullopt, "ed25519_fallback"},
  };
  for (const auto& c : cases) {
    auto verified = run(service_.verify_hybrid(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), c.key_id,
                                               c.classical, c.pqc, c.policy, c.row_age));
    // Folds success and failure into one string, so the table can state an outcome's name or an
    // error's text in the same column.
    const std::string got = verified ? std::string(verified->name()) : verified.error().message();
    // A prefix is compared because some messages go on with a time taken from the running clock,
    // which the table cannot know beforehand.
    EXPECT_TRUE(got.starts_with(c.expected)) << c.name << ": " << got;
    // Picks the refusals that come from a key's window or revocation, whose text starts with
    // "crypto: key ". An unknown key reads "crypto: verify_unknown_key" and is left out, since it
    // has a refusal code of its own.
    if (!verified && c.expected.starts_with("crypto: key ")) {
      EXPECT_EQ(daskor::rules::verify_refusal_code(verified.error()), "verify_hybrid_crypto") << c.name;
    }
  }
}

TEST_P(DirectoryServiceTest, VerificationReadsTheKeyAndItsRevocationsAtOnce) {
  using namespace signer_checks;
  const Signer signer(1);
  seed_keys({"steward"});
  under_.seed_key(signer.key("hybrid"));
  under_.seed_key(signer.key("revoked"));
  ASSERT_TRUE(
      run(dir().put_revocation(key_revocation("8b6f8e52-3c1a-4d7e-8f90-1a2b3c4d5e6f", "revoked", 1'700'000'200))));
  // Stored second but effective first: 1'700'000'100 is 22:15:00Z, ahead of the other revocation's
  // 22:16:40Z. The refusal must quote 22:15:00Z, so the earliest effective time decides and not
  // the order of storing.
  auto earlier = key_revocation("9b6f8e52-3c1a-4d7e-8f90-1a2b3c4d5e6f", "revoked", 1'700'000'300);
  earlier.effective_at = at(1'700'000'100);
  ASSERT_TRUE(run(dir().put_revocation(earlier)));
  // Wraps the lane the fixture already uses, so the second service sees the same rows while its
  // jobs are counted. The seeding above went through the fixture and is not in the count.
  auto counting = std::make_shared<CountingLane>(under_.lane);
  auto counted =
      daskor::engine::directory_service_of(std::make_shared<daskor::store::federation::StoreDirectory>(counting));

  const common::json::Value envelope(common::json::Object{{"n", 1}});
  const std::string bytes = Signer::bytes(envelope);
  struct Case {
    const char* key_id;
    std::string expected;  // the outcome's name, or the error's text
  };
  const std::vector<Case> cases{
      {"hybrid", "hybrid_verified"},
      {"revoked", "crypto: key revoked is revoked (effective_at 2023-11-14T22:15:00Z)"},
      {"ghost", "crypto: verify_unknown_key"},
  };
  for (const auto& c : cases) {
    counting->jobs = 0;
    auto verified = run(counted.verify_hybrid(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), c.key_id,
                                              signer.classical(envelope), signer.pqc(envelope),
                                              verification::HybridPolicy::strict(), std::nullopt));
    const std::string got = verified ? std::string(verified->name()) : verified.error().message();
    EXPECT_EQ(got, c.expected) << c.key_id;
    // One job whether the key is in force, revoked or unknown. Reading the key and then its
    // revocations in separate jobs would make this 2, and a revocation could arrive between them.
    EXPECT_EQ(counting->jobs, 1) << c.key_id;
  }
}

TEST_P(DirectoryServiceTest, AUsableSignerIsTheHeldRecordUnchangedByLaterReadings) {
  using namespace signer_checks;
  const Signer signer(2);
  seed_keys({"steward"});
  // Kept apart from the directory, so the record answered later can be compared with what was
  // seeded.
  const auto key = signer.key("hybrid");
  under_.seed_key(key);
  auto first = run(service_.usable_signer("hybrid"));
  ASSERT_TRUE(first) << first.error().message();
  // Its effective time lies in the past, so the revocation is in force at once and the very next
  // look-up of the same key has to refuse it.
  ASSERT_TRUE(
      run(dir().put_revocation(key_revocation("ab6f8e52-3c1a-4d7e-8f90-1a2b3c4d5e6f", "hybrid", 1'700'000'200))));
  auto revoked = run(service_.usable_signer("hybrid"));
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().message(), "crypto: key hybrid is revoked (effective_at 2023-11-14T22:16:40Z)");
  // What was answered before stays as it was read, whatever the directory
  // has read since.
  const daskor::directory::KeyRecord& held = **first;
  // The key's revocation has been read since, but the record handed out earlier still holds the
  // seeded id, both public keys and the envelope. A caller may therefore go on using it, though it
  // does not learn of the revocation from it.
  EXPECT_EQ(held.key_id, key.key_id);
  EXPECT_EQ(held.pubkey_ed25519_base64, key.pubkey_ed25519_base64);
  EXPECT_EQ(held.pubkey_ml_dsa_65_base64, key.pubkey_ml_dsa_65_base64);
  EXPECT_EQ(held.registration_envelope, key.registration_envelope);
}

// A signed federation-tier attestation's admission: its key, dimension,
// cohort label and write scope, then the store's identifiers, composers and
// repeats.
TEST_P(DirectoryServiceTest, FederationAttestationAdmission) {
  using namespace store_test::fed_attestation;
  using daskor::directory::Attestation;
  // Takes the record by value and changes the copy, so the shared vouch stays as it is for the
  // other cases and for the comparisons at the end.
  auto edit = [](Attestation a, auto change) {
    change(a);
    return a;
  };
  struct Case {
    const char* name;
    Attestation record;
    std::string error_prefix;  // empty: admitted
    const char* kind = "";
  };
  const Attestation vouch = attestation("vouches_for", "bob", with({}));
  // The order of the cases matters. The admitted vouch must come before its exact repeat and
  // before the changed weight, which conflicts because both use the same id. The first withdrawal
  // must likewise come before its repeat, which gets through with an unknown attested key and an
  // id that is no UUID just because the earlier row is found first. The type is matched by exact
  // case, so "Withdraws" gets no such treatment and fails on its id.
  const std::vector<Case> cases{
      {"unknown attesting key", edit(vouch, [](Attestation& a) { a.attesting_key_id = "nobody"; }),
       "invalid argument: attesting_key_id nobody does not exist in federation_keys"},
      {"scores without a dimension", attestation("scores", "bob", with({})), "", "federation_dimension_rejected"},
      {"cohort label in another case", edit(vouch, [](Attestation& a) { a.cohort_scope = "Self"; }), "",
       "federation_cohort_scope_rejected"},
      {"family scope without a family", edit(vouch, [](Attestation& a) { a.cohort_scope = "family"; }), "",
       "federation_write_scope_refused"},
      {"content hash not hexadecimal", edit(vouch, [](Attestation& a) { a.original_content_hash = "zz"; }),
       "invalid argument: original_content_hash hex decode: "},
      {"id not a UUID", edit(vouch, [](Attestation& a) { a.attestation_id = "att-1"; }),
       "invalid argument: attestation_id is not a valid UUID: "},
      {"unknown attested key", attestation("vouches_for", "nobody", with({})),
       "invalid argument: FK constraint violated on attestation insert: "},
      {"admitted, a local tier claim ignored",
       edit(vouch,
            [](Attestation& a) {
              a.tier = "local";
              a.daskor_row_hash = "caller's";
            }),
       ""},
      {"the same record again is held", vouch, ""},
      {"other content under the same id", edit(vouch, [](Attestation& a) { a.weight = 0.25; }),
       "conflicts with existing row: attestation_id 0f8fad5b-d9cb-469f-a165-70867728950e already exists with "
       "different content (the row's daskor_row_hash "},
      {"a withdrawal",
       edit(attestation("withdraws", "bob", with({{"references_attestation_id", "x-1"}})),
            [](Attestation& a) { a.attestation_id = "11111111-2222-4333-8444-555555555555"; }),
       ""},
      // Already stored for (type, attester, reference): nothing more is
      // written, and the later checks never run.
      {"the withdrawal repeated",
       edit(attestation("withdraws", "nobody", with({{"references_attestation_id", "x-1"}})),
            [](Attestation& a) { a.attestation_id = "not a uuid"; }),
       ""},
      {"a withdrawal in another letter case is no composer",
       edit(attestation("Withdraws", "bob", with({{"references_attestation_id", "x-1"}})),
            [](Attestation& a) { a.attestation_id = "not a uuid"; }),
       "invalid argument: attestation_id is not a valid UUID: "},
  };
  seed_keys({"alice", "bob"});
  for (const auto& c : cases) {
    auto put = run(service_.put_attestation(c.record));
    // The kind is a C string here, so it is wrapped in a view to test for emptiness; comparing the
    // pointer would not tell.
    if (c.error_prefix.empty() && std::string_view(c.kind).empty()) {
      EXPECT_TRUE(put) << c.name << ": " << put.error().message();
      continue;
    }
    ASSERT_FALSE(put) << c.name;
    EXPECT_TRUE(put.error().message().starts_with(c.error_prefix)) << c.name << ": " << put.error().message();
    if (!std::string_view(c.kind).empty()) {
      EXPECT_EQ(put.error().kind(), c.kind) << c.name;
    }
  }
  auto stored = run(dir().get_attestation("0f8fad5b-d9cb-469f-a165-70867728950e"));
  // Checks the look-up first and then the optional in it, since the lines below dereference both.
  ASSERT_TRUE(stored && *stored);
  // The admitted record claimed the tier "local" and a row hash of its own. The stored row says
  // "federation", and its hash, checked below, is computed from the row itself.
  EXPECT_EQ((*stored)->tier, "federation");
  std::string digest = vouch.original_content_hash;
  // The cast to unsigned char is needed because std::tolower has undefined behaviour for negative
  // values, which a plain char can hold.
  for (char& ch : digest) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // Guards the next check: had the hash been given in lower case already, equality would not show
  // that the store changes its case.
  EXPECT_NE(digest, vouch.original_content_hash) << "given in upper case";
  EXPECT_EQ((*stored)->original_content_hash, digest);
  EXPECT_EQ((*stored)->daskor_row_hash, daskor::directory::row_hash_attestation(**stored));
  // The admitted vouch and the first withdrawal; the repeat stored nothing.
  auto listed = run(dir().list_attestations_for("bob"));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 2u);
  // The same two rows seen from the attester's side. The repeated withdrawal named another
  // attested key, so a second row of it would be missing from bob's list but would show up here.
  auto by_alice = run(dir().list_attestations_by("alice"));
  ASSERT_TRUE(by_alice);
  EXPECT_EQ(by_alice->size(), 2u);
}

// The admission costs no trip of its own: a scope that reads no roster is
// admitted beside the store's key look-up and insert, in one body; a group
// scope reads the key, then the writer's binding and its rosters with their
// removals, as the store's own check did.
TEST_P(DirectoryServiceTest, AnAttestationsAdmissionSharesTheInsertsTrip) {
  using namespace store_test::fed_attestation;
  using daskor::directory::Attestation;
  using signer_checks::CountingLane;
  // "fam" gets a key as well, since the family built below is identified by that key id.
  seed_keys({"alice", "bob", "fam"});
  daskor::groups::Family family;
  family.family_key_id = family.family_name = "fam";
  // alice, who attests in these cases, is made a real member. The refusal of the family scope is
  // thus not caused by a lacking membership.
  family.members.push_back({"alice", at(1'700'000'000), {}});
  family.founded_at = at(1'700'000'000);
  family.consensus_protocol = "majority";
  ASSERT_TRUE(run(dir().put_family(std::move(family))));
  // Set up after the keys and the family are written, so the counts cover nothing but the
  // admissions.
  auto counting = std::make_shared<CountingLane>(under_.lane);
  auto counted =
      daskor::engine::directory_service_of(std::make_shared<daskor::store::federation::StoreDirectory>(counting));

  // Gives each record its own id, so no case is answered as a repeat or conflict of an earlier
  // one, and sets the scope under test.
  auto numbered = [](Attestation a, int n, std::string scope) {
    a.attestation_id = fmt::format("00000000-0000-4000-8000-{:012}", n);
    a.cohort_scope = std::move(scope);
    return a;
  };
  const Attestation vouch = attestation("vouches_for", "bob", with({}));
  struct Case {
    const char* name;
    Attestation record;
    bool stored;
    int trips;
  };
  // Trips are jobs on the counting lane. A refused dimension or label still costs one, because the
  // rule is judged inside the same body that looks up the key. The family scope takes five: one
  // each for the key, the binding, the families, the family's removals and the communities.
  const std::vector<Case> cases{
      {"an open scope", numbered(vouch, 1, "federation"), true, 1},
      {"self", numbered(vouch, 2, "self"), true, 1},
      {"a dimension refused", numbered(attestation("scores", "bob", with({})), 3, "federation"), false, 1},
      {"an unknown label", numbered(vouch, 4, "Self"), false, 1},
      // Key; binding; families, the family's removals; communities. An
      // attestation names no group, so even a member's is refused.
      {"a family scope", numbered(vouch, 5, "family"), false, 5},
  };
  for (const auto& c : cases) {
    // The lane is shared by the cases, so the count starts again before each write.
    counting->jobs = 0;
    auto put = run(counted.put_attestation(c.record));
    EXPECT_EQ(static_cast<bool>(put), c.stored) << c.name << ": " << (put ? "" : put.error().message());
    EXPECT_EQ(counting->jobs, c.trips) << c.name;
  }
  // The federation and self records. This count goes through the fixture's directory, not the
  // counted one.
  EXPECT_EQ(run(dir().list_attestations_for("bob"))->size(), 2u);
}

// Runs the parameterised tests above once for each backend in the list; backend_name makes the
// backend part of the test's name.
INSTANTIATE_TEST_SUITE_P(Backends, DirectoryServiceTest, ::testing::ValuesIn(store_test::database_directory_backends()),
                         store_test::backend_name);

// A detection event reaches the store only once its signature verified
// through the directory, both halves, under the strict policy: every refusal
// of the verification stores nothing.

namespace detection_admission {

using namespace detection_event_records;
using daskor::derived::SignedPutError;

enum class Kind { Sqlite, Postgres };

// Opens a whole engine on a new database for each test, so an event takes the engine's own path
// through put_detection_event and not a service assembled by hand.
class DetectionEventAdmissionTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    if (GetParam() == Kind::Postgres) VISTREL_SKIP_WITHOUT_PG();
    const std::string dsn = engine_test::fresh_database(GetParam() == Kind::Postgres, dir_, db_);
    auto cell = daskor::engine::open_engine(engine_test::sqlite_config(dsn), engine_test::quiet_seams(dir_));
    ASSERT_TRUE(cell) << cell.error().message();
    cell_ = std::move(*cell);
    // One key with its post-quantum half and one without. They are written directly to the
    // backend's directory, since the admission of keys is not what is tested here.
    for (const auto& k : {key_record("signer", kSignerSeed, true), key_record("classical", kClassicalSeed, false)}) {
      auto put = run(cell_->backend().directory()->put_public_key(k));
      ASSERT_TRUE(put) << put.error().message();
    }
  }
  // Blocks the test's thread on the engine's own runtime, so it can be used only once SetUp has
  // filled cell_.
  template <class T>
  T run(common::Task<T> task) {
    return cell_->runtime()->block_on(std::move(task));
  }
  // Turns the outcome into one line of text for the tables: "ok", "refused" with the
  // verification's code and message, or the kind and message of another error.
  std::string put(const Signed& s) {
    auto stored = run(daskor::engine::ops::put_detection_event(cell_, s.event));
    if (stored) return "ok";
    return std::visit(
        [](const auto& e) -> std::string {
          using E = std::remove_cvref_t<decltype(e)>;
          // The branch is chosen at compile time for each type the error variant can hold. The
          // last branch calls kind() and message(), so a type lacking either needs a branch of its
          // own to compile.
          if constexpr (std::is_same_v<E, verification::HybridVerifyError>)
            return fmt::format("refused {} ({})", daskor::rules::verify_refusal_code(e), e.message());
          else if constexpr (std::is_same_v<E, daskor::derived::HybridStrictRequired>)
            return "strict required";
          else
            return std::string(e.kind()) + ": " + e.message();
        },
        stored.error());
  }
  std::size_t stored_events() {
    auto rows = run(daskor::engine::ops::get_detection_events(cell_, {}));
    // A failed read is reported here as a test failure. Without that, the 0 returned next could
    // pass for the empty store that a caller expects.
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? rows->size() : 0;
  }

  // Members are destroyed in reverse order, so cell_ gives up the engine before the database and
  // the directory it works on are taken away.
  engine_test::TempDir dir_;
  std::optional<pg_test::Database> db_;
  std::shared_ptr<daskor::engine::EngineCell> cell_;
};

inline std::string backend_name(const ::testing::TestParamInfo<Kind>& param) {
  return param.param == Kind::Postgres ? "postgres" : "sqlite";
}

}  // namespace detection_admission

using detection_admission::DetectionEventAdmissionTest;

TEST_P(DetectionEventAdmissionTest, OnlyAFullyVerifiedSignatureIsStored) {
  using namespace detection_admission;
  struct Case {
    const char* name;
    // A function and not a finished event, so the signing and the tampering of a case stand next
    // to its expected refusal and are done when the case runs.
    std::function<Signed()> make;
    std::string expected;  // put's text, a prefix
  };
  const std::vector<Case> cases{
      {"unknown key",
       [] {
         auto e = event(2, "2026-05-01T10:00:00Z");
         // Changed before sign() is called, unlike the tampering cases below, which alter an event
         // that is already signed.
         e.signing_key_id = "nobody";
         return sign(e);
       },
       "refused verify_unknown_key (crypto: verify_unknown_key)"},
      // Its half, which its row cannot check, leaves it a pending row's
      // message, which the strict policy refuses.
      {"a key without its post-quantum half",
       [] {
         auto e = event(2, "2026-05-01T10:00:00Z");
         e.signing_key_id = "classical";
         return sign(e, kClassicalSeed);
       },
       "refused verify_hybrid_pending_rejected"},
      {"empty post-quantum signature",
       [] {
         auto s = sign(event(2, "2026-05-01T10:00:00Z"));
         // Without any bytes the half is treated as one of wrong length, 0 where 3309 are
         // expected, and not as a signature left out, which a policy might let through.
         s.event.ml_dsa_65_sig.clear();
         return s;
       },
       "refused verify_hybrid_invalid_length (invalid length for ml_dsa_65_sig: got 0, expected 3309)"},
      {"short post-quantum signature",
       [] {
         auto s = sign(event(2, "2026-05-01T10:00:00Z"));
         // One byte short, 3308 instead of 3309. The length is checked, so the refusal is
         // invalid_length and not a failed signature.
         s.event.ml_dsa_65_sig.pop_back();
         return s;
       },
       "refused verify_hybrid_invalid_length"},
      {"a flipped canonical bit",
       [] {
         auto s = sign(event(2, "2026-05-01T10:00:00Z"));
         // Flips one bit after signing. The lengths are all still right, so it is the signature
         // check itself that must refuse.
         s.event.canonical_bytes[5] ^= 0x01;
         return s;
       },
       "refused verify_hybrid_crypto"},
      {"signed by another key", [] { return sign(event(2, "2026-05-01T10:00:00Z"), kClassicalSeed); },
       "refused verify_hybrid_crypto"},
  };
  for (const Case& c : cases) {
    const std::string got = put(c.make());
    EXPECT_TRUE(got.starts_with(c.expected)) << c.name << ": " << got;
  }
  // Counted before anything valid is stored, so a single refused event that got through would
  // show.
  EXPECT_EQ(stored_events(), 0u);

  // What verified goes on to the store's own checks, and is stored once.
  const Signed first = sign(event(1, "2026-05-01T10:00:00.5Z"));
  EXPECT_EQ(put(first), "ok");
  // The same event once more is accepted and adds no row, as the final count of 1 confirms.
  // Sending an event again is therefore harmless.
  EXPECT_EQ(put(first), "ok");
  auto changed = first;
  // The canonical bytes and both signatures stay untouched, so verification still succeeds. What
  // refuses the event is the later comparison of its fields with the signed bytes, hence
  // InvalidArgument and not a "refused" text.
  changed.event.trace_id = "another";
  EXPECT_EQ(put(changed), "InvalidArgument: invalid argument: trace_id does not match the signed canonical_bytes");
  EXPECT_EQ(stored_events(), 1u);
}

// Runs the admission test on SQLite and on PostgreSQL; SetUp reads the value to decide which
// database to open.
INSTANTIATE_TEST_SUITE_P(Backends, DetectionEventAdmissionTest,
                         ::testing::Values(detection_admission::Kind::Sqlite, detection_admission::Kind::Postgres),
                         detection_admission::backend_name);

}  // namespace test_directory_service
