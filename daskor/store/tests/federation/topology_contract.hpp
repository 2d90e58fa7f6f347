// The topology the store's directory keeps itself, on every database
// dialect: location proofs, geographic communities and the history of an
// organization. Included once by each dialect's contract test file, whose
// StoreDirectoryContractTest instances run these cases.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "daskor/geo/h3.hpp"
#include "daskor/groups/location_proof.hpp"
#include "directory_contract.hpp"

namespace store_test {
namespace topology_contract {

// An H3 cell of resolution 9 and its ancestors, as lower-case hex.
inline std::string cell_at(int resolution) {
  constexpr std::uint64_t kFine = 0x8928308280fffffULL;
  return fmt::format("{:x}", *daskor::geo::h3::parent(kFine, resolution));
}

inline daskor::groups::LocationProof proof(std::string subject, int resolution, std::int64_t asserted,
                                           std::optional<common::UtcTime> valid_until = std::nullopt) {
  daskor::groups::LocationProof p;
  p.subject_key_id = std::move(subject);
  p.cell_id = cell_at(resolution);
  p.cell_resolution = static_cast<std::uint8_t>(resolution);
  p.asserted_at = common::UtcTime::from_unix_seconds(asserted);
  p.valid_until = valid_until;
  return p;
}

inline daskor::groups::Community community(std::string id, std::vector<std::string> members,
                                           std::optional<std::string> cell, std::string protocol = "majority") {
  daskor::groups::Community c;
  c.community_key_id = std::move(id);
  c.community_name = "c";
  for (auto& m : members) c.members.push_back({std::move(m), common::UtcTime::from_unix_seconds(1'700'000'000), {}});
  c.founded_at = common::UtcTime::from_unix_seconds(1'700'000'000);
  c.consensus_protocol = std::move(protocol);
  if (cell)
    c.policy_blob = *common::json::parse(
        fmt::format(R"({{"cohort_subkind":"geographic","geographic_constraint":{{"cell_id":"{}"}}}})", *cell));
  return c;
}

}  // namespace topology_contract

TEST_P(StoreDirectoryContractTest, LocationProofsAreRoughOnlyAndKeptAsGiven) {
  using topology_contract::proof;
  seed_keys({"subject"});
  auto withdrawn = proof("subject", 5, 1'700'000'300);
  withdrawn.withdrawn_at = at(1'700'000'400);
  for (auto p : {proof("subject", 7, 1'700'000'200), withdrawn, proof("subject", 6, 1'700'000'100)})
    ASSERT_TRUE(run(dir().put_location_proof(p))) << p.cell_id;

  auto misstated = proof("subject", 9, 1);
  misstated.cell_resolution = 7;
  auto upper = proof("subject", 7, 2);
  for (char& c : upper.cell_id) c = static_cast<char>(std::toupper(c));
  auto not_hex = proof("subject", 7, 3);
  not_hex.cell_id = "87zz";
  auto no_cell = proof("subject", 7, 4);
  no_cell.cell_id = "8000000000000000";
  struct Case {
    const char* name;
    daskor::groups::LocationProof proof;
    std::string message;
  };
  const std::vector<Case> cases{
      {"finer than resolution 7", proof("subject", 8, 1),
       "invalid argument: location_proof resolution 8 exceeds the \u00a70.8.1 rough-only bound (7) \u2014 "
       "over-precise location is refused"},
      {"resolution misstated", misstated,
       "invalid argument: location_proof cell_resolution 7 disagrees with cell_id's encoded resolution 9"},
      {"upper case", upper,
       fmt::format("invalid argument: location_proof cell_id must be lowercase hex (got {})", upper.cell_id)},
      {"not hex", not_hex, "invalid argument: location_proof cell_id is not hex: 87zz"},
      {"no H3 cell", no_cell, "invalid argument: location_proof cell_id is not a valid H3 cell: 8000000000000000"},
      {"unregistered subject", proof("stranger", 7, 5),
       "invalid argument: FK constraint violated on location_proof insert: "},
      {"same subject and instant", proof("subject", 6, 1'700'000'200), "backend: insert location_proof: "},
  };
  for (const auto& c : cases) {
    auto put = run(dir().put_location_proof(c.proof));
    ASSERT_FALSE(put) << c.name;
    EXPECT_EQ(put.error().message().substr(0, c.message.size()), c.message) << c.name;
  }
  auto listed = run(dir().list_location_proofs_for("subject"));
  ASSERT_TRUE(listed);
  std::vector<int> resolutions;
  for (const auto& p : *listed) {
    resolutions.push_back(p.cell_resolution);
    EXPECT_EQ(p.daskor_row_hash, daskor::groups::row_hash_location_proof(p));
  }
  EXPECT_EQ(resolutions, (std::vector<int>{6, 7, 5})) << "oldest first, the withdrawn one included";
}

TEST_P(StoreDirectoryContractTest, GeographicCommunitiesAdmitMembersInsideTheirCell) {
  using topology_contract::cell_at;
  using topology_contract::community;
  using topology_contract::proof;
  seed_keys({"inside", "finer", "expired", "withdrawn", "coarse"});
  auto expired = proof("expired", 7, 1'700'000'000, common::utc_now());
  auto withdrawn = proof("withdrawn", 7, 1'700'000'000);
  withdrawn.withdrawn_at = at(1'700'000'001);
  for (const auto& p : {proof("inside", 7, 1'700'000'000), proof("finer", 7, 1'700'000'000),
                        proof("finer", 7, 1'700'000'001), expired, withdrawn, proof("coarse", 6, 1'700'000'000)})
    ASSERT_TRUE(run(dir().put_location_proof(p)));
  // A proof asserted ahead of the clock is in force all the same.
  auto ahead = proof("inside", 7, 0);
  ahead.asserted_at = hours_from_now(1);
  ASSERT_TRUE(run(dir().put_location_proof(ahead)));

  const std::string cell = cell_at(7);
  struct Case {
    const char* name;
    daskor::groups::Community community;
    std::optional<std::string> refused_member;  // none: admitted
  };
  const std::vector<Case> cases{
      {"members inside", community("geo-ok", {"inside", "finer"}, cell), std::nullopt},
      {"an expired proof", community("geo-expired", {"inside", "expired"}, cell), "expired"},
      {"a withdrawn proof", community("geo-withdrawn", {"withdrawn"}, cell), "withdrawn"},
      {"a coarser proof", community("geo-coarse", {"coarse"}, cell), "coarse"},
      {"a cell at resolution 6", community("geo-6", {"inside", "coarse"}, cell_at(6)), std::nullopt},
      {"no roster", community("geo-empty", {}, cell), std::nullopt},
      {"not geographic", community("plain", {"nobody-with-proofs"}, std::nullopt), std::nullopt},
      {"a quorum with signed numbers", community("signed-quorum", {}, std::nullopt, "quorum:+2/+3"), std::nullopt},
  };
  for (const auto& c : cases) {
    auto put = run(dir().put_community(c.community));
    if (!c.refused_member) {
      EXPECT_TRUE(put) << c.name << ": " << (put ? "" : put.error().message());
      continue;
    }
    ASSERT_FALSE(put) << c.name;
    EXPECT_EQ(put.error().message(),
              fmt::format("invalid argument: geographic community member {} has no in-force location_proof "
                          "contained in the constraint cell {} (KVX \u00a78.1.13.2)",
                          *c.refused_member, cell))
        << c.name;
    EXPECT_FALSE(*run(dir().lookup_community(c.community.community_key_id))) << c.name;
  }
  auto malformed = run(dir().put_community(community("bad", {}, std::nullopt, "quorum:3/2")));
  ASSERT_FALSE(malformed);
  EXPECT_TRUE(malformed.error().is<FederationError::ConsensusProtocolUnparseable>());

  auto ids = [&](const std::string& cell_id) {
    std::vector<std::string> out;
    auto found = run(dir().communities_containing(cell_id));
    EXPECT_TRUE(found) << cell_id;
    if (found)
      for (const auto& c : *found) out.push_back(c.community_key_id);
    return out;
  };
  EXPECT_EQ(ids(cell_at(7)), (std::vector<std::string>{"geo-6", "geo-empty", "geo-ok"}));
  EXPECT_EQ(ids(cell_at(9)), (std::vector<std::string>{"geo-6", "geo-empty", "geo-ok"}));
  EXPECT_EQ(ids(cell_at(6)), (std::vector<std::string>{"geo-6"}));
  EXPECT_EQ(ids("not a cell"), (std::vector<std::string>{}));
}

TEST_P(StoreDirectoryContractTest, AnOrganizationsHistoryComesInAttestationIdOrder) {
  if (!under_.seed_organization) GTEST_SKIP();
  under_.seed_organization(organization("att-b", 1'700'000'100));
  under_.seed_organization(organization("att-a", 1'700'000'200));
  under_.seed_organization(organization("att-c", 1'700'000'000));
  auto listed = run(dir().list_organizations_for("org-1"));
  ASSERT_TRUE(listed);
  std::vector<std::string> ids;
  for (const auto& o : *listed) ids.push_back(o.attestation_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"att-a", "att-b", "att-c"}));
}

}  // namespace store_test
