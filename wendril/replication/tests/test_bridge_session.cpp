// The bridge's checks on delivered records and its cache, and the session's
// answers, over a real engine.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <ranges>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/overloaded.hpp"
#include "crypto/sha.hpp"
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

// A member name given twice in one object, anywhere in a delivered record,
// is refused as it is from the operator (the rule for every signed
// document): the genuine record's last value would verify, and a reader
// keeping the first would see another record.
// `member` given first as "lone" in the object that `opening` (the text up
// to its brace) starts.
std::string with_a_repeated_member(std::string text, const std::string& opening, const std::string& member) {
  const auto at = text.find(opening);
  EXPECT_NE(at, std::string::npos) << opening;
  if (at != std::string::npos) text.insert(at + opening.size(), "\"" + member + "\":\"lone\",");
  return text;
}

TEST_F(ReplicationBridge, WhatDoesNotParseOrHasNoAdmissionInputsIsRefusedWithoutTouchingTheDirectory) {
  node_.grant_trust("peer");
  const std::string attestation = common::json::to_text(daskor::directory::SignedAttestation{Node::attestation()});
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
      {"a member repeated inside the signed envelope", EnvelopeKind::attestation,
       with_a_repeated_member(attestation, "\"attestation_envelope\":{", "attestation"), "not a record of this kind"},
      {"a member of the record repeated", EnvelopeKind::attestation,
       with_a_repeated_member(attestation, "{\"attestation\":{", "attested_key_id"), "not a record of this kind"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = apply(c.kind, c.text, "peer");
    EXPECT_EQ(outcome.status, rep::ApplyStatus::refused);
    EXPECT_EQ(outcome.reason, c.reason);
  }
  EXPECT_TRUE(node_.refs(EnvelopeKind::family).empty());
  EXPECT_TRUE(node_.refs(EnvelopeKind::attestation).empty());
  EXPECT_EQ(apply(EnvelopeKind::attestation, attestation, "peer").status, rep::ApplyStatus::stored);
  // A wrapper followed by white space is one value.
  EXPECT_EQ(apply(EnvelopeKind::family, family_text() + "\n", "peer").status, rep::ApplyStatus::stored);
}

