// The topology the store's directory keeps itself, on every database
// dialect: location proofs, the geographic communities a cell lies in and
// the history of an organization (what may be written is the engine's
// directory service's to judge, and tested there). Included once by each dialect's contract test file, whose
// StoreDirectoryContractTest instances run these cases.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "daskor/groups/location_proof.hpp"
#include "directory_contract.hpp"
#include "topology_test_records.hpp"

namespace store_test {

TEST_P(StoreDirectoryContractTest, LocationProofsAreKeptAsGiven) {
  using topology_contract::proof;
  seed_keys({"subject"});
  auto withdrawn = proof("subject", 5, 1'700'000'300);
  withdrawn.withdrawn_at = at(1'700'000'400);
  for (auto p : {proof("subject", 7, 1'700'000'200), withdrawn, proof("subject", 6, 1'700'000'100)})
    ASSERT_TRUE(run(dir().put_location_proof(p))) << p.cell_id;

  struct Case {
    const char* name;
    daskor::groups::LocationProof proof;
    std::string message;
  };
  const std::vector<Case> cases{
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

// The geographic communities whose constraint cell holds a cell, by their
// key: a cell of resolution 9 lies in both resolution-7 and -6 ancestors.
TEST_P(StoreDirectoryContractTest, CommunitiesContainingACell) {
  using topology_contract::cell_at;
  using topology_contract::community;
  for (const auto& c : {community("geo-ok", {}, cell_at(7)), community("geo-6", {}, cell_at(6)),
                        community("geo-empty", {}, cell_at(7)), community("plain", {}, std::nullopt)})
    ASSERT_TRUE(run(dir().put_community(c))) << c.community_key_id;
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
