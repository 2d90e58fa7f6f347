// The fixture of the directory's contract suites: a directory per backend
// (directory_test_support.hpp) and helpers that put identities, occurrences,
// groups and their removals through the directory itself. The store's
// contract (directory_contract.hpp) and the engine's rules over the same rows
// derive from it.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/time.hpp"
#include "daskor/groups/family.hpp"
#include "daskor/groups/identity_occurrence.hpp"
#include "daskor/groups/membership_revocation.hpp"
#include "daskor/store/federation/federation_directory.hpp"
#include "directory_test_support.hpp"
#include "hybrid_test_keys.hpp"

namespace store_test {

using daskor::FederationError;
using daskor::ScopeRefusalReason;
using daskor::store::federation::FederationDirectory;

// Turns short calls in a test into full rows and stores them in the current backend's directory.
// Key rows go in through the backend's seeder, while occurrences, groups and removals pass through
// the directory's own put operations and so meet its checks. Seed keys first, since an occurrence
// whose key has no row is refused. Times are fixed except valid_until and effective_at, which the
// test chooses to steer what is in force. A failed assertion in a helper ends that helper only,
// and the test goes on.
class DirectoryContractTest : public DirectoryBackendTest {
 protected:
  // Keys every test may reference: identities, occurrences and groups.
  void seed_keys(std::initializer_list<const char*> ids) {
    // The rows take the default identity type, so a test that needs another, such as a trusted
    // publisher, seeds that key itself.
    for (const char* id : ids) under_.seed_key(contract_key(id));
  }

  // Both optional arguments stay unset on the row when left out.
  void put_occurrence(const std::string& identity, const std::string& occurrence,
                      std::optional<common::UtcTime> valid_until = std::nullopt,
                      std::optional<daskor::directory::EncryptionPubkeys> keys = std::nullopt) {
    daskor::groups::IdentityOccurrence o;
    o.identity_key_id = identity;
    o.occurrence_key_id = occurrence;
    o.device_class = "laptop";
    o.asserted_at = common::UtcTime::from_unix_seconds(1'700'000'100);
    o.valid_until = valid_until;
    o.encryption_pubkeys = std::move(keys);
    // The message names the parameters, since the row itself has been moved into the call.
    ASSERT_TRUE(run(dir().put_identity_occurrence(std::move(o)))) << identity << "/" << occurrence;
  }

  void put_family(const std::string& family, const std::vector<std::string>& members) {
    daskor::groups::Family f;
    f.family_key_id = family;
    f.family_name = "family " + family;
    // Members join at the founding instant, and the empty last field leaves their role unset.
    for (const auto& m : members) f.members.push_back({m, common::UtcTime::from_unix_seconds(1'700'000'000), {}});
    f.founded_at = common::UtcTime::from_unix_seconds(1'700'000'000);
    f.consensus_protocol = "majority";
    ASSERT_TRUE(run(dir().put_family(std::move(f)))) << family;
  }

  // Follows put_family. The policy is left at its default, so a community made here has no
  // geographic constraint.
  void put_community(const std::string& community, const std::vector<std::string>& members) {
    daskor::groups::Community c;
    c.community_key_id = community;
    c.community_name = "community " + community;
    for (const auto& m : members) c.members.push_back({m, common::UtcTime::from_unix_seconds(1'700'000'000), {}});
    c.founded_at = common::UtcTime::from_unix_seconds(1'700'000'000);
    c.consensus_protocol = "majority";
    ASSERT_TRUE(run(dir().put_community(std::move(c)))) << community;
  }

  // The removal is recorded at a fixed time whatever effective_at says, so a test can store one
  // that takes effect only in the future.
  void remove_from_family(const std::string& family, const std::string& member, common::UtcTime effective_at) {
    daskor::groups::FamilyMembershipRevocation r;
    r.family_key_id = family;
    r.removed_identity_key_id = member;
    r.removed_at = common::UtcTime::from_unix_seconds(1'700'000'200);
    r.effective_at = effective_at;
    ASSERT_TRUE(run(dir().put_family_membership_revocation(std::move(r))));
  }

  void remove_from_community(const std::string& community, const std::string& member, common::UtcTime effective_at) {
    daskor::groups::CommunityMembershipRevocation r;
    r.community_key_id = community;
    r.removed_identity_key_id = member;
    r.removed_at = common::UtcTime::from_unix_seconds(1'700'000'200);
    r.effective_at = effective_at;
    ASSERT_TRUE(run(dir().put_community_membership_revocation(std::move(r))));
  }

  // Whether the occurrence still counts as active depends on effective_at: an hour ago drops it
  // from the active listing, a day ahead leaves it there.
  void revoke_occurrence(const std::string& identity, const std::string& occurrence, common::UtcTime effective_at) {
    daskor::groups::IdentityOccurrenceRevocation r;
    r.identity_key_id = identity;
    r.occurrence_key_id = occurrence;
    r.revoked_at = common::UtcTime::from_unix_seconds(1'700'000'200);
    r.effective_at = effective_at;
    ASSERT_TRUE(run(dir().put_identity_occurrence_revocation(std::move(r))));
  }

  // Only builds the input; the test passes it to the directory itself. The dimension is the
  // envelope's sole entry, which is enough to recognise the row when it is read back.
  static daskor::directory::LocalAttestationInput local_input(const std::string& writer, const std::string& dimension,
                                                              std::string cohort_scope = "self") {
    daskor::directory::LocalAttestationInput in;
    in.attesting_key_id = writer;
    in.attestation_type = "scores";
    common::json::Object envelope;
    envelope.insert_or_assign("dimension", common::json::Value(dimension));
    in.attestation_envelope = common::json::Value(std::move(envelope));
    in.cohort_scope = std::move(cohort_scope);
    return in;
  }
};

}  // namespace store_test
