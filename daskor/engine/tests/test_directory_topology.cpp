// The topology's rules as the engine's directory service runs them, over the
// store's directory on both backends: organizations and memberships under
// role authority, partner records under a steward quorum and revision order,
// the closed sets and forms of occurrences, groups and location proofs, and
// geographic communities. What a rule refuses never reaches the rows, and a
// write costs the trips it did when the store judged it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "admission_test_records.hpp"
#include "backend_services.hpp"
#include "common/time.hpp"
#include "counting_lane.hpp"
#include "daskor/engine/directory_service.hpp"
#include "daskor/groups/family.hpp"
#include "daskor/groups/identity_occurrence.hpp"
#include "daskor/groups/location_proof.hpp"
#include "daskor/store/federation/store_directory.hpp"
#include "database_directory_backends.hpp"
#include "directory_service_fixture.hpp"
#include "topology_test_records.hpp"

namespace test_directory_topology {

using daskor::FederationError;
using daskor::engine::DirectoryService;
using store_test::topology_contract::cell_at;
using store_test::topology_contract::community;
using store_test::topology_contract::proof;

common::UtcTime at(std::int64_t seconds) { return common::UtcTime::from_unix_seconds(seconds); }

class DirectoryTopologyTest : public engine_test::DirectoryServiceFixture {};

// Admitted when `error` and `kind` are empty; else refused with a text that
// begins with `error`, and of `kind` when one is named.
void expect_outcome(const char* name, const daskor::directory::DirectoryResult<void>& put, const std::string& error,
                    const std::string& kind) {
  if (error.empty() && kind.empty()) {
    EXPECT_TRUE(put) << name << ": " << put.error().message();
    return;
  }
  ASSERT_FALSE(put) << name;
  EXPECT_TRUE(put.error().message().starts_with(error)) << name << ": " << put.error().message();
  if (!kind.empty()) {
    EXPECT_EQ(put.error().kind(), kind) << name;
  }
}

daskor::groups::IdentityOccurrence occurrence(std::string device_class) {
  daskor::groups::IdentityOccurrence o;
  o.identity_key_id = "id";
  o.occurrence_key_id = "occ";
  o.device_class = std::move(device_class);
  o.asserted_at = at(1'700'000'000);
  return o;
}

daskor::groups::Family family(std::string protocol) {
  daskor::groups::Family f;
  f.family_key_id = "fam";
  f.family_name = "F";
  f.founded_at = at(1'700'000'000);
  f.consensus_protocol = std::move(protocol);
  f.members.push_back({"id", at(1'700'000'000), std::string("elder")});
  return f;
}

// ---------------------------------------------------------------------------
// Organizations, memberships and partner records.

TEST_P(DirectoryTopologyTest, OrganizationAndMembershipAdmission) {
  using namespace store_test::operational;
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
            return run(service_.put_organization(r, key_directory, roots));
          else
            return run(service_.put_org_membership(r, key_directory, roots));
        },
        c.record);
    expect_outcome(c.name, put, c.error, c.kind);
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

TEST_P(DirectoryTopologyTest, PartnerRecordAdmission) {
  using namespace store_test::operational;
  const std::vector<ThresholdMember> roster{member("steward"), member("admin"), member("outsider", MemberRole::member)};
  auto billing = partner("p-1", 1, {"steward"}, 1);
  billing.partner_record.signed_envelope.as_object().insert_or_assign("customer",
                                                                      common::json::Value(std::string("cus_1")));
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
      {"a billing identifier in the envelope", billing, "", "federation_payment_processor_identifier"},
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
    expect_outcome(c.name, run(service_.put_partner_record(c.record, roster)), c.error, c.kind);
  }
  auto stored = run(dir().list_partner_records_for("lic-1"));
  ASSERT_TRUE(stored) << stored.error().message();
  std::vector<std::string> ids;
  for (const auto& r : *stored) ids.push_back(r.attestation_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"p-0", "p-1"}));
}

// ---------------------------------------------------------------------------
// Occurrences, groups and location proofs.

// The checks of a record alone; a refused record leaves nothing behind.
TEST_P(DirectoryTopologyTest, RecordsOfTheClosedSetsAndForms) {
  seed_keys({"id", "occ", "fam", "com"});
  auto with_keys = occurrence("laptop");
  with_keys.encryption_pubkeys = daskor::directory::EncryptionPubkeys{std::string(43, 'A') + "=", "AAAA"};
  // Its texts are judged before its device class, as the row's are.
  auto unreadable = occurrence(std::string("desk\0top", 8));
  auto bad_community = community("com", {}, std::nullopt, "quorum:3/2");
  struct Case {
    const char* name;
    std::function<DirectoryService::Task<void>()> put;
    std::string kind;  // the refusal's
    std::function<bool()> stored;
  };
  auto occurrence_stored = [&] { return run(dir().lookup_identity_for_occurrence("occ")).value().has_value(); };
  const std::vector<Case> cases{
      {"a device class outside the closed set", [&] { return service_.put_identity_occurrence(occurrence("desktop")); },
       "federation_device_class_rejected", occurrence_stored},
      {"a device class the row cannot hold", [&] { return service_.put_identity_occurrence(unreadable); },
       "federation_text_refused", occurrence_stored},
      {"an ML-KEM-768 key of the wrong size", [&] { return service_.put_identity_occurrence(with_keys); },
       "federation_invalid_argument", occurrence_stored},
      {"a family's protocol that does not parse", [&] { return service_.put_family(family("quorum:3/2")); },
       "federation_consensus_protocol_malformed", [&] { return run(dir().lookup_family("fam")).value().has_value(); }},
      {"a community's likewise", [&] { return service_.put_community(bad_community); },
       "federation_consensus_protocol_malformed",
       [&] { return run(dir().lookup_community("com")).value().has_value(); }},
  };
  for (const auto& c : cases) {
    auto put = run(c.put());
    ASSERT_FALSE(put) << c.name;
    EXPECT_EQ(put.error().kind(), c.kind) << c.name << ": " << put.error().message();
    EXPECT_FALSE(c.stored()) << c.name;
  }
  ASSERT_TRUE(run(service_.put_identity_occurrence(occurrence("laptop"))));
  ASSERT_TRUE(run(service_.put_family(family("quorum:2/3"))));
  ASSERT_TRUE(run(service_.put_community(community("com", {}, std::nullopt, "quorum:+2/+3"))));
  EXPECT_TRUE(occurrence_stored());
}

TEST_P(DirectoryTopologyTest, LocationProofsAreRoughOnly) {
  seed_keys({"subject"});
  auto misstated = proof("subject", 9, 1);
  misstated.cell_resolution = 7;
  auto upper = proof("subject", 7, 2);
  for (char& c : upper.cell_id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto not_hex = proof("subject", 7, 3);
  not_hex.cell_id = "87zz";
  auto no_cell = proof("subject", 7, 4);
  no_cell.cell_id = "8000000000000000";
  struct Case {
    const char* name;
    daskor::groups::LocationProof proof;
    std::string message;  // empty: admitted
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
      {"resolution 7", proof("subject", 7, 5), ""},
      {"coarser", proof("subject", 5, 6), ""},
      // The store's own refusal follows the rules'.
      {"unregistered subject", proof("stranger", 7, 7),
       "invalid argument: FK constraint violated on location_proof insert: "},
  };
  for (const auto& c : cases) {
    auto put = run(service_.put_location_proof(c.proof));
    if (c.message.empty()) {
      EXPECT_TRUE(put) << c.name << ": " << put.error().message();
      continue;
    }
    ASSERT_FALSE(put) << c.name;
    EXPECT_EQ(put.error().message().substr(0, c.message.size()), c.message) << c.name;
  }
  auto listed = run(dir().list_location_proofs_for("subject"));
  ASSERT_TRUE(listed);
  std::vector<int> resolutions;
  for (const auto& p : *listed) resolutions.push_back(p.cell_resolution);
  EXPECT_EQ(resolutions, (std::vector<int>{7, 5}));
}

TEST_P(DirectoryTopologyTest, GeographicCommunitiesAdmitMembersInsideTheirCell) {
  seed_keys({"inside", "finer", "expired", "withdrawn", "coarse"});
  auto expired = proof("expired", 7, 1'700'000'000, common::utc_now());
  auto withdrawn = proof("withdrawn", 7, 1'700'000'000);
  withdrawn.withdrawn_at = at(1'700'000'001);
  for (const auto& p : {proof("inside", 7, 1'700'000'000), proof("finer", 7, 1'700'000'000),
                        proof("finer", 7, 1'700'000'001), expired, withdrawn, proof("coarse", 6, 1'700'000'000)})
    ASSERT_TRUE(run(service_.put_location_proof(p)));
  // A proof asserted ahead of the clock is in force all the same.
  auto ahead = proof("inside", 7, 0);
  ahead.asserted_at = store_test::hours_from_now(1);
  ASSERT_TRUE(run(service_.put_location_proof(ahead)));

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
  };
  for (const auto& c : cases) {
    auto put = run(service_.put_community(c.community));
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
}

// ---------------------------------------------------------------------------
// Trips to the database.

// A write judged on the record alone is refused before any trip; one whose
// rule reads stored rows shares the insert's trip; a geographic community
// reads each member's proofs, then inserts.
TEST_P(DirectoryTopologyTest, EachWriteTakesTheTripsItDid) {
  using namespace store_test::operational;
  seed_keys({"id", "occ", "fam", "subject", "inside", "neighbour"});
  for (const char* subject : {"inside", "neighbour"})
    ASSERT_TRUE(run(service_.put_location_proof(proof(subject, 7, 1'700'000'000))));
  auto counting = std::make_shared<engine_test::CountingLane>(under_.lane);
  const auto counted =
      daskor::engine::directory_service_of(std::make_shared<daskor::store::federation::StoreDirectory>(counting));
  const std::vector<ThresholdMember> key_directory{member("steward")};
  const std::vector<std::string> roots{"steward"};
  const auto ahead = *common::utc_now().plus(std::chrono::hours(1));
  struct Case {
    const char* name;
    std::function<DirectoryService::Task<void>()> put;
    bool stored;
    int trips;
  };
  const std::vector<Case> cases{
      {"an organization", [&] { return counted.put_organization(org("o-1", "steward"), key_directory, roots); }, true,
       1},
      {"an organization refused by its role gate",
       [&] { return counted.put_organization(org("o-2", "outsider"), key_directory, roots); }, false, 1},
      {"an organization dated ahead",
       [&] { return counted.put_organization(org("o-3", "steward", ahead), key_directory, roots); }, false, 0},
      {"a membership",
       [&] {
         return counted.put_org_membership(grant("g-1", "admin", "active", "steward", common::utc_now()), key_directory,
                                           roots);
       },
       true, 1},
      {"a partner record", [&] { return counted.put_partner_record(partner("p-0", 0, {"steward"}, 1), key_directory); },
       true, 1},
      {"a partner record rolled back",
       [&] { return counted.put_partner_record(partner("p-1", 0, {"steward"}, 1), key_directory); }, false, 1},
      {"a partner record short of its quorum",
       [&] { return counted.put_partner_record(partner("p-2", 1, {"steward"}, 2), key_directory); }, false, 0},
      {"an occurrence", [&] { return counted.put_identity_occurrence(occurrence("laptop")); }, true, 1},
      {"an occurrence of another device class", [&] { return counted.put_identity_occurrence(occurrence("desktop")); },
       false, 0},
      {"a family", [&] { return counted.put_family(family("majority")); }, true, 1},
      {"a family's protocol refused", [&] { return counted.put_family(family("quorum:3/2")); }, false, 0},
      {"a location proof", [&] { return counted.put_location_proof(proof("subject", 6, 1)); }, true, 1},
      {"a location proof too fine", [&] { return counted.put_location_proof(proof("subject", 8, 2)); }, false, 0},
      {"a geographic community of two",
       [&] {
         return counted.put_community(community("geo", {"inside", "neighbour"}, cell_at(7)));
       },
       true, 3},
  };
  for (const auto& c : cases) {
    counting->jobs = 0;
    auto put = run(c.put());
    EXPECT_EQ(static_cast<bool>(put), c.stored) << c.name << ": " << (put ? "" : put.error().message());
    EXPECT_EQ(counting->jobs, c.trips) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, DirectoryTopologyTest,
                         ::testing::ValuesIn(store_test::database_directory_backends()), store_test::backend_name);

}  // namespace test_directory_topology
