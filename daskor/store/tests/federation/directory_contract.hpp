// The directory's contract, as tests any backend runs unchanged: the
// provided operations (batch local writes, content ratings, encryption keys
// of an occurrence, the active occurrences) over rows put through the
// directory itself. The rules over the same rows (groups in force, write
// scope) are the engine's and are tested there.
//
// A backend's test file includes this header once and instantiates the
// suite with a factory of its own:
//
//   INSTANTIATE_TEST_SUITE_P(Sqlite, DirectoryContractTest,
//                            ::testing::Values(DirectoryBackend{"sqlite", &make_sqlite_directory}));
//
// The factory gives an empty directory and two seeders for what the public
// operations only admit with signatures this suite does not make: a key row
// and a federation-tier attestation row, stored as given.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "daskor/directory/row_hash.hpp"
#include "daskor/store/federation/federation_directory.hpp"
#include "directory_contract_fixture.hpp"
#include "directory_test_support.hpp"
#include "hybrid_test_keys.hpp"

namespace store_test {

// ---------------------------------------------------------------------------
// Batch writes of local attestations.

TEST_P(DirectoryContractTest, BatchLocalWritesReturnIdsInInputOrder) {
  // Key rows go in first, under the name the inputs use as their attester. The two inputs differ
  // only in their dimension, so the dimension read back later tells which input a returned id
  // belongs to.
  seed_keys({"writer"});
  std::vector<daskor::directory::LocalAttestationInput> inputs{local_input("writer", "mood:v1"),
                                                               local_input("writer", "focus:v1")};
  auto ids = run(dir().attestation_upsert_local_many(std::move(inputs)));
  ASSERT_TRUE(ids) << ids.error().message();
  ASSERT_EQ(ids->size(), 2u);
  // Two distinct ids show that the batch stored two rows and did not fold inputs of the same
  // writer into one.
  EXPECT_NE((*ids)[0], (*ids)[1]);
  // Ids are matched to inputs by position: the first must lead to the row with mood:v1 and the
  // second to focus:v1, so a batch that returned the right ids in the wrong order would fail here.
  for (std::size_t i = 0; i < ids->size(); ++i) {
    auto row = run(dir().get_attestation((*ids)[i]));
    // The result has two layers: the outer one fails when the operation does, the inner one is
    // empty when no row has that id. Both must hold before the row is read.
    ASSERT_TRUE(row && *row) << i;
    const auto* dimension = (*row)->attestation_envelope.as_object().find("dimension");
    ASSERT_NE(dimension, nullptr);
    EXPECT_EQ(dimension->as_string(), i == 0 ? "mood:v1" : "focus:v1");
  }
}

TEST_P(DirectoryContractTest, EmptyBatchReturnsEmptyList) {
  // An empty batch is a success with no ids, not an invalid argument, so callers need no check of
  // their own before the call.
  auto ids = run(dir().attestation_insert_local_many({}));
  ASSERT_TRUE(ids);
  EXPECT_TRUE(ids->empty());
}

// ---------------------------------------------------------------------------
// Content ratings.

TEST_P(DirectoryContractTest, ContentRatingsKeepOnlyRatingsOfTheHashByTrustedPublishers) {
  // Both strings spell the same 64 hex digits, one in each case. A row that stores the uppercase
  // spelling is expected to be left out of the lowercase query, so references match by exact text.
  const std::string hash(64, 'a');
  const std::string upper(64, 'A');
  // Publisher and stranger differ in identity type alone, which makes that type the reason why
  // one's rating is listed and the other's is not.
  under_.seed_key(contract_key("publisher", "trusted_publisher"));
  under_.seed_key(contract_key("stranger", "temporary"));
  under_.seed_key(contract_key("subject"));
  struct Row {
    const char* id;
    const char* attester;
    const char* type;
    const char* dimension;
    std::string ref;
    bool kept;
  };
  // The first row is the pattern and each later one changes a single field of it, so a wrong
  // listing points at one condition. The dimension must begin with "content_rating:" including the
  // colon: nothing need follow it, but "content_rating" without it and "content_ratings:v1" both
  // fall out.
  const std::vector<Row> rows{
      {"kept", "publisher", "scores", "content_rating:v1", hash, true},
      {"bare-prefix", "publisher", "scores", "content_rating:", hash, true},
      {"type-score", "publisher", "score", "content_rating:v1", hash, false},
      {"short-dimension", "publisher", "scores", "content_rating", hash, false},
      {"other-prefix", "publisher", "scores", "content_ratings:v1", hash, false},
      {"upper-ref", "publisher", "scores", "content_rating:v1", upper, false},
      {"other-hash", "publisher", "scores", "content_rating:v1", std::string(64, 'b'), false},
      {"not-a-publisher", "stranger", "scores", "content_rating:v1", hash, false},
  };
  // Attestation ids are UUIDs on every backend; each row's is derived from its name's position.
  auto id_of = [&](std::string_view name) {
    // The name is a string_view, so this compares characters and not the addresses of two
    // literals.
    const auto at = std::find_if(rows.begin(), rows.end(), [&](const Row& r) { return r.id == name; });
    // The position becomes the last group of the UUID: "kept" is row 0 and ends in twelve zeros,
    // "bare-prefix" is row 1 and ends in 000000000001.
    return fmt::format("00000000-0000-4000-8000-{:012d}", at - rows.begin());
  };
  int minute = 0;
  for (const auto& r : rows) {
    daskor::directory::Attestation a;
    a.attestation_id = id_of(r.id);
    a.attesting_key_id = r.attester;
    a.attested_key_id = "subject";
    a.attestation_type = r.type;
    // Each row is a minute later than the one before. "kept" gets 1'700'000'060 and "bare-prefix"
    // 1'700'000'120, which is why the expected listing, newest first, has "bare-prefix" in front.
    a.asserted_at = common::UtcTime::from_unix_seconds(1'700'000'000 + 60 * ++minute);
    common::json::Object envelope;
    envelope.insert_or_assign("dimension", common::json::Value(std::string(r.dimension)));
    // The rated hash sits in the envelope's array of references. The row's own content hash below
    // is a different value, so a match can only come from this array.
    common::json::Array refs;
    refs.emplace_back(r.ref);
    envelope.insert_or_assign("evidence_refs", common::json::Value(std::move(refs)));
    a.attestation_envelope = common::json::Value(std::move(envelope));
    a.original_content_hash = std::string(64, 'c');
    a.scrub_signature_classical = "sig";
    a.scrub_key_id = r.attester;
    a.scrub_timestamp = a.asserted_at;
    a.pqc_completed_at = a.asserted_at;
    a.scrub_signature_pqc = "pqc";
    under_.seed_attestation(a);
  }
  auto ratings = run(dir().list_content_ratings_for(hash));
  ASSERT_TRUE(ratings) << ratings.error().message();
  std::vector<std::string> ids;
  for (const auto& a : *ratings) ids.push_back(a.attestation_id);
  // Newest first within the publisher's listing.
  EXPECT_EQ(ids, (std::vector<std::string>{id_of("bare-prefix"), id_of("kept")}));

  // A malformed hash gives an empty list, not an error. The three probes are one digit short, the
  // right length but ending in a character that is no hex digit, and one digit too long.
  for (const std::string& bad : {std::string(63, 'a'), std::string(63, 'a') + "g", std::string(65, 'a')}) {
    auto none = run(dir().list_content_ratings_for(bad));
    ASSERT_TRUE(none) << bad;
    EXPECT_TRUE(none->empty()) << bad;
  }
}

// ---------------------------------------------------------------------------
// Listings with revocations in force applied.

TEST_P(DirectoryContractTest, ActiveOccurrencesDropOnlyRevocationsInForce) {
  seed_keys({"id", "occ-a", "occ-b", "occ-c"});
  put_occurrence("id", "occ-a");
  put_occurrence("id", "occ-b");
  put_occurrence("id", "occ-c");
  // Both revocations carry the same revoked_at and differ in effective_at: an hour ago is in
  // force, a day ahead is not yet. The offsets start from the clock because the listing below is
  // given no instant to judge by. The second occurrence has no revocation and serves as the
  // control.
  revoke_occurrence("id", "occ-a", hours_from_now(-1));
  revoke_occurrence("id", "occ-c", hours_from_now(24));
  auto active = run(dir().list_active_identity_occurrences_for("id"));
  ASSERT_TRUE(active) << active.error().message();
  std::vector<std::string> ids;
  for (const auto& o : *active) ids.push_back(o.occurrence_key_id);
  // The three occurrences share one asserted_at, so the order expected here does not come from
  // their times.
  EXPECT_EQ(ids, (std::vector<std::string>{"occ-b", "occ-c"}));
}

// ---------------------------------------------------------------------------
// The store's own directory: the operations a backend writes itself, run on
// every database dialect (the in-memory stand-in leaves these to the stores).

class StoreDirectoryContractTest : public DirectoryContractTest {
 protected:
  static common::UtcTime at(std::int64_t seconds) { return common::UtcTime::from_unix_seconds(seconds); }

  // Builds one row of the history of "org-1". Rows differ only in attestation id and time, the two
  // values that the feed's order and cursor are tested on.
  static daskor::groups::Organization organization(std::string id, std::int64_t asserted) {
    daskor::groups::Organization o;
    o.attestation_id = std::move(id);
    o.org_id = "org-1";
    o.name = "Org";
    o.org_type = "partner";
    o.status = "active";
    o.asserted_at = at(asserted);
    o.attesting_key_id = "steward";
    o.signed_envelope = common::json::Value(common::json::Object{});
    o.ed25519_signature_base64 = "c2ln";
    o.daskor_row_hash = "h";
    return o;
  }
};

TEST_P(StoreDirectoryContractTest, ReverseOccurrenceLookupTakesTheEarliestBinding) {
  seed_keys({"id-b", "id-a", "occ"});
  // The identity that sorts last by key id has the earlier time, so a lookup that picked the
  // smallest key id would return the wrong one.
  for (const auto& [identity, asserted] : {std::pair{"id-b", 1'700'000'000}, std::pair{"id-a", 1'700'000'050}}) {
    daskor::groups::IdentityOccurrence o;
    o.identity_key_id = identity;
    o.occurrence_key_id = "occ";
    o.device_class = "laptop";
    o.asserted_at = at(asserted);
    ASSERT_TRUE(run(dir().put_identity_occurrence(std::move(o)))) << identity;
  }
  auto found = run(dir().lookup_identity_for_occurrence("occ"));
  // The message calls error() only when the result failed: this assertion also trips on a
  // successful lookup that found nothing, and then there is no error to read.
  ASSERT_TRUE(found && *found) << (found ? "" : found.error().message());
  EXPECT_EQ((*found)->identity_key_id, "id-b");
  // The caller left the row hash unset, so the directory supplied it. Recomputing it over the
  // returned row also shows that the hashed fields came back unchanged.
  EXPECT_EQ((*found)->daskor_row_hash, daskor::groups::row_hash_identity_occurrence(**found));
  // Losing the reverse lookup does not remove the later binding: it is still listed under its own
  // identity.
  auto listed = run(dir().list_identity_occurrences_for("id-a"));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().occurrence_key_id, "occ");
}

TEST_P(StoreDirectoryContractTest, FeedsNeverEndInsideARunOfEqualTimestamps) {
  // r1 at t1; r2, r3, r4 at t2 (stored out of id order); r5 at t3.
  for (const auto& [id, t] : std::vector<std::pair<const char*, std::int64_t>>{{"r1", 1'700'000'000},
                                                                               {"r4", 1'700'000'060},
                                                                               {"r2", 1'700'000'060},
                                                                               {"r3", 1'700'000'060},
                                                                               {"r5", 1'700'000'120}})
    under_.seed_organization(organization(id, t));

  // An absent since reads from the start, a present one is an exclusive lower bound. The limit is
  // a target which a run of equal timestamps may exceed.
  struct Case {
    const char* name;
    std::optional<common::UtcTime> since;
    std::uint32_t limit;
    std::vector<std::string> ids;
  };
  // With limit 2 the page would stop after r2, but r3 and r4 share its instant. A cursor that is
  // only a timestamp would then skip them, so the page grows to four rows. With limit 1 it stops
  // at r1, since the next row has another instant. Limit 0 gives nothing, not even the first run.
  const std::vector<Case> cases{
      {"from the start, the run completed past the limit", std::nullopt, 2, {"r1", "r2", "r3", "r4"}},
      {"a page that ends where a run ends", std::nullopt, 1, {"r1"}},
      {"after the run's instant", at(1'700'000'060), 2, {"r5"}},
      {"the cursor is exclusive", at(1'700'000'000), 10, {"r2", "r3", "r4", "r5"}},
      {"limit 0", std::nullopt, 0, {}},
      {"past the end", at(1'700'000'120), 5, {}},
  };
  for (const auto& c : cases) {
    auto page = run(dir().list_organizations_since(c.since, c.limit));
    ASSERT_TRUE(page) << c.name << ": " << page.error().message();
    std::vector<std::string> ids;
    for (const auto& o : *page) ids.push_back(o.attestation_id);
    // The order counts too: r4 was stored before r2 and r3 yet must follow them, so ties in time
    // are settled by id.
    EXPECT_EQ(ids, c.ids) << c.name;
  }
  // Paging through with the last instant as the cursor loses nothing.
  std::vector<std::string> walked;
  std::optional<common::UtcTime> cursor;
  // The walk takes four calls: r1, then r2 to r4 together, then r5, then an empty page that ends
  // it. The bound of ten keeps a feed that failed to advance from looping forever.
  for (int pages = 0; pages < 10; ++pages) {
    auto page = run(dir().list_organizations_since(cursor, 1));
    ASSERT_TRUE(page);
    if (page->empty()) break;
    for (const auto& o : *page) walked.push_back(o.attestation_id);
    // The last row's time is enough as a cursor only because a page takes in the whole run it ends
    // on.
    cursor = page->back().asserted_at;
  }
  EXPECT_EQ(walked, (std::vector<std::string>{"r1", "r2", "r3", "r4", "r5"}));

  // The history keeps every row of the organization and does not reduce them to the latest. An
  // unknown organization is an empty success.
  auto history = run(dir().list_organizations_for("org-1"));
  ASSERT_TRUE(history);
  EXPECT_EQ(history->size(), 5u);
  auto none = run(dir().list_organizations_for("org-2"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_P(StoreDirectoryContractTest, GeographicCommunitiesContainingACell) {
  seed_keys({"m"});
  // A resolution-5 cell, one of its resolution-7 descendants, and an
  // unrelated resolution-5 cell.
  const std::string coarse = "85283473fffffff";
  const std::string fine = "872834700ffffff";
  const std::string elsewhere = "851fb467fffffff";
  // Without a cell the policy has no geographic_constraint at all, rather than one with an empty
  // cell.
  auto community = [&](std::string id, std::optional<std::string> cell, std::string subkind = "geographic") {
    daskor::groups::Community c;
    c.community_key_id = std::move(id);
    // The name is copied from the field because the parameter has already been moved from.
    c.community_name = c.community_key_id;
    c.founded_at = at(1'700'000'000);
    c.consensus_protocol = "majority";
    common::json::Object policy;
    policy.insert_or_assign("cohort_subkind", common::json::Value(std::move(subkind)));
    if (cell) {
      common::json::Object constraint;
      constraint.insert_or_assign("cell_id", common::json::Value(*cell));
      policy.insert_or_assign("geographic_constraint", common::json::Value(std::move(constraint)));
    }
    c.policy_blob = common::json::Value(std::move(policy));
    return c;
  };
  // The topical community carries the same cell as "c-coarse", so only its subkind can keep it out
  // of the results. The one without a cell checks that a missing constraint is passed over and
  // does not fail the query.
  for (auto c : {community("c-coarse", coarse), community("c-fine", fine), community("c-elsewhere", elsewhere),
                 community("c-no-cell", std::nullopt), community("c-topical", coarse, "topical")})
    ASSERT_TRUE(run(dir().put_community(c))) << c.community_key_id;

  struct Case {
    std::string cell;
    std::vector<std::string> ids;
  };
  // Containment runs one way. The fine cell lies in the coarse one, so asking for it finds both
  // communities; asking for the coarse cell finds only its own, as the fine community covers just
  // a part of it. Text that is no cell finds nothing without an error, and uppercase digits name
  // the same cell as lowercase ones.
  for (const auto& c : {Case{fine, {"c-coarse", "c-fine"}}, Case{coarse, {"c-coarse"}}, Case{"not-a-cell", {}},
                        Case{"85283473FFFFFFF", {"c-coarse"}}}) {
    auto found = run(dir().communities_containing(c.cell));
    ASSERT_TRUE(found) << found.error().message();
    std::vector<std::string> ids;
    for (const auto& x : *found) ids.push_back(x.community_key_id);
    EXPECT_EQ(ids, c.ids) << c.cell;
  }
}

TEST_P(StoreDirectoryContractTest, GroupAndOccurrenceWrites) {
  seed_keys({"id", "occ", "fam"});
  daskor::groups::IdentityOccurrence o;
  o.identity_key_id = "id";
  // No key row was seeded under this name, so the insert breaks the foreign key. The operation
  // reports that as an invalid argument.
  o.occurrence_key_id = "ghost";
  o.device_class = "laptop";
  o.asserted_at = at(1'700'000'000);
  auto fk = run(dir().put_identity_occurrence(o));
  ASSERT_FALSE(fk);
  EXPECT_TRUE(
      fk.error().message().starts_with("invalid argument: FK constraint violated on identity_occurrence insert"));
  o.occurrence_key_id = "occ";
  // The caller's admission runs after the row's own text checks; its refusal
  // stores nothing.
  int admissions = 0;
  // Kept in a variable so that the error coming back can be compared whole: the directory must
  // hand on the caller's refusal as it is, without wrapping it.
  const auto refusal = FederationError(FederationError::DeviceClassNotInClosedSet{"laptop"});
  // The counter shows whether the directory consulted the admission at all, which the returned
  // error alone would not.
  auto refuse = [&](const daskor::groups::IdentityOccurrence&) -> daskor::directory::DirectoryResult<void> {
    ++admissions;
    return common::make_unexpected(refusal);
  };
  auto unreadable = o;
  // The length is given because a string built from the bare literal would end at the embedded
  // NUL, leaving a readable "lap". Seven counts the NUL between the two halves.
  unreadable.device_class = std::string("lap\0top", 7);
  auto text = run(dir().put_identity_occurrence(unreadable, refuse));
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().is<FederationError::TextRefused>()) << text.error().message();
  // Still zero: text that fails the row's own checks is turned away before the caller's admission
  // is asked.
  EXPECT_EQ(admissions, 0);
  auto refused = run(dir().put_identity_occurrence(o, refuse));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), refusal);
  EXPECT_EQ(admissions, 1);
  // The star opens the result, and what must be false is the optional inside: the refused
  // occurrence left no binding behind.
  EXPECT_FALSE(*run(dir().lookup_identity_for_occurrence("occ")));
  // The same row is accepted once no admission is passed, so the refusal above came from the
  // callback and not from the row.
  ASSERT_TRUE(run(dir().put_identity_occurrence(o)));
  auto found = run(dir().lookup_identity_for_occurrence("occ"));
  ASSERT_TRUE(found && *found);
  // Here the expected hash is computed from the caller's own row, so it ties what was stored to
  // what was passed in.
  EXPECT_EQ((*found)->daskor_row_hash, daskor::groups::row_hash_identity_occurrence(o));
  // Keys that were not given stay absent when read back.
  EXPECT_FALSE((*found)->encryption_pubkeys);

  daskor::groups::Family f;
  f.family_key_id = "fam";
  f.family_name = "F";
  f.founded_at = at(1'700'000'000);
  f.consensus_protocol = "quorum:2/3";
  f.members.push_back({"id", at(1'700'000'000), std::string("elder")});
  ASSERT_TRUE(run(dir().put_family(f)));
  // A family is inserted, not upserted: even an identical row under the same key is an error.
  auto again = run(dir().put_family(f));
  ASSERT_FALSE(again);
  // The database's own words for the repeated key follow the operation's.
  const std::string repeated = GetParam().name == "sqlite" ? "backend: insert family: UNIQUE constraint failed"
                                                           : "backend: insert family: duplicate key value violates "
                                                             "unique constraint";
  // Only the start is compared, because the databases go on to name the constraint or columns
  // concerned. A backend with a name other than "sqlite" is held to PostgreSQL's wording.
  EXPECT_TRUE(again.error().message().starts_with(repeated)) << again.error().message();
  auto families = run(dir().list_families_for_member("id"));
  ASSERT_TRUE(families);
  // Still one family after the refused second insert, found through its member's key id.
  ASSERT_EQ(families->size(), 1u);
  EXPECT_EQ(families->front().members.front().role, std::optional<std::string>("elder"));
  // An unknown family is a successful lookup with an empty optional, so callers can tell absence
  // from a failed query.
  auto missing = run(dir().lookup_family("nobody"));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
}

}  // namespace store_test
