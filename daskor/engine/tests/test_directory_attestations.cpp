// The directory service's rules for the signed rows it writes (key
// registrations, key revocations, local-tier attestations and post-quantum
// halves), over the store's directory on both backends: a refused row never
// reaches the rows, and an admitted one is stored as the store's statement
// stores it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "backend_services.hpp"
#include "common/encoding.hpp"
#include "common/json.hpp"
#include "counting_lane.hpp"
#include "daskor/engine/axis_schemas.hpp"
#include "daskor/engine/directory_service.hpp"
#include "daskor/engine/trust_gate.hpp"
#include "daskor/store/federation/store_directory.hpp"
#include "database_directory_backends.hpp"
#include "directory_test_support.hpp"
#include "admission_test_records.hpp"
#include "key_directory_test_records.hpp"
#include "pqc_attach_checks.hpp"

namespace test_directory_attestations {

using daskor::FederationError;
using daskor::directory::Attestation;
using daskor::directory::KeyRecord;
using daskor::store::federation::StoreDirectory;
using store_test::contract_key;
using store_test::key_records::classical_key;
using store_test::key_records::at;
using store_test::key_records::key_revocation;
using store_test::key_records::steward_issued_key;
using store_test::key_records::local_input;
using store_test::key_records::pending_attestation;
using store_test::key_records::Signer;

// Runs each rule once per database backend. Tests arrange rows through under_ without calling the
// service, then drive service_ and read back through it, through dir() or by counting rows in SQL.
// All of these work on the same database, so a row that a refused write left behind would show up
// in the counts.
class DirectoryRulesTest : public store_test::DirectoryBackendTest {
 protected:
  void SetUp() override {
    DirectoryBackendTest::SetUp();
    // The fixture holds the directory by a more general type, and the cast gives null for any
    // other implementation. A fatal failure in SetUp keeps the test body from running with that
    // null pointer.
    store_rows_ = std::dynamic_pointer_cast<StoreDirectory>(under_.directory);
    ASSERT_TRUE(store_rows_) << "the store's own directory";
    service_ = daskor::engine::directory_service_of(store_rows_);
  }
  void seed_keys(std::initializer_list<const char*> ids) {
    for (const char* id : ids) under_.seed_key(contract_key(id));
  }
  std::int64_t count(const std::string& sql) { return under_.count(sql); }

