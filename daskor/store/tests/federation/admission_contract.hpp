// The admission contract of the signed directory writes, as tests any
// backend runs unchanged: the operational records (organizations and
// memberships under role authority, partner records under a steward quorum
// and revision order), signed with deterministic hybrid keys. An
// attestation's admission is the engine's directory service's, and is
// tested there.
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
// Organization, membership and partner-record admission.

TEST_P(DirectoryAdmissionContractTest, OrganizationAndMembershipAdmission) {
  using namespace operational;
  const std::vector<ThresholdMember> key_directory{member("steward"), member("admin"), member("outsider")};
  const std::vector<std::string> roots{"steward"};
  const auto now = common::utc_now();
  auto later = [&](int seconds) { return *now.plus(std::chrono::seconds(seconds)); };

  auto forged = org("o-forged", "steward");
  forged.ed25519_signature_base64 = org("o-forged", "outsider").ed25519_signature_base64;
  auto with_pqc = org("o-pqc", "steward");
  sign(with_pqc, "steward", true);
  auto billing = org("o-billing", "steward");
  billing.signed_envelope.as_object().insert_or_assign("customer", common::json::Value(std::string("cus_1")));
  sign(billing, "steward");
  auto unchanged = org("o-1", "steward");
  unchanged.name = "Renamed";

  struct Case {
    const char* name;
    std::variant<Organization, OrgMembership> record;
    std::string error;  // a prefix of the text; empty: admitted
    std::string kind = "";
  };
  const std::vector<Case> cases{
      {"a root steward's organization", org("o-1", "steward"), ""},
      {"a root steward's organization with both halves", with_pqc, ""},
      {"the steward named but another key signed", forged,
       "operational-data authority not established: signature of attesting key steward does not verify"},
      {"an attester outside the key directory", org("o-2", "ghost"),
       "operational-data authority not established: attesting key ghost has no key-directory entry"},
      {"a signed outsider without a grant", org("o-3", "outsider"),
       "operational-data authority not established: actor outsider lacks OrgAdmin in org org-1 (reason: "
       "NoQualifyingGrant)"},
      {"an admin grant signed by an outsider", grant("g-0", "admin", "active", "outsider", later(-20)),
       "operational-data authority not established: actor outsider lacks OrgAdmin"},
      {"the steward grants admin", grant("g-1", "admin", "active", "steward", later(-10)), ""},
      {"the admin's organization, through its grant", org("o-4", "admin"), ""},
      {"the admin grants the outsider", grant("g-2", "outsider", "active", "admin", later(-5)), ""},
      {"the outsider, two links from the steward", org("o-5", "outsider"), ""},
      {"the steward deactivates the admin", grant("g-3", "admin", "deactivated", "steward", later(-1)), ""},
      {"the admin, its grant superseded", org("o-6", "admin"),
       "operational-data authority not established: actor admin lacks OrgAdmin in org org-1 (reason: "
       "NoQualifyingGrant)"},
      {"the outsider, its chain broken", org("o-7", "outsider"),
       "operational-data authority not established: actor outsider lacks OrgAdmin in org org-1 (reason: "
       "ChainNotAnchored)"},
      {"asserted 299 s ahead", org("o-8", "steward", later(299)), ""},
      {"asserted 301 s ahead", org("o-9", "steward", later(301)), "clock-skew violation: asserted_at ",
       "federation_clock_skew_violation"},
      {"a billing identifier in the envelope", billing, "", "federation_payment_processor_identifier"},
      {"the first attestation_id again, other content", unchanged, ""},
  };
  for (const auto& c : cases) {
    auto put = std::visit(
        [&](const auto& r) {
          if constexpr (std::is_same_v<std::decay_t<decltype(r)>, Organization>)
            return run(dir().put_organization(r, key_directory, roots));
          else
            return run(dir().put_org_membership(r, key_directory, roots));
        },
        c.record);
    if (c.error.empty() && c.kind.empty()) {
      EXPECT_TRUE(put) << c.name << ": " << put.error().message();
      continue;
    }
    ASSERT_FALSE(put) << c.name;
    EXPECT_TRUE(put.error().message().starts_with(c.error)) << c.name << ": " << put.error().message();
    if (!c.kind.empty()) {
      EXPECT_EQ(put.error().kind(), c.kind) << c.name;
    }
  }
  auto orgs = run(dir().list_organizations_for("org-1"));
  ASSERT_TRUE(orgs) << orgs.error().message();
  std::vector<std::string> ids;
  for (const auto& o : *orgs) {
    ids.push_back(o.attestation_id);
    EXPECT_EQ(o.daskor_row_hash, daskor::groups::row_hash_organization(o)) << o.attestation_id;
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"o-1", "o-4", "o-5", "o-8", "o-pqc"}));
  for (const auto& o : *orgs) {
    if (o.attestation_id == "o-1") {
      EXPECT_EQ(o.name, "Org");
    }
  }
  auto grants = run(dir().list_org_memberships_for("org-1"));
  ASSERT_TRUE(grants) << grants.error().message();
  EXPECT_EQ(grants->size(), 3u);
}

