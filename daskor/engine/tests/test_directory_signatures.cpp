// The signatures the directory's writes check, on both backends: a key
// record, attestation or revocation that carries a signature is stored only
// when it verifies under a key that may sign it for its kind (a revocation
// only signed, and only by a key that may revoke the revoked one); the
// revocations stored before that check count for nothing once judged, if
// they would not pass it; and the directory and ingest judge a key's
// standing by one rule.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend_services.hpp"
#include "common/encoding.hpp"
#include "common/json.hpp"
#include "common/time.hpp"
#include "common/wall_clock.hpp"
#include "daskor/directory/peer.hpp"
#include "daskor/engine/directory_service.hpp"
#include "daskor/ingest/ingest_backend.hpp"
#include "daskor/store/federation/store_directory.hpp"
#include "daskor/store/trace_writes/trace_writes.hpp"
#include "database_directory_backends.hpp"
#include "runtime_test_support.hpp"
#include "directory_test_support.hpp"
#include "key_directory_test_records.hpp"

namespace test_directory_signatures {

using daskor::FederationError;
using daskor::directory::Attestation;
using daskor::directory::KeyRecord;
using daskor::directory::Revocation;
using store_test::contract_key;
using store_test::key_records::at;
using store_test::key_records::key_revocation;
using store_test::key_records::self_signed_key;
using store_test::key_records::signed_attestation;
using store_test::key_records::signed_revocation;
using store_test::key_records::Signer;
using store_test::key_records::steward_issued_key;
using store_test::key_records::steward_key;
using store_test::key_records::steward_signer;

// 64 bytes that are no one's signature, as a forger sends them.
std::string random_signature() { return common::base64_encode(std::vector<std::uint8_t>(64, 0x5a)); }

class DirectorySignaturesTest : public store_test::DirectoryBackendTest {
 protected:
  void SetUp() override {
    DirectoryBackendTest::SetUp();
    store_rows_ = std::dynamic_pointer_cast<daskor::store::federation::StoreDirectory>(under_.directory);
    ASSERT_TRUE(store_rows_) << "the store's own directory";
    service_ = daskor::engine::directory_service_of(store_rows_);
    // The steward, a key it registered (the victim of the forgeries), and a
    // peer's own key, which signs as itself and has no say over the others.
    under_.seed_key(steward_key());
    under_.seed_key(steward_issued_key("victim"));
    under_.seed_key(peer_.key("peer"));
  }

  // Why the key may not verify now, as the directory judges it; none while
  // it is in force.
  std::optional<std::string> unusable(const std::string& key_id) {
    auto standing = run(service_.key_standing(key_id));
    EXPECT_TRUE(standing && *standing) << key_id;
    if (!standing || !*standing) return "not held";
    return (*standing)->unusable;
  }
  // One statement in the portable text on the directory's lane: a write no
  // operation of the directory makes.
  void execute(const std::string& sql) {
    auto body = [sql](daskor::db::Db& db) { return db.execute(sql); };
    auto done = run(under_.lane->run(body));
    ASSERT_TRUE(done) << sql << ": " << done.error().message();
    ASSERT_TRUE(*done) << sql << ": " << done->error().message();
  }
  // The key's standing as ingest reads it from the same rows.
  daskor::ingest::SignerKeyStanding ingest_standing(const std::string& key_id) {
    daskor::store::TraceWrites traces(under_.lane);
    auto rows = run(traces.find_signer_keys({key_id}));
    EXPECT_TRUE(rows && rows->contains(key_id)) << key_id;
    if (!rows || !rows->contains(key_id)) return daskor::ingest::SignerKeyStanding::expired;
    return daskor::ingest::signer_key_standing(rows->at(key_id), common::utc_now());
  }

