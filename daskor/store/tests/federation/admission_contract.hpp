// The admission contract of the signed directory writes, as tests any
// backend runs unchanged: the writes of the operational records
// (organizations, memberships, partner records) run the caller's admission
// over the stored rows it judges. The rules themselves (role authority, the
// steward quorum, revision order, an attestation's admission) are the
// engine's directory service's, and are tested there.
//
// A backend's test file includes this header once and instantiates the suite
// with its factory:
//
//   INSTANTIATE_TEST_SUITE_P(Sqlite, DirectoryAdmissionContractTest,
//                            ::testing::Values(DirectoryBackend{"sqlite", &make_sqlite_directory}));
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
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
#include "common/encoding.hpp"
#include "common/json.hpp"
#include "common/runtime.hpp"
#include "common/time.hpp"
#include "crypto/sha.hpp"
#include "daskor/groups/organization.hpp"
#include "daskor/groups/partner_record.hpp"
#include "daskor/rules/axis_schema.hpp"
#include "daskor/store/federation/federation_directory.hpp"
#include "directory_test_support.hpp"
#include "hybrid_test_keys.hpp"
#include "verification/jcs.hpp"
#include "verification/threshold.hpp"

namespace store_test {

class DirectoryAdmissionContractTest : public DirectoryBackendTest {
 protected:
  void seed_keys(std::initializer_list<const char*> ids) {
    for (const char* id : ids) under_.seed_key(contract_key(id));
  }
};

// ---------------------------------------------------------------------------
// The writes of the operational records: the caller's admission runs over
// the stored rows it judges, a refusal stores nothing, and a stored
// attestation_id leaves its row as it was.

TEST_P(DirectoryAdmissionContractTest, AWriteRunsItsAdmissionOverTheStoredRows) {
  using namespace operational;
  using Directory = daskor::store::federation::FederationDirectory;
  const auto refusal = FederationError(FederationError::InvalidArgument{"refused by the admission"});
  std::vector<std::string> seen;  // the stored rows the last admission was shown
  auto ids = [](const auto& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.attestation_id);
    std::sort(out.begin(), out.end());
    return out;
  };
  // Refuses whatever "ghost" attests.
  const Directory::OrgAdmission gate =
      [&](const daskor::groups::SignedAssertion& record,
          const std::vector<OrgMembership>& stored) -> daskor::directory::DirectoryResult<void> {
    seen = ids(stored);
    if (record.attesting_key_id == "ghost") return common::make_unexpected(refusal);
    return {};
  };
  auto renamed = org("o-1", "steward");
  renamed.name = "Renamed";
  const auto now = common::utc_now();
  struct Case {
    const char* name;
    std::variant<Organization, OrgMembership> record;
    bool admitted;
    std::vector<std::string> seen;
  };
  const std::vector<Case> cases{
      {"the first grant sees none", grant("g-1", "admin", "active", "steward", now), true, {}},
      {"an organization sees the memberships", org("o-1", "steward"), true, {"g-1"}},
      {"a refused grant", grant("g-2", "admin", "active", "ghost", now), false, {"g-1"}},
      {"a refused organization", org("o-2", "ghost"), false, {"g-1"}},
      {"the second grant", grant("g-3", "admin", "active", "steward", now), true, {"g-1"}},
      {"the first attestation_id again, other content", renamed, true, {"g-1", "g-3"}},
  };
  for (const auto& c : cases) {
    seen = {"not asked"};
    auto put = std::visit(
        [&](const auto& r) {
          if constexpr (std::is_same_v<std::decay_t<decltype(r)>, Organization>)
            return run(dir().put_organization(r, gate));
          else
            return run(dir().put_org_membership(r, gate));
        },
        c.record);
    EXPECT_EQ(static_cast<bool>(put), c.admitted) << c.name << ": " << (put ? "" : put.error().message());
    if (!put) {
      EXPECT_EQ(put.error(), refusal) << c.name;
    }
    EXPECT_EQ(seen, c.seen) << c.name;
  }
  ASSERT_TRUE(run(dir().put_organization(org("o-3", "ghost"), {}))) << "no admission: stored as given";
  auto orgs = run(dir().list_organizations_for("org-1"));
  ASSERT_TRUE(orgs) << orgs.error().message();
  EXPECT_EQ(ids(*orgs), (std::vector<std::string>{"o-1", "o-3"}));
  for (const auto& o : *orgs) {
    EXPECT_EQ(o.daskor_row_hash, daskor::groups::row_hash_organization(o)) << o.attestation_id;
    if (o.attestation_id == "o-1") {
      EXPECT_EQ(o.name, "Org");
    }
  }
  auto grants = run(dir().list_org_memberships_for("org-1"));
  ASSERT_TRUE(grants) << grants.error().message();
  EXPECT_EQ(ids(*grants), (std::vector<std::string>{"g-1", "g-3"}));

  // A partner record's admission sees the license's stored records; what it
  // admits reads back with its steward signatures and threshold.
  const Directory::PartnerAdmission partner_gate =
      [&](const PartnerRecord& record,
          const std::vector<PartnerRecord>& stored) -> daskor::directory::DirectoryResult<void> {
    seen = ids(stored);
    if (record.revision > 5) return common::make_unexpected(refusal);
    return {};
  };
  ASSERT_TRUE(run(dir().put_partner_record(partner("p-0", 0, {"steward"}, 1), partner_gate)));
  EXPECT_EQ(seen, std::vector<std::string>{});
  const auto two = partner("p-1", 1, {"steward", "admin"}, 2);
  ASSERT_TRUE(run(dir().put_partner_record(two, partner_gate)));
  EXPECT_EQ(seen, (std::vector<std::string>{"p-0"}));
  auto refused = run(dir().put_partner_record(partner("p-9", 9, {"steward"}, 1), partner_gate));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), refusal);
  EXPECT_EQ(seen, (std::vector<std::string>{"p-0", "p-1"}));

  auto signed_rows = run(dir().list_signed_partner_records_since(std::nullopt, 10));
  ASSERT_TRUE(signed_rows) << signed_rows.error().message();
  ASSERT_EQ(signed_rows->size(), 2u);
  std::map<std::string, SignedPartnerRecord> by_id;
  for (auto& r : *signed_rows) by_id[r.partner_record.attestation_id] = r;
  EXPECT_EQ(by_id["p-1"].steward_signatures, two.steward_signatures);
  EXPECT_EQ(by_id["p-1"].threshold, 2u);
  EXPECT_EQ(by_id["p-1"].partner_record.daskor_row_hash,
            daskor::groups::row_hash_partner_record(by_id["p-1"].partner_record));
  EXPECT_EQ(by_id["p-0"].partner_record.revision, 0u);
}

}  // namespace store_test