  std::shared_ptr<StoreDirectory> store_rows_;
  // Holds no parts until SetUp replaces it, so nothing may call the service before then.
  daskor::engine::DirectoryService service_{std::shared_ptr<const daskor::engine::DirectoryService::Parts>()};
};

// A row's outcome: success when it names no error, else a failure whose text
// starts with `error_prefix`.
void expect_outcome(const daskor::engine::DirectoryService::Result<void>& outcome,
                    const std::optional<std::string>& error_prefix, std::string_view name) {
  // The error text is streamed only when the expectation fails, which is the one case where the
  // outcome holds an error to read.
  if (!error_prefix) {
    EXPECT_TRUE(outcome) << name << ": " << outcome.error().message();
    return;
  }
  // A fatal failure here returns from this helper only. The caller's loop goes on to its next
  // case, and error() is not read on an outcome that succeeded.
  ASSERT_FALSE(outcome) << name;
  EXPECT_TRUE(outcome.error().message().starts_with(*error_prefix)) << name << ": " << outcome.error().message();
}

// ---------------------------------------------------------------------------
// Key registration.

TEST_P(DirectoryRulesTest, KeyRegistrationAdmission) {
  auto key = contract_key("k1");
  // Upper-case digits are valid hexadecimal but not the canonical form, which sets up the
  // lower-case comparison at the end of the test.
  key.original_content_hash = std::string(64, 'A');
  ASSERT_TRUE(run(service_.put_public_key(key))) << "first put";
  ASSERT_TRUE(run(service_.put_public_key(key))) << "same content again";
  // Builds a fresh valid record under the given id and then applies the change, so a case breaks
  // only what its own lambda touches.
  auto edited = [](const char* id, auto change) {
    auto k = contract_key(id);
    change(k);
    return k;
  };
  struct Case {
    const char* name;
    KeyRecord record;
    std::string error_prefix;
  };
  const std::vector<Case> cases{
      {"other content under the key_id", edited("k1", [](KeyRecord& k) { k.identity_ref = "elsewhere"; }),
       "conflicts with existing row: key_id k1 already exists with different content"},
      {"small-order key",
       edited("k2",
              [](KeyRecord& k) {
                k.pubkey_ed25519_base64 = common::base64_encode(std::vector<std::uint8_t>{
                    1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
              }),
       "invalid argument: public_key parse: not a point of the prime-order group"},
      {"not hybrid", edited("k3", [](KeyRecord& k) { k.algorithm = "ed25519"; }),
       "invalid argument: algorithm must be 'hybrid' (got 'ed25519')"},
      {"content hash not hexadecimal", edited("k4", [](KeyRecord& k) { k.original_content_hash = "zz"; }),
       "invalid argument: original_content_hash hex decode: "},
      {"an accord holder without evidence", edited("k5", [](KeyRecord& k) { k.identity_type = "accord_holder"; }),
       "accord_holder row requires non-null attestation_evidence (key_id=\"k5\")"},
      // The text a reader could not read back is judged first.
      {"an unstorable text before a refused algorithm",
       edited("k6",
              [](KeyRecord& k) {
                // The explicit length of 3 keeps the NUL and the letter after it. Built from the
                // literal alone, the string would end at the NUL and be an ordinary "a".
                k.identity_ref = std::string("a\0b", 3);
                k.algorithm = "ed25519";
              }),
       "identity_ref"},
  };
  for (const auto& c : cases) {
    auto put = run(service_.put_public_key(c.record));
    ASSERT_FALSE(put) << c.name;
    // This case is recognised by its name and judged by its error type, with the field name
    // allowed anywhere in the text. Renaming it in the table without renaming it here would send
    // it to the prefix check below.
    if (std::string_view(c.name) == "an unstorable text before a refused algorithm") {
      EXPECT_TRUE(put.error().is<FederationError::TextRefused>()) << put.error().message();
      EXPECT_THAT(put.error().message(), ::testing::HasSubstr(c.error_prefix));
      continue;
    }
    EXPECT_THAT(put.error().message(), ::testing::StartsWith(c.error_prefix)) << c.name;
  }
  // The one row is k1: its identical second put added nothing, and none of the refused records
  // left a row.
  EXPECT_EQ(count("SELECT count(*) FROM vistrel.federation_keys"), 1);
  // The digest is kept in its canonical form, which the row hash covers.
  auto found = run(service_.lookup_public_key("k1"));
  // Two layers are checked: the lookup itself may fail, and a lookup that succeeds may still find
  // no row.
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->original_content_hash, std::string(64, 'a'));
  // The hash is recomputed from the row as read back, so it would differ if a column were stored
  // in another form than the one that was hashed.
  EXPECT_EQ((*found)->daskor_row_hash, daskor::directory::row_hash_key(**found));
}

// ---------------------------------------------------------------------------
// Key revocations.

TEST_P(DirectoryRulesTest, KeyRevocations) {
  // Both the steward and k1 must be registered, since the insert has foreign keys to the key
  // table; the case with an unregistered key shows that refusal.
  seed_keys({"steward"});
  under_.seed_key(steward_issued_key("k1"));
  auto region = key_revocation("6f1c2a9e-0b7d-4c55-9a43-2d1e8f0a7b61", "k1", 1'700'000'100);
  region.observed_region = "EU";
  auto bad_hash = key_revocation("4f1c2a9e-0b7d-4c55-9a43-2d1e8f0a7b61", "k1", 1'700'000'100);
  bad_hash.original_content_hash = "zz";
  // Signed a microsecond after the newest: a column that kept milliseconds
  // stored the two equal and took the later one for a replay.
  auto micro_later = key_revocation("8c6f8e52-3c1a-4d7e-8f90-1a2b3c4d5e6f", "k1", 1'700'000'101);
  // The time becomes one microsecond past 1'700'000'101, the smallest step that still counts as
  // later than the case "later" stored before it.
  micro_later.scrub_timestamp = *micro_later.scrub_timestamp.plus(std::chrono::microseconds(1));
  // The effective time moves along with the signed time, because the listing at the end is ordered
  // by it and expects this record first.
  micro_later.effective_at = micro_later.scrub_timestamp;
  micro_later = store_test::key_records::signed_revocation(std::move(micro_later),
                                                           store_test::key_records::steward_signer(), "steward");
  auto micro_replay = micro_later;
  // The replay needs an id of its own. Under the same id an identical record would be taken as
  // already held and would succeed, as one of the cases below does.
  micro_replay.revocation_id = "9c6f8e52-3c1a-4d7e-8f90-1a2b3c4d5e6f";
  // Below the microsecond the column keeps: stored as that microsecond, so
  // it replays it.
  auto sub_micro = micro_later;
  sub_micro.revocation_id = "ac6f8e52-3c1a-4d7e-8f90-1a2b3c4d5e6f";
  // The time is now 500 nanoseconds past the microsecond already stored. Cut to microseconds the
  // two are equal, so the record is not newer and is refused.
  sub_micro.scrub_timestamp.nanos += 500;
  // Two rules are broken at once here: the signed time is 100 seconds older than the stored one,
  // and the key named as revoking is not registered.
  auto by_unheld_key = key_revocation("5b6f8e52-3c1a-4d7e-8f90-1a2b3c4d5e6f", "k1", 1'700'000'000);
  by_unheld_key.revoking_key_id = "ghost";
  by_unheld_key = store_test::key_records::signed_revocation(std::move(by_unheld_key), Signer(0x71), "ghost");
  struct Case {
    const char* name;
    daskor::directory::Revocation record;
    const char* error_prefix;  // nullptr: stored
  };
  // The cases share one directory and their order matters. The first four run while k1 has no
  // revocation, so their own faults are reported and not a rollback. After that the newest signed
  // time rises from 1'700'000'100 to 1'700'000'101 and then by one microsecond, and each replay is
  // judged against the newest stored so far.
  const std::vector<Case> cases{
      {"region outside the closed set", region, "observed_region \"EU\" is not in the closed set"},
      {"content hash not hexadecimal", bad_hash, "invalid argument: original_content_hash hex decode: "},
      {"id that is no UUID", key_revocation("r-1", "k1", 1'700'000'100),
       "invalid argument: revocation_id is not a valid UUID: "},
      {"unregistered key", key_revocation("7f1c2a9e-0b7d-4c55-9a43-2d1e8f0a7b61", "ghost", 1'700'000'100),
       "invalid argument: FK constraint violated on revocation insert: "},
      {"first", key_revocation("{0B6F8E52-3C1A-4D7E-8F90-1A2B3C4D5E6F}", "k1", 1'700'000'100), nullptr},
      {"the same record again is held", key_revocation("0b6f8e52-3c1a-4d7e-8f90-1a2b3c4d5e6f", "k1", 1'700'000'100),
       nullptr},
      {"same signed time", key_revocation("1b6f8e52-3c1a-4d7e-8f90-1a2b3c4d5e6f", "k1", 1'700'000'100),
       "anti-rollback: revocation for \"k1\" signed_timestamp "},
      {"earlier signed time", key_revocation("2b6f8e52-3c1a-4d7e-8f90-1a2b3c4d5e6f", "k1", 1'700'000'000),
       "anti-rollback: revocation for \"k1\" signed_timestamp "},
      // The anti-rollback check comes before the insert's foreign keys, so a
      // replayed revocation is named so whoever it claims revoked the key.
      {"earlier signed time by a key not held", by_unheld_key, "anti-rollback: revocation for \"k1\" signed_timestamp "},
      {"later", key_revocation("3b6f8e52-3c1a-4d7e-8f90-1a2b3c4d5e6f", "k1", 1'700'000'101), nullptr},
      {"a microsecond later", micro_later, nullptr},
      {"that microsecond again", micro_replay, "anti-rollback: revocation for \"k1\" signed_timestamp "},
      {"within that microsecond", sub_micro, "anti-rollback: revocation for \"k1\" signed_timestamp "},
  };
  for (const auto& c : cases) {
    auto put = run(service_.put_revocation(c.record));
    expect_outcome(put, c.error_prefix ? std::optional<std::string>(c.error_prefix) : std::nullopt, c.name);
  }
  auto listed = run(service_.revocations_for("k1"));
  ASSERT_TRUE(listed) << listed.error().message();
  // The three rows are the cases "first", "later" and "a microsecond later". The repeat of the
  // first record succeeded without adding a row.
  ASSERT_EQ(listed->size(), 3u);
  // Newest effective first.
  EXPECT_EQ((*listed)[0].revocation_id, "8c6f8e52-3c1a-4d7e-8f90-1a2b3c4d5e6f");
  // Comparing the full timestamp shows that the extra microsecond survived storage.
  EXPECT_EQ((*listed)[0].scrub_timestamp, micro_later.scrub_timestamp);
  EXPECT_EQ((*listed)[1].revocation_id, "3b6f8e52-3c1a-4d7e-8f90-1a2b3c4d5e6f");
  // The id was submitted in upper case with braces and reads back in lower case without them. That
  // shared form is also why the lower-case repeat matched the row already held.
  EXPECT_EQ((*listed)[2].revocation_id, "0b6f8e52-3c1a-4d7e-8f90-1a2b3c4d5e6f");
  for (const auto& r : *listed) EXPECT_EQ(r.daskor_row_hash, daskor::directory::row_hash_revocation(r));
}

// ---------------------------------------------------------------------------
// Records that break two rules at once: the refusal is the first rule's, in
// the order the writes judge them (texts first, then the trust gate, then
// each write's own steps).

// Scores "shady" below any threshold and every other key at 1.
class ShadyKeys final : public daskor::directory::TrustScoring {
 public:
  // The second argument is ignored, so the score depends on the key id alone. The id is taken by
  // value, which keeps it alive in the coroutine even if the caller's string is gone.
  common::Task<common::Result<double, daskor::TrustScoringError>> score_key(std::string key_id,
                                                                            std::uint32_t) override {
    co_return key_id == "shady" ? 0.0 : 1.0;
  }
};

// Every axis has a schema that wants a numeric "score".
class ScoreRequired final : public daskor::engine::SchemaResolver {
 public:
  // The axis name is ignored, so an envelope without a numeric score fails whichever dimension it
  // names.
  common::Task<daskor::engine::AxisSchemaResult> resolve(std::string) override {
    co_return daskor::engine::AxisSchemaResult(
        *common::json::parse(R"({"type":"object","required":["score"],"properties":{"score":{"type":"number"}}})"));
  }
};

// Anti-rollback comes before the revocation's identifiers are judged: a
// replay carrying a malformed digest or id is refused as a replay.
TEST_P(DirectoryRulesTest, ARevocationBreakingTwoRulesIsRefusedByTheFirst) {
  // The key "shady" is registered, so its refusals come from the gate's score and not from a
  // missing key.
  seed_keys({"steward", "shady"});
  under_.seed_key(steward_issued_key("k1"));
  // This row is the baseline for the replays: its signed time of 1'700'000'100 is what later
  // records must exceed. It is also the only row expected at the end.
  ASSERT_TRUE(run(service_.put_revocation(key_revocation("0b6f8e52-3c1a-4d7e-8f90-1a2b3c4d5e6f", "k1", 1'700'000'100))));
  // With a threshold of 0.5 the score of 0 for "shady" is refused, while the score of 1 for other
  // keys passes.
  service_.install_admission_gate(daskor::engine::AdmissionGate{std::make_shared<ShadyKeys>(), 0.5, 0});
  auto revocation = [](auto change) {
    // The base record is acceptable as it stands, being signed 100 seconds after the stored one.
    // Whatever refuses a case therefore comes from that case's change.
    auto r = key_revocation("1b6f8e52-3c1a-4d7e-8f90-1a2b3c4d5e6f", "k1", 1'700'000'200);
    change(r);
    return r;
  };
  using R = daskor::directory::Revocation;
  struct Case {
    const char* name;
    R record;
    std::string_view kind;
    const char* text;  // the refusal's text begins so
  };
  // Each case breaks one rule together with another that is judged later, and expects the earlier
  // one's error. Read together they fix the order: text, trust gate, region, rollback, digest, id,
  // and last the foreign keys.
  const std::vector<Case> cases{
      {"a text no backend holds, by a key the gate refuses", revocation([](R& r) {
         r.revoking_key_id = "shady";
         r.reason = std::string("a\0b", 3);
       }),
       "federation_text_refused", "reason holds a NUL byte"},
      {"a key the gate refuses, from outside the closed regions", revocation([](R& r) {
         r.revoking_key_id = "shady";
         r.observed_region = "EU";
       }),
       "federation_trust_below_threshold", "trust score 0 for key_id=shady"},
      {"outside the closed regions, and a replay", revocation([](R& r) {
         r.observed_region = "EU";
         // A signed time equal to the stored one already counts as a replay, but the region is
         // judged before the times are compared.
         r.scrub_timestamp = at(1'700'000'100);
       }),
       "federation_region_rejected", "observed_region \"EU\""},
      {"a replay with a digest that is no hex", revocation([](R& r) {
         r.scrub_timestamp = at(1'700'000'100);
         r.original_content_hash = "zz";
       }),
       "federation_revocation_rollback", "anti-rollback: revocation for \"k1\""},
      {"a replay under an id that is no UUID", revocation([](R& r) {
         // This replay is older than the stored time, where the other replays in the table are
         // equal to it; both are refused the same way.
         r.scrub_timestamp = at(1'700'000'000);
         r.revocation_id = "r-1";
       }),
       "federation_revocation_rollback", "anti-rollback: revocation for \"k1\""},
      {"a replay by a key the directory does not hold", revocation([](R& r) {
         r.scrub_timestamp = at(1'700'000'100);
         r.revoking_key_id = "ghost";
       }),
       "federation_revocation_rollback", "anti-rollback: revocation for \"k1\""},
      {"a digest that is no hex under an id that is no UUID", revocation([](R& r) {
         r.original_content_hash = "zz";
         r.revocation_id = "r-1";
       }),
       "federation_invalid_argument", "invalid argument: original_content_hash hex decode: "},
      {"an id that is no UUID, of a key the directory does not hold", revocation([](R& r) {
         r.revocation_id = "r-2";
         // The change is to the revoked key, not the revoking one. No revocation is stored for
         // "ghost", so there is nothing to roll back and the id is the next thing judged.
         r.revoked_key_id = "ghost";
       }),
       "federation_invalid_argument", "invalid argument: revocation_id is not a valid UUID: "},
  };
  // Both the kind and the start of the text are compared, so a refusal by the wrong rule is caught
  // even where two rules share one kind, as the digest and the id do.
  for (const auto& c : cases) {
    auto put = run(service_.put_revocation(c.record));
    ASSERT_FALSE(put) << c.name;
    EXPECT_EQ(put.error().kind(), c.kind) << c.name << ": " << put.error().message();
    EXPECT_THAT(put.error().message(), ::testing::StartsWith(c.text)) << c.name;
  }
  EXPECT_EQ(count("SELECT count(*) FROM vistrel.federation_revocations"), 1);
}

TEST_P(DirectoryRulesTest, AnAttestationBreakingTwoRulesIsRefusedByTheFirst) {
  using namespace store_test::fed_attestation;
  seed_keys({"alice", "bob", "shady"});
  service_.install_admission_gate(daskor::engine::AdmissionGate{std::make_shared<ShadyKeys>(), 0.5, 0});
  service_.install_axis_schemas(std::make_shared<ScoreRequired>());
  // The withdrawal is kept in a constant because it serves twice: stored now, and copied in the
  // last case as a repeat under another id.
  const Attestation withdrawal = [] {
    auto a = attestation("withdraws", "bob", with({{"references_attestation_id", "x-1"}}));
    a.attestation_id = "11111111-2222-4333-8444-555555555555";
    return a;
  }();
  // This must be stored before the cases run, since the repeat at the end of the table is only
  // held if an equal row is already there.
  ASSERT_TRUE(run(service_.put_attestation(withdrawal)));
  // A "scores" attestation whose envelope has no score: its axis schema refuses it.
  auto unscored = [](auto change) {
    // The envelope has an accepted dimension but no score, so every case built from it fails its
    // schema unless an earlier rule refuses it or its change adds a score.
    auto a = attestation("scores", "bob", with({{"dimension", "capacity:coding:v1"}}));
    change(a);
    return a;
  };
  struct Case {
    const char* name;
    Attestation record;
    std::string_view kind;  // empty: held
    const char* text = "";
  };
  // Each refusal again pairs an earlier rule with a later one. Text comes before the gate; the
  // attesting key's registration before the dimension; the dimension before the cohort; cohort and
  // write scope before the schema; and the schema before the digest, the id and the attested key.
  const std::vector<Case> cases{
      {"a text no backend holds, by a key the gate refuses", unscored([](Attestation& a) {
         a.attesting_key_id = "shady";
         a.subject_key_ids = {std::string("a\0b", 3)};
       }),
       "federation_text_refused", "subject_key_ids[0] holds a NUL byte"},
      {"a key the gate refuses, its schema unmet", unscored([](Attestation& a) { a.attesting_key_id = "shady"; }),
       "federation_trust_below_threshold", "trust score 0 for key_id=shady"},
      {"an unregistered key, a dimension refused", unscored([](Attestation& a) {
         a.attesting_key_id = "nobody";
         // The accepted dimension is "capacity:coding:v1"; without its version suffix it is
         // refused.
         a.attestation_envelope = common::json::Value(with({{"dimension", "capacity:coding"}}));
       }),
       "federation_invalid_argument", "invalid argument: attesting_key_id nobody does not exist"},
      {"a dimension refused, a cohort outside the closed set", unscored([](Attestation& a) {
         a.attestation_envelope = common::json::Value(with({{"dimension", "capacity:coding"}}));
         // The value "global" is outside the closed set and has its own error kind. The value
         // "family", used in a later case, gets past that check and is refused as a write scope
         // instead.
         a.cohort_scope = "global";
       }),
       "federation_dimension_rejected", ""},
      {"a cohort outside the closed set, its schema unmet", unscored([](Attestation& a) { a.cohort_scope = "global"; }),
       "federation_cohort_scope_rejected", ""},
      {"a write scope refused, its schema unmet", unscored([](Attestation& a) { a.cohort_scope = "family"; }),
       "federation_write_scope_refused", ""},
      {"its schema unmet, a digest that is no hex",
       unscored([](Attestation& a) { a.original_content_hash = "zz"; }), "federation_envelope_schema_violation", ""},
      {"a digest that is no hex under an id that is no UUID", unscored([](Attestation& a) {
         // The score satisfies the schema, so judging goes on to the digest and the id; left out,
         // the schema's refusal would hide both.
         a.attestation_envelope.as_object().insert_or_assign("score", common::json::Value(0.5));
         a.original_content_hash = "zz";
         a.attestation_id = "a-1";
       }),
       "federation_invalid_argument", "invalid argument: original_content_hash hex decode: "},
      {"an id that is no UUID, about a key the directory does not hold", unscored([](Attestation& a) {
         a.attestation_envelope.as_object().insert_or_assign("score", common::json::Value(0.5));
         a.attestation_id = "a-1";
         // The attested key is unregistered as well, yet the malformed id is reported, so the id
         // is parsed before the insert can meet a missing key.
         a.attested_key_id = "ghost";
       }),
       "federation_invalid_argument", "invalid argument: attestation_id is not a valid UUID: "},
      {"a composer's repeat with a digest that is no hex",
       [&] {
         // The copy differs from the stored withdrawal only in its id and digest, both malformed.
         // It is still accepted as held, so the repeat is recognised before either of them is
         // judged.
         auto a = withdrawal;
         a.attestation_id = "a-2";
         a.original_content_hash = "zz";
         return a;
       }(),
       ""},
  };
  for (const auto& c : cases) {
    auto put = run(service_.put_attestation(c.record));
    // A repeat is a success whose value is false, which tells callers that nothing was written.
    // The other cases must fail and are checked below.
    if (c.kind.empty()) {
      ASSERT_TRUE(put) << c.name << ": " << put.error().message();
      EXPECT_FALSE(*put) << c.name << ": held, nothing written";
      continue;
    }
    ASSERT_FALSE(put) << c.name;
    EXPECT_EQ(put.error().kind(), c.kind) << c.name << ": " << put.error().message();
    EXPECT_THAT(put.error().message(), ::testing::StartsWith(c.text)) << c.name;
  }
  // Only the withdrawal stored at the start remains; neither the refusals nor the repeat added a
  // row.
  EXPECT_EQ(count("SELECT count(*) FROM vistrel.federation_attestations"), 1);
}

// ---------------------------------------------------------------------------
// Local-tier attestations.

common::json::Value dimension(std::string d) {
  common::json::Object o;
  o.insert_or_assign("dimension", common::json::Value(std::move(d)));
  return common::json::Value(std::move(o));
}

// Refused before any trip when the record alone refuses it; otherwise the
// key's read and the write are one trip, so a key the write finds
// unregistered or unfit for the dimension has cost that one trip.
TEST_P(DirectoryRulesTest, LocalAttestationAdmission) {
  seed_keys({"occ"});
  // The counting lane wraps the lane that the fixture uses, so these writes land in the same
  // database while each trip is counted.
  auto counting = std::make_shared<engine_test::CountingLane>(under_.lane);
  const auto counted = daskor::engine::directory_service_of(std::make_shared<StoreDirectory>(counting));
  common::json::Object numeric;
  // The member is present but holds a number, which shows that the check is on its type and not
  // just on its presence.
  numeric.insert_or_assign("dimension", common::json::Value(std::int64_t{3}));
  struct Case {
    const char* name;
    daskor::directory::LocalAttestationInput input;
    const char* error;  // nullptr: a reserved dimension's refusal
    int trips;
  };
  // The first three records are refused on their own contents and cost no trip. The last two need
  // the writer's registered key, so they cost exactly one.
  const std::vector<Case> cases{
      {"dimension not a string", local_input("occ", common::json::Value(std::move(numeric))),
       "invalid argument: local attestation envelope must carry a \"dimension\" string", 0},
      {"envelope an array", local_input("occ", common::json::Value(common::json::Array{})),
       "invalid argument: local attestation envelope must carry a \"dimension\" string", 0},
      {"family scope", local_input("occ", dimension("mood:v1"), "family"),
       "invalid argument: local-tier attestations must be cohort_scope='self' (private to the producing occurrence "
       "until promotion; KVX §10.1.5 tier read-gate, AV-59) — got 'family'",
       0},
      {"unregistered writer", local_input("ghost", dimension("mood:v1")),
       "invalid argument: attesting_key_id ghost does not exist in federation_keys", 1},
      {"a reserved dimension by a key of another identity type", local_input("occ", dimension("system:load:v1")), nullptr, 1},
  };
  for (const auto& c : cases) {
    // Both ways of writing go through each case, because the upsert and the insert must give the
    // same refusals at the same cost.
    for (const bool replace : {true, false}) {
      SCOPED_TRACE(replace ? "upsert" : "insert");
      // The counter is cleared before each write, so the number compared below belongs to that
      // write alone.
      counting->jobs = 0;
      auto written =
          run(replace ? counted.attestation_upsert_local(c.input) : counted.attestation_insert_local(c.input));
      ASSERT_FALSE(written) << c.name;
      // A null text marks the reserved dimension, whose refusal is checked by error type and not
      // by wording.
      if (c.error) {
        EXPECT_EQ(written.error().message(), c.error) << c.name;
      } else {
        EXPECT_TRUE(written.error().is<FederationError::ReservedPrefixEmitterMismatch>())
            << c.name << ": " << written.error().message();
      }
      EXPECT_EQ(counting->jobs, c.trips) << c.name;
    }
  }
  // Five cases under two kinds of write make ten refusals, and none of them left a row.
  EXPECT_EQ(count("SELECT count(*) FROM vistrel.federation_attestations"), 0);

  counting->jobs = 0;
  auto first = run(counted.attestation_upsert_local(local_input("occ", dimension("mood:v1"))));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(counting->jobs, 1) << "the key's read shares the write's trip";
  // The same writer and dimension again: the upsert replaces its earlier row, so the count below
  // stays at 1.
  auto second = run(counted.attestation_upsert_local(local_input("occ", dimension("mood:v1"))));
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(count("SELECT count(*) FROM vistrel.federation_attestations WHERE attesting_key_id = 'occ'"), 1);
  // The insert does not look for an earlier row to replace, so the same input now stands beside
  // the upserted one and the count goes from 1 to 2.
  ASSERT_TRUE(run(counted.attestation_insert_local(local_input("occ", dimension("mood:v1")))));
  EXPECT_EQ(count("SELECT count(*) FROM vistrel.federation_attestations WHERE attesting_key_id = 'occ'"), 2);
  // The id returned by the second upsert must name the row that was kept, and the uncounted
  // service reads it from the shared database.
  auto kept = run(service_.get_attestation(*second));
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->tier, "local");
}

// A batch writes in order and stops at its first refusal, keeping the rows
// before it.
TEST_P(DirectoryRulesTest, ALocalBatchStopsAtItsFirstRefusal) {
  seed_keys({"writer"});
  // The third input is the refused one, for its "family" scope. The fourth is valid by itself and
  // is there to show that nothing after a refusal is written.
  std::vector<daskor::directory::LocalAttestationInput> inputs{
      local_input("writer", dimension("a:v1")), local_input("writer", dimension("b:v1")),
      local_input("writer", dimension("c:v1"), "family"), local_input("writer", dimension("d:v1"))};
  // The upsert goes first, on an empty directory, and leaves a and b. The insert then adds its own
  // a and b beside them, which gives the four rows expected below.
  for (const bool replace : {true, false}) {
    SCOPED_TRACE(replace ? "upsert" : "insert");
    auto ids =
        run(replace ? service_.attestation_upsert_local_many(inputs) : service_.attestation_insert_local_many(inputs));
    // The batch reports only the error and no ids for the rows already written, so the rows it
    // kept have to be read back from the directory.
    ASSERT_FALSE(ids);
    EXPECT_TRUE(ids.error().is<FederationError::InvalidArgument>()) << ids.error().message();
  }
  auto pending = run(dir().list_hybrid_pending_attestations("writer", 100));
  ASSERT_TRUE(pending) << pending.error().message();
  std::vector<std::string> dimensions;
  for (const auto& row : *pending) dimensions.push_back(row.envelope.as_object().find("dimension")->as_string());
  // Sorting makes the comparison independent of the order in which pending rows are listed.
  std::sort(dimensions.begin(), dimensions.end());
  // The upsert's a and b, then the insert's beside them.
  EXPECT_EQ(dimensions, (std::vector<std::string>{"a:v1", "a:v1", "b:v1", "b:v1"}));
  // An empty batch is a success with an empty list of ids, not an error.
  auto empty = run(service_.attestation_insert_local_many({}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// ---------------------------------------------------------------------------
// Post-quantum completion.

constexpr const char* kAtt1 = "a1a1a1a1-0000-4000-8000-000000000001";
constexpr const char* kAtt2 = "a1a1a1a1-0000-4000-8000-000000000002";
// A well-formed UUID that is not seeded, so its refusal is about a missing row and not about a
// malformed id.
constexpr const char* kAttUnknown = "a1a1a1a1-0000-4000-8000-0000000000ff";

// The signer's key registered with both halves ("signer") and with its
// classical half only ("classical-only"), and one pending attestation by
// each, kAtt1 and kAtt2.
std::pair<Attestation, Attestation> seed_pending_by_both_keys(store_test::DirectoryUnderTest& under,
                                                              const Signer& signer) {
  // One signer's keys are registered under two ids. A half it makes for the second id's row is
  // genuine, so that refusal can only come from the missing ML-DSA-65 key in the registration.
  under.seed_key(signer.key("signer"));
  under.seed_key(signer.key("classical-only", false));
  auto a = pending_attestation(signer, kAtt1, "signer", 1'700'000'000);
  auto b = pending_attestation(signer, kAtt2, "classical-only", 1'700'000'060);
  under.seed_attestation(a);
  under.seed_attestation(b);
  // The records are returned because the tests sign their envelopes to make the post-quantum
  // halves they attach.
  return {std::move(a), std::move(b)};
}

TEST_P(DirectoryRulesTest, AttestationCompletionVerifiesAgainstTheRegisteredKey) {
  // The two numbers give two different signers; the stranger's halves are well formed but made
  // with a key that the rows do not name.
  const Signer signer(1), stranger(2);
  const auto [a, b] = seed_pending_by_both_keys(under_, signer);
  struct Case {
    const char* name;
    std::string id;
    std::string signature;
    std::optional<std::string> error_prefix;  // none: completes
  };
  // The refusals for kAtt1 come first, while its row is still pending. After the signer's own half
  // completes it, the identical call is a conflict, so completion is not repeatable.
  const std::vector<Case> cases{
      {"signed by another ML-DSA-65 key", kAtt1, stranger.pqc(a.attestation_envelope),
       fmt::format("invalid argument: scrub_signature_pqc of federation_attestations row {} does not verify: ", kAtt1)},
      {"not base64", kAtt1, "***",
       fmt::format("invalid argument: scrub_signature_pqc of federation_attestations row {} does not verify: ", kAtt1)},
      {"signer without an ML-DSA-65 key", kAtt2, signer.pqc(b.attestation_envelope),
       fmt::format("invalid argument: scrub key classical-only of federation_attestations row {} has no registered "
                   "ML-DSA-65 key",
                   kAtt2)},
      {"unknown row", kAttUnknown, signer.pqc(a.attestation_envelope),
       fmt::format("invalid argument: federation_attestations row {} does not exist", kAttUnknown)},
      {"the signer's own half", kAtt1, signer.pqc(a.attestation_envelope), std::nullopt},
      {"again", kAtt1, signer.pqc(a.attestation_envelope),
       fmt::format("conflicts with existing row: federation_attestations row {} is already PQC-complete", kAtt1)},
  };
  for (const auto& c : cases) {
    auto attached = run(service_.attach_attestation_pqc_signature(c.id, c.signature));
    expect_outcome(attached, c.error_prefix, c.name);
    // A refused signature stamps nothing.
    if (std::string_view(c.name) == "signed by another ML-DSA-65 key") {
      // Checked right after the first refusal, before any case succeeds. Both columns are covered,
      // so neither the signature nor the completion time may be written when verification fails.
      EXPECT_EQ(count("SELECT count(*) FROM vistrel.federation_attestations WHERE pqc_completed_at IS NOT NULL OR "
                      "scrub_signature_pqc IS NOT NULL"),
                0);
    }
  }
  auto completed = run(service_.get_attestation(kAtt1));
  ASSERT_TRUE(completed && *completed);
  ASSERT_TRUE((*completed)->pqc_completed_at);
  // Completing the row changes columns that belong to it, so the stored hash must have been
  // renewed along with them.
  EXPECT_EQ((*completed)->daskor_row_hash, daskor::directory::row_hash_attestation(**completed));
  auto pending = run(dir().list_hybrid_pending_attestations("classical-only", 10));
  ASSERT_TRUE(pending);
  // The second attestation was refused for want of a registered key, and a refusal leaves the row
  // in the pending list.
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ(pending->front().id, kAtt2);
}

// A batch decides each row as its single attach would; the same row twice in
// one batch is completed once, by the first. The rows are read in one trip
// and stamped in another, as a single attach is.
TEST_P(DirectoryRulesTest, BatchedAttachDecidesEachRowAsItsSingleAttach) {
  const Signer signer(1), stranger(2);
  const auto [a, b] = seed_pending_by_both_keys(under_, signer);
  using daskor::store::federation::PqcCompletion;
  struct Case {
    const char* name;
    PqcCompletion completion;
    std::optional<std::string> error_prefix;  // none: completes
  };
  // Two cases complete the same row. The batch reads its rows before stamping any, so the second
  // one also saw kAtt1 as pending and loses at the stamp. That is why its text says "concurrently
  // completed", where a later single attach would say "already PQC-complete".
  const std::vector<Case> cases{
      {"another key's half",
       {kAtt1, "", stranger.pqc(a.attestation_envelope)},
       fmt::format("invalid argument: scrub_signature_pqc of federation_attestations row {} does not verify: ", kAtt1)},
      {"the signer's own half", {kAtt1, "", signer.pqc(a.attestation_envelope)}, std::nullopt},
      {"the same row again",
       {kAtt1, "", signer.pqc(a.attestation_envelope)},
       "conflicts with existing row: federation_attestations row was concurrently completed"},
      {"signer without an ML-DSA-65 key",
       {kAtt2, "", signer.pqc(b.attestation_envelope)},
       fmt::format("invalid argument: scrub key classical-only of federation_attestations row {} has no registered "
                   "ML-DSA-65 key",
                   kAtt2)},
      {"unknown row",
       {kAttUnknown, "", signer.pqc(a.attestation_envelope)},
       fmt::format("invalid argument: federation_attestations row {} does not exist", kAttUnknown)},
  };
  std::vector<PqcCompletion> batch;
  // The batch keeps the order of the table, so that results and cases can be matched by index
  // further down.
  for (const auto& c : cases) batch.push_back(c.completion);
  auto counting = std::make_shared<engine_test::CountingLane>(under_.lane);
  StoreDirectory counted(counting);
  // This calls the store directly and hands it the verification as a separate argument, so the
  // check is applied between reading the rows and stamping them.
  auto results = run(counted.attach_pqc_signatures(daskor::store::federation::PqcRowKind::attestation, std::move(batch),
                                                   daskor::engine::verified_attach_check()));
  // The outer result speaks for the batch as a whole and succeeds even though some rows are
  // refused; each row has a result of its own inside.
  ASSERT_TRUE(results) << results.error().message();
  // One trip reads the five entries and one stamps what passed, so the count does not grow with
  // the size of the batch.
  EXPECT_EQ(counting->jobs, 2);
  ASSERT_EQ(results->size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) expect_outcome((*results)[i], cases[i].error_prefix, cases[i].name);
  auto completed = run(dir().get_attestation(kAtt1));
  ASSERT_TRUE(completed && *completed);
  // The kept half is the signer's own, so the stranger's half, which came earlier in the batch for
  // the same row, was not written.
  EXPECT_EQ((*completed)->scrub_signature_pqc, signer.pqc(a.attestation_envelope));
  EXPECT_EQ((*completed)->daskor_row_hash, daskor::directory::row_hash_attestation(**completed));
  EXPECT_EQ(count("SELECT count(*) FROM vistrel.federation_attestations WHERE pqc_completed_at IS NOT NULL"), 1);
}

TEST_P(DirectoryRulesTest, KeyCompletionVerifiesTheNewOrTheSigningKey) {
  const Signer signer(1), stranger(2);
  // The key starts with its classical half only, which leaves the ML-DSA-65 half for the attach
  // calls to add.
  auto self = signer.key("self", false);
  // Times between two milliseconds: the completed row's hash covers them as
  // stored, to the microsecond.
  self.valid_from = common::UtcTime{self.valid_from.seconds, 123'456'789};
  self.scrub_timestamp = self.valid_from;
  // Signing follows the changes to the times, so the record is signed in the form in which it is
  // registered.
  self = store_test::key_records::signed_key(std::move(self), signer, "self");
  // The key "vouched" names "self" as its signing key, so its completion has to be verified with
  // the ML-DSA-65 key registered for "self".
  const auto vouched = classical_key(signer, "vouched", "self");
  ASSERT_TRUE(run(service_.put_public_key(self)));
  under_.seed_key(vouched);
  const std::string ml_dsa = signer.key("x").pubkey_ml_dsa_65_base64.value();
  // The stranger's public key and signature match each other. The case using both shows that a
  // matching pair is not enough: for a self-signed key the new half must come from whoever made
  // the classical one.
  const std::string strangers_ml_dsa = stranger.key("x").pubkey_ml_dsa_65_base64.value();
  struct Case {
    const char* name;
    std::string key_id;
    std::string ml_dsa_key;
    std::string signature;
    std::optional<std::string> error_prefix;  // none: completes
  };
  // The order carries the dependency between the two keys. While "self" is incomplete, "vouched"
  // is refused because its signing key has no ML-DSA-65 half. Once "self" completes, the very same
  // arguments succeed for "vouched" in the last case.
  const std::vector<Case> cases{
      {"unknown key", "ghost", ml_dsa, signer.pqc(self.registration_envelope),
       "invalid argument: federation_keys row ghost does not exist"},
      {"signed by the key being registered", "self", ml_dsa, stranger.pqc(self.registration_envelope),
       "invalid argument: scrub_signature_pqc of federation_keys row self does not verify: "},
      {"a key that did not sign the classical half", "self", strangers_ml_dsa, stranger.pqc(self.registration_envelope),
       "invalid argument: scrub_signature_pqc of federation_keys row self does not verify: "},
      {"signing key not yet complete", "vouched", ml_dsa, signer.pqc(vouched.registration_envelope),
       "invalid argument: scrub key self of federation_keys row vouched has no registered ML-DSA-65 key"},
      {"self-signed", "self", ml_dsa, signer.pqc(self.registration_envelope), std::nullopt},
      {"again", "self", ml_dsa, signer.pqc(self.registration_envelope),
       "conflicts with existing row: federation_keys row self is already PQC-complete"},
      {"signed by a complete key", "vouched", ml_dsa, signer.pqc(vouched.registration_envelope), std::nullopt},
  };
  for (const auto& c : cases) {
    auto attached = run(service_.attach_key_pqc_signature(c.key_id, c.ml_dsa_key, c.signature));
    expect_outcome(attached, c.error_prefix, c.name);
  }
  auto completed = run(service_.lookup_public_key("self"));
  ASSERT_TRUE(completed && *completed);
  EXPECT_EQ((*completed)->pubkey_ml_dsa_65_base64, ml_dsa);
  ASSERT_TRUE((*completed)->pqc_completed_at);
  // The nanoseconds went in as 123'456'789 and read back as 123'456'000: the column cuts to the
  // microsecond. The row hash below is computed over this stored value, not over the one
  // submitted.
  EXPECT_EQ((*completed)->valid_from, (common::UtcTime{self.valid_from.seconds, 123'456'000}));
  EXPECT_EQ((*completed)->daskor_row_hash, daskor::directory::row_hash_key(**completed));
  auto pending = run(dir().list_hybrid_pending_keys("self", 10));
  ASSERT_TRUE(pending);
  // Both keys name "self" as their signer, so an empty list means that neither is still waiting
  // for its second half.
  EXPECT_TRUE(pending->empty());
}

TEST_P(DirectoryRulesTest, RevocationCompletionVerifiesAgainstTheSigningKey) {
  const Signer signer(1), stranger(2);
  // The steward is registered here with this signer's keys, both halves included, so that
  // signatures made by the signer can be verified against it.
  under_.seed_key(signer.key("steward"));
  under_.seed_key(steward_issued_key("k1"));
  auto revocation = key_revocation("5b6f8e52-3c1a-4d7e-8f90-1a2b3c4d5e6f", "k1", 1'700'000'100);
  common::json::Object envelope;
  envelope.insert_or_assign("revoked_key_id", common::json::Value(std::string("k1")));
  revocation.revocation_envelope = common::json::Value(std::move(envelope));
  // The digest and the classical signature are both taken over the envelope, so they are made
  // again after it was replaced.
  revocation.original_content_hash = Signer::digest(revocation.revocation_envelope);
  revocation.scrub_signature_classical = signer.classical(revocation.revocation_envelope);
  ASSERT_TRUE(run(service_.put_revocation(revocation)));
  const std::string id = revocation.revocation_id;
  struct Case {
    const char* name;
    std::string id;
    std::string signature;
    std::optional<std::string> error_prefix;  // none: completes
  };
  // An id that is no UUID is reported here as a row that does not exist, whereas storing a
  // revocation under such an id is an invalid argument. The two refusals for the real row come
  // before it is completed or in conflict, as the order of the table requires.
  const std::vector<Case> cases{
      {"no such row", "6b6f8e52-3c1a-4d7e-8f90-1a2b3c4d5e6f", signer.pqc(revocation.revocation_envelope),
       "invalid argument: federation_revocations row 6b6f8e52-3c1a-4d7e-8f90-1a2b3c4d5e6f does not exist"},
      {"an id that is no UUID", "r-1", signer.pqc(revocation.revocation_envelope),
       "invalid argument: federation_revocations row r-1 does not exist"},
      {"signed by another key", id, stranger.pqc(revocation.revocation_envelope),
       fmt::format("invalid argument: scrub_signature_pqc of federation_revocations row {} does not verify: ", id)},
      {"the signer's own half", id, signer.pqc(revocation.revocation_envelope), std::nullopt},
      {"again", id, signer.pqc(revocation.revocation_envelope),
       fmt::format("conflicts with existing row: federation_revocations row {} is already PQC-complete", id)},
  };
  for (const auto& c : cases) {
    auto attached = run(service_.attach_revocation_pqc_signature(c.id, c.signature));
    expect_outcome(attached, c.error_prefix, c.name);
  }
  auto stored = run(service_.revocations_for("k1"));
  // The size is read only if the listing succeeded, and the single row makes the calls to front()
  // below valid.
  ASSERT_TRUE(stored && stored->size() == 1u);
  ASSERT_TRUE(stored->front().pqc_completed_at);
  // The completion time and the second signature were added after the first insert, so this fails
  // if the attach did not renew the row hash.
  EXPECT_EQ(stored->front().daskor_row_hash, daskor::directory::row_hash_revocation(stored->front()));
  auto pending = run(dir().list_hybrid_pending_revocations("steward", 10));
  ASSERT_TRUE(pending);
  EXPECT_TRUE(pending->empty());
}

// Every TEST_P of the fixture runs once per listed backend, so the expected texts, counts and
// orders above must hold on each of them. The last argument supplies the backend's name for the
// test names.
INSTANTIATE_TEST_SUITE_P(Backends, DirectoryRulesTest, ::testing::ValuesIn(store_test::database_directory_backends()),
                         store_test::backend_name);

}  // namespace test_directory_attestations
