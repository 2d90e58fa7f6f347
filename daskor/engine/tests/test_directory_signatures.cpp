// The signatures the directory's writes check, on both backends: a record
// counts as signed for what its envelope names, so a
// genuine signature re-aimed at other members is refused from anyone and a
// record whose envelope leaves them out is taken only from a trust anchor; a
// key record, attestation or revocation that carries a signature is stored
// only when it verifies under a key that may sign it for its kind, judged as
// of when it signed; a revocation counts by who signed it or gave it; a
// post-quantum half that does not verify is a half still to come; a key row
// no anchor gave is replaced by an anchor's record of its key id and speaks
// for no identity unless it roots at a steward an anchor gave; the
// revocations stored before count once judged, those that cannot be judged
// named; and the directory and ingest judge a key's standing by one rule.
#include <gmock/gmock.h>
#include <sqlite3.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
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
#include "daskor/engine/topology_queries.hpp"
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

// An attestation by `by` vouching for "victim", signed with `signer`'s key
// at `signed_at`, its envelope naming its members.
Attestation vouch_for_victim(const std::string& id, const std::string& by, const Signer& signer,
                             common::UtcTime signed_at = at(1'700'000'000)) {
  Attestation a;
  a.attestation_id = id;
  a.attesting_key_id = by;
  a.attested_key_id = "victim";
  a.attestation_type = "vouches_for";
  a.asserted_at = a.scrub_timestamp = signed_at;
  return signed_attestation(std::move(a), signer, by);
}

// 64 bytes that are no one's signature, as a forger sends them.
std::string random_signature() { return common::base64_encode(std::vector<std::uint8_t>(64, 0x5a)); }

using store_test::key_records::naming_envelope;
using store_test::key_records::signed_key;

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
  // Whether rows are kept (on PostgreSQL once the listener is connected):
  // after a look-up, which on SQLite looks at the commits of the other
  // connections to the file (a lane job).
  bool keeps_rows(const daskor::db::KeyRowChanges* changes) {
    return common::testing::eventually([&] {
      unusable("victim");
      return changes->stamp().has_value();
    });
  }
  // Whether a look-up of a key that is in force answers while the lane is
  // held by a job of its own, which a look-up that read the row would wait
  // for: the key is kept.
  bool looked_up_without_a_read(const std::string& key_id) {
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
    auto looked_up = std::async(std::launch::async, [&] { return run(service_.key_standing(key_id)); });
    const bool answered = looked_up.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    release.set_value();
    EXPECT_TRUE(held.get());
    if (!answered) return false;
    auto standing = looked_up.get();
    EXPECT_TRUE(standing && *standing && !(*standing)->unusable) << key_id;
    return true;
  }
  // The key's row as ingest reads it from the same rows.
  daskor::ingest::SignerKeyRow ingest_row(const std::string& key_id) {
    daskor::store::TraceWrites traces(under_.lane);
    auto rows = run(traces.find_signer_keys({key_id}, common::utc_now()));
    EXPECT_TRUE(rows && rows->contains(key_id)) << key_id;
    if (!rows || !rows->contains(key_id)) return {};
    return rows->at(key_id);
  }
  daskor::ingest::SignerKeyStanding ingest_standing(const std::string& key_id) {
    return daskor::ingest::signer_key_standing(ingest_row(key_id), common::utc_now());
  }
  // A key's attestation of itself on a dimension reserved to a substrate
  // ("system:uptime:v1"), signed by `signer` as `key_id` and delivered by a
  // stranger: refused, since no anchor says the key is a substrate.
  void expect_reserved_dimension_refused(const char* attestation_id, const std::string& key_id, const Signer& signer) {
    Attestation uptime;
    uptime.attestation_id = attestation_id;
    uptime.attesting_key_id = uptime.attested_key_id = key_id;
    uptime.attestation_type = "scores";
    uptime.asserted_at = uptime.scrub_timestamp = at(1'700'000'000);
    uptime.attestation_envelope = common::json::Value(common::json::Object{{"dimension", "system:uptime:v1"}});
    uptime = signed_attestation(std::move(uptime), signer, key_id);
    auto emitted = run(stranger().put_attestation(uptime));
    ASSERT_FALSE(emitted);
    EXPECT_TRUE(emitted.error().is<FederationError::ReservedPrefixEmitterMismatch>()) << emitted.error().message();
  }
  // The directory's writes as a replication peer without a trust grant
  // delivers records to it, and as one holding a grant.
  daskor::engine::DirectoryService stranger() const { return service_.delivered_by("stranger"); }
  daskor::engine::DirectoryService trusted_peer() {
    if (!granted_) {
      under_.seed_key(contract_key("friend"));
      daskor::directory::TrustGrant grant;
      grant.key = "friend";
      grant.trust_type = daskor::directory::TrustType::partnered;
      grant.trust_relationship = daskor::directory::TrustRelationship::direct;
      grant.trusted_by = "operator";
      auto granted = run(service_.grant_trust(grant));
      EXPECT_TRUE(granted) << granted.error().message();
      granted_ = true;
    }
    return service_.delivered_by("friend");
  }
  // Whether the revocation is stored, and whether it counts.
  std::int64_t stored(const std::string& revocation_id) {
    return under_.count(fmt::format(
        "SELECT count(*) FROM vistrel.federation_revocations WHERE CAST(revocation_id AS TEXT) = '{}'", revocation_id));
  }
  std::int64_t counting(const std::string& revocation_id) {
    return under_.count(fmt::format("SELECT count(*) FROM vistrel.federation_revocations WHERE CAST(revocation_id AS "
                                    "TEXT) = '{}' AND admitted IS NOT FALSE",
                                    revocation_id));
  }

  const Signer peer_{0x61};
  bool granted_ = false;
  std::shared_ptr<daskor::store::federation::StoreDirectory> store_rows_;
  daskor::engine::DirectoryService service_{std::shared_ptr<const daskor::engine::DirectoryService::Parts>()};
};

// What a refused write answers: its kind, and the start of its text.
struct Refusal {
  std::string_view kind;
  std::string text;
};

template <class T>
daskor::engine::DirectoryService::Result<void> as_void(const daskor::engine::DirectoryService::Result<T>& outcome) {
  if (outcome) return {};
  return daskor::engine::DirectoryService::Result<void>(common::make_unexpected(outcome.error()));
}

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

const std::string kSigInvalid(FederationError::ScrubSignatureInvalid::kind);
const std::string kInvalid(FederationError::InvalidArgument::kind);
const std::string kConflict(FederationError::Conflict::kind);

TEST_P(DirectorySignaturesTest, AKeyRecordThatCarriesASignatureIsStoredOnlyWhenItVerifies) {
  const Signer own(0x62);
  auto edited = [&](const char* id, auto change) {
    auto k = self_signed_key(own, id);
    change(k);
    return k;
  };
  auto by_steward = [&](const char* id) { return signed_key(own.key(id, false), steward_signer(), "steward"); };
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
       Refusal{kSigInvalid, "scrub-signature verification failed: key record random does not verify under key random: "}},
      {"a signature of one space", edited("space", [](KeyRecord& k) { k.scrub_signature_classical = " "; }),
       Refusal{kSigInvalid, "scrub-signature verification failed: key record space does not verify under key space: "}},
      {"another key's signature", edited("stolen", [&](KeyRecord& k) {
         k.scrub_signature_classical = peer_.classical(k.registration_envelope);
       }),
       Refusal{kSigInvalid, "scrub-signature verification failed: key record stolen does not verify under key stolen: "}},
      {"a digest that is not its envelope's", edited("digest", [](KeyRecord& k) {
         k.original_content_hash = std::string(64, 'b');
       }),
       Refusal{kSigInvalid, "scrub-signature verification failed: key record digest does not verify under key digest: "
                            "original_content_hash bbbb"}},
      {"signed as a key this directory does not hold", signed_key(own.key("orphan", false), own, "ghost"),
       Refusal{kInvalid, "invalid argument: key record orphan is signed by key ghost, which this directory does not hold"}},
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
  EXPECT_EQ(replaced.error().kind(), kSigInvalid);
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
       Refusal{kSigInvalid, "scrub-signature verification failed: attestation 11111111-2222-4333-8444-000000000002 "
                            "carries no signature"}},
      {"64 random bytes", edited("11111111-2222-4333-8444-000000000003", [](Attestation& a) {
         a.scrub_signature_classical = random_signature();
       }),
       Refusal{kSigInvalid, "scrub-signature verification failed: attestation 11111111-2222-4333-8444-000000000003 "
                            "does not verify under key peer: "}},
      {"signed by a key that is not its attester", edited("11111111-2222-4333-8444-000000000004", [](Attestation& a) {
         a = signed_attestation(std::move(a), steward_signer(), "steward");
         a.attesting_key_id = "peer";
       }),
       Refusal{kSigInvalid, "scrub-signature verification failed: attestation 11111111-2222-4333-8444-000000000004 is "
                            "signed by key steward, not by its attesting key peer"}},
  };
  for (const auto& c : cases) {
    expect_refused(as_void(run(service_.put_attestation(c.record))), c.refusal, c.name);
    auto held = run(service_.get_attestation(c.record.attestation_id));
    ASSERT_TRUE(held) << held.error().message();
    EXPECT_EQ(held->has_value(), !c.refusal) << c.name;
  }
}