TEST_P(DirectoryAdmissionContractTest, PartnerRecordAdmission) {
  using namespace operational;
  const std::vector<ThresholdMember> roster{member("steward"), member("admin"), member("outsider", MemberRole::member)};
  struct Case {
    const char* name;
    SignedPartnerRecord record;
    std::string error;  // a prefix of the text; empty: admitted
    std::string kind = "";
  };
  const std::vector<Case> cases{
      {"revision 0 first, one founder of one", partner("p-0", 0, {"steward"}, 1), ""},
      {"the same revision again", partner("p-0b", 0, {"steward"}, 1),
       "partner_record revision rollback for license_id \"lic-1\": submitted revision 0 does not exceed existing 0",
       "federation_partner_record_rollback"},
      {"one founder signing twice", partner("p-1", 1, {"steward", "steward"}, 2),
       "operational-data authority not established: partner_record quorum: ", "federation_operational_authority"},
      {"a member's signature does not count", partner("p-1", 1, {"steward", "outsider"}, 2),
       "operational-data authority not established: partner_record quorum: "},
      {"threshold 0", partner("p-1", 1, {"steward"}, 0),
       "operational-data authority not established: partner_record quorum: "},
      {"threshold above the founders", partner("p-1", 1, {"steward", "admin"}, 3),
       "operational-data authority not established: partner_record quorum: "},
      {"an unsorted set", partner("p-1", 1, {"steward", "admin"}, 2, {"b", "a"}), "",
       "federation_set_semantics_unsorted"},
      {"two founders of two", partner("p-1", 1, {"steward", "admin"}, 2, {"a", "a"}), ""},
  };
  for (const auto& c : cases) {
    auto put = run(dir().put_partner_record(c.record, roster));
    if (c.error.empty() && c.kind.empty()) {
      EXPECT_TRUE(put) << c.name << ": " << put.error().message();
      continue;
    }
    ASSERT_FALSE(put) << c.name;
    EXPECT_TRUE(put.error().message().starts_with(c.error)) << c.name << ": " << put.error().message();
    if (!c.kind.empty()) {
      EXPECT_EQ(put.error().kind(), c.kind) << c.name;
    }
  }
  auto signed_rows = run(dir().list_signed_partner_records_since(std::nullopt, 10));
  ASSERT_TRUE(signed_rows) << signed_rows.error().message();
  ASSERT_EQ(signed_rows->size(), 2u);
  std::map<std::string, SignedPartnerRecord> by_id;
  for (auto& r : *signed_rows) by_id[r.partner_record.attestation_id] = r;
  const auto expected = partner("p-1", 1, {"steward", "admin"}, 2, {"a", "a"});
  EXPECT_EQ(by_id["p-1"].steward_signatures, expected.steward_signatures);
  EXPECT_EQ(by_id["p-1"].threshold, 2u);
  EXPECT_EQ(by_id["p-1"].partner_record.daskor_row_hash,
            daskor::groups::row_hash_partner_record(by_id["p-1"].partner_record));
  EXPECT_EQ(by_id["p-0"].partner_record.revision, 0u);
}

}  // namespace store_test
