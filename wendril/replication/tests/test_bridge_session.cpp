// The bridge's checks on delivered records and its cache, and the session's
// answers, over a real engine.
#include <gtest/gtest.h>

#include <deque>

#include <fmt/format.h>

#include "common/overloaded.hpp"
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
      std::make_shared<rep::DirectoryBridge>(node_.directory_service(), test_key_ids, 4096, 1024);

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
  rep::DirectoryBridge bridge(node_.directory_service(), test_key_ids, 16, 16, inputs);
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
  rep::DirectoryBridge none(
      node_.directory_service(), [] { return std::vector<std::string>{}; }, 16, 16);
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
  ASSERT_TRUE(node_.run(node_.directory().put_identity_occurrence_revocation(std::move(r))));
  const auto kind = EnvelopeKind::identity_occurrence_revocation;
  for (const auto& ref : node_.run(bridge_->local_refs(kind))) {
    auto bytes = bridge_->cached_envelope(kind, ref.envelope_hash);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(rep::DirectoryBridge::envelope_hash(kind, *bytes), ref.envelope_hash);
  }
}

TEST_F(ReplicationBridge, RecordsTheCacheLacksAreReadAgainFromTheDirectory) {
  // Five attestations behind a cache of two: a listing in fixed order
  // caches the first two, and the other three must still be served.
  node_.put_attestations(0, 5);
  ASSERT_TRUE(node_.run(node_.directory().put_family(Node::family())));
  rep::DirectoryBridge bridge(node_.directory_service(), test_key_ids, 2, 16);
  const auto kind = EnvelopeKind::attestation;
  std::vector<Digest32> names;
  for (const auto& r : node_.run(bridge.local_refs(kind))) names.push_back(r.envelope_hash);
  ASSERT_EQ(names.size(), 5u);
  EXPECT_FALSE(bridge.cached_envelope(kind, names[4]));
  const auto family = node_.run(bridge.local_refs(EnvelopeKind::family));
  ASSERT_EQ(family.size(), 1u);

  struct Case {
    const char* name;
    std::vector<Digest32> wanted;
    std::vector<Digest32> served;
  };
  const Digest32 unknown{7};
  const std::vector<Case> cases{
      {"every listed record, in the order asked", {names[4], names[0], names[2], names[1], names[3]},
       {names[4], names[0], names[2], names[1], names[3]}},
      {"a name never listed is left out", {unknown, names[1]}, {names[1]}},
      {"a name asked for twice is served once", {names[0], names[0]}, {names[0]}},
      {"another kind's name is not this kind's record", {family[0].envelope_hash}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto served = node_.run(bridge.envelopes(kind, c.wanted));
    std::vector<Digest32> got;
    for (const auto& bytes : served) {
      auto name = rep::DirectoryBridge::envelope_hash(kind, bytes);
      ASSERT_TRUE(name);
      got.push_back(*name);
    }
    EXPECT_EQ(got, c.served);
  }
  // Reads leave the cache as the listing filled it.
  EXPECT_FALSE(bridge.cached_envelope(kind, names[4]));
}

TEST_F(ReplicationBridge, AListingIsReusedUntilItAgesOutOrTheBridgeStoresOfItsKind) {
  const auto kind = EnvelopeKind::attestation;
  rep::DirectoryBridge reusing(node_.directory_service(), test_key_ids, 16, 16, std::nullopt, std::chrono::hours(1));
  rep::DirectoryBridge fresh(node_.directory_service(), test_key_ids, 16, 16);
  ASSERT_TRUE(node_.run(reusing.local_refs(kind)).empty());
  // Written beside the bridge: the reused listing does not see it yet.
  ASSERT_TRUE(node_.run(node_.directory().put_attestation(Node::attestation(1))));
  EXPECT_TRUE(node_.run(reusing.local_refs(kind)).empty());
  EXPECT_EQ(node_.run(fresh.local_refs(kind)).size(), 1u);
  // A record of another kind stored through the bridge leaves it as it is.
  node_.grant_trust("peer");
  rep::Delivery family;
  family.kind = EnvelopeKind::family;
  family.bytes = bytes_of(family_text());
  family.sender_key_id = "peer";
  ASSERT_EQ(node_.run(reusing.apply_envelope(std::move(family))).status, rep::ApplyStatus::stored);
  EXPECT_TRUE(node_.run(reusing.local_refs(kind)).empty());
  // One of its own kind lists afresh: both records are offered.
  rep::Delivery second;
  second.kind = kind;
  second.bytes = bytes_of(common::json::to_text(daskor::directory::SignedAttestation{Node::attestation(2)}));
  second.sender_key_id = "peer";
  ASSERT_EQ(node_.run(reusing.apply_envelope(std::move(second))).status, rep::ApplyStatus::stored);
  EXPECT_EQ(node_.run(reusing.local_refs(kind)).size(), 2u);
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

TEST(ReplicationRefusals, RemembersAtMostItsCapacityOfEachPeerTheOldestForgottenFirst) {
  using Noted = rep::RefusedRecords::Noted;
  rep::RefusedRecords refused(2);
  const Digest32 h1{1}, h2{2}, h3{3}, h4{4};
  const auto kind = EnvelopeKind::attestation;
  EXPECT_EQ(refused.note("p", kind, h1, true), Noted::fresh);
  EXPECT_EQ(refused.note("p", kind, h1, false), Noted::again);  // once for good, so it stays
  EXPECT_TRUE(refused.refused_for_good("p", kind, h1));
  EXPECT_FALSE(refused.refused_for_good("p", EnvelopeKind::key, h1)) << "names are kept per kind";
  EXPECT_FALSE(refused.refused_for_good("q", kind, h1)) << "and per peer";
  EXPECT_EQ(refused.note("p", kind, h2, false), Noted::fresh);
  EXPECT_FALSE(refused.refused_for_good("p", kind, h2));
  // Another peer's refusals take nothing of this one's room.
  EXPECT_EQ(refused.note("q", kind, h3, true), Noted::fresh);
  EXPECT_EQ(refused.note("q", kind, h4, true), Noted::fresh);
  EXPECT_EQ(refused.size("p"), 2u);
  EXPECT_EQ(refused.size("q"), 2u);
  EXPECT_TRUE(refused.refused_for_good("p", kind, h1));
  // The bound: h1 goes, told once; after that a record not remembered may be one forgotten.
  EXPECT_EQ(refused.note("p", kind, h3, true), Noted::filled);
  EXPECT_EQ(refused.size("p"), 2u);
  EXPECT_FALSE(refused.refused_for_good("p", kind, h1));
  EXPECT_TRUE(refused.refused_for_good("p", kind, h3));
  EXPECT_EQ(refused.note("p", kind, h1, true), Noted::maybe_forgotten);  // remembered anew, h2 goes
  EXPECT_EQ(refused.note("p", kind, h3, true), Noted::again);
  EXPECT_EQ(refused.note("p", kind, h2, false), Noted::maybe_forgotten);
  EXPECT_TRUE(refused.refused_for_good("q", kind, h3));
  EXPECT_EQ(refused.refusals(), 9u);
}

TEST_F(ReplicationBridge, ADeliverCarriesWhatFitsAndARecordLargerThanAFrameAloneLater) {
  node_.put_attestations(0, 3);
  auto big = Node::attestation(3);
  big.attestation_envelope = common::json::Value(common::json::Object{{"note", std::string(20'000, 'x')}});
  big = store_test::key_records::signed_attestation(std::move(big), Node::signer_of("alice"), "alice");
  ASSERT_TRUE(node_.run(node_.directory().put_attestation(big)));
  std::vector<Digest32> names;
  for (const auto& ref : node_.run(bridge_->local_refs(EnvelopeKind::attestation))) names.push_back(ref.envelope_hash);
  ASSERT_EQ(names.size(), 4u);
  const auto big_name = *rep::DirectoryBridge::envelope_hash(
      EnvelopeKind::attestation, bytes_of(common::json::to_text(daskor::directory::SignedAttestation{big})));
  std::vector<Digest32> small;
  std::size_t small_bytes = 0;
  for (const auto& name : names) {
    if (name == big_name) continue;
    small.push_back(name);
    small_bytes += node_.run(bridge_->envelopes(EnvelopeKind::attestation, {name}))[0].size();
  }
  // Room for the three small ones as a deliver counts them, not for the big one.
  rep::SessionLimits limits;
  limits.max_deliver_bytes = 4 * small_bytes + 3 * 8;
  rep::CoordinatorSession session(EnvelopeKind::attestation, bridge_, limits);
  auto deliver = [&](std::vector<Digest32> want) {
    auto answered =
        node_.run(session.handle(wendril::model::DiffMessage{EnvelopeKind::attestation, std::move(want)}, "peer"));
    EXPECT_TRUE(answered);
    std::vector<Digest32> carried;
    for (const auto& bytes :
         std::get<wendril::model::DeliverMessage>(std::get<rep::Send>(*answered).messages.at(0)).envelopes)
      carried.push_back(*rep::DirectoryBridge::envelope_hash(EnvelopeKind::attestation, bytes));
    return carried;
  };
  // Asked first, the big one is passed over for the three behind it.
  std::vector<Digest32> want{big_name};
  want.insert(want.end(), small.begin(), small.end());
  EXPECT_EQ(deliver(want), small);
  // Asked alone, it goes alone, past the frame's room.
  EXPECT_EQ(deliver({big_name}), std::vector<Digest32>{big_name});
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

// The digests a side with nothing sends at `bits`.
wendril::model::SummaryMessage empty_digests(EnvelopeKind kind, std::uint8_t bits, std::uint32_t ref_pages = 0) {
  return {kind, {}, wendril::model::SummaryPages{bits, std::vector<std::uint64_t>(std::size_t{1} << bits, 0), ref_pages}};
}

TEST_F(ReplicationSession, ATamperedDeliveryIsRefusedAndTheGenuineOneStored) {
  node_.grant_trust("peer");
  const auto name = *rep::DirectoryBridge::envelope_hash(EnvelopeKind::family, bytes_of(family_text()));
  // The peer's page of refs is answered with what we lack of it.
  auto answer = step(wendril::model::SummaryMessage{EnvelopeKind::family, {{name, 1}}, std::nullopt});
  ASSERT_EQ(sent(answer).size(), 1u);
  EXPECT_EQ(std::get<wendril::model::DiffMessage>(sent(answer)[0]).want, std::vector<Digest32>{name});

  auto tampered = Node::family();
  tampered.members.push_back({"mallory", at(1'700'000'000), {}});
  step(wendril::model::DeliverMessage{
      EnvelopeKind::family, {bytes_of(common::json::to_text(daskor::groups::SignedFamily{tampered}))}});
  EXPECT_TRUE(node_.refs(EnvelopeKind::family).empty());

  step(wendril::model::DeliverMessage{EnvelopeKind::family, {bytes_of(family_text())}});
  EXPECT_EQ(node_.refs(EnvelopeKind::family), std::set<Digest32>{name});
  // Held now: the same page wants nothing more.
  EXPECT_TRUE(sent(step(wendril::model::SummaryMessage{EnvelopeKind::family, {{name, 1}}, std::nullopt})).empty());
}

TEST_F(ReplicationSession, ARoundEndsOnceEveryAnnouncedPageAndDiffIsAnswered) {
  node_.grant_trust("peer");
  auto begun = node_.run(session_.begin_round());
  ASSERT_EQ(sent(begun).size(), 1u);
  const auto& digests = std::get<wendril::model::SummaryMessage>(sent(begun)[0]);
  ASSERT_TRUE(digests.pages);
  EXPECT_TRUE(digests.refs.empty());
  // A delivery before the peer's digests belongs to an earlier exchange.
  EXPECT_TRUE(sent(step(wendril::model::DeliverMessage{EnvelopeKind::family, {}})).empty());
  EXPECT_TRUE(session_.in_round());
  // The peer holds one record and says one page of refs follows.
  EXPECT_TRUE(std::holds_alternative<rep::Send>(step(empty_digests(EnvelopeKind::family, 0, 1))));
  const auto name = *rep::DirectoryBridge::envelope_hash(EnvelopeKind::family, bytes_of(family_text()));
  auto diff = step(wendril::model::SummaryMessage{EnvelopeKind::family, {{name, 1}}, std::nullopt});
  ASSERT_EQ(sent(diff).size(), 1u);
  // A diff is answered from the cache: nothing of ours is wanted here.
  auto deliver = step(wendril::model::DiffMessage{EnvelopeKind::family, {Digest32{7}}});
  EXPECT_TRUE(std::get<wendril::model::DeliverMessage>(sent(deliver)[0]).envelopes.empty());
  EXPECT_TRUE(session_.in_round());
  auto done = step(wendril::model::DeliverMessage{EnvelopeKind::family, {}});
  const auto outcome = std::get<rep::Completed>(done).outcome;
  EXPECT_EQ(outcome.variant, rep::RoundOutcome::Variant::short_);
  EXPECT_EQ(outcome.shortfall, 1u);
  EXPECT_FALSE(session_.in_round());
  // Another kind's message is refused.
  EXPECT_TRUE(std::holds_alternative<rep::Refused>(step(wendril::model::DiffMessage{EnvelopeKind::key, {}})));
}

TEST_F(ReplicationSession, DigestsThatCrossAreAnsweredWithThePagesAlone) {
  // Two idle sides answering each other's digests would bounce them for
  // ever: within the interval a second digest summary gets none back.
  EXPECT_EQ(sent(step(empty_digests(EnvelopeKind::family, 0))).size(), 1u);
  EXPECT_TRUE(sent(step(empty_digests(EnvelopeKind::family, 0))).empty());
}

TEST_F(ReplicationSession, MalformedDigestsAreAProtocolError) {
  for (auto pages : {wendril::model::SummaryPages{13, std::vector<std::uint64_t>(8192, 0), 0},
                     wendril::model::SummaryPages{2, std::vector<std::uint64_t>(3, 0), 0}}) {
    auto handled = node_.run(session_.handle(wendril::model::SummaryMessage{EnvelopeKind::family, {}, pages}, "peer"));
    ASSERT_FALSE(handled);
    EXPECT_EQ(handled.error().message().rfind("replication protocol decode: ", 0), 0u) << handled.error().message();
  }
}

// Two sessions on two engines, their messages carried by hand, so that
// every frame of a round can be looked at.
class PagedRounds : public ::testing::Test {
 protected:
  static constexpr std::size_t kPage = 8;
  static std::vector<std::string> key_ids() {
    auto ids = test_key_ids();
    for (int i = 0; i <= 150; ++i) ids.push_back(fmt::format("k{:03}", i));
    return ids;
  }
  rep::SessionLimits limits() const {
    rep::SessionLimits l;
    l.page_refs = kPage;
    l.answer_interval = std::chrono::milliseconds(0);
    return l;
  }

  engine_test::TempDir dir_;
  Node a_{dir_, "a"}, b_{dir_, "b"};
  rep::CoordinatorSession sa_{
      EnvelopeKind::key, std::make_shared<rep::DirectoryBridge>(a_.directory_service(), key_ids, 4096, 16), limits()};
  rep::CoordinatorSession sb_{
      EnvelopeKind::key, std::make_shared<rep::DirectoryBridge>(b_.directory_service(), key_ids, 4096, 16), limits()};

  static std::set<Digest32> keys(Node& n) {
    rep::DirectoryBridge bridge(n.directory_service(), key_ids, 4096, 16);
    std::set<Digest32> names;
    for (const auto& r : n.run(bridge.local_refs(EnvelopeKind::key))) names.insert(r.envelope_hash);
    return names;
  }

  struct Traffic {
    std::size_t frames = 0, largest_list = 0, refs = 0, envelopes = 0;
    std::optional<rep::RoundOutcome> outcome;
  };
  static std::size_t list_size(const ReplicationMessage& m) {
    return std::visit(common::Overloaded{[](const wendril::model::SummaryMessage& s) { return s.refs.size(); },
                                         [](const wendril::model::DeliverMessage& d) { return d.envelopes.size(); },
                                         [](const auto& w) { return w.want.size(); }},
                      m);
  }

  // One round begun by a, carried until neither side has more to say.
  Traffic round() {
    Traffic t;
    std::deque<std::pair<bool, ReplicationMessage>> wire;  // (to b, message)
    auto post = [&](bool to_b, std::vector<ReplicationMessage> ms) {
      for (auto& m : ms) {
        ++t.frames;
        t.largest_list = std::max(t.largest_list, list_size(m));
        if (auto* s = std::get_if<wendril::model::SummaryMessage>(&m)) t.refs += s->refs.size();
        if (auto* d = std::get_if<wendril::model::DeliverMessage>(&m)) t.envelopes += d->envelopes.size();
        wire.emplace_back(to_b, std::move(m));
      }
    };
    post(true, std::get<rep::Send>(a_.run(sa_.begin_round())).messages);
    while (!wire.empty()) {
      auto [to_b, m] = std::move(wire.front());
      wire.pop_front();
      auto handled = to_b ? b_.run(sb_.handle(std::move(m), "alice")) : a_.run(sa_.handle(std::move(m), "bob"));
      if (!handled) ADD_FAILURE() << handled.error().message();
      if (!handled) break;
      if (auto* send = std::get_if<rep::Send>(&*handled)) post(!to_b, std::move(send->messages));
      if (auto* done = std::get_if<rep::Completed>(&*handled)) {
        t.outcome = done->outcome;
        post(!to_b, std::move(done->messages));
      }
    }
    return t;
  }
};

TEST_F(PagedRounds, NoFrameCarriesMoreThanAPageAndAnUnchangedRoundListsNothing) {
  for (int i = 0; i < 150; ++i) (i % 3 == 0 ? b_ : a_).put_key(fmt::format("k{:03}", i));
  const auto first = round();
  ASSERT_TRUE(first.outcome);
  EXPECT_EQ(keys(a_), keys(b_));
  EXPECT_EQ(keys(a_).size(), 155u);
  EXPECT_LE(first.largest_list, kPage);
  EXPECT_EQ(first.envelopes, 150u);  // every record crossed once, none twice
  EXPECT_EQ(first.outcome->variant, rep::RoundOutcome::Variant::complete);

  const auto again = round();
  ASSERT_TRUE(again.outcome);
  EXPECT_EQ(again.frames, 2u);  // the two digest summaries
  EXPECT_EQ(again.refs, 0u);
  EXPECT_EQ(again.outcome->applied, 0u);

  // One new record: only its page is listed again.
  b_.put_key("k150");
  const auto one = round();
  EXPECT_EQ(keys(a_).size(), 156u);
  EXPECT_EQ(one.envelopes, 1u);
  EXPECT_LT(one.refs, 40u);  // one page of about five refs from each side, not 300
}

TEST(ReplicationKinds, TokensAreExactAndNameTheValidOnes) {
  EXPECT_EQ(rep::parse_kind("key"), EnvelopeKind::key);
  EXPECT_EQ(rep::parse_kind("location_proof"), EnvelopeKind::location_proof);
  // The operational kinds are wire tokens, but no kind a host replicates.
  for (const char* bad : {"Key", " key", "keys", "organization", "org_membership", "partner_record"}) {
    auto parsed = rep::parse_kind(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_TRUE(parsed.error().is<rep::kind_error::UnknownKind>()) << bad;
    EXPECT_EQ(parsed.error().message(),
              std::string("unknown EnvelopeKind: ") + bad +
                  " (valid: key, attestation, revocation, identity_occurrence, family, community, "
                  "identity_occurrence_revocation, family_membership_revocation, "
                  "community_membership_revocation, location_proof)");
  }
  EXPECT_EQ(rep::log_name(EnvelopeKind::partner_record), "PartnerRecord");
}

}  // namespace
}  // namespace replication_test