  const Signer peer_{0x61};
  std::shared_ptr<daskor::store::federation::StoreDirectory> store_rows_;
  daskor::engine::DirectoryService service_{std::shared_ptr<const daskor::engine::DirectoryService::Parts>()};
};

// What a refused write answers: its kind, and the start of its text.
struct Refusal {
  std::string_view kind;
  std::string text;
};

void expect_refused(const daskor::engine::DirectoryService::Result<void>& outcome, const std::optional<Refusal>& refusal,
                    std::string_view name) {
  if (!refusal) {
    EXPECT_TRUE(outcome) << name << ": " << outcome.error().message();
    return;
  }
  ASSERT_FALSE(outcome) << name;
  EXPECT_EQ(outcome.error().kind(), refusal->kind) << name << ": " << outcome.error().message();
  EXPECT_THAT(outcome.error().message(), ::testing::StartsWith(refusal->text)) << name;
}

TEST_P(DirectorySignaturesTest, AKeyRecordThatCarriesASignatureIsStoredOnlyWhenItVerifies) {
  const Signer own(0x62);
  auto edited = [&](const char* id, auto change) {
    auto k = self_signed_key(own, id);
    change(k);
    return k;
  };
  auto by_steward = [&](const char* id) {
    auto k = self_signed_key(own, id);
    k.scrub_signature_classical = steward_signer().classical(k.registration_envelope);
    k.scrub_key_id = "steward";
    return k;
  };
  const std::string sig_invalid(FederationError::ScrubSignatureInvalid::kind);
  const std::string invalid(FederationError::InvalidArgument::kind);
  struct Case {
    const char* name;
    KeyRecord record;
    std::optional<Refusal> refusal;
  };
  const std::vector<Case> cases{
      {"signed by itself", self_signed_key(own, "self"), std::nullopt},
      {"both halves by itself", self_signed_key(own, "self-hybrid", true), std::nullopt},
      {"signed by the key its registration names", by_steward("issued"), std::nullopt},
      {"no signature: the operator's own put", contract_key("unsigned"), std::nullopt},
      {"64 random bytes", edited("random", [](KeyRecord& k) { k.scrub_signature_classical = random_signature(); }),
       Refusal{sig_invalid, "scrub-signature verification failed: key record random does not verify under key random: "}},
      {"a signature of one space", edited("space", [](KeyRecord& k) { k.scrub_signature_classical = " "; }),
       Refusal{sig_invalid, "scrub-signature verification failed: key record space does not verify under key space: "}},
      {"another key's signature", edited("stolen", [&](KeyRecord& k) {
         k.scrub_signature_classical = peer_.classical(k.registration_envelope);
       }),
       Refusal{sig_invalid, "scrub-signature verification failed: key record stolen does not verify under key stolen: "}},
      {"a post-quantum half nobody made", edited("half", [&](KeyRecord& k) {
         k.pubkey_ml_dsa_65_base64 = verification::testing::signer(0x62).pq_pub_b64();
         k.scrub_signature_pqc = common::base64_encode(std::vector<std::uint8_t>(3309, 1));
       }),
       Refusal{sig_invalid, "scrub-signature verification failed: key record half does not verify under key half: "}},
      {"a digest that is not its envelope's", edited("digest", [](KeyRecord& k) {
         k.original_content_hash = std::string(64, 'b');
       }),
       Refusal{sig_invalid, "scrub-signature verification failed: key record digest does not verify under key digest: "
                            "original_content_hash bbbb"}},
      {"signed as a key this directory does not hold", edited("orphan", [](KeyRecord& k) { k.scrub_key_id = "ghost"; }),
       Refusal{invalid, "invalid argument: key record orphan is signed by key ghost, which this directory does not hold"}},
  };
  for (const auto& c : cases) {
    expect_refused(run(service_.put_public_key(c.record)), c.refusal, c.name);
    auto held = run(service_.lookup_public_key(c.record.key_id));
    ASSERT_TRUE(held) << held.error().message();
    EXPECT_EQ(held->has_value(), !c.refusal) << c.name;
  }
  // The operator's replacement takes no record its signature does not make
  // its own either.
  auto replaced = run(service_.replace_public_key(
      edited("self", [](KeyRecord& k) { k.scrub_signature_classical = random_signature(); })));
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().kind(), sig_invalid);
}