// A genuine signature re-aimed at other members proves nothing of them: the
// steward's revocation of one key resent as one of another, a key's own
// revocation moved a year back and signed "later", an attestation about one
// key turned into one about another, a steward's registration of one key
// reused for another with the relayer's key. Each is refused from the
// operator and from a peer alike, and the genuine record is still taken.
TEST_P(DirectorySignaturesTest, AGenuineSignatureReAimedAtOtherMembersIsRefusedFromAnyone) {
  const Signer own(0x63), relayer(0x64);
  under_.seed_key(steward_issued_key("other"));
  under_.seed_key(self_signed_key(own, "self"));
  under_.seed_key(steward_issued_key("subject"));

  const Revocation of_other = key_revocation("00000000-0000-4000-8000-000000000021", "other", 1'700'000'100);
  Revocation at_victim = of_other;
  at_victim.revoked_key_id = "victim";
  Revocation itself;
  itself.revocation_id = "00000000-0000-4000-8000-000000000022";
  itself.revoked_key_id = itself.revoking_key_id = "self";
  itself.revoked_at = itself.effective_at = itself.scrub_timestamp = at(1'700'000'100);
  itself = signed_revocation(std::move(itself), own, "self");
  Revocation backdated = itself;
  backdated.effective_at = at(1'700'000'100 - 365 * 86'400);
  backdated.scrub_timestamp = at(1'700'003'700);

  Attestation about_subject;
  about_subject.attestation_id = "11111111-2222-4333-8444-000000000021";
  about_subject.attesting_key_id = "peer";
  about_subject.attested_key_id = "subject";
  about_subject.attestation_type = "vouches_for";
  about_subject.weight = 0.2;
  about_subject.asserted_at = about_subject.scrub_timestamp = at(1'700'000'000);
  about_subject = signed_attestation(std::move(about_subject), peer_, "peer");
  Attestation about_victim = about_subject;
  about_victim.attested_key_id = "victim";
  about_victim.weight = 1.0;

  const KeyRecord issued = signed_key(own.key("issued", false), steward_signer(), "steward");
  KeyRecord mallory = issued;
  mallory.key_id = "mallory";
  mallory.pubkey_ed25519_base64 = relayer.key("x", false).pubkey_ed25519_base64;

  for (const auto& [giver, directory] :
       {std::pair{"the operator", service_}, std::pair{"a peer without a trust grant", stranger()}}) {
    SCOPED_TRACE(giver);
    expect_refused(run(directory.put_revocation(at_victim)),
                   Refusal{kSigInvalid, "scrub-signature verification failed: revocation "
                                        "00000000-0000-4000-8000-000000000021: its revocation_envelope names "
                                        "revoked_key_id \"other\", not the record's \"victim\""},
                   "a revocation of another key re-aimed");
    expect_refused(run(directory.put_revocation(backdated)),
                   Refusal{kSigInvalid, "scrub-signature verification failed: revocation "
                                        "00000000-0000-4000-8000-000000000022: its revocation_envelope names "
                                        "effective_at "},
                   "a self-revocation moved back a year");
    expect_refused(as_void(run(directory.put_attestation(about_victim))),
                   Refusal{kSigInvalid, "scrub-signature verification failed: attestation "
                                        "11111111-2222-4333-8444-000000000021: its attestation_envelope names "
                                        "attested_key_id \"subject\", not the record's \"victim\""},
                   "an attestation turned about another key");
    expect_refused(run(directory.put_public_key(mallory)),
                   Refusal{kSigInvalid, "scrub-signature verification failed: key record mallory: its "
                                        "registration_envelope names key_id \"issued\""},
                   "a registration reused for another key");
  }
  EXPECT_EQ(unusable("victim"), std::nullopt);
  EXPECT_EQ(unusable("self"), std::nullopt);
  auto none = run(service_.lookup_public_key("mallory"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  // The genuine records, which no refused copy held back.
  ASSERT_TRUE(run(stranger().put_revocation(itself)));
  EXPECT_THAT(unusable("self"), ::testing::Optional(::testing::StartsWith("key self is revoked (effective_at "
                                                                          "2023-11-14T22:15:00Z)")));
  ASSERT_TRUE(run(stranger().put_revocation(of_other)));
  ASSERT_TRUE(run(stranger().put_attestation(about_subject)));
  ASSERT_TRUE(run(stranger().put_public_key(issued)));
  EXPECT_EQ(unusable("victim"), std::nullopt);
}

// A record whose envelope leaves out what the record says is its giver's
// word: a trust anchor's (the operator, a peer holding a grant) is taken, a
// stranger's is refused, and a forgery is refused from anyone.
TEST_P(DirectorySignaturesTest, ARecordWhoseEnvelopeLeavesItsMembersOutIsTakenOnlyFromATrustAnchor) {
  const Signer own(0x65);
  auto bare_signed_key = [&](const char* id) {
    auto k = own.key(id, false);
    k.registration_envelope = common::json::Value(common::json::Object{});
    k.original_content_hash = Signer::digest(k.registration_envelope);
    k.scrub_signature_classical = own.classical(k.registration_envelope);
    return k;
  };
  auto bare_signed_revocation = [&](const char* id) {
    auto r = key_revocation(id, "victim", 1'700'000'100);
    r.revocation_envelope = common::json::Value(common::json::Object{{"why", "compromised"}});
    r.original_content_hash = Signer::digest(r.revocation_envelope);
    r.scrub_signature_classical = steward_signer().classical(r.revocation_envelope);
    return r;
  };
  const Refusal from_stranger{kSigInvalid, "scrub-signature verification failed: key record k-stranger: its "
                                           "registration_envelope does not name its key_id: a record whose "
                                           "signature does not cover what it says is taken only from a trust "
                                           "anchor"};
  expect_refused(run(stranger().put_public_key(bare_signed_key("k-stranger"))), from_stranger, "a stranger's key");
  expect_refused(run(trusted_peer().put_public_key(bare_signed_key("k-friend"))), std::nullopt, "a trusted peer's key");
  expect_refused(run(service_.put_public_key(bare_signed_key("k-operator"))), std::nullopt, "the operator's key");
  expect_refused(run(stranger().put_revocation(bare_signed_revocation("00000000-0000-4000-8000-000000000031"))),
                 Refusal{kSigInvalid, "scrub-signature verification failed: revocation "
                                      "00000000-0000-4000-8000-000000000031: its revocation_envelope does not name "
                                      "its revoked_key_id"},
                 "a stranger's revocation");
  EXPECT_EQ(unusable("victim"), std::nullopt);
  auto forged = bare_signed_key("k-forged");
  forged.scrub_signature_classical = random_signature();
  expect_refused(run(service_.put_public_key(forged)),
                 Refusal{kSigInvalid, "scrub-signature verification failed: key record k-forged does not verify"},
                 "a forgery from the operator");
  expect_refused(run(service_.put_revocation(bare_signed_revocation("00000000-0000-4000-8000-000000000032"))),
                 std::nullopt, "the operator's revocation");
  EXPECT_THAT(unusable("victim"), ::testing::Optional(::testing::StartsWith("key victim is revoked")));
}

// The members that decide what a record means or where a query finds it
// count only where its envelope names them: a relay that adds an
// attestation's subject_key_ids, moves its cohort_scope off the default or
// gives a key record attestation_evidence its signer did not sign is
// refused from a stranger and taken only from a trust anchor; one that
// names other evidence than the record carries proves another record.
TEST_P(DirectorySignaturesTest, MembersAnEnvelopeDoesNotNameAreTakenOnlyFromATrustAnchor) {
  const Signer own(0xe1);
  auto attestation = [&](const char* id, auto change) {
    auto a = vouch_for_victim(id, "peer", peer_);
    change(a);
    return a;
  };
  auto key = [&](const char* id, auto change) {
    auto k = self_signed_key(own, id);
    change(k);
    return k;
  };
  const common::json::Value evidence(common::json::Object{{"note", "added by the relay"}});
  struct Case {
    const char* name;
    std::function<daskor::engine::DirectoryService::Result<void>(const daskor::engine::DirectoryService&)> put;
    std::string from_stranger;  // the refusal's start
    bool from_operator;         // taken from the operator
  };
  const std::vector<Case> cases{
      {"subject_key_ids added",
       [&](const auto& d) {
         return as_void(run(d.put_attestation(attestation("11111111-2222-4333-8444-0000000000e1", [](Attestation& a) {
           a.subject_key_ids = {"victim"};
         }))));
       },
       "scrub-signature verification failed: attestation 11111111-2222-4333-8444-0000000000e1: its "
       "attestation_envelope does not name its subject_key_ids: a record whose signature does not cover what it "
       "says is taken only from a trust anchor",
       true},
      // An envelope that names nothing of its cohort (a Parts peer's) leaves
      // it at its default; this engine's names the default.
      {"cohort_scope moved off the default an envelope leaves out",
       [&](const auto& d) {
         return as_void(run(d.put_attestation(attestation("11111111-2222-4333-8444-0000000000e2", [&](Attestation& a) {
           a.attestation_envelope.as_object().erase("cohort_scope");
           a.original_content_hash = Signer::digest(a.attestation_envelope);
           a.scrub_signature_classical = peer_.classical(a.attestation_envelope);
           a.cohort_scope = "self";
         }))));
       },
       "scrub-signature verification failed: attestation 11111111-2222-4333-8444-0000000000e2: its "
       "attestation_envelope does not name its cohort_scope",
       true},
      {"cohort_scope moved off the default an envelope names",
       [&](const auto& d) {
         return as_void(run(d.put_attestation(attestation("11111111-2222-4333-8444-0000000000e4", [](Attestation& a) {
           a.cohort_scope = "self";
         }))));
       },
       "scrub-signature verification failed: attestation 11111111-2222-4333-8444-0000000000e4: its "
       "attestation_envelope names cohort_scope \"federation\", not the record's \"self\": its signature proves "
       "another record",
       false},
      {"attestation_evidence added",
       [&](const auto& d) {
         return run(d.put_public_key(key("evidenced", [&](KeyRecord& k) { k.attestation_evidence = evidence; })));
       },
       "scrub-signature verification failed: key record evidenced: its registration_envelope does not name its "
       "attestation_evidence",
       true},
      {"attestation_evidence replaced",
       [&](const auto& d) {
         auto k = own.key("re-evidenced", false);
         k.attestation_evidence = common::json::Value(common::json::Object{{"note", "signed"}});
         k = signed_key(std::move(k), own, "re-evidenced");
         k.attestation_evidence = evidence;
         return run(d.put_public_key(k));
       },
       "scrub-signature verification failed: key record re-evidenced: its registration_envelope names "
       "attestation_evidence {\"note\":\"signed\"}, not the record's {\"note\":\"added by the relay\"}: its signature "
       "proves another record",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refused(c.put(stranger()), Refusal{kSigInvalid, c.from_stranger}, "from a stranger");
    expect_refused(c.put(service_),
                   c.from_operator ? std::nullopt : std::optional<Refusal>(Refusal{kSigInvalid, c.from_stranger}),
                   "from the operator");
  }
  // What the envelope names is taken from anyone: the list filter finds it.
  const auto named = attestation("11111111-2222-4333-8444-0000000000e3", [&](Attestation& a) {
    a.subject_key_ids = {"victim"};
    a = signed_attestation(std::move(a), peer_, "peer");
  });
  ASSERT_TRUE(run(stranger().put_attestation(named)));
}

// A revocation is stored once its signature holds, and counts by who signed
// it or gave it: the revoked key itself, a key of its registration chain,
// one of this engine's keys, or the operator's put. Any other is stored and
// counts for nothing (a steward an anchor gave revoking a key it did not
// register, a key holding a trust grant revoking one it did not give): not
// in the key's standing, nor ingest's, nor the listings; a forgery is stored
// nowhere.
TEST_P(DirectorySignaturesTest, ARevocationIsStoredWhenItsSignatureHoldsAndCountsByWhoSignedOrGaveIt) {
  const Signer own(0x66);
  under_.seed_key(self_signed_key(own, "self"));
  under_.seed_key(steward_issued_key("bystander"));
  auto revoking = [&](const char* id, const char* revoked, const std::string& by, const Signer& signer) {
    auto r = key_revocation(id, revoked, 1'700'000'100);
    r.revoking_key_id = by;
    return signed_revocation(std::move(r), signer, by);
  };
  auto edited = [](Revocation r, auto change) {
    change(r);
    return r;
  };
  struct Case {
    const char* name;
    Revocation record;
    std::optional<Refusal> refusal;
    bool counts = false;  // when stored
  };
  const std::vector<Case> forgeries{
      {"a peer's key, its signature random",
       edited(revoking("00000000-0000-4000-8000-000000000001", "victim", "peer", peer_),
              [](Revocation& r) { r.scrub_signature_classical = random_signature(); }),
       Refusal{kSigInvalid, "scrub-signature verification failed: revocation 00000000-0000-4000-8000-000000000001 does "
                            "not verify under key peer: "}},
      {"its registrar, signature random",
       edited(key_revocation("00000000-0000-4000-8000-000000000003", "victim", 1'700'000'100),
              [](Revocation& r) { r.scrub_signature_classical = random_signature(); }),
       Refusal{kSigInvalid, "scrub-signature verification failed: revocation 00000000-0000-4000-8000-000000000003 does "
                            "not verify under key steward: "}},
      {"its registrar, unsigned",
       edited(key_revocation("00000000-0000-4000-8000-000000000004", "victim", 1'700'000'100),
              [](Revocation& r) { r.scrub_signature_classical.clear(); }),
       Refusal{kSigInvalid, "scrub-signature verification failed: revocation 00000000-0000-4000-8000-000000000004 "
                            "carries no signature"}},
      {"its registrar's word, signed by another",
       edited(key_revocation("00000000-0000-4000-8000-000000000005", "victim", 1'700'000'100), [&](Revocation& r) {
         r = signed_revocation(std::move(r), peer_, "peer");
         r.revoking_key_id = "steward";
       }),
       Refusal{kSigInvalid, "scrub-signature verification failed: revocation 00000000-0000-4000-8000-000000000005 is "
                            "signed by key peer, not by its revoking key steward"}},
      {"by a key this directory does not hold", revoking("00000000-0000-4000-8000-000000000006", "victim", "ghost", peer_),
       Refusal{kInvalid, "invalid argument: FK constraint violated on revocation insert: "}},
      {"of a key this directory does not hold", key_revocation("00000000-0000-4000-8000-000000000009", "absent",
                                                               1'700'000'100),
       Refusal{kInvalid, "invalid argument: revocation 00000000-0000-4000-8000-000000000009: key absent is not held "
                         "here, so whether key steward may revoke key absent is not known yet"}},
  };
  for (const auto& c : forgeries) {
    expect_refused(run(stranger().put_revocation(c.record)), c.refusal, c.name);
    EXPECT_EQ(stored(c.record.revocation_id), 0) << c.name;
  }
  // A peer's own key revoking a key it has no say over, from a stranger:
  // stored as given, counting for nothing.
  const auto by_peer = revoking("00000000-0000-4000-8000-000000000002", "victim", "peer", peer_);
  ASSERT_TRUE(run(stranger().put_revocation(by_peer)));
  EXPECT_EQ(stored(by_peer.revocation_id), 1);
  EXPECT_EQ(counting(by_peer.revocation_id), 0);
  EXPECT_EQ(unusable("victim"), std::nullopt) << "a revocation that does not count holds nothing";
  EXPECT_EQ(ingest_standing("victim"), daskor::ingest::SignerKeyStanding::in_force);
  auto offered = run(service_.revocations_for("victim"));
  ASSERT_TRUE(offered);
  EXPECT_TRUE(offered->empty());
  auto listed = run(store_rows_->list_revocations_page({}, std::nullopt, 100, std::nullopt));
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_TRUE(listed->items.empty()) << "listed: " << listed->items.size();

  // Those that count, each of a key of its own, each from a stranger.
  under_.seed_key(steward_issued_key("a"));
  under_.seed_key(steward_issued_key("b"));
  under_.seed_key(steward_issued_key("c"));
  under_.seed_key(steward_issued_key("d"));
  const Signer second_steward(0x67);
  auto steward_2 = second_steward.key("steward-2", false);
  steward_2.identity_type = "steward";
  under_.seed_key(signed_key(std::move(steward_2), second_steward, "steward-2"));
  const std::vector<Case> counted{
      {"a key revoking itself", revoking("00000000-0000-4000-8000-000000000007", "self", "self", own), std::nullopt,
       true},
      {"its registrar", key_revocation("00000000-0000-4000-8000-000000000008", "a", 1'700'000'100), std::nullopt, true},
  };
  for (const auto& c : counted) {
    expect_refused(run(stranger().put_revocation(c.record)), c.refusal, c.name);
    EXPECT_EQ(counting(c.record.revocation_id), 1) << c.name;
  }
  EXPECT_THAT(unusable("a"), ::testing::Optional(::testing::StartsWith("key a is revoked (effective_at ")));
  EXPECT_EQ(ingest_standing("a"), daskor::ingest::SignerKeyStanding::revoked);

  // A steward an anchor gave, revoking a key it did not register, and a key
  // holding a trust grant, revoking one it did not give (relayed by a
  // stranger, given by the grant holder itself): each has no say over it.
  const auto by_steward_2 = revoking("00000000-0000-4000-8000-000000000010", "b", "steward-2", second_steward);
  ASSERT_TRUE(run(stranger().put_revocation(by_steward_2)));
  EXPECT_EQ(counting(by_steward_2.revocation_id), 0);
  trusted_peer();
  const auto by_friend = revoking("00000000-0000-4000-8000-000000000012", "d", "friend",
                                  Signer(store_test::seed_of("friend")));
  ASSERT_TRUE(run(stranger().put_revocation(by_friend)));
  EXPECT_EQ(counting(by_friend.revocation_id), 0);
  const auto friend_given = revoking("00000000-0000-4000-8000-000000000014", "d", "friend",
                                     Signer(store_test::seed_of("friend")));
  ASSERT_TRUE(run(trusted_peer().put_revocation(friend_given)));
  EXPECT_EQ(counting(friend_given.revocation_id), 0) << "its grant is no say over a key it did not give";
  for (const char* key : {"b", "d"}) EXPECT_EQ(unusable(key), std::nullopt) << key;
  // The operator's put of a revocation by a key with no say over the key.
  const auto put_by_operator = revoking("00000000-0000-4000-8000-000000000011", "c", "peer", peer_);
  ASSERT_TRUE(run(service_.put_revocation(put_by_operator)));
  EXPECT_EQ(counting(put_by_operator.revocation_id), 1);
  // This engine's own key revoking a peer's key.
  const Signer engines(0x75);
  under_.seed_key(self_signed_key(engines, "engine-key"));
  auto own_service = daskor::engine::directory_service_of(
      store_rows_, daskor::engine::OwnKey{"engine-key", engines.key("engine-key").pubkey_ed25519_base64, std::nullopt});
  const auto by_own = revoking("00000000-0000-4000-8000-000000000013", "bystander", "engine-key", engines);
  ASSERT_TRUE(run(own_service.delivered_by("stranger").put_revocation(by_own)));
  EXPECT_EQ(counting(by_own.revocation_id), 1);
  for (const char* key : {"c", "bystander"})
    EXPECT_THAT(unusable(key), ::testing::Optional(::testing::StartsWith(fmt::format("key {} is revoked", key))));
  EXPECT_EQ(unusable("victim"), std::nullopt);
}

// Rows stored before the directory checked a revocation's signature: they
// count until judged, then only those that would count count; a refused one
// holds back no later revocation, whatever time it claims; one that cannot
// be judged (a row it needs does not read) is named and left, and the rest
// are judged.
TEST_P(DirectorySignaturesTest, StoredRevocationsAreJudgedAndOneThatCannotBeIsNamed) {
  under_.seed_key(steward_issued_key("other"));
  const Signer broken(0x68);
  under_.seed_key(self_signed_key(broken, "broken"));
  // Stored as an earlier release stored them, unchecked.
  auto forged = key_revocation("00000000-0000-4000-8000-000000000011", "victim", 1'800'000'000);
  forged.effective_at = at(1'700'000'000);
  forged.revoking_key_id = forged.scrub_key_id = "peer";
  forged.scrub_signature_classical = random_signature();
  ASSERT_TRUE(run(dir().put_revocation(forged)));
  ASSERT_TRUE(run(dir().put_revocation(key_revocation("00000000-0000-4000-8000-000000000012", "other", 1'700'000'100))));
  auto of_itself = key_revocation("00000000-0000-4000-8000-000000000014", "broken", 1'700'000'100);
  of_itself.revoking_key_id = "broken";
  ASSERT_TRUE(run(dir().put_revocation(signed_revocation(std::move(of_itself), broken, "broken"))));
  // The revoking key's row no longer reads as a key record.
  auto body = [](daskor::db::Db& db) {
    return db.execute("UPDATE vistrel.federation_keys SET registration_envelope = 'no json' WHERE key_id = 'broken'");
  };
  auto damaged = run(under_.lane->run(body));
  ASSERT_TRUE(damaged && *damaged);
  EXPECT_NE(unusable("victim"), std::nullopt) << "not judged yet: it counts as it did";

  auto judged = run(service_.judge_stored_revocations());
  ASSERT_TRUE(judged) << judged.error().message();
  EXPECT_EQ(judged->judged, 2u);
  EXPECT_EQ(judged->refused, 1u);
  EXPECT_EQ(judged->not_judged, 1u);
  ASSERT_EQ(judged->named.size(), 1u);
  EXPECT_EQ(judged->named[0].revocation_id, "00000000-0000-4000-8000-000000000014");
  EXPECT_THAT(judged->named[0].why, ::testing::HasSubstr("lookup federation_keys"));
  EXPECT_EQ(unusable("victim"), std::nullopt);
  EXPECT_EQ(ingest_standing("victim"), daskor::ingest::SignerKeyStanding::in_force);
  EXPECT_THAT(unusable("other"), ::testing::Optional(::testing::StartsWith("key other is revoked")));
  EXPECT_EQ(ingest_standing("other"), daskor::ingest::SignerKeyStanding::revoked);
  auto listed = run(service_.revocations_for("victim"));
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty()) << "a refused row is not offered";
  auto page = run(store_rows_->list_revocations_page({}, std::nullopt, 100, std::nullopt));
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->items.size(), 2u) << "the refused row is not listed; the one not judged is, as it counts as it did";
  // Signed before the forged row's claimed time, and still admitted.
  ASSERT_TRUE(run(service_.put_revocation(key_revocation("00000000-0000-4000-8000-000000000013", "victim", 1'700'000'200))));
  EXPECT_THAT(unusable("victim"), ::testing::Optional(::testing::StartsWith("key victim is revoked")));
  auto again = run(service_.judge_stored_revocations());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->judged, 0u);
  EXPECT_EQ(again->not_judged, 1u) << "named again at the next open";
}

// The verdicts an earlier rule made that a revocation counts for nothing
// are made again by this one: a revocation by this engine's own key of a
// key beside it counts from then on.
TEST_P(DirectorySignaturesTest, AVerdictOfTheEarlierRuleIsMadeAgain) {
  const Signer own(0x69);
  under_.seed_key(self_signed_key(own, "self"));
  auto r = key_revocation("00000000-0000-4000-8000-000000000041", "victim", 1'700'000'100);
  r.revoking_key_id = "self";
  r = signed_revocation(std::move(r), own, "self");
  ASSERT_TRUE(run(dir().put_revocation(r)));
  auto body = [](daskor::db::Db& db) {
    return db.execute("UPDATE vistrel.federation_revocations SET admitted = FALSE, verdict_rule = NULL");
  };
  ASSERT_TRUE(run(under_.lane->run(body)));
  EXPECT_EQ(unusable("victim"), std::nullopt) << "the earlier rule's verdict holds until judged again";
  auto own_service = daskor::engine::directory_service_of(
      store_rows_, daskor::engine::OwnKey{"self", own.key("self").pubkey_ed25519_base64, std::nullopt});
  auto judged = run(own_service.judge_stored_revocations());
  ASSERT_TRUE(judged) << judged.error().message();
  EXPECT_EQ(judged->judged, 1u);
  EXPECT_EQ(judged->refused, 0u);
  EXPECT_THAT(unusable("victim"), ::testing::Optional(::testing::StartsWith("key victim is revoked")));
  auto again = run(own_service.judge_stored_revocations());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->judged, 0u);
}

// Where a key row came from and what its signature covers decide when it
// may verify, for the directory and for ingest alike: the operator's bare
// row whenever its clock read; a record signed dated from its own signing,
// as its envelope names both times, a day before its valid_from; any other
// row from its valid_from. What no signature covers widens nothing.
TEST_P(DirectorySignaturesTest, TheDirectoryAndIngestJudgeAKeysStartByOneRule) {
  const auto now = common::utc_now();
  const auto hours_ahead = [&](int h) { return *now.plus(std::chrono::hours(h)); };
  const Signer own(0x6a);
  // Signed by itself with its validity as given; the envelope names its
  // signing time unless `time_unsigned`.
  auto dated = [&](const char* id, common::UtcTime valid_from, common::UtcTime signed_at, bool time_unsigned = false) {
    auto k = own.key(id, false);
    k.valid_from = valid_from;
    k.scrub_timestamp = signed_at;
    k = signed_key(std::move(k), own, id);
    if (time_unsigned) {
      k.registration_envelope.as_object().erase("scrub_timestamp");
      k.original_content_hash = Signer::digest(k.registration_envelope);
      k.scrub_signature_classical = own.classical(k.registration_envelope);
    }
    return k;
  };
  auto unsigned_key = [&](const char* id, common::UtcTime valid_from) {
    auto k = contract_key(id);
    k.valid_from = k.scrub_timestamp = valid_from;
    return k;
  };
  // A record as add_peer_record writes one, put with put_public_key: the
  // same content, not the operator's row.
  auto bare_looking =
      daskor::directory::operator_peer_key_row("lookalike", own.key("x").pubkey_ed25519_base64, "partner", hours_ahead(24));
  struct Case {
    const char* name;
    KeyRecord record;
    bool in_force;
  };
  const std::vector<Case> cases{
      {"unsigned, dated a day ahead", unsigned_key("unsigned-ahead", hours_ahead(24)), false},
      {"a bare row's content put unsigned, a day ahead", bare_looking, false},
      {"signed by itself an hour ahead by its clock", dated("signed-ahead", hours_ahead(1), hours_ahead(1)), true},
      {"signed by itself two days ahead by its clock", dated("signed-far-ahead", hours_ahead(48), hours_ahead(48)),
       false},
      {"signed in 2099, dated from its signing", dated("signed-2099", at(4'070'908'800), at(4'070'908'800)), false},
      {"signed now, to start in an hour", dated("starts-later", hours_ahead(1), now), false},
      {"an hour ahead, its signing time not signed", dated("time-unsigned", hours_ahead(1), hours_ahead(1), true),
       false},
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
  // What no signature covers is refused from a stranger: the signing time
  // moved past the start, an expiry taken away.
  auto moved = dated("moved", hours_ahead(48), now);
  moved.scrub_timestamp = hours_ahead(48);
  expect_refused(run(stranger().put_public_key(moved)),
                 Refusal{kSigInvalid, "scrub-signature verification failed: key record moved: its registration_envelope "
                                      "names scrub_timestamp "},
                 "its signing time moved");
  auto expired = own.key("expired", false);
  expired.valid_until = at(1'700'000'500);
  expired = signed_key(std::move(expired), own, "expired");
  expired.valid_until.reset();
  expect_refused(run(stranger().put_public_key(expired)),
                 Refusal{kSigInvalid, "scrub-signature verification failed: key record expired: its "
                                      "registration_envelope names valid_until "},
                 "its expiry taken away");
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
  ASSERT_TRUE(keeps_rows(changes));
  const bool kept = under_.lane->dialect() == daskor::db::SqlDialect::sqlite;
  auto key_of = [&](const char* key_id) -> daskor::directory::KeyRecord {
    auto standing = run(service_.key_standing(key_id));
    EXPECT_TRUE(standing && *standing) << key_id;
    return standing && *standing ? (*standing)->key : daskor::directory::KeyRecord{};
  };
  EXPECT_EQ(unusable("victim"), std::nullopt);
  if (kept) {
    ASSERT_TRUE(looked_up_without_a_read("victim")) << "the look-up of a held key read its row";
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
// on SQLite at the next look-up, as every commit of another connection
// moves the stamp, also one of an engine that came and went between two
// look-ups; on PostgreSQL once the commit's notification has come.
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
  ASSERT_TRUE(keeps_rows(changes));
  EXPECT_EQ(unusable("victim"), std::nullopt);

  {
    auto other_rows = std::make_shared<daskor::store::federation::StoreDirectory>(under_.another_engine());
    const auto other = daskor::engine::directory_service_of(other_rows);
    if (sqlite) {
      EXPECT_TRUE(changes->stamp()) << "another engine that has only opened the file stops no row from being kept";
    }
    ASSERT_TRUE(run(other.put_revocation(key_revocation("00000000-0000-4000-8000-000000000031", "victim", 1'700'000'100))));
    EXPECT_TRUE(follows([&] {
      const auto why = unusable("victim");
      return why && why->starts_with("key victim is revoked (effective_at ");
    })) << "another engine's revocation did not reach the kept key";
  }
  // Gone again: rows are kept once more, and another engine that comes,
  // replaces a held key's row and goes between two look-ups is not missed.
  ASSERT_TRUE(keeps_rows(changes));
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

// A put keeps the attesting key's row it read, and the next put by that key
// takes it from there; a revocation of the key written since, by this
// engine or by another one over its own connections, is still seen by the
// next put (on SQLite at once, as the other connection's commit moves the
// stamp; on PostgreSQL once its notification has come), which refuses an
// attestation the key signed after it.
TEST_P(DirectorySignaturesTest, APutSeesARevocationOfTheKeptAttestingKey) {
  const bool sqlite = under_.lane->dialect() == daskor::db::SqlDialect::sqlite;
  const daskor::db::KeyRowChanges* changes = store_rows_->key_row_changes();
  ASSERT_NE(changes, nullptr);
  ASSERT_TRUE(keeps_rows(changes));
  struct Case {
    const char* writer;
    const char* key_id;
    const char* first;
    const char* after_revocation;
    bool another_engine;
  };
  const Case cases[] = {
      {"this engine", "attester-a", "11111111-2222-4333-8444-0000000000f1", "11111111-2222-4333-8444-0000000000f2",
       false},
      {"another engine", "attester-b", "11111111-2222-4333-8444-0000000000f3", "11111111-2222-4333-8444-0000000000f4",
       true},
  };
  const std::string revocation_ids[] = {"00000000-0000-4000-8000-0000000000f1", "00000000-0000-4000-8000-0000000000f2"};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.writer);
    under_.seed_key(peer_.key(c.key_id));
    auto first = run(service_.put_attestation(vouch_for_victim(c.first, c.key_id, peer_)));
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(looked_up_without_a_read(c.key_id)) << "the put kept no row of its attesting key";
    auto self_revocation = key_revocation(revocation_ids[n++], c.key_id, 1'700'000'100);
    self_revocation.revoking_key_id = c.key_id;
    self_revocation = signed_revocation(std::move(self_revocation), peer_, c.key_id);
    if (c.another_engine) {
      auto other_rows = std::make_shared<daskor::store::federation::StoreDirectory>(under_.another_engine());
      auto revoked = run(daskor::engine::directory_service_of(other_rows).put_revocation(self_revocation));
      ASSERT_TRUE(revoked) << revoked.error().message();
    } else {
      auto revoked = run(service_.put_revocation(self_revocation));
      ASSERT_TRUE(revoked) << revoked.error().message();
    }
    // PostgreSQL hears of another engine's commit by its notification.
    if (!sqlite && c.another_engine) {
      ASSERT_TRUE(common::testing::eventually([&] { return !changes->stamp() || unusable(c.key_id).has_value(); }));
    }
    auto later = run(service_.put_attestation(vouch_for_victim(c.after_revocation, c.key_id, peer_, at(1'700'000'200))));
    ASSERT_FALSE(later) << "an attestation signed after its key's revocation was stored";
    EXPECT_THAT(later.error().message(), ::testing::HasSubstr("revoked"));
    auto stored = run(service_.get_attestation(c.after_revocation));
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_FALSE(stored->has_value());
  }
}

// The store's write takes the caller's held row of the attesting key only
// while the key rows' stamp is the one it was read at, as it stands when the
// write runs: a key row written after the caller took its copy (by this
// engine, or by another over its own connections) makes the write read the
// row again, and a row the write read is handed back to be kept.
TEST_P(DirectorySignaturesTest, AnAttestationWriteTakesAHeldAttesterRowOnlyWhileItsStampStands) {
  using daskor::store::federation::SigningKey;
  using daskor::store::federation::StoreDirectory;
  const bool sqlite = under_.lane->dialect() == daskor::db::SqlDialect::sqlite;
  const daskor::db::KeyRowChanges* changes = store_rows_->key_row_changes();
  ASSERT_NE(changes, nullptr);
  ASSERT_TRUE(keeps_rows(changes));
  enum class Writer { none, this_engine, another_engine };
  struct Case {
    const char* name;
    Writer writer;
    const char* attestation_id;
    const char* revocation_id;
  };
  const Case cases[] = {
      {"nothing written since", Writer::none, "11111111-2222-4333-8444-0000000000f5", nullptr},
      {"this engine revoked the key since", Writer::this_engine, "11111111-2222-4333-8444-0000000000f6",
       "00000000-0000-4000-8000-0000000000f5"},
      {"another engine revoked the key since", Writer::another_engine, "11111111-2222-4333-8444-0000000000f7",
       "00000000-0000-4000-8000-0000000000f6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key_id = std::string("held-") + c.attestation_id;
    under_.seed_key(peer_.key(key_id));
    // The caller's copy, read between two equal stamps (on PostgreSQL the
    // notification of the seed's own commit moves the stamp when it comes).
    std::optional<daskor::db::KeyRowStamp> read_at;
    std::shared_ptr<const SigningKey> held;
    ASSERT_TRUE(common::testing::eventually([&] {
      read_at = changes->stamp();
      auto read = run(store_rows_->lookup_signing_key(key_id));
      if (!read_at || !read || !*read) return false;
      held = std::make_shared<const SigningKey>(std::move(**read));
      return changes->stamp() == read_at;
    }));
    if (c.writer != Writer::none) {
      auto revocation = key_revocation(c.revocation_id, key_id, 1'700'000'100);
      revocation.revoking_key_id = key_id;
      revocation = signed_revocation(std::move(revocation), peer_, key_id);
      std::shared_ptr<StoreDirectory> other_rows;
      if (c.writer == Writer::another_engine)
        other_rows = std::make_shared<StoreDirectory>(under_.another_engine());
      auto revoked = run(daskor::engine::directory_service_of(other_rows ? other_rows : store_rows_)
                             .put_revocation(revocation));
      ASSERT_TRUE(revoked) << revoked.error().message();
      // PostgreSQL hears of another engine's commit by its notification.
      if (!sqlite) {
        ASSERT_TRUE(common::testing::eventually([&] { return changes->stamp() != read_at; }));
      }
    }
    const SigningKey* admitted_with = nullptr;
    bool revoked_when_admitted = false;
    std::vector<std::shared_ptr<const SigningKey>> kept;
    StoreDirectory::AttestationAdmission admit = [&](const Attestation&, const SigningKey* key) {
      admitted_with = key;
      revoked_when_admitted = key != nullptr && key->revoked_from.has_value();
      return daskor::directory::DirectoryResult<StoreDirectory::AttestationVerdict>(
          StoreDirectory::AttestationVerdict{});
    };
    StoreDirectory::AttestationWrite write;
    write.attesting_key = StoreDirectory::HeldAttestingKey{
        held, *read_at, [&](const std::shared_ptr<const SigningKey>& row, const daskor::db::KeyRowStamp&) {
          kept.push_back(row);
        }};
    auto stored = run(store_rows_->put_attestation_if_new(vouch_for_victim(c.attestation_id, key_id, peer_), admit,
                                                          std::move(write)));
    ASSERT_TRUE(stored) << stored.error().message();
    ASSERT_NE(admitted_with, nullptr);
    if (c.writer == Writer::none) {
      // The stamps only move on: one still equal after the write was so
      // when it ran (on SQLite always, nothing else writes the file).
      if (sqlite || changes->stamp() == read_at) {
        EXPECT_EQ(admitted_with, held.get()) << "the write read a row it was handed as current";
        EXPECT_TRUE(kept.empty());
      }
    } else {
      EXPECT_NE(admitted_with, held.get()) << "the write took a row written since it was read";
      EXPECT_TRUE(revoked_when_admitted) << "the admission did not see the revocation";
      // What it read is kept where the stamp held still over its read (on
      // SQLite, the lane had not yet looked at another connection's commit:
      // no stamp, nothing kept).
      if (sqlite && c.writer == Writer::this_engine) {
        ASSERT_EQ(kept.size(), 1u) << "the row the write read was not handed back to be kept";
        EXPECT_EQ(kept.front().get(), admitted_with);
      }
    }
  }
}

// A writer that is no engine (the sqlite3 shell, or any connection of
// SQLite's own to the file) is seen by a lone engine's next look-up of a
// key it keeps, as another engine is; on PostgreSQL (a plain statement on a
// connection of its own) once the commit's notification has come.
TEST_P(DirectorySignaturesTest, AWriterThatIsNoEngineIsSeenByTheNextLookUp) {
  const bool sqlite = under_.lane->dialect() == daskor::db::SqlDialect::sqlite;
  const daskor::db::KeyRowChanges* changes = store_rows_->key_row_changes();
  ASSERT_NE(changes, nullptr);
  ASSERT_TRUE(keeps_rows(changes));
  EXPECT_EQ(unusable("victim"), std::nullopt);
  std::shared_ptr<daskor::db::DbLane> other;  // PostgreSQL: its connections are not this engine's
  struct Writer {
    const char* name;
    std::function<bool(const std::string& sql)> write;  // false: not on this machine
  };
  std::vector<Writer> writers;
  if (sqlite) {
    const std::string file = under_.database_file;
    writers.push_back({"a connection of SQLite's own", [file](const std::string& sql) {
                         sqlite3* db = nullptr;
                         EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
                         sqlite3_busy_timeout(db, 30'000);
                         char* error = nullptr;
                         EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
                             << (error ? error : "");
                         sqlite3_free(error);
                         sqlite3_close(db);
                         return true;
                       }});
    writers.push_back({"the sqlite3 shell", [file](const std::string& sql) {
                         if (std::system("command -v sqlite3 >/dev/null 2>&1") != 0) return false;
                         EXPECT_EQ(std::system(fmt::format("sqlite3 -cmd '.timeout 30000' '{}' \"{}\"", file, sql).c_str()),
                                   0);
                         return true;
                       }});
  } else {
    other = under_.another_engine();
    writers.push_back({"a statement on a connection of its own", [&](const std::string& sql) {
                         auto done = run(other->run([&](daskor::db::Db& db) { return db.execute(sql); }));
                         EXPECT_TRUE(done && *done) << sql;
                         return true;
                       }});
  }
  const std::string table = sqlite ? "federation_keys" : "vistrel.federation_keys";
  for (const auto& writer : writers) {
    SCOPED_TRACE(writer.name);
    // Kept: a look-up of it reads no row.
    EXPECT_EQ(unusable("victim"), std::nullopt);
    if (sqlite) {
      ASSERT_TRUE(looked_up_without_a_read("victim")) << "the look-up of a held key read its row";
    }
    if (!writer.write("UPDATE " + table + " SET valid_until = '2001-01-01T00:00:00+00:00' WHERE key_id = 'victim'")) {
      std::cout << writer.name << " is not on this machine: not tried\n";
      continue;
    }
    auto expired = [&] {
      const auto why = unusable("victim");
      return why && why->starts_with("key victim has expired (valid_until 2001-01-01T00:00:00");
    };
    EXPECT_TRUE(sqlite ? expired() : common::testing::eventually(expired)) << "the kept key outlived the write";
    writer.write("UPDATE " + table + " SET valid_until = NULL WHERE key_id = 'victim'");
    auto in_force = [&] { return !unusable("victim").has_value(); };
    EXPECT_TRUE(sqlite ? in_force() : common::testing::eventually(in_force)) << "the kept key outlived the write";
  }
}

// A peer without a trust grant may give keys, but they bind no identity
// they do not root at a steward an anchor gave: a fresh key signed by itself
// for an agent this directory knows, one the peer's own bootstrap key
// registers, a self-signed "steward" and its child, a self-signed
// "substrate_daskor". The directory's rooting, ingest and the reserved
// dimensions agree. A key a steward here registered for an agent no chain
// binds yet, given by the same stranger, speaks for its agent; one it
// registered for the agent the operator's key already binds does not.
TEST_P(DirectorySignaturesTest, AStrangersKeyBindsNoIdentityItDoesNotRootAtASteward) {
  const Signer intruder(0x6b), child(0x6c), agent(0x6d);
  auto agent_key = [](const Signer& signer, const char* id, const char* identity_type = "agent") {
    auto k = signer.key(id, false);
    k.identity_type = identity_type;
    k.identity_ref = "agent-a";
    return k;
  };
  ASSERT_TRUE(run(service_.put_public_key(signed_key(agent_key(agent, "agent-a-key"), agent, "agent-a-key"))));
  ASSERT_TRUE(run(service_.add_peer_record("peer-boot", intruder.key("b").pubkey_ed25519_base64, "agent",
                                           std::nullopt)));
  const auto self_signed = signed_key(agent_key(intruder, "intruder"), intruder, "intruder");
  const auto by_bootstrap = signed_key(agent_key(child, "fresh"), intruder, "peer-boot");
  const auto fake_steward = signed_key(intruder.key("fake-steward", false), intruder, "fake-steward");
  auto steward_typed = fake_steward;
  steward_typed.identity_type = "steward";
  steward_typed = signed_key(std::move(steward_typed), intruder, "fake-steward");
  const auto under_fake = signed_key(agent_key(child, "under-fake"), intruder, "fake-steward");
  auto substrate = signed_key(agent_key(child, "substrate", "substrate_daskor"), child, "substrate");
  auto agent_b = agent_key(child, "rooted");
  agent_b.identity_ref = "agent-b";
  auto rooted = signed_key(std::move(agent_b), steward_signer(), "steward");
  rooted.scrub_signature_pqc = steward_signer().pqc(rooted.registration_envelope);
  rooted.pqc_completed_at = rooted.valid_from;
  const auto rebinding = signed_key(agent_key(child, "rebinding"), steward_signer(), "steward");
  for (const auto& k : {self_signed, by_bootstrap, steward_typed, under_fake, substrate, rooted, rebinding})
    ASSERT_TRUE(run(stranger().put_public_key(k))) << k.key_id;

  for (const char* id : {"intruder", "fresh", "fake-steward", "under-fake", "substrate"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(unusable(id), std::nullopt) << "held and in force: it verifies its own signatures";
    EXPECT_FALSE(ingest_row(id).speaks_for_identity);
    auto held = run(service_.lookup_public_key(id));
    ASSERT_TRUE(held && *held);
    auto verdict = run(service_.root_binding(id, (*held)->pubkey_ed25519_base64));
    ASSERT_FALSE(verdict);
    EXPECT_TRUE(verdict.error().is<daskor::engine::RootingRejection::NotRootedAtSteward>()) << verdict.error().kind();
  }
  for (const auto& [id, ref] : {std::pair{"agent-a-key", "agent-a"}, std::pair{"rooted", "agent-b"}}) {
    EXPECT_TRUE(ingest_row(id).speaks_for_identity) << id;
    EXPECT_TRUE(daskor::ingest::signer_key_speaks_for(ingest_row(id), ref)) << id;
  }
  auto confirmed = run(service_.root_binding("rooted", rooted.pubkey_ed25519_base64));
  EXPECT_TRUE(confirmed) << (confirmed ? "" : confirmed.error().kind());
  EXPECT_FALSE(ingest_row("rebinding").speaks_for_identity);
  EXPECT_THAT(ingest_row("rebinding").speaks_for_nothing_because,
              ::testing::HasSubstr("names an identity another chain had bound when key steward registered it"));
  auto rebound = run(service_.root_binding("rebinding", rebinding.pubkey_ed25519_base64));
  ASSERT_FALSE(rebound);
  EXPECT_TRUE(rebound.error().is<daskor::engine::RootingRejection::UnsignedProvenanceLink>()) << rebound.error().kind();
  // The reserved dimensions are a substrate's to emit only where an anchor
  // says it is one.
  expect_reserved_dimension_refused("11111111-2222-4333-8444-000000000051", "substrate", child);
}

// A record no trust anchor gave never blocks the one an anchor later gives
// for the same key id: the anchor's takes its place, and what the squatter
// signed under the key id goes with its row (its "self-revocation", its
// attestation). Between two records of strangers, or over an anchor's row,
// the second is a conflict.
TEST_P(DirectorySignaturesTest, ASquattersRowGivesWayToATrustAnchorsRecord) {
  const Signer squatter(0x6e), owner(0x6f), other(0x70);
  const auto squatted = signed_key(squatter.key("owned", false), squatter, "owned");
  const auto genuine = signed_key(owner.key("owned", false), owner, "owned");
  ASSERT_TRUE(run(stranger().put_public_key(squatted)));
  ASSERT_TRUE(
      run(stranger().put_attestation(vouch_for_victim("11111111-2222-4333-8444-0000000000d1", "owned", squatter))));
  auto self_revocation = key_revocation("00000000-0000-4000-8000-0000000000d1", "owned", 1'700'000'100);
  self_revocation.revoking_key_id = "owned";
  ASSERT_TRUE(run(stranger().put_revocation(signed_revocation(std::move(self_revocation), squatter, "owned"))));
  // A record signed under the genuine key id by its own key stays.
  auto by_owner = vouch_for_victim("11111111-2222-4333-8444-0000000000d2", "owned", owner);
  ASSERT_THAT(unusable("owned"), ::testing::Optional(::testing::StartsWith("key owned is revoked")));
  // The key as the directory's look-up holds it: the squatter's, kept once
  // read, then the anchor's the moment its record takes the row's place.
  const auto held_key = [&] {
    auto standing = run(service_.key_standing("owned"));
    return standing && *standing ? (*standing)->key.pubkey_ed25519_base64 : std::string("not held");
  };
  EXPECT_EQ(held_key(), squatted.pubkey_ed25519_base64);
  EXPECT_EQ(held_key(), squatted.pubkey_ed25519_base64);
  std::vector<std::string> told;
  auto listening = service_.on_key_row_replaced([&](const std::string& id) { told.push_back(id); });
  expect_refused(run(stranger().put_public_key(genuine)),
                 Refusal{kConflict, "conflicts with existing row: key_id owned already exists with different content"},
                 "a second stranger's record");
  ASSERT_TRUE(run(trusted_peer().put_public_key(genuine)));
  EXPECT_EQ(held_key(), genuine.pubkey_ed25519_base64) << "the kept row outlived the anchor's record";
  auto held = run(service_.lookup_public_key("owned"));
  ASSERT_TRUE(held && *held);
  EXPECT_EQ((*held)->pubkey_ed25519_base64, genuine.pubkey_ed25519_base64);
  EXPECT_EQ(told, std::vector<std::string>{"owned"});
  EXPECT_TRUE(ingest_row("owned").speaks_for_identity);
  EXPECT_EQ(unusable("owned"), std::nullopt) << "the squatter's revocation went with its row";
  EXPECT_EQ(counting("00000000-0000-4000-8000-0000000000d1"), 0);
  auto gone = run(service_.get_attestation("11111111-2222-4333-8444-0000000000d1"));
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone) << "the squatter's attestation went with its row";
  ASSERT_TRUE(run(stranger().put_attestation(by_owner)));
  expect_refused(run(stranger().put_public_key(squatted)),
                 Refusal{kConflict, "conflicts with existing row: key_id owned already exists with different content"},
                 "the squatter again, over the anchor's row");
  expect_refused(run(service_.put_public_key(signed_key(other.key("owned", false), other, "owned"))),
                 Refusal{kConflict, "conflicts with existing row: key_id owned already exists with different content"},
                 "the operator over an anchor's row: its replacement is put_public_key(..., replace=True)");
}

// A post-quantum half that does not verify under its signer's ML-DSA-65 key
// (another engine's, which completed the row with its own) is a half still
// to come: the row is stored pending. The record completed by its signer's
// own half completes the row it pends, for key rows, attestations and
// revocations alike.
TEST_P(DirectorySignaturesTest, AHalfThatDoesNotVerifyIsAHalfStillToComeAndTheOwnersCompletesIt) {
  const Signer owner(0x71), completer(0x72);
  // A key row whose envelope names its ML-DSA-65 key, as this engine's
  // registration names it, stored pending; a copy another engine completed
  // with its own key; then the owner's own completed record.
  auto pending = signed_key(owner.key("pq-key"), owner, "pq-key");
  pending.pubkey_ml_dsa_65_base64.reset();
  auto foreign = pending;
  foreign.pubkey_ml_dsa_65_base64 = completer.key("x").pubkey_ml_dsa_65_base64;
  foreign.scrub_signature_pqc = completer.pqc(pending.registration_envelope);
  foreign.pqc_completed_at = at(1'700'000'050);
  ASSERT_TRUE(run(stranger().put_public_key(pending)));
  ASSERT_TRUE(run(stranger().put_public_key(foreign))) << "held: the row it pends, its half still to come";
  auto held = run(service_.lookup_public_key("pq-key"));
  ASSERT_TRUE(held && *held);
  EXPECT_FALSE((*held)->pubkey_ml_dsa_65_base64) << "no key of another engine's";
  auto completed = pending;
  completed.pubkey_ml_dsa_65_base64 = owner.key("x").pubkey_ml_dsa_65_base64;
  completed.scrub_signature_pqc = owner.pqc(pending.registration_envelope);
  completed.pqc_completed_at = at(1'700'000'060);
  ASSERT_TRUE(run(stranger().put_public_key(completed)));
  auto row = run(service_.lookup_public_key("pq-key"));
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->daskor_row_hash, daskor::directory::row_hash_key(completed)) << "completed as its owner did";
  EXPECT_EQ((*row)->pubkey_ml_dsa_65_base64, owner.key("x").pubkey_ml_dsa_65_base64);

  // An attestation and a revocation by "peer", whose row holds its own
  // ML-DSA-65 key, completed by another engine's.
  auto a = vouch_for_victim("11111111-2222-4333-8444-000000000061", "peer", peer_);
  auto a_foreign = a;
  a_foreign.scrub_signature_pqc = completer.pqc(a.attestation_envelope);
  a_foreign.pqc_completed_at = at(1'700'000'100);
  ASSERT_TRUE(run(stranger().put_attestation(a_foreign)));
  auto stored_a = run(service_.get_attestation(a.attestation_id));
  ASSERT_TRUE(stored_a && *stored_a);
  EXPECT_FALSE((*stored_a)->scrub_signature_pqc) << "stored pending";
  EXPECT_FALSE(run(stranger().put_attestation(a_foreign)).value()) << "the same copy again changes nothing";
  auto a_own = a;
  a_own.scrub_signature_pqc = peer_.pqc(a.attestation_envelope);
  a_own.pqc_completed_at = at(1'700'000'100);
  ASSERT_TRUE(run(stranger().put_attestation(a_own)));
  stored_a = run(service_.get_attestation(a.attestation_id));
  ASSERT_TRUE(stored_a && *stored_a);
  EXPECT_EQ((*stored_a)->scrub_signature_pqc, a_own.scrub_signature_pqc);
  EXPECT_EQ((*stored_a)->daskor_row_hash, daskor::directory::row_hash_attestation(**stored_a));

  auto r = key_revocation("00000000-0000-4000-8000-000000000061", "victim", 1'700'000'100);
  auto r_foreign = r;
  r_foreign.scrub_signature_pqc = completer.pqc(r.revocation_envelope);
  r_foreign.pqc_completed_at = at(1'700'000'200);
  ASSERT_TRUE(run(stranger().put_revocation(r_foreign)));
  auto r_own = r;
  r_own.scrub_signature_pqc = steward_signer().pqc(r.revocation_envelope);
  r_own.pqc_completed_at = at(1'700'000'200);
  ASSERT_TRUE(run(stranger().put_revocation(r_own)));
  auto revocations = run(service_.revocations_for("victim"));
  ASSERT_TRUE(revocations);
  ASSERT_EQ(revocations->size(), 1u);
  EXPECT_EQ((*revocations)[0].scrub_signature_pqc, r_own.scrub_signature_pqc);
  // Another record under a taken id is a conflict, not the database's
  // refusal.
  auto other_content = a;
  other_content.weight = 0.5;
  other_content = signed_attestation(std::move(other_content), peer_, "peer");
  auto refused = run(stranger().put_attestation(other_content));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), kConflict) << refused.error().message();
}

// A relay that strips a genuine hybrid key record of its ML-DSA-65 key and
// half, or sends a half that does not verify, leaves the row pending its
// half; the key's own hybrid messages then verify through the directory as
// a pending row's do (on their Ed25519 half under ed25519_fallback, refused
// under strict), rather than being refused for the half the row cannot
// check, until the owner's complete record completes the row.
TEST_P(DirectorySignaturesTest, AStrippedPostQuantumHalfNeverStopsTheKeysHybridMessages) {
  using verification::HybridPolicy;
  const Signer owner(0xf1), other(0xf2);
  const auto& keys = verification::testing::signer(0xf1);
  const auto complete = self_signed_key(owner, "pq-owner", true);
  auto stripped = complete;
  stripped.pubkey_ml_dsa_65_base64.reset();
  stripped.scrub_signature_pqc.reset();
  stripped.pqc_completed_at.reset();
  auto mangled = self_signed_key(owner, "pq-mangled", true);
  mangled.scrub_signature_pqc = other.pqc(mangled.registration_envelope);
  ASSERT_TRUE(run(stranger().put_public_key(stripped)));
  ASSERT_TRUE(run(stranger().put_public_key(mangled)));
  const std::string message = "a hybrid message";
  const auto bytes = verification::testing::bytes_of(message);
  const std::vector<std::uint8_t> canonical(bytes.begin(), bytes.end());
  const std::string ed = keys.ed_sign_b64(bytes), pq = keys.pq_sign_b64(bytes);
  auto verified = [&](const char* key_id, const HybridPolicy& policy) {
    auto r = run(service_.verify_hybrid(canonical, key_id, ed, pq, policy, std::nullopt));
    return r ? std::string(r->name()) : std::string(r.error().kind());
  };
  for (const char* key_id : {"pq-owner", "pq-mangled"}) {
    SCOPED_TRACE(key_id);
    auto held = run(service_.lookup_public_key(key_id));
    ASSERT_TRUE(held && *held);
    EXPECT_FALSE((*held)->pubkey_ml_dsa_65_base64) << "stored pending its half";
    EXPECT_EQ(verified(key_id, HybridPolicy::ed25519_fallback()), "ed25519_fallback");
    EXPECT_EQ(verified(key_id, HybridPolicy::strict()), "verify_hybrid_pending_rejected");
  }
  ASSERT_TRUE(run(stranger().put_public_key(complete)));
  EXPECT_EQ(verified("pq-owner", HybridPolicy::strict()), "hybrid_verified");
  EXPECT_EQ(verified("pq-owner", HybridPolicy::ed25519_fallback()), "hybrid_verified");
}

// A signer is judged as of when it signed, as its envelope names that time,
// and never past a revocation of it held here: an attestation a key signed
// while in force is taken after the key expired, a registrar's revocation
// signed before its own expiry is taken and counts; one signed after is
// refused for now; nothing a key signed is taken once it revoked itself,
// whatever time it names; a time beyond this directory's clock plus the
// skew is judged at that bound.
TEST_P(DirectorySignaturesTest, ASignerIsJudgedAsOfWhenItSigned) {
  const Signer registrar(0x73);
  auto expiring = registrar.key("registrar", false);
  expiring.identity_type = "steward";
  expiring.valid_until = at(1'700'000'500);
  under_.seed_key(signed_key(std::move(expiring), registrar, "registrar"));
  under_.seed_key(signed_key(Signer(0x74).key("compromised", false), registrar, "registrar"));
  auto by_registrar = [&](const char* id, std::int64_t signed_at) {
    auto r = key_revocation(id, "compromised", signed_at);
    r.revoking_key_id = "registrar";
    return signed_revocation(std::move(r), registrar, "registrar");
  };
  ASSERT_EQ(unusable("registrar"), "key registrar has expired (valid_until 2023-11-14T22:21:40Z)");
  const auto late = by_registrar("00000000-0000-4000-8000-000000000071", 1'700'000'600);
  expect_refused(run(stranger().put_revocation(late)),
                 Refusal{kInvalid, "invalid argument: revocation 00000000-0000-4000-8000-000000000071 is signed by key "
                                   "registrar, which may not sign at 2023-11-14T22:23:20Z, when it signed: key "
                                   "registrar has expired"},
                 "signed after its signer's expiry");
  ASSERT_TRUE(run(stranger().put_revocation(by_registrar("00000000-0000-4000-8000-000000000072", 1'700'000'400))));
  EXPECT_THAT(unusable("compromised"), ::testing::Optional(::testing::StartsWith("key compromised is revoked")));

  auto attestation = [&](const char* id, common::UtcTime signed_at, const char* by, const Signer& signer) {
    return vouch_for_victim(id, by, signer, signed_at);
  };
  // A key that revoked itself later, beside the one that expired: what the
  // expired one signed before is taken, what it signed after is not; nothing
  // of the revoked one's is taken now.
  const Signer retiring(0x76);
  under_.seed_key(self_signed_key(retiring, "retiring"));
  auto retired = key_revocation("00000000-0000-4000-8000-000000000073", "retiring", 1'700'000'500);
  retired.revoking_key_id = "retiring";
  ASSERT_TRUE(run(stranger().put_revocation(signed_revocation(std::move(retired), retiring, "retiring"))));
  ASSERT_THAT(unusable("retiring"), ::testing::Optional(::testing::StartsWith("key retiring is revoked")));
  struct Signed {
    const char* id;
    std::int64_t at;
    const char* by;
    const Signer& signer;
    bool taken;
  };
  for (const auto& c : {Signed{"11111111-2222-4333-8444-000000000071", 1'700'000'300, "registrar", registrar, true},
                        Signed{"11111111-2222-4333-8444-000000000072", 1'700'000'900, "registrar", registrar, false},
                        Signed{"11111111-2222-4333-8444-000000000074", 1'700'000'300, "retiring", retiring, false},
                        Signed{"11111111-2222-4333-8444-000000000075", 1'700'000'900, "retiring", retiring, false}}) {
    auto put = run(stranger().put_attestation(attestation(c.id, at(c.at), c.by, c.signer)));
    EXPECT_EQ(put.has_value(), c.taken) << c.by << " at " << c.at;
    if (!put) {
      EXPECT_EQ(put.error().kind(), kInvalid) << put.error().message();
    }
  }
  // Signed "in 2099" by a key in force for another day: judged at the
  // directory's clock plus the skew, where it is in force.
  auto lasting = registrar.key("lasting", false);
  lasting.valid_until = store_test::hours_from_now(24);
  under_.seed_key(signed_key(std::move(lasting), registrar, "lasting"));
  auto future = vouch_for_victim("11111111-2222-4333-8444-000000000073", "lasting", registrar, at(4'070'908'800));
  EXPECT_TRUE(run(stranger().put_attestation(future)));
}

// The rooting's verdict as its kind ("confirmed" when it roots).
std::string rooting_kind(const daskor::engine::RootingVerdict& verdict) {
  return verdict ? std::string("confirmed") : std::string(verdict.error().kind());
}

// A key a stranger gave speaks for its agent through its steward's chain,
// and for none once any link of it changes: its steward revoked (effective
// before the child was signed), its row holding another key, re-typed a
// node, expired, or the grant it was given on ended. Ingest, the rooting
// and the directory's own judgement follow each at once, from the kept rows.
TEST_P(DirectorySignaturesTest, AKeysBindingFollowsEveryLinkOfItsChainWhenItIsUsed) {
  const Signer other_keys(0x81);
  struct Case {
    const char* name;
    // Changes the steward's standing; `steward` its key id, `own` its keys.
    std::function<void(const std::string& steward, const Signer& own)> change;
    std::string rejection;  // the rooting's kind after the change
    std::string because;    // what ingest says of the child after it
  };
  auto steward_record = [](const std::string& id, const Signer& own, const char* identity_type,
                           std::optional<common::UtcTime> valid_until = std::nullopt) {
    auto k = own.key(id, false);
    k.identity_type = identity_type;
    k.valid_until = valid_until;
    return signed_key(std::move(k), own, id);
  };
  const std::vector<Case> cases{
      {"revoked, effective before the child was signed",
       [&](const std::string& steward, const Signer& own) {
         auto r = key_revocation("00000000-0000-4000-8000-0000000000a1", steward, 1'700'000'500);
         r.revoking_key_id = steward;
         r.effective_at = at(1'600'000'000);
         ASSERT_TRUE(run(service_.put_revocation(signed_revocation(std::move(r), own, steward))));
       },
       "rooting_broken_provenance_link", "key s-1 of its chain may not vouch for it: key s-1 is revoked"},
      {"its row holding another key",
       [&](const std::string& steward, const Signer&) {
         ASSERT_TRUE(run(service_.replace_public_key(steward_record(steward, other_keys, "steward"))));
       },
       "rooting_unsigned_provenance_link", "key c-2 of its chain was registered by key s-2, whose row holds another key"},
      {"re-typed a node",
       [&](const std::string& steward, const Signer& own) {
         ASSERT_TRUE(run(service_.replace_public_key(steward_record(steward, own, "node"))));
       },
       "rooting_not_rooted_at_steward",
       "key c-3 of its chain was registered by key s-3 for another identity, and a key of identity type node"},
      {"expired",
       [&](const std::string& steward, const Signer& own) {
         ASSERT_TRUE(run(service_.replace_public_key(steward_record(steward, own, "steward", at(1'700'000'900)))));
       },
       "rooting_broken_provenance_link", "key s-4 of its chain may not vouch for it: key s-4 has expired"},
      {"its grant ended", [&](const std::string&, const Signer&) {
         ASSERT_TRUE(run(service_.revoke_trust("friend", "operator")));
       },
       "rooting_not_rooted_at_steward", "its chain ends at key s-5, which no trust anchor of this directory gave"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string steward = fmt::format("s-{}", i + 1), child = fmt::format("c-{}", i + 1);
    const Signer own(static_cast<std::uint8_t>(0x82 + i)), childs(static_cast<std::uint8_t>(0x90 + i));
    const auto& giver = i + 1 == cases.size() ? trusted_peer() : service_;
    ASSERT_TRUE(run(giver.put_public_key(steward_record(steward, own, "steward"))));
    auto agent = childs.key(child, false);
    agent.identity_type = "agent";
    agent.identity_ref = fmt::format("agent-{}", i + 1);
    agent = signed_key(std::move(agent), own, steward);
    ASSERT_TRUE(run(stranger().put_public_key(agent)));
    EXPECT_TRUE(ingest_row(child).speaks_for_identity);
    EXPECT_EQ(rooting_kind(run(service_.root_binding(child, agent.pubkey_ed25519_base64))), "confirmed");
    c.change(steward, own);
    if (HasFatalFailure()) return;
    const auto row = ingest_row(child);
    EXPECT_FALSE(row.speaks_for_identity);
    EXPECT_THAT(row.speaks_for_nothing_because, ::testing::StartsWith(c.because));
    EXPECT_EQ(rooting_kind(run(service_.root_binding(child, agent.pubkey_ed25519_base64))), c.rejection);
    auto bound = run(service_.key_binding(child));
    ASSERT_TRUE(bound && *bound);
    EXPECT_FALSE((*bound)->binding.speaks);
    EXPECT_EQ((*bound)->unusable, std::nullopt) << "it still verifies its own signatures";
  }
}

// A registrar binds only what it may: a steward's child (an agent key)
// registers a key for its own agent, not for another agent nor as a
// substrate, whose reserved dimension it then may not emit; a second
// steward binds no agent another chain binds, unless an anchor gives the
// key.
TEST_P(DirectorySignaturesTest, ARegistrarBindsOnlyWhatItMay) {
  const Signer known(0xa1), z(0xa2), for_h(0xa3), rotated(0xa4), substrate(0xa5), second(0xa6), by_second(0xa7);
  auto identified = [](const Signer& signer, const char* id, const char* type, const char* ref) {
    auto k = signer.key(id, false);
    k.identity_type = type;
    k.identity_ref = ref;
    return k;
  };
  ASSERT_TRUE(run(service_.put_public_key(signed_key(identified(known, "h-key", "agent", "agent-h"), known, "h-key"))));
  // Both halves, as the steward signs: the rooting checks each link's halves
  // under its signer's keys.
  auto z_key = signed_key(identified(z, "z-key", "agent", "agent-z"), steward_signer(), "steward");
  z_key.scrub_signature_pqc = steward_signer().pqc(z_key.registration_envelope);
  z_key.pqc_completed_at = z_key.valid_from;
  ASSERT_TRUE(run(stranger().put_public_key(z_key)));
  auto second_steward = second.key("steward-b", false);
  second_steward.identity_type = "steward";
  ASSERT_TRUE(run(service_.put_public_key(signed_key(std::move(second_steward), second, "steward-b"))));
  struct Case {
    const char* name;
    KeyRecord record;
    const daskor::engine::DirectoryService* giver;
    bool speaks;
    std::string because;
  };
  const auto by_stranger = stranger();
  const std::vector<Case> cases{
      {"the child's key for its own agent", signed_key(identified(rotated, "z-rotated", "agent", "agent-z"), z, "z-key"),
       &by_stranger, true, ""},
      {"the child's key for another agent", signed_key(identified(for_h, "z-for-h", "agent", "agent-h"), z, "z-key"),
       &by_stranger, false,
       "key z-for-h of its chain was registered by key z-key for another identity, and a key of identity type agent "
       "registers keys for its own identity only"},
      {"the child's key as a substrate",
       signed_key(identified(substrate, "z-substrate", "substrate_daskor", "agent-z"), z, "z-key"), &by_stranger, false,
       "key z-substrate of its chain was registered by key z-key for another identity"},
      {"a second steward's key for an agent another chain binds",
       signed_key(identified(by_second, "b-for-h", "agent", "agent-h"), second, "steward-b"), &by_stranger, false,
       "key b-for-h of its chain names an identity another chain had bound when key steward-b registered it"},
      {"the same, an anchor giving it",
       signed_key(identified(by_second, "b-for-h-given", "agent", "agent-h"), second, "steward-b"), &service_, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(run(c.giver->put_public_key(c.record)));
    const auto row = ingest_row(c.record.key_id);
    EXPECT_EQ(row.speaks_for_identity, c.speaks);
    EXPECT_THAT(row.speaks_for_nothing_because, ::testing::StartsWith(c.because));
    EXPECT_EQ(rooting_kind(run(service_.root_binding(c.record.key_id, c.record.pubkey_ed25519_base64))),
              c.speaks ? "confirmed" : "rooting_unsigned_provenance_link");
  }
  // The reserved dimensions follow the same chain.
  expect_reserved_dimension_refused("11111111-2222-4333-8444-0000000000a1", "z-substrate", substrate);
}

// A revocation counts only from who may revoke: this engine's own key only
// by its operator's word or its own; a grant holder's revocation of a key it
// gave while its grant holds, not of one it did not give, and not relayed for
// another's; no relay's grant makes a revocation count.
TEST_P(DirectorySignaturesTest, ARevocationCountsOnlyFromWhoMayRevoke) {
  const Signer engines(0xb1), gift(0xb2), outsider(0xb3), operators(0xb4);
  under_.seed_key(self_signed_key(engines, "engine-key"));
  under_.seed_key(self_signed_key(outsider, "outsider"));
  const auto own = daskor::engine::directory_service_of(
      store_rows_, daskor::engine::OwnKey{"engine-key", engines.key("engine-key").pubkey_ed25519_base64, std::nullopt});
  ASSERT_TRUE(run(own.put_public_key(self_signed_key(operators, "operator-key"))));
  trusted_peer();
  const Signer friends(store_test::seed_of("friend"));
  ASSERT_TRUE(run(own.delivered_by("friend").put_public_key(self_signed_key(gift, "friend-gift"))));
  auto revoking = [](const char* id, const char* revoked, const char* by, const Signer& signer) {
    auto r = key_revocation(id, revoked, 1'700'000'100);
    r.revoking_key_id = by;
    return signed_revocation(std::move(r), signer, by);
  };
  struct Case {
    const char* name;
    Revocation record;
    std::string delivered_by;
    bool counts;
  };
  const std::vector<Case> cases{
      {"a grant holder's of this engine's own key",
       revoking("00000000-0000-4000-8000-0000000000b1", "engine-key", "friend", friends), "friend", false},
      {"a grant holder's of the operator's key",
       revoking("00000000-0000-4000-8000-0000000000b2", "operator-key", "friend", friends), "friend", false},
      {"a grantless key's of this engine's own, relayed by a grant holder",
       revoking("00000000-0000-4000-8000-0000000000b3", "engine-key", "outsider", outsider), "friend", false},
      {"a grant holder's of a key it gave, relayed by a stranger",
       revoking("00000000-0000-4000-8000-0000000000b4", "friend-gift", "friend", friends), "stranger", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(run(own.delivered_by(c.delivered_by).put_revocation(c.record)));
    EXPECT_EQ(stored(c.record.revocation_id), 1);
    EXPECT_EQ(counting(c.record.revocation_id), c.counts ? 1 : 0);
    EXPECT_EQ(!run(own.key_standing(c.record.revoked_key_id)).value()->unusable, !c.counts);
  }
  // The grant's end ends what counted on it.
  ASSERT_TRUE(run(service_.revoke_trust("friend", "operator")));
  EXPECT_EQ(unusable("friend-gift"), std::nullopt) << "a revocation that counted on an ended grant";
  EXPECT_EQ(unusable("engine-key"), std::nullopt);
  // This engine's own key, by its operator's word.
  ASSERT_TRUE(run(own.put_revocation(revoking("00000000-0000-4000-8000-0000000000b5", "engine-key", "outsider", outsider))));
  EXPECT_THAT(unusable("engine-key"), ::testing::Optional(::testing::StartsWith("key engine-key is revoked")));
}

// No signing time outruns a revocation: once a steward's revocation is held,
// nothing it signs counts, whatever time it names: a registration for an
// agent (refused from a stranger; taken on the operator's word, its
// chain's revoked link leaving it speaking for nothing), an attestation, a
// revocation of its earlier child. A steward that expired made what it
// signed before: its registration is taken, and speaks for nothing now.
TEST_P(DirectorySignaturesTest, NoSigningTimeOutrunsARevocation) {
  const Signer lapsed(0xc1), child(0xc2), late(0xc3), expired(0xc4), expired_child(0xc5);
  auto steward_of = [](const Signer& signer, const char* id, std::optional<common::UtcTime> valid_until) {
    auto k = signer.key(id, false);
    k.identity_type = "steward";
    k.valid_until = valid_until;
    return signed_key(std::move(k), signer, id);
  };
  auto agent_of = [](const Signer& own, const char* id, const Signer& registrar, const char* by, std::int64_t dated) {
    auto k = own.key(id, false);
    k.identity_type = "agent";
    k.identity_ref = std::string("agent-of-") + id;
    k.valid_from = k.scrub_timestamp = at(dated);
    return signed_key(std::move(k), registrar, by);
  };
  ASSERT_TRUE(run(service_.put_public_key(steward_of(lapsed, "lapsed", std::nullopt))));
  ASSERT_TRUE(run(service_.put_public_key(agent_of(child, "lapsed-child", lapsed, "lapsed", 1'700'000'000))));
  // Revoked for key compromise ten minutes ago.
  auto compromise = key_revocation("00000000-0000-4000-8000-0000000000c1", "lapsed", 1'700'000'200);
  compromise.revoking_key_id = "lapsed";
  compromise.revoked_at = compromise.effective_at = compromise.scrub_timestamp =
      *common::utc_now().plus(-std::chrono::minutes(10));
  ASSERT_TRUE(run(service_.put_revocation(signed_revocation(std::move(compromise), lapsed, "lapsed"))));
  const std::int64_t june_2025 = 1'748'736'000;
  const auto dated_before = agent_of(late, "late", lapsed, "lapsed", june_2025);
  expect_refused(run(stranger().put_public_key(dated_before)),
                 Refusal{kInvalid, "invalid argument: key record late is signed by key lapsed, which may not sign at "
                                   "2025-06-01T00:00:00Z, when it signed: key lapsed is revoked (effective_at "},
                 "a registration dated before the revocation, from a stranger");
  auto refused_again = run(stranger().put_public_key(dated_before));
  ASSERT_FALSE(refused_again);
  EXPECT_THAT(refused_again.error().message(),
              ::testing::HasSubstr("a record first seen after its signer's revocation counts for nothing, whatever "
                                   "time it names"));
  // The operator's own put is its word: taken, speaking for nothing while
  // its registrar stands revoked.
  ASSERT_TRUE(run(service_.put_public_key(dated_before)));
  EXPECT_FALSE(ingest_row("late").speaks_for_identity);
  EXPECT_FALSE(ingest_row("lapsed-child").speaks_for_identity) << "the revoked steward's earlier child";
  auto vouch = vouch_for_victim("11111111-2222-4333-8444-0000000000c1", "lapsed", lapsed, at(june_2025));
  auto attested = run(stranger().put_attestation(vouch));
  ASSERT_FALSE(attested);
  EXPECT_EQ(attested.error().kind(), kInvalid) << attested.error().message();
  auto of_child = key_revocation("00000000-0000-4000-8000-0000000000c2", "lapsed-child", june_2025);
  of_child.revoking_key_id = "lapsed";
  of_child = signed_revocation(std::move(of_child), lapsed, "lapsed");
  ASSERT_TRUE(run(stranger().put_revocation(of_child)));
  EXPECT_EQ(stored(of_child.revocation_id), 1);
  EXPECT_EQ(counting(of_child.revocation_id), 0) << "a revoked steward revokes nothing first seen after";
  EXPECT_EQ(unusable("lapsed-child"), std::nullopt);

  // Expired an hour ago, its registration signed before: taken, binding
  // nothing now.
  ASSERT_TRUE(run(service_.put_public_key(steward_of(expired, "expired-steward",
                                                    *common::utc_now().plus(-std::chrono::hours(1))))));
  const auto before_expiry = agent_of(expired_child, "expired-child", expired, "expired-steward", june_2025);
  ASSERT_TRUE(run(stranger().put_public_key(before_expiry)));
  EXPECT_EQ(unusable("expired-child"), std::nullopt);
  const auto row = ingest_row("expired-child");
  EXPECT_FALSE(row.speaks_for_identity);
  EXPECT_THAT(row.speaks_for_nothing_because,
              ::testing::StartsWith("key expired-steward of its chain may not vouch for it: key expired-steward has "
                                    "expired"));
}

INSTANTIATE_TEST_SUITE_P(Backends, DirectorySignaturesTest, ::testing::ValuesIn(store_test::database_directory_backends()),
                         store_test::backend_name);

}  // namespace test_directory_signatures
