// The bridge's checks on delivered records and its cache, and the session's
// answers, over a real engine.
#include <gtest/gtest.h>

#include "replication_fixture.hpp"
#include "wendril/replication/coordinator.hpp"

namespace replication_test {
namespace {

namespace rep = wendril::replication;
using wendril::model::ReplicationMessage;

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

std::string family_text() { return common::json::to_text(daskor::groups::SignedFamily{Node::family()}); }

class ReplicationBridge : public ::testing::Test {
 protected:
  engine_test::TempDir dir_;
  Node node_{dir_, "n"};
  std::shared_ptr<rep::DirectoryBridge> bridge_ =
      std::make_shared<rep::DirectoryBridge>(node_.directory(), test_key_ids, 4096, 1024);

  rep::ApplyOutcome apply(EnvelopeKind kind, const std::string& text, const std::string& sender,
                          const std::set<Digest32>* wanted = nullptr) {
    rep::Delivery d;
    d.kind = kind;
    d.bytes = bytes_of(text);
    d.sender_key_id = sender;
    d.wanted = wanted;
    return node_.run(bridge_->apply_envelope(std::move(d)));
  }
};

TEST_F(ReplicationBridge, RecordsWithoutTheirOwnSignatureComeOnlyFromTrustedSenders) {
  node_.grant_trust("trusted");
  const std::string occurrence =
      common::json::to_text(daskor::groups::SignedIdentityOccurrence{Node::occurrence()});
  struct Case {
    EnvelopeKind kind;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{{EnvelopeKind::family, family_text()},
                                         {EnvelopeKind::identity_occurrence, occurrence}}) {
    SCOPED_TRACE(std::string(rep::log_name(c.kind)));
    auto refused = apply(c.kind, c.text, "stranger");
    EXPECT_EQ(refused.status, rep::ApplyStatus::refused);
    EXPECT_EQ(refused.reason, "sender holds no trust grant");
    EXPECT_TRUE(node_.refs(c.kind).empty());
    EXPECT_EQ(apply(c.kind, c.text, "trusted").status, rep::ApplyStatus::stored);
    EXPECT_EQ(node_.refs(c.kind).size(), 1u);
  }
}

TEST_F(ReplicationBridge, ARecordStoredBeforeCountsAsHeld) {
  const std::string attestation = common::json::to_text(daskor::directory::SignedAttestation{Node::attestation()});
  EXPECT_EQ(apply(EnvelopeKind::attestation, attestation, "peer").status, rep::ApplyStatus::stored);
  EXPECT_EQ(apply(EnvelopeKind::attestation, attestation, "peer").status, rep::ApplyStatus::already_held);
  // The same id with other content is the directory's to refuse.
  auto changed = Node::attestation();
  changed.attestation_type = "distrusts";
  auto conflict = apply(EnvelopeKind::attestation,
                        common::json::to_text(daskor::directory::SignedAttestation{changed}), "peer");
  EXPECT_EQ(conflict.status, rep::ApplyStatus::refused);
  EXPECT_EQ(node_.refs(EnvelopeKind::attestation).size(), 1u);
}

TEST_F(ReplicationBridge, WhatDoesNotParseOrHasNoAdmissionInputsIsRefusedWithoutTouchingTheDirectory) {
  node_.grant_trust("peer");
  struct Case {
    const char* name;
    EnvelopeKind kind;
    std::string text;
    std::string reason;
  };
  const std::vector<Case> cases{
      {"a second value after the wrapper", EnvelopeKind::family, family_text() + "{}", "not a record of this kind"},
      {"another kind's wrapper", EnvelopeKind::community, family_text(), "not a record of this kind"},
      {"an organization without admission inputs", EnvelopeKind::organization, R"({"organization":{}})",
       "no admission inputs for this kind"},
      {"a partner record without admission inputs", EnvelopeKind::partner_record, "not even json",
       "no admission inputs for this kind"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = apply(c.kind, c.text, "peer");
    EXPECT_EQ(outcome.status, rep::ApplyStatus::refused);
    EXPECT_EQ(outcome.reason, c.reason);
  }
  EXPECT_TRUE(node_.refs(EnvelopeKind::family).empty());
  // A wrapper followed by white space is one value.
  EXPECT_EQ(apply(EnvelopeKind::family, family_text() + "\n", "peer").status, rep::ApplyStatus::stored);
}

TEST_F(ReplicationBridge, WithAdmissionInputsOperationalRecordsReachTheDirectorysRoleChecks) {
  int asked = 0;
  rep::OrgAdmissionProviders inputs;
  inputs.key_directory = [&] {
    ++asked;
    return std::vector<verification::ThresholdMember>{};
  };
  inputs.root_stewards = [&] {
    ++asked;
    return std::vector<std::string>{};
  };
  rep::DirectoryBridge bridge(node_.directory(), test_key_ids, 16, 16, inputs);
  daskor::groups::SignedOrganization org;
  org.organization.attestation_id = "6a2f41a3-c54c-fce8-32d2-0324e1c32e23";
  org.organization.org_id = "org-1";
  org.organization.name = "Org";
  org.organization.org_type = "company";
  org.organization.status = "active";
  org.organization.asserted_at = common::utc_now();
  org.organization.attesting_key_id = "alice";
  org.organization.signed_envelope = common::json::Value(common::json::Object{});
  org.organization.ed25519_signature_base64 = "c2ln";
  rep::Delivery d;
  d.kind = EnvelopeKind::organization;
  d.bytes = bytes_of(common::json::to_text(org));
  d.sender_key_id = "peer";
  auto outcome = node_.run(bridge.apply_envelope(std::move(d)));
  // No steward vouches for alice: the directory refuses, after asking each input once.
  EXPECT_EQ(outcome.status, rep::ApplyStatus::refused);
  EXPECT_NE(outcome.reason, "no admission inputs for this kind");
  EXPECT_EQ(asked, 2);
  EXPECT_TRUE(node_.run(bridge.local_refs(EnvelopeKind::organization)).empty());
}

TEST_F(ReplicationBridge, ListingNamesRowsByTheirRowHashOnceAndCachesTheirWrappers) {
  node_.seed_every_kind();
  // "alice" and "bob" both list the attestation between them: offered once.
  auto refs = node_.run(bridge_->local_refs(EnvelopeKind::attestation));
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs[0].seq, 1'700'000'000'000u);
  auto bytes = bridge_->cached_envelope(EnvelopeKind::attestation, refs[0].envelope_hash);
  ASSERT_TRUE(bytes);
  auto back = common::json::from_text<daskor::directory::SignedAttestation>(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->attestation.attestation_id, Node::attestation().attestation_id);
  // Another kind under the same name is not there.
  EXPECT_FALSE(bridge_->cached_envelope(EnvelopeKind::revocation, refs[0].envelope_hash));
  // No key ids: nothing of a trust kind is offered.
  rep::DirectoryBridge none(node_.directory(), [] { return std::vector<std::string>{}; }, 16, 16);
  EXPECT_TRUE(node_.run(none.local_refs(EnvelopeKind::key)).empty());
}

TEST_F(ReplicationBridge, EveryOfferedRecordHashesToItsName) {
  // A time with nanoseconds: whatever precision the store keeps, what is
  // offered must be what a peer can check.
  daskor::groups::IdentityOccurrenceRevocation r;
  r.identity_key_id = "alice";
  r.occurrence_key_id = "alice-phone";
  r.revoked_at = at(1'700'000'200);
  r.effective_at = *common::UtcTime::from_unix_seconds(1'900'000'000).plus(std::chrono::nanoseconds(123'456'789));
  ASSERT_TRUE(node_.run(node_.directory()->put_identity_occurrence_revocation(std::move(r))));
  const auto kind = EnvelopeKind::identity_occurrence_revocation;
  for (const auto& ref : node_.run(bridge_->local_refs(kind))) {
    auto bytes = bridge_->cached_envelope(kind, ref.envelope_hash);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(rep::DirectoryBridge::envelope_hash(kind, *bytes), ref.envelope_hash);
  }
}

TEST(ReplicationCache, KeepsTheFirstBytesAndEvictsTheOldest) {
  rep::EnvelopeCache cache(2);
  const Digest32 h1{1}, h2{2}, h3{3};
  cache.insert(EnvelopeKind::key, h1, {1});
  cache.insert(EnvelopeKind::key, h1, {9});  // a second listing changes nothing
  cache.insert(EnvelopeKind::key, h2, {2});
  cache.insert(EnvelopeKind::key, h3, {3});
  EXPECT_FALSE(cache.find(EnvelopeKind::key, h1));
  EXPECT_EQ(cache.find(EnvelopeKind::key, h2), std::vector<std::uint8_t>{2});
  cache.insert(EnvelopeKind::key, h1, {1});
  EXPECT_FALSE(cache.find(EnvelopeKind::key, h2));
  EXPECT_EQ(cache.find(EnvelopeKind::key, h1), std::vector<std::uint8_t>{1});
  EXPECT_EQ(cache.size(), 2u);
}

// ---- the session -------------------------------------------------------------

class ReplicationSession : public ReplicationBridge {
 protected:
  rep::CoordinatorSession session_{EnvelopeKind::family, bridge_};

  rep::Step step(ReplicationMessage m) {
    auto s = node_.run(session_.handle(std::move(m), "peer"));
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : rep::Step{rep::Refused{}};
  }
  static const std::vector<ReplicationMessage>& sent(const rep::Step& s) { return std::get<rep::Send>(s).messages; }
};

TEST_F(ReplicationSession, ATamperedDeliveryIsRefusedAndTheGenuineOneStored) {
  node_.grant_trust("peer");
  const auto name = *rep::DirectoryBridge::envelope_hash(EnvelopeKind::family, bytes_of(family_text()));
  // The peer begins: we answer with our (empty) summary and want its record.
  auto answer = step(wendril::model::SummaryMessage{EnvelopeKind::family, {{name, 1}}});
  ASSERT_EQ(sent(answer).size(), 2u);
  EXPECT_EQ(std::get<wendril::model::DiffMessage>(sent(answer)[1]).want, std::vector<Digest32>{name});

  auto tampered = Node::family();
  tampered.members.push_back({"mallory", at(1'700'000'000), {}});
  auto bad = step(wendril::model::DeliverMessage{
      EnvelopeKind::family, {bytes_of(common::json::to_text(daskor::groups::SignedFamily{tampered}))}});
  auto outcome = std::get<rep::Completed>(bad).outcome;
  EXPECT_EQ(outcome.applied, 0u);
  EXPECT_EQ(outcome.rejected, 1u);
  EXPECT_TRUE(node_.refs(EnvelopeKind::family).empty());

  auto good = step(wendril::model::DeliverMessage{EnvelopeKind::family, {bytes_of(family_text())}});
  EXPECT_EQ(std::get<rep::Completed>(good).outcome.applied, 1u);
  EXPECT_EQ(node_.refs(EnvelopeKind::family), std::set<Digest32>{name});
  // Delivered once, no longer wanted: a replay is rejected.
  auto again = step(wendril::model::DeliverMessage{EnvelopeKind::family, {bytes_of(family_text())}});
  EXPECT_EQ(std::get<rep::Completed>(again).outcome.rejected, 1u);
}

TEST_F(ReplicationSession, ARoundEndsOnTheDeliveryAfterItsOwnDiff) {
  node_.grant_trust("peer");
  auto begun = node_.run(session_.begin_round());
  ASSERT_EQ(sent(begun).size(), 1u);
  EXPECT_TRUE(std::holds_alternative<wendril::model::SummaryMessage>(sent(begun)[0]));
  // A delivery before the peer's summary belongs to an earlier exchange.
  EXPECT_TRUE(sent(step(wendril::model::DeliverMessage{EnvelopeKind::family, {}})).empty());
  EXPECT_TRUE(session_.in_round());
  const auto name = *rep::DirectoryBridge::envelope_hash(EnvelopeKind::family, bytes_of(family_text()));
  // The peer's summary is the reply: the diff alone goes back.
  auto diff = step(wendril::model::SummaryMessage{EnvelopeKind::family, {{name, 1}}});
  ASSERT_EQ(sent(diff).size(), 1u);
  // A diff is answered from the cache: nothing of ours is wanted here.
  auto deliver = step(wendril::model::DiffMessage{EnvelopeKind::family, {Digest32{7}}});
  EXPECT_TRUE(std::get<wendril::model::DeliverMessage>(sent(deliver)[0]).envelopes.empty());
  auto done = step(wendril::model::DeliverMessage{EnvelopeKind::family, {}});
  const auto outcome = std::get<rep::Completed>(done).outcome;
  EXPECT_EQ(outcome.variant, rep::RoundOutcome::Variant::short_);
  EXPECT_EQ(outcome.shortfall, 1u);
  EXPECT_FALSE(session_.in_round());
  // Another kind's message is refused.
  EXPECT_TRUE(std::holds_alternative<rep::Refused>(step(wendril::model::DiffMessage{EnvelopeKind::key, {}})));
}

TEST_F(ReplicationSession, SummariesThatCrossAreAnsweredWithTheDiffAlone) {
  // Two idle sides answering each other's summaries would bounce them for
  // ever: within the interval a second summary gets no summary back.
  const wendril::model::SummaryMessage peer{EnvelopeKind::family, {}};
  EXPECT_EQ(sent(step(peer)).size(), 2u);
  auto again = step(peer);
  ASSERT_EQ(sent(again).size(), 1u);
  EXPECT_TRUE(std::holds_alternative<wendril::model::DiffMessage>(sent(again)[0]));
}

TEST(ReplicationKinds, TokensAreExactAndNameTheValidOnes) {
  EXPECT_EQ(rep::parse_kind("location_proof"), EnvelopeKind::location_proof);
  EXPECT_EQ(rep::parse_kind("partner_record"), EnvelopeKind::partner_record);
  for (const char* bad : {"Key", " key", "keys"}) {
    auto parsed = rep::parse_kind(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error(), std::string("unknown EnvelopeKind: ") + bad +
                                  " (valid: key, attestation, revocation, identity_occurrence, family, community, "
                                  "identity_occurrence_revocation, family_membership_revocation, "
                                  "community_membership_revocation, location_proof, organization, org_membership, "
                                  "partner_record)");
  }
  EXPECT_EQ(rep::log_name(EnvelopeKind::partner_record), "PartnerRecord");
}

}  // namespace
}  // namespace replication_test