// Bytes past the bound a record may take are not read: refused for good,
// remembered under the name they claim when the round asked for it (a
// claim costs only that peer's delivery of it), by their digest otherwise.
TEST_F(ReplicationBridge, BytesPastTheBoundAreRefusedForGoodUnreadUnderTheNameTheyClaim) {
  auto big = Node::revocation_by("5b6f8e52-3c1a-4d7e-8f90-000000000001", "carol", "alice", false);
  big.revocation_envelope = common::json::Value(std::string(4'000'000, 'x'));
  const std::string claimed(64, 'c');
  big.daskor_row_hash = claimed;
  const std::string text = common::json::to_text(daskor::directory::SignedRevocation{big});
  const std::set<Digest32> asked{*common::hex_decode_array<32>(claimed)}, other{Digest32{9}};
  for (const auto* wanted : {&asked, &other}) {
    auto outcome = apply(EnvelopeKind::revocation, text, "peer", wanted);
    EXPECT_TRUE(outcome.for_good());
    EXPECT_EQ(outcome.code, rep::kRecordTooLargeCode);
    EXPECT_EQ(outcome.reason, fmt::format("delivered record of {} bytes: a record's text may take 1048576 bytes, "
                                          "{} with its wrapper",
                                          text.size(), rep::kDeliveredRecordMaxBytes));
    const Digest32 digest = crypto::sha256(text);
    EXPECT_EQ(outcome.name, wanted == &asked ? *asked.begin() : digest) << "by its digest when not asked for";
  }
  EXPECT_TRUE(node_.refs(EnvelopeKind::revocation).empty());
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

// A listing is answered again for a time a record it listed, up to its
// max age (here an hour for one record), while no write of the replicated
// rows came: an empty one is not reused, and a record written beside the
// bridge (the operator's) or stored through it is offered by the next
// listing, whatever the kind written.
TEST_F(ReplicationBridge, AListingIsReusedForItsRecordsTimeUntilARecordIsWritten) {
  const auto kind = EnvelopeKind::attestation;
  rep::DirectoryBridge reusing(node_.directory_service(), test_key_ids, 16, 16, std::nullopt, std::chrono::hours(2),
                               {}, std::chrono::hours(1));
  ASSERT_TRUE(node_.run(reusing.local_refs(kind)).empty());
  ASSERT_TRUE(node_.run(node_.directory().put_attestation(Node::attestation(1))));
  EXPECT_EQ(node_.run(reusing.local_refs(kind)).size(), 1u) << "an empty listing is not reused";
  // Written beside the bridge.
  ASSERT_TRUE(node_.run(node_.directory().put_attestation(Node::attestation(3))));
  EXPECT_EQ(node_.run(reusing.local_refs(kind)).size(), 2u);
  // One of its own kind stored through the bridge.
  node_.grant_trust("peer");
  rep::Delivery second;
  second.kind = kind;
  second.bytes = bytes_of(common::json::to_text(daskor::directory::SignedAttestation{Node::attestation(2)}));
  second.sender_key_id = "peer";
  ASSERT_EQ(node_.run(reusing.apply_envelope(std::move(second))).status, rep::ApplyStatus::stored);
  EXPECT_EQ(node_.run(reusing.local_refs(kind)).size(), 3u);
}

// What the directory's stamp does not see, another engine's write of a
// record to a shared PostgreSQL database, a reused listing offers once it
// ages out; this engine's own write, at once.
TEST(ReplicationBridgeOnPostgres, AListingIsReusedUntilItAgesOutOfAWriteTheStampDoesNotSee) {
  VISTREL_SKIP_WITHOUT_PG();
  auto db = pg_test::Database::migrated();
  engine_test::TempDir dir;
  Node here(dir, "here", db.dsn()), there(dir, "there", db.dsn());
  const auto kind = EnvelopeKind::attestation;
  rep::DirectoryBridge reusing(here.directory_service(), test_key_ids, 16, 16, std::nullopt, std::chrono::hours(2),
                               {}, std::chrono::hours(1));
  rep::DirectoryBridge ageing(here.directory_service(), test_key_ids, 16, 16, std::nullopt,
                              std::chrono::milliseconds(1), {}, std::chrono::hours(1));
  ASSERT_TRUE(here.run(here.directory().put_attestation(Node::attestation(1))));
  // Once the listener is connected and the key rows' notifications of the
  // two engines' start have come.
  std::optional<daskor::engine::DirectoryService::RowsStamp> settled;
  ASSERT_TRUE(common::testing::eventually([&] {
    const auto before = here.directory_service().replicated_rows_stamp();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    settled = here.directory_service().replicated_rows_stamp();
    return before && settled == before;
  }));
  ASSERT_EQ(here.run(reusing.local_refs(kind)).size(), 1u);
  ASSERT_EQ(here.run(ageing.local_refs(kind)).size(), 1u);
  ASSERT_TRUE(there.run(there.directory().put_attestation(Node::attestation(2))));
  EXPECT_EQ(here.run(reusing.local_refs(kind)).size(), 1u) << "the listing was not reused";
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(here.run(ageing.local_refs(kind)).size(), 2u) << "aged out, it was reused";
  ASSERT_TRUE(here.run(here.directory().put_attestation(Node::attestation(3))));
  EXPECT_EQ(here.run(reusing.local_refs(kind)).size(), 3u);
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
  constexpr auto for_good = rep::RefusalStanding::for_good, for_now = rep::RefusalStanding::for_now;
  rep::RefusedRecords refused(2);
  const Digest32 h1{1}, h2{2}, h3{3}, h4{4};
  const auto kind = EnvelopeKind::attestation;
  EXPECT_EQ(refused.note("p", kind, h1, for_good), Noted::fresh);
  EXPECT_EQ(refused.note("p", kind, h1, for_now), Noted::again);  // once for good, so it stays
  EXPECT_TRUE(refused.passes_over("p", kind, h1));
  EXPECT_FALSE(refused.passes_over("p", EnvelopeKind::key, h1)) << "names are kept per kind";
  EXPECT_FALSE(refused.passes_over("q", kind, h1)) << "and per peer";
  EXPECT_EQ(refused.note("p", kind, h2, for_now), Noted::fresh);
  EXPECT_FALSE(refused.passes_over("p", kind, h2));
  // Another peer's refusals take nothing of this one's room.
  EXPECT_EQ(refused.note("q", kind, h3, for_good), Noted::fresh);
  EXPECT_EQ(refused.note("q", kind, h4, for_good), Noted::fresh);
  EXPECT_EQ(refused.size("p"), 2u);
  EXPECT_EQ(refused.size("q"), 2u);
  EXPECT_TRUE(refused.passes_over("p", kind, h1));
  // The bound: h1 goes, told once; after that a record not remembered may be one forgotten.
  EXPECT_EQ(refused.note("p", kind, h3, for_good), Noted::filled);
  EXPECT_EQ(refused.size("p"), 2u);
  EXPECT_TRUE(refused.passes_over("p", kind, h3));
  // Forgotten, h1 is known as refused for good still (the peer's filter):
  // never asked for again, and a delivery of it is a refusal again.
  EXPECT_TRUE(refused.passes_over("p", kind, h1));
  EXPECT_EQ(refused.note("p", kind, h1, for_good), Noted::again);
  EXPECT_EQ(refused.size("p"), 2u) << "a record the filter knows takes no room";
  EXPECT_EQ(refused.note("p", kind, h3, for_good), Noted::again);
  EXPECT_EQ(refused.note("p", kind, h2, for_now), Noted::again);
  // One refused for now that goes is forgotten: it may pass later.
  EXPECT_EQ(refused.note("p", kind, h4, for_now), Noted::maybe_forgotten);  // h2 goes
  EXPECT_FALSE(refused.passes_over("p", kind, h2));
  EXPECT_EQ(refused.note("p", kind, h2, for_now), Noted::maybe_forgotten);  // h3 goes, into the filter
  EXPECT_TRUE(refused.passes_over("p", kind, h3));
  EXPECT_FALSE(refused.passes_over("p", EnvelopeKind::key, h3)) << "the filter is kept per kind too";
  EXPECT_FALSE(refused.passes_over("q", kind, h1)) << "and per peer";
  EXPECT_TRUE(refused.passes_over("q", kind, h3));
  EXPECT_EQ(refused.refusals(), 11u);
  EXPECT_EQ(refused.refusals(for_good), 6u);
}

namespace test_bridge_session {

Digest32 numbered_name(std::uint32_t n, std::uint8_t tag) {
  Digest32 d{};
  const auto digest = crypto::sha256(fmt::format("{}-{}", tag, n));
  std::copy(digest.begin(), digest.end(), d.begin());
  return d;
}

std::vector<Digest32> numbered_names(std::uint32_t count, std::uint8_t tag) {
  std::vector<Digest32> names;
  for (std::uint32_t n = 0; n < count; ++n) names.push_back(numbered_name(n, tag));
  return names;
}

// Seeds drawn in turn, so that a run is the same every time, counting the
// filters' generations: one draw as a generation takes its words, one as
// each is emptied.
struct CountedSeeds {
  std::shared_ptr<std::uint64_t> drawn = std::make_shared<std::uint64_t>(0);
  rep::RefusedRecords::Seeds seeds() const {
    return [drawn = drawn] { return ++*drawn * 0x9E3779B97F4A7C15ull; };
  }
};

// A clock the test moves.
struct FakeClock {
  std::shared_ptr<std::chrono::steady_clock::time_point> now =
      std::make_shared<std::chrono::steady_clock::time_point>();
  rep::RefusedRecords::Clock clock() const {
    return [now = now] { return *now; };
  }
  void advance(std::chrono::steady_clock::duration d) const { *now += d; }
};

}  // namespace test_bridge_session

// A peer offering 90,000 records refused for good in every round, with the
// bound's defaults: the memory keeps 65,536 and its filter the 24,464 it
// forgets, none is asked for twice within the hour, and after it each is
// asked for again at most once an hour (the filter's generations ending by
// time alone, never by their number of records).
TEST(ReplicationRefusals, NinetyThousandRecordsRefusedForGoodAreAskedForAtMostOnceAnHour) {
  using namespace std::chrono_literals;
  test_bridge_session::FakeClock clock;
  test_bridge_session::CountedSeeds seeds;
  rep::RefusedRecords refused({}, clock.clock(), seeds.seeds());
  const auto kind = EnvelopeKind::attestation;
  constexpr std::uint32_t kOffered = 90'000;
  const auto names = test_bridge_session::numbered_names(kOffered, 0);
  std::vector<int> asked(kOffered, 0);
  std::vector<std::chrono::steady_clock::time_point> last(kOffered);
  std::chrono::steady_clock::duration shortest = std::chrono::hours(24);
  std::chrono::steady_clock::duration elapsed{};
  for (const auto step : {0s, 1s, 1s, 1s, 600s, 1200s, 1740s, 120s, 60s, 1740s, 1740s, 120s, 60s, 3600s, 60s}) {
    clock.advance(step);
    elapsed += step;
    for (std::uint32_t n = 0; n < kOffered; ++n) {
      if (refused.passes_over("p", kind, names[n])) continue;
      if (asked[n] > 0) shortest = std::min(shortest, elapsed - (last[n] - std::chrono::steady_clock::time_point{}));
      ++asked[n];
      last[n] = std::chrono::steady_clock::time_point{} + elapsed;
      refused.note("p", kind, names[n], rep::RefusalStanding::for_good);
    }
    if (elapsed < 1h) {
      SCOPED_TRACE(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
      EXPECT_EQ(std::count(asked.begin(), asked.end(), 1), kOffered) << "each asked for once in the first round";
    }
  }
  EXPECT_EQ(refused.size("p"), rep::kRefusedRecordsKeptPerPeer);
  EXPECT_GE(shortest, 1h) << "a record refused for good asked for again within the hour";
  EXPECT_GT(*std::max_element(asked.begin(), asked.end()), 1) << "the forgotten ones are asked for again in time";
}

// A generation of the filter knows every record it took whatever their
// number (24,464 past a memory of 1,000), and takes a name never refused for
// one at the odds stated (about 1 in 230,000 there); a span on it becomes
// the previous generation, still known, and a span later it is dropped:
// what it held is asked for again, what the memory holds is not.
TEST(ReplicationRefusals, AGenerationKnowsItsRecordsAtTheOddsStatedForOneSpanAtLeastAndTwoAtMost) {
  using namespace std::chrono_literals;
  test_bridge_session::FakeClock clock;
  test_bridge_session::CountedSeeds seeds;
  rep::RefusedRecords refused({.per_peer = 1000}, clock.clock(), seeds.seeds());
  const auto kind = EnvelopeKind::attestation;
  constexpr std::uint32_t kNoted = 1000 + 24'464;
  const auto names = test_bridge_session::numbered_names(kNoted, 0);
  for (const auto& name : names) refused.note("p", kind, name, rep::RefusalStanding::for_good);
  auto known = [&] {
    std::uint32_t n = 0;
    for (const auto& name : names) n += refused.passes_over("p", kind, name) ? 1 : 0;
    return n;
  };
  EXPECT_EQ(known(), kNoted);
  std::uint32_t taken_for_refused = 0;
  for (const auto& other : test_bridge_session::numbered_names(200'000, 1))
    taken_for_refused += refused.passes_over("p", kind, other) ? 1 : 0;
  EXPECT_LE(taken_for_refused, 4u) << "stated: about 1 in 230,000";
  EXPECT_EQ(*seeds.drawn, 1u) << "one generation took them all";
  EXPECT_FALSE(refused.passes_over("q", kind, names[0]));

  clock.advance(59min);
  EXPECT_EQ(known(), kNoted);
  clock.advance(2min);  // the previous generation now
  EXPECT_EQ(known(), kNoted);
  clock.advance(58min);
  EXPECT_EQ(known(), kNoted);
  clock.advance(2min);  // two spans: dropped
  EXPECT_EQ(known(), 1000u) << "the memory's; the filter's asked for again";
  for (std::uint32_t n = 0; n < kNoted - 1000; ++n) EXPECT_FALSE(refused.passes_over("p", kind, names[n])) << n;
}

// Rounds against a peer offering `refused_offered` records refused for good
// and ten new records a round, asking as the coordinator does (every page's
// wants, of what it does not hold nor passes over, before the deliveries
// are refused), with a filter so small (64 bits) that it takes new records
// for refused ones, as a filter past hundreds of thousands of a span's
// records does. A new record is asked for within two of the filter's spans
// (ten rounds each) however many records were refused; a record refused
// for good is asked for again at most once a span.
TEST(ReplicationRefusals, AFalsePositiveIsAskedForWithinTwoSpansAndARefusalAtMostOnceASpan) {
  const auto name = &test_bridge_session::numbered_name;
  constexpr int kRounds = 80, kSpanRounds = 10;
  for (const std::uint32_t refused_offered : {12u, 200u}) {
    SCOPED_TRACE(refused_offered);
    test_bridge_session::FakeClock clock;
    test_bridge_session::CountedSeeds seeds;
    rep::RefusedRecords refused(
        {.per_peer = 4, .filter_bits = 64, .generation_span = std::chrono::seconds(kSpanRounds)}, clock.clock(),
        seeds.seeds());
    const auto kind = EnvelopeKind::attestation;
    std::map<std::uint32_t, int> last_asked;
    std::map<std::uint32_t, int> first_offered;  // new records not held yet
    int longest_wait = 0, taken_for_refused = 0, shortest_gap = kRounds;
    std::uint32_t next_new = 0;
    for (int round = 0; round < kRounds; ++round, clock.advance(std::chrono::seconds(1))) {
      for (int i = 0; i < 10; ++i) first_offered.emplace(next_new++, round);
      std::vector<std::uint32_t> delivered;
      for (std::uint32_t n = 0; n < refused_offered; ++n) {
        if (refused.passes_over("p", kind, name(n, 0))) continue;
        if (auto last = last_asked.find(n); last != last_asked.end())
          shortest_gap = std::min(shortest_gap, round - last->second);
        last_asked[n] = round;
        delivered.push_back(n);
      }
      for (auto it = first_offered.begin(); it != first_offered.end();) {
        if (refused.passes_over("p", kind, name(it->first, 1))) {
          if (it->second == round) ++taken_for_refused;
          ++it;
          continue;
        }
        longest_wait = std::max(longest_wait, round - it->second);
        it = first_offered.erase(it);
      }
      for (std::uint32_t n : delivered) refused.note("p", kind, name(n, 0), rep::RefusalStanding::for_good);
    }
    EXPECT_GT(taken_for_refused, 0) << "the fixture's filter takes some new record for a refused one";
    EXPECT_LE(longest_wait, 2 * kSpanRounds);
    for (const auto& [n, wait_began] : first_offered) EXPECT_GE(wait_began, kRounds - 2 * kSpanRounds) << n;
    EXPECT_EQ(last_asked.size(), refused_offered);
    EXPECT_GE(shortest_gap, kSpanRounds);
  }
}

// A record that waits for a key (the directory's InvalidArgument) is passed
// over until a key it names is learned, or an hour after its refusal; one
// the memory forgot while it waited is passed over too, until a key it may
// wait for is learned; a record refused for good stays so whatever comes.
TEST(ReplicationRefusals, ARecordThatWaitsIsAskedForAgainOnceAKeyItNamesComesOrAnHourOn) {
  using namespace std::chrono_literals;
  using Noted = rep::RefusedRecords::Noted;
  constexpr auto waiting = rep::RefusalStanding::waiting;
  test_bridge_session::FakeClock clock;
  rep::RefusedRecords refused({.per_peer = 3}, clock.clock());
  const auto kind = EnvelopeKind::attestation;
  const Digest32 by_signer{1}, by_other{2}, for_good{3}, early{4}, late{5};
  const std::vector<std::string> signer{"signer", "subject"}, other{"other"};
  refused.note("p", kind, by_signer, waiting, signer);
  refused.note("p", kind, by_other, waiting, other);
  refused.note("p", kind, for_good, rep::RefusalStanding::for_good, signer);
  EXPECT_TRUE(refused.passes_over("p", kind, by_signer));
  refused.key_learned("stranger");
  EXPECT_TRUE(refused.passes_over("p", kind, by_signer));
  refused.key_learned("subject");  // any key it names
  clock.advance(1s);  // the entries are looked at once a second at most
  EXPECT_FALSE(refused.passes_over("p", kind, by_signer));
  EXPECT_TRUE(refused.passes_over("p", kind, by_other));
  EXPECT_TRUE(refused.passes_over("p", kind, for_good));
  // Asked for again and refused again: it waits again.
  EXPECT_EQ(refused.note("p", kind, by_signer, waiting, signer), Noted::again);
  EXPECT_TRUE(refused.passes_over("p", kind, by_signer));
  // A key it names that came while it was judged leaves it waiting for nothing.
  const auto judged = *clock.now;
  clock.advance(1s);
  refused.key_learned("other");
  const Digest32 judged_meanwhile{7};
  refused.note("q", kind, judged_meanwhile, waiting, other, judged);
  EXPECT_FALSE(refused.passes_over("q", kind, judged_meanwhile));
  clock.advance(1s);
  EXPECT_FALSE(refused.passes_over("p", kind, by_other)) << "noted before the key came";
  refused.note("p", kind, by_other, waiting, other);
  clock.advance(59min);
  EXPECT_TRUE(refused.passes_over("p", kind, by_other));
  clock.advance(2min);
  EXPECT_FALSE(refused.passes_over("p", kind, by_other)) << "an hour on, whatever came";
  EXPECT_TRUE(refused.passes_over("p", kind, for_good));
  // Past the bound: `by_signer` and `by_other` go while they wait, into the
  // filter of forgotten records that wait.
  refused.note("p", kind, by_signer, waiting, signer);
  refused.note("p", kind, by_other, waiting, other);
  refused.note("p", kind, early, waiting, signer);
  refused.note("p", kind, late, waiting, other);
  EXPECT_EQ(refused.size("p"), 3u);
  refused.note("p", kind, Digest32{6}, waiting, other);
  EXPECT_TRUE(refused.passes_over("p", kind, for_good)) << "forgotten for good";
  EXPECT_TRUE(refused.passes_over("p", kind, by_signer)) << "forgotten while it waits";
  EXPECT_TRUE(refused.passes_over("p", kind, by_other));
  EXPECT_FALSE(refused.passes_over("q", kind, by_signer));
  refused.key_learned("stranger");
  EXPECT_TRUE(refused.passes_over("p", kind, by_signer));
  refused.key_learned("other");
  clock.advance(1s);
  EXPECT_FALSE(refused.passes_over("p", kind, by_signer)) << "what was forgotten is asked for again, once";
  EXPECT_FALSE(refused.passes_over("p", kind, by_other));
  EXPECT_FALSE(refused.passes_over("p", kind, late));
  EXPECT_TRUE(refused.passes_over("p", kind, early)) << "remembered, waiting for the signer";
  EXPECT_TRUE(refused.passes_over("p", kind, for_good));
  EXPECT_EQ(refused.refusals(waiting), 10u);
}

// How the directory's refusals stand: the issue's three for good beside a
// bad signature, a key not held (yet) waits, the database's failure is for
// now unless another record is held under the record's identity.
TEST(ReplicationRefusals, TheDirectorysRefusalsStandByTheirKind) {
  using F = daskor::FederationError;
  using S = rep::RefusalStanding;
  struct Case {
    const char* name;
    F error;
    bool identity_held;
    S standing;
  };
  const std::vector<Case> cases{
      {"a signature that does not verify", F::ScrubSignatureInvalid{"x"}, false, S::for_good},
      {"another record under its identity", F::Conflict{"x"}, false, S::for_good},
      {"an older revocation than one held", F::RevocationRollback{"k", at(1), at(2)}, false, S::for_good},
      {"a text past the bounds", F::TextRefused{"x"}, false, S::for_good},
      {"a value outside a closed set", F::ObservedRegionNotInClosedSet{"mars"}, false, S::for_good},
      {"a signer not held, or not in force yet", F::InvalidArgument{"x"}, false, S::waiting},
      {"the writer's trust", F::TrustBelowThreshold{0.1, "k", 0.5}, false, S::waiting},
      {"the database's failure", F::Backend{"x"}, false, S::for_now},
      {"the insert's failure, another record held under its id", F::Backend{"x"}, true, S::for_good},
      {"a rate limit", F::RateLimited{3}, false, S::for_now},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rep::refusal_standing(c.error, c.identity_held), c.standing);
  }
}

// A stored row whose content no longer gives its row hash (numbers an
// earlier version's database rewrote) is left out of the listings, which
// every peer would refuse, and named once at WARN with what mends it,
// however many listings pass over it.
TEST_F(ReplicationBridge, AStoredRecordItCannotOfferIsNamedOnce) {
  common::log::ScopedCapture capture("warn");
  node_.put_attestations(0, 3);
  const auto one = Node::attestation(1);
  node_.execute_past_the_directory(
      fmt::format("UPDATE vistrel.federation_attestations SET daskor_row_hash = '{}' WHERE attestation_id = '{}'",
                  std::string(64, 'a'), one.attestation_id));
  for (int listing = 0; listing < 3; ++listing)
    EXPECT_EQ(node_.run(bridge_->local_refs(EnvelopeKind::attestation)).size(), 2u);
  std::vector<common::log::Event> told;
  for (const auto& e : capture.events())
    if (e.message.starts_with("stored record not offered to peers")) told.push_back(e);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(*told[0].field("record"), std::string(64, 'a'));
  EXPECT_EQ(*told[0].field("kind"), "Attestation");
  EXPECT_NE(told[0].message.find("a key record is mended by putting it again"), std::string::npos);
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

// The peer's rounds begin one right after another, each as soon as the
// last got our answer (as when this side was slow to list its records, and
// the peer's next tick was overdue): the digests opening each are answered
// with ours, marked as the answer, and the page the peer lacks, so no round
// of the peer's waits for a reply that never comes. An answer that no round
// of ours waits for gets the page alone and no digests, so that two sides
// never answer each other's digests for ever.
void every_round_the_peer_begins_gets_our_digests(engine_test::TempDir& dir, const std::string& dsn) {
  Node node(dir, "answering", dsn);
  node.put_attestations(0, 3);
  auto bridge = std::make_shared<rep::DirectoryBridge>(node.directory_service(), test_key_ids, 4096, 1024);
  rep::CoordinatorSession session(EnvelopeKind::attestation, bridge);
  auto answer_to = [&](wendril::model::SummaryMessage digests) {
    auto handled = node.run(session.handle(std::move(digests), "peer"));
    EXPECT_TRUE(handled) << handled.error().message();
    return handled ? std::get<rep::Send>(*handled).messages : std::vector<ReplicationMessage>{};
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    const auto answer = answer_to(empty_digests(EnvelopeKind::attestation, 0));
    ASSERT_EQ(answer.size(), 2u) << "no digests came back";
    const auto& ours = std::get<wendril::model::SummaryMessage>(answer[0]);
    ASSERT_TRUE(ours.pages);
    EXPECT_TRUE(ours.pages->answer);
    EXPECT_EQ(ours.pages->ref_pages, 1u);
    EXPECT_EQ(std::get<wendril::model::SummaryMessage>(answer[1]).refs.size(), 3u);
  }
  auto late_answer = empty_digests(EnvelopeKind::attestation, 0);
  late_answer.pages->answer = true;
  const auto pages_alone = answer_to(late_answer);
  ASSERT_EQ(pages_alone.size(), 1u);
  const auto& page = std::get<wendril::model::SummaryMessage>(pages_alone[0]);
  EXPECT_FALSE(page.pages);
  EXPECT_EQ(page.refs.size(), 3u);
  EXPECT_FALSE(session.in_round());
}

TEST_F(ReplicationSession, EveryRoundThePeerBeginsGetsOurDigestsAndAnAnswerGetsNone) {
  every_round_the_peer_begins_gets_our_digests(dir_, {});
}
TEST_F(ReplicationSession, EveryRoundThePeerBeginsGetsOurDigestsAndAnAnswerGetsNoneOnPostgres) {
  VISTREL_SKIP_WITHOUT_PG();
  auto db = pg_test::Database::migrated();
  every_round_the_peer_begins_gets_our_digests(dir_, db.dsn());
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

// Records a receiver passes over settle their page: once an exchange showed
// every record of the peer's page held or passed over (refused for good, or
// waiting for a key), and every one of the receiver's there the peer's too,
// a round carries its two digest summaries alone, until the peer's page
// changes, the receiver's does, or a key the waiting ones name comes.
TEST_F(PagedRounds, APageOfRecordsPassedOverCostsARoundItsDigestsAloneUntilItChanges) {
  for (int i = 0; i < 30; ++i) b_.store_unchecked(Node::forged_key(fmt::format("k{:03}", i)));
  b_.put_key("zed");  // no key id of the rounds: a never holds it from b
  b_.put_record(Node::key_signed_by("k030", "zed"));
  const auto first = round();
  ASSERT_TRUE(first.outcome);
  EXPECT_EQ(first.envelopes, 31u);
  EXPECT_EQ(keys(a_).size(), 5u) << "a takes none of them";
  // Rounds until one carries the digests alone; a key the receiver came to
  // hold is looked at within a second, and its page settles after.
  auto settles = [&] {
    for (int r = 0; r < 2'000; ++r) {
      if (const auto t = round(); t.frames == 2 && t.refs == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  };
  // The next exchange finds them all passed over; the one after carries
  // nothing but the digests.
  const auto second = round();
  EXPECT_GT(second.refs, 0u);
  EXPECT_EQ(second.envelopes, 0u);
  const auto third = round();
  EXPECT_EQ(third.frames, 2u);
  EXPECT_EQ(third.refs, 0u);
  // The peer's page changes: exchanged once more, then settled again.
  b_.put_key("k031");
  const auto changed = round();
  EXPECT_GT(changed.refs, 0u);
  EXPECT_EQ(changed.envelopes, 1u);
  EXPECT_EQ(keys(a_).size(), 6u);
  EXPECT_TRUE(settles());
  // The key k030 waits for comes: until it is taken every round exchanges
  // the page's refs (the memory looks at its records for the keys learned
  // once a second at most).
  a_.put_key("zed");
  std::size_t exchanged = 0;
  while (keys(a_).size() < 7 && exchanged < 2'000) {
    const auto t = round();
    ASSERT_GT(t.refs, 0u) << "a page settled while a key it may wait for was still to be looked at";
    ++exchanged;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(keys(a_).size(), 7u) << "k031 and k030 beside a's five";
  EXPECT_TRUE(settles());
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