TEST_P(DirectorySignaturesTest, AnAttestationIsStoredOnlySignedByItsAttestingKey) {
  auto attestation = [&](const char* id) {
    Attestation a;
    a.attestation_id = id;
    a.attesting_key_id = "peer";
    a.attested_key_id = "victim";
    a.attestation_type = "vouches_for";
    a.asserted_at = at(1'700'000'000);
    a.attestation_envelope = common::json::Value(common::json::Object{{"attestation", std::string(id)}});
    a.scrub_timestamp = a.asserted_at;
    return signed_attestation(std::move(a), peer_, "peer");
  };
  auto edited = [&](const char* id, auto change) {
    auto a = attestation(id);
    change(a);
    return a;
  };
  const std::string sig_invalid(FederationError::ScrubSignatureInvalid::kind);
  struct Case {
    const char* name;
    Attestation record;
    std::optional<Refusal> refusal;
  };
  const std::vector<Case> cases{
      {"signed by its attesting key", attestation("11111111-2222-4333-8444-000000000001"), std::nullopt},
      // A federation-tier row is never unsigned.
      {"no signature", edited("11111111-2222-4333-8444-000000000002", [](Attestation& a) {
         a.scrub_signature_classical.clear();
       }),
       Refusal{sig_invalid, "scrub-signature verification failed: attestation 11111111-2222-4333-8444-000000000002 "
                            "carries no signature"}},
      {"64 random bytes", edited("11111111-2222-4333-8444-000000000003", [](Attestation& a) {
         a.scrub_signature_classical = random_signature();
       }),
       Refusal{sig_invalid, "scrub-signature verification failed: attestation 11111111-2222-4333-8444-000000000003 "
                            "does not verify under key peer: "}},
      {"signed by a key that is not its attester", edited("11111111-2222-4333-8444-000000000004", [](Attestation& a) {
         a = signed_attestation(std::move(a), steward_signer(), "steward");
       }),
       Refusal{sig_invalid, "scrub-signature verification failed: attestation 11111111-2222-4333-8444-000000000004 is "
                            "signed by key steward, not by its attesting key peer"}},
  };
  for (const auto& c : cases) {
    auto put = run(service_.put_attestation(c.record));
    expect_refused(put ? daskor::engine::DirectoryService::Result<void>{}
                       : daskor::engine::DirectoryService::Result<void>(common::make_unexpected(put.error())),
                   c.refusal, c.name);
    auto held = run(service_.get_attestation(c.record.attestation_id));
    ASSERT_TRUE(held) << held.error().message();
    EXPECT_EQ(held->has_value(), !c.refusal) << c.name;
  }
}

// The forgery a replication peer could make before: a revocation of a third
// key "by" its own key, its signature random bytes. Neither it nor any other
// revocation whose signature or signer's right fails is stored, and the key
// stays in force; one its revoking key may make and signed lands.
TEST_P(DirectorySignaturesTest, ARevocationIsStoredOnlySignedByAKeyThatMayRevoke) {
  const Signer own(0x63);
  under_.seed_key(self_signed_key(own, "self"));

  auto of_victim = [&](const char* id, const std::string& by, const Signer& signer) {
    auto r = key_revocation(id, "victim", 1'700'000'100);
    r.revoking_key_id = by;
    return signed_revocation(std::move(r), signer, by);
  };
  auto edited = [](Revocation r, auto change) {
    change(r);
    return r;
  };
  const std::string sig_invalid(FederationError::ScrubSignatureInvalid::kind);
  const std::string invalid(FederationError::InvalidArgument::kind);
  struct Case {
    const char* name;
    Revocation record;
    std::optional<Refusal> refusal;
  };
  const std::vector<Case> cases{
      {"a peer's key, its signature random", edited(of_victim("00000000-0000-4000-8000-000000000001", "peer", peer_),
                                                    [](Revocation& r) { r.scrub_signature_classical = random_signature(); }),
       Refusal{sig_invalid, "scrub-signature verification failed: revocation 00000000-0000-4000-8000-000000000001: key "
                            "peer may not revoke key victim: a key is revoked only by itself or by a key its "
                            "registration roots under"}},
      {"a peer's key, signed", of_victim("00000000-0000-4000-8000-000000000002", "peer", peer_),
       Refusal{sig_invalid, "scrub-signature verification failed: revocation 00000000-0000-4000-8000-000000000002: key "
                            "peer may not revoke key victim"}},
      {"its registrar, signature random", edited(key_revocation("00000000-0000-4000-8000-000000000003", "victim", 1'700'000'100),
                                                 [](Revocation& r) { r.scrub_signature_classical = random_signature(); }),
       Refusal{sig_invalid, "scrub-signature verification failed: revocation 00000000-0000-4000-8000-000000000003 does "
                            "not verify under key steward: "}},
      {"its registrar, unsigned", edited(key_revocation("00000000-0000-4000-8000-000000000004", "victim", 1'700'000'100),
                                         [](Revocation& r) { r.scrub_signature_classical.clear(); }),
       Refusal{sig_invalid, "scrub-signature verification failed: revocation 00000000-0000-4000-8000-000000000004 "
                            "carries no signature"}},
      {"its registrar's word, signed by another",
       edited(key_revocation("00000000-0000-4000-8000-000000000005", "victim", 1'700'000'100),
              [&](Revocation& r) { r = signed_revocation(std::move(r), peer_, "peer"); }),
       Refusal{sig_invalid, "scrub-signature verification failed: revocation 00000000-0000-4000-8000-000000000005 is "
                            "signed by key peer, not by its revoking key steward"}},
      {"by a key this directory does not hold", of_victim("00000000-0000-4000-8000-000000000006", "ghost", peer_),
       Refusal{sig_invalid, "scrub-signature verification failed: revocation 00000000-0000-4000-8000-000000000006: key "
                            "ghost may not revoke key victim"}},
      {"of a key this directory does not hold", key_revocation("00000000-0000-4000-8000-000000000009", "absent",
                                                               1'700'000'100),
       Refusal{invalid, "invalid argument: FK constraint violated on revocation insert: "}},

      {"a key revoking itself", edited(key_revocation("00000000-0000-4000-8000-000000000007", "self", 1'700'000'100),
                                       [&](Revocation& r) {
                                         r.revoking_key_id = "self";
                                         r = signed_revocation(std::move(r), own, "self");
                                       }),
       std::nullopt},
  };
  for (const auto& c : cases) expect_refused(run(service_.put_revocation(c.record)), c.refusal, c.name);
  EXPECT_EQ(unusable("victim"), std::nullopt) << "no refused revocation holds";
  EXPECT_EQ(ingest_standing("victim"), daskor::ingest::SignerKeyStanding::in_force);
  EXPECT_EQ(under_.count("SELECT count(*) FROM vistrel.federation_revocations"), 1);
  // Its registrar's, signed, lands and holds.
  ASSERT_TRUE(run(service_.put_revocation(key_revocation("00000000-0000-4000-8000-000000000008", "victim", 1'700'000'100))));
  EXPECT_THAT(unusable("victim"), ::testing::Optional(::testing::StartsWith("key victim is revoked (effective_at ")));
  EXPECT_EQ(ingest_standing("victim"), daskor::ingest::SignerKeyStanding::revoked);
}

// Rows stored before the directory checked a revocation's signature: they
// count until judged, then only those that would pass the check count; a
// refused one holds back no later revocation, whatever time it claims.
TEST_P(DirectorySignaturesTest, StoredRevocationsThatDoNotVerifyCountForNothingOnceJudged) {
  under_.seed_key(steward_issued_key("other"));
  // Stored as an earlier release stored them, unchecked.
  auto forged = key_revocation("00000000-0000-4000-8000-000000000011", "victim", 1'800'000'000);
  forged.effective_at = at(1'700'000'000);
  forged.revoking_key_id = forged.scrub_key_id = "peer";
  forged.scrub_signature_classical = random_signature();
  ASSERT_TRUE(run(dir().put_revocation(forged)));
  ASSERT_TRUE(run(dir().put_revocation(key_revocation("00000000-0000-4000-8000-000000000012", "other", 1'700'000'100))));
  EXPECT_NE(unusable("victim"), std::nullopt) << "not judged yet: it counts as it did";

  auto judged = run(service_.judge_stored_revocations());
  ASSERT_TRUE(judged) << judged.error().message();
  EXPECT_EQ(judged->judged, 2u);
  EXPECT_EQ(judged->refused, 1u);
  EXPECT_EQ(unusable("victim"), std::nullopt);
  EXPECT_EQ(ingest_standing("victim"), daskor::ingest::SignerKeyStanding::in_force);
  EXPECT_THAT(unusable("other"), ::testing::Optional(::testing::StartsWith("key other is revoked")));
  EXPECT_EQ(ingest_standing("other"), daskor::ingest::SignerKeyStanding::revoked);
  auto listed = run(service_.revocations_for("victim"));
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty()) << "a refused row is not offered";
  // Signed before the forged row's claimed time, and still admitted.
  ASSERT_TRUE(run(service_.put_revocation(key_revocation("00000000-0000-4000-8000-000000000013", "victim", 1'700'000'200))));
  EXPECT_THAT(unusable("victim"), ::testing::Optional(::testing::StartsWith("key victim is revoked")));
  auto again = run(service_.judge_stored_revocations());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->judged, 0u);
}

// Where a key row came from decides when it may verify, for the directory
// and for ingest alike: the operator's bare row and a signed record dated
// from its own signing whenever its clock read, any other row from its
// valid_from.
TEST_P(DirectorySignaturesTest, TheDirectoryAndIngestJudgeAKeysStartByOneRule) {
  const auto now = common::utc_now();
  const auto day_ahead = *now.plus(std::chrono::hours(24));
  const Signer own(0x64);
  auto dated = [&](KeyRecord k, common::UtcTime valid_from, common::UtcTime signed_at) {
    k.valid_from = valid_from;
    k.scrub_timestamp = signed_at;
    return k;
  };
  // A record as add_peer_record writes one, put with put_public_key: the
  // same content, not the operator's row.
  auto bare_looking = daskor::directory::operator_peer_key_row("lookalike", own.key("x").pubkey_ed25519_base64,
                                                               "partner", day_ahead);
  struct Case {
    const char* name;
    KeyRecord record;
    bool in_force;
  };
  const std::vector<Case> cases{
      {"unsigned, dated a day ahead", dated(contract_key("unsigned-ahead"), day_ahead, day_ahead), false},
      {"a bare row's content put unsigned, a day ahead", bare_looking, false},
      {"signed by itself a day ahead by its clock", dated(self_signed_key(own, "signed-ahead"), day_ahead, day_ahead),
       true},
      {"signed now, to start in a day", dated(self_signed_key(own, "starts-later"), day_ahead, now), false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(run(service_.put_public_key(c.record))) << c.name;
    const auto why = unusable(c.record.key_id);
    EXPECT_EQ(!why, c.in_force) << c.name << ": " << why.value_or("in force");
    if (why) {
      EXPECT_THAT(*why, ::testing::StartsWith(fmt::format("key {} is not yet valid", c.record.key_id)));
    }
    EXPECT_EQ(ingest_standing(c.record.key_id) == daskor::ingest::SignerKeyStanding::in_force, c.in_force) << c.name;
  }
  // The operator's own bare row, entered while this engine's clock ran a day
  // ahead, is in force once it is right.
  common::set_wall_clock_offset(std::chrono::hours(24));
  auto added = run(service_.add_peer_record("bare-ahead", own.key("y").pubkey_ed25519_base64, "partner", std::nullopt));
  common::set_wall_clock_offset({});
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_EQ(unusable("bare-ahead"), std::nullopt);
  EXPECT_EQ(ingest_standing("bare-ahead"), daskor::ingest::SignerKeyStanding::in_force);
}

// A key's standing follows every write of its rows by this engine at once:
// its revocation, the replacement of its row, the completion of its
// post-quantum half, and any other statement that writes its row. Between
// the writes a held key is judged without its row being read: on SQLite,
// whose lane has one thread, its look-up answers while that lane is held by
// another job.
TEST_P(DirectorySignaturesTest, AKeysStandingFollowsEveryWriteOfItsRowsAtOnce) {
  const daskor::db::KeyRowChanges* changes = store_rows_->key_row_changes();
  ASSERT_NE(changes, nullptr);
  // Rows are kept once nothing unseen may write them (on PostgreSQL, once
  // the listener is connected).
  ASSERT_TRUE(common::testing::eventually([&] { return changes->stamp().has_value(); }));
  const bool kept = under_.lane->dialect() == daskor::db::SqlDialect::sqlite;
  auto key_of = [&](const char* key_id) -> daskor::directory::KeyRecord {
    auto standing = run(service_.key_standing(key_id));
    EXPECT_TRUE(standing && *standing) << key_id;
    return standing && *standing ? (*standing)->key : daskor::directory::KeyRecord{};
  };
  EXPECT_EQ(unusable("victim"), std::nullopt);
  if (kept) {
    // The lane held by a job of its own: a look-up that read the row would
    // wait for it.
    std::promise<void> release;
    std::promise<void> holding;
    auto held = std::async(std::launch::async, [&] {
      auto body = [&](daskor::db::Db&) {
        holding.set_value();
        release.get_future().wait();
        return 0;
      };
      return run(under_.lane->run(body)).has_value();
    });
    holding.get_future().wait();
    auto looked_up = std::async(std::launch::async, [&] { return run(service_.key_standing("victim")); });
    const bool answered = looked_up.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    release.set_value();
    EXPECT_TRUE(held.get());
    ASSERT_TRUE(answered) << "the look-up of a held key read its row";
    auto standing = looked_up.get();
    ASSERT_TRUE(standing && *standing);
    EXPECT_EQ((*standing)->unusable, std::nullopt);
  }

  // Another statement that writes the row: its new keys at once.
  const std::string other_key = verification::testing::signer(0x64).ed_pub_b64();
  execute("UPDATE vistrel.federation_keys SET pubkey_ed25519_base64 = '" + other_key + "' WHERE key_id = 'victim'");
  if (HasFatalFailure()) return;
  EXPECT_EQ(key_of("victim").pubkey_ed25519_base64, other_key);
  // Its post-quantum half completed.
  const std::string pqc_key = verification::testing::signer(0x64).pq_pub_b64();
  execute("UPDATE vistrel.federation_keys SET pubkey_ml_dsa_65_base64 = '" + pqc_key + "' WHERE key_id = 'victim'");
  if (HasFatalFailure()) return;
  EXPECT_EQ(key_of("victim").pubkey_ml_dsa_65_base64, std::optional<std::string>(pqc_key));
  // Revoked by its registrar: refused at once.
  ASSERT_TRUE(run(service_.put_revocation(key_revocation("00000000-0000-4000-8000-000000000021", "victim", 1'700'000'100))));
  EXPECT_THAT(unusable("victim"), ::testing::Optional(::testing::StartsWith("key victim is revoked (effective_at ")));

  // A row replaced by the operator: the new row's key at once; then removed:
  // unknown at once.
  under_.seed_key(contract_key("spare"));
  EXPECT_EQ(unusable("spare"), std::nullopt);
  auto replacement = contract_key("spare");
  replacement.pubkey_ed25519_base64 = other_key;
  auto replaced = run(service_.replace_public_key(replacement));
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_TRUE(*replaced);
  EXPECT_EQ(key_of("spare").pubkey_ed25519_base64, other_key);
  execute("DELETE FROM vistrel.federation_keys WHERE key_id = 'spare'");
  if (HasFatalFailure()) return;
  auto gone = run(service_.key_standing("spare"));
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone) << "a removed row still answered";
}

// Another engine's writes of a key's rows, over connections of its own to
// the same database (another process's), reach the keys this engine keeps:
// on SQLite at once, as no row is kept while another engine has the file
// open, nor after one came and went unseen; on PostgreSQL once the commit's
// notification has come.
TEST_P(DirectorySignaturesTest, AnotherEnginesWritesOfAKeysRowsReachTheKeptKeys) {
  const bool sqlite = under_.lane->dialect() == daskor::db::SqlDialect::sqlite;
  const daskor::db::KeyRowChanges* changes = store_rows_->key_row_changes();
  ASSERT_NE(changes, nullptr);
  auto follows = [&](const std::function<bool()>& written) {
    return sqlite ? written() : common::testing::eventually(written);
  };
  EXPECT_EQ(unusable("victim"), std::nullopt);
  under_.seed_key(contract_key("spare"));
  EXPECT_EQ(unusable("spare"), std::nullopt);
  // Both kept now (on PostgreSQL once its listener is connected).
  ASSERT_TRUE(common::testing::eventually([&] { return changes->stamp().has_value(); }));
  EXPECT_EQ(unusable("victim"), std::nullopt);

  {
    auto other_rows = std::make_shared<daskor::store::federation::StoreDirectory>(under_.another_engine());
    const auto other = daskor::engine::directory_service_of(other_rows);
    if (sqlite) {
      EXPECT_FALSE(changes->stamp()) << "a row may be kept while another engine has the file open";
    }
    ASSERT_TRUE(run(other.put_revocation(key_revocation("00000000-0000-4000-8000-000000000031", "victim", 1'700'000'100))));
    EXPECT_TRUE(follows([&] {
      const auto why = unusable("victim");
      return why && why->starts_with("key victim is revoked (effective_at ");
    })) << "another engine's revocation did not reach the kept key";
  }
  // Gone again: rows are kept once more, and another engine that comes,
  // replaces a held key's row and goes between two look-ups is not missed.
  ASSERT_TRUE(common::testing::eventually([&] { return changes->stamp().has_value(); }));
  EXPECT_EQ(unusable("spare"), std::nullopt);
  const std::string other_key = verification::testing::signer(0x65).ed_pub_b64();
  {
    auto other_rows = std::make_shared<daskor::store::federation::StoreDirectory>(under_.another_engine());
    auto replacement = contract_key("spare");
    replacement.pubkey_ed25519_base64 = other_key;
    auto replaced = run(daskor::engine::directory_service_of(other_rows).replace_public_key(replacement));
    ASSERT_TRUE(replaced) << replaced.error().message();
    EXPECT_TRUE(*replaced);
  }
  EXPECT_TRUE(follows([&] {
    auto standing = run(service_.key_standing("spare"));
    return standing && *standing && (*standing)->key.pubkey_ed25519_base64 == other_key;
  })) << "the kept row outlived another engine's replacement of it";
}

INSTANTIATE_TEST_SUITE_P(Backends, DirectorySignaturesTest, ::testing::ValuesIn(store_test::database_directory_backends()),
                         store_test::backend_name);

}  // namespace test_directory_signatures
