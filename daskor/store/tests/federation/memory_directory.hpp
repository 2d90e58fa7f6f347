// A FederationDirectory kept in memory, for the directory contract tests: it
// stores what the provided operations read (keys, attestations, occurrences,
// families, communities, their revocations) the way a backend returns them,
// and answers every other operation with a Backend failure. Not thread-safe.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/runtime.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "daskor/store/federation/federation_directory.hpp"

namespace store_test {

using daskor::FederationError;
using daskor::store::federation::DirectoryResult;
using daskor::store::federation::DirectoryTask;
using daskor::store::federation::FederationDirectory;
using daskor::store::federation::HybridPendingRow;

// Implements the FederationDirectory operations as coroutines over plain maps and vectors, with no
// lock around them. Operations that keep data write straight to those containers and the list and
// lookup operations scan them, while the remaining overrides end in missing(), so an unsupported
// call is an error rather than an empty answer. Attestation reads by key share
// attestations_where() and local writes share write_local(). Tests fill it through the seed
// methods or the put operations, may arrange failures through the two failing sets, and then
// compare answers and calls.
class MemoryDirectory final : public FederationDirectory {
 public:
  // Counts every call of an operation, so a test can tell none was made.
  int calls = 0;
  // Operations that fail with Backend "<name> failed".
  std::set<std::string> failing;

  // Seeding leaves calls alone, so a test can compare the counter with exact numbers afterwards. A
  // second key with the same key_id replaces the first.
  void seed_key(const KeyRecord& key) { keys_[key.key_id] = key; }
  // The way in for federation-tier rows, as put_attestation() answers with a failure. The row is
  // kept as given, tier and asserted_at included, and those two decide whether and where the list
  // operations show it. Ids are not checked for duplicates.
  void seed_attestation(const Attestation& a) { attestations_.push_back(a); }

  DirectoryTask<void> put_public_key(KeyRecord record) override {
    ++calls;
    // The subscript reads record.key_id before the assignment moves the record's contents out, so
    // the map key is intact. An existing row is overwritten without a conflict error, whatever it
    // held.
    keys_[record.key_id] = std::move(record);
    co_return DirectoryResult<void>{};
  }
  DirectoryTask<std::optional<KeyRecord>> lookup_public_key(std::string key_id) override {
    ++calls;
    // The check comes after the count, so a call that fails by injection still shows in calls.
    // Adding a name to failing has an effect just for the operations that look it up like this;
    // the others ignore the set.
    if (failing.contains("lookup_public_key")) co_return common::make_unexpected(injected("lookup_public_key"));
    auto it = keys_.find(key_id);
    // An unknown key is a successful result holding an empty optional, so callers can tell "no
    // such key" from a Backend failure.
    co_return it == keys_.end() ? std::optional<KeyRecord>() : std::optional<KeyRecord>(it->second);
  }
  DirectoryTask<std::vector<KeyRecord>> lookup_keys_for_identity(std::string) override {
    return missing<std::vector<KeyRecord>>();
  }
  DirectoryTask<std::vector<KeyRecord>> list_keys_by_identity_type(std::string identity_type) override {
    ++calls;
    if (failing.contains("list_keys_by_identity_type"))
      co_return common::make_unexpected(injected("list_keys_by_identity_type"));
    std::vector<KeyRecord> out;
    // The map is walked in key order, so the result is sorted by key_id whatever the order of
    // insertion.
    for (const auto& [id, key] : keys_)
      if (key.identity_type == identity_type) out.push_back(key);
    co_return out;
  }
  DirectoryTask<void> put_attestation(Attestation) override { return missing<void>(); }
  DirectoryTask<std::string> attestation_upsert_local(LocalAttestationInput input) override {
    // With replace set, earlier local rows of the same writer and an equal envelope give way to
    // the new one.
    return write_local(std::move(input), true);
  }
  DirectoryTask<std::string> attestation_insert_local(LocalAttestationInput input) override {
    // Without replace, the same input written twice stays as two rows with two ids.
    return write_local(std::move(input), false);
  }
  DirectoryTask<std::vector<Attestation>> list_attestations_for(std::string attested_key_id) override {
    // The member pointer picks the column to match, so this and list_attestations_by() share one
    // filter, one order and one way of failing. The string passed first must equal the operation's
    // name, because tests put that name into failing.
    return attestations_where("list_attestations_for", &Attestation::attested_key_id, std::move(attested_key_id));
  }
  DirectoryTask<std::vector<Attestation>> list_attestations_by(std::string attesting_key_id) override {
    return attestations_where("list_attestations_by", &Attestation::attesting_key_id, std::move(attesting_key_id));
  }
  // Fails only for these keys, with "<operation> failed".
  std::set<std::string> failing_keys;
  DirectoryTask<void> put_revocation(Revocation) override { return missing<void>(); }
  DirectoryTask<std::vector<Revocation>> revocations_for(std::string) override {
    return missing<std::vector<Revocation>>();
  }
  DirectoryTask<std::optional<daskor::store::federation::SigningKey>> lookup_signing_key(std::string) override {
    return missing<std::optional<daskor::store::federation::SigningKey>>();
  }
  DirectoryTask<void> put_identity_occurrence(IdentityOccurrence o, OccurrenceAdmission admit = {}) override {
    ++calls;
    // The admission check is optional and runs before the row is stored. A refusal is handed back
    // unchanged and leaves occurrences_ as it was, though the call has been counted.
    if (admit)
      if (auto admitted = admit(o); !admitted) co_return admitted;
    // Rows are appended without looking for an earlier one of the same occurrence key, so a
    // repeated put makes the listing return both.
    occurrences_.push_back(std::move(o));
    co_return DirectoryResult<void>{};
  }
  DirectoryTask<std::vector<IdentityOccurrence>> list_identity_occurrences_for(std::string identity) override {
    ++calls;
    std::vector<IdentityOccurrence> out;
    for (const auto& o : occurrences_)
      if (o.identity_key_id == identity) out.push_back(o);
    // Storage is in order of insertion, so the sort is what makes the answer independent of the
    // order of puts. Rows with equal occurrence_key_id come in no fixed order, as std::sort is not
    // stable.
    std::sort(out.begin(), out.end(),
              [](const auto& x, const auto& y) { return x.occurrence_key_id < y.occurrence_key_id; });
    co_return out;
  }
  DirectoryTask<std::optional<IdentityOccurrence>> lookup_identity_for_occurrence(std::string occurrence) override {
    ++calls;
    if (failing.contains("lookup_identity_for_occurrence"))
      co_return common::make_unexpected(injected("lookup_identity_for_occurrence"));
    // The earliest stored match wins if an occurrence key was put twice. Revocations are not
    // consulted here: a revoked occurrence is still returned, and its revocation has to be read
    // through the revocation listing.
    for (const auto& o : occurrences_)
      if (o.occurrence_key_id == occurrence) co_return std::optional<IdentityOccurrence>(o);
    co_return std::optional<IdentityOccurrence>();
  }
  DirectoryTask<void> put_family(Family f) override {
    ++calls;
    families_[f.family_key_id] = std::move(f);
    co_return DirectoryResult<void>{};
  }
  DirectoryTask<std::optional<Family>> lookup_family(std::string) override { return missing<std::optional<Family>>(); }
  DirectoryTask<std::vector<Family>> list_families_for_member(std::string member) override {
    ++calls;
    std::vector<Family> out;
    // any_of yields a family once even if the member is named in it twice. Membership revocations
    // do not filter the result, and the map gives the order by family_key_id.
    for (const auto& [id, f] : families_)
      if (std::any_of(f.members.begin(), f.members.end(), [&](const auto& m) { return m.key_id == member; }))
        out.push_back(f);
    co_return out;
  }
  DirectoryTask<void> put_community(Community c) override {
    ++calls;
    communities_[c.community_key_id] = std::move(c);
    co_return DirectoryResult<void>{};
  }
  DirectoryTask<std::optional<Community>> lookup_community(std::string) override {
    return missing<std::optional<Community>>();
  }
  DirectoryTask<std::vector<Community>> list_communities_for_member(std::string member) override {
    ++calls;
    std::vector<Community> out;
    // Works as list_families_for_member() does, over communities: one entry per community, ordered
    // by community_key_id, with revoked members still counted as members.
    for (const auto& [id, c] : communities_)
      if (std::any_of(c.members.begin(), c.members.end(), [&](const auto& m) { return m.key_id == member; }))
        out.push_back(c);
    co_return out;
  }
  DirectoryTask<void> put_identity_occurrence_revocation(IdentityOccurrenceRevocation r) override {
    ++calls;
    // The revocation is only recorded. The occurrence row it concerns stays in occurrences_, so
    // applying revocations falls to whoever reads both lists.
    occurrence_revocations_.push_back(std::move(r));
    co_return DirectoryResult<void>{};
  }
  DirectoryTask<void> put_family_membership_revocation(FamilyMembershipRevocation r) override {
    ++calls;
    family_revocations_.push_back(std::move(r));
    co_return DirectoryResult<void>{};
  }
  DirectoryTask<void> put_community_membership_revocation(CommunityMembershipRevocation r) override {
    ++calls;
    community_revocations_.push_back(std::move(r));
    co_return DirectoryResult<void>{};
  }
  DirectoryTask<std::vector<IdentityOccurrenceRevocation>> list_identity_occurrence_revocations_for(
      std::string identity) override {
    ++calls;
    std::vector<IdentityOccurrenceRevocation> out;
    for (const auto& r : occurrence_revocations_)
      if (r.identity_key_id == identity) out.push_back(r);
    co_return out;
  }
  DirectoryTask<std::vector<FamilyMembershipRevocation>> list_family_membership_revocations_for(
      std::string family) override {
    ++calls;
    // Lets a test fail the revocation read while list_families_for_member() still succeeds, which
    // exercises a caller that has the families but not their revocations.
    if (failing.contains("list_family_membership_revocations_for"))
      co_return common::make_unexpected(injected("list_family_membership_revocations_for"));
    std::vector<FamilyMembershipRevocation> out;
    // Revocations come back in the order they were put, duplicates included; no sorting by time
    // takes place.
    for (const auto& r : family_revocations_)
      if (r.family_key_id == family) out.push_back(r);
    co_return out;
  }
  DirectoryTask<std::vector<CommunityMembershipRevocation>> list_community_membership_revocations_for(
      std::string community) override {
    ++calls;
    std::vector<CommunityMembershipRevocation> out;
    for (const auto& r : community_revocations_)
      if (r.community_key_id == community) out.push_back(r);
    co_return out;
  }
  DirectoryTask<void> put_location_proof(LocationProof) override { return missing<void>(); }
  DirectoryTask<std::vector<LocationProof>> list_location_proofs_for(std::string) override {
    return missing<std::vector<LocationProof>>();
  }
  DirectoryTask<std::vector<Community>> communities_containing(std::string) override {
    return missing<std::vector<Community>>();
  }
  // The admission callback is dropped without being run, here and in the two operations that
  // follow, so a test cannot use this class to observe an admission decision.
  DirectoryTask<void> put_organization(Organization, OrgAdmission) override { return missing<void>(); }
  DirectoryTask<void> put_org_membership(OrgMembership, OrgAdmission) override { return missing<void>(); }
  DirectoryTask<void> put_partner_record(SignedPartnerRecord, PartnerAdmission) override { return missing<void>(); }
  DirectoryTask<std::vector<Organization>> list_organizations_for(std::string) override {
    return missing<std::vector<Organization>>();
  }
  DirectoryTask<std::vector<OrgMembership>> list_org_memberships_for(std::string) override {
    return missing<std::vector<OrgMembership>>();
  }
  DirectoryTask<std::vector<PartnerRecord>> list_partner_records_for(std::string) override {
    return missing<std::vector<PartnerRecord>>();
  }
  DirectoryTask<std::vector<Organization>> list_organizations_since(Since, std::uint32_t) override {
    return missing<std::vector<Organization>>();
  }
  DirectoryTask<std::vector<OrgMembership>> list_org_memberships_since(Since, std::uint32_t) override {
    return missing<std::vector<OrgMembership>>();
  }
  DirectoryTask<std::vector<PartnerRecord>> list_partner_records_since(Since, std::uint32_t) override {
    return missing<std::vector<PartnerRecord>>();
  }
  DirectoryTask<std::vector<SignedPartnerRecord>> list_signed_partner_records_since(Since, std::uint32_t) override {
    return missing<std::vector<SignedPartnerRecord>>();
  }
  DirectoryTask<void> attach_key_pqc_signature(std::string, std::string, std::string) override {
    return missing<void>();
  }
  DirectoryTask<void> attach_attestation_pqc_signature(std::string, std::string) override { return missing<void>(); }
  DirectoryTask<void> attach_revocation_pqc_signature(std::string, std::string) override { return missing<void>(); }
  DirectoryTask<std::optional<Attestation>> get_attestation(std::string id) override {
    ++calls;
    // Looks through rows of both tiers, unlike the list operations by key, so an id returned by a
    // local write can be read back here.
    for (const auto& a : attestations_)
      if (a.attestation_id == id) co_return std::optional<Attestation>(a);
    co_return std::optional<Attestation>();
  }
  DirectoryTask<bool> promote_attestation(std::string, std::string, std::optional<std::string>, std::string,
                                          std::string, common::UtcTime, std::optional<common::json::Value>) override {
    return missing<bool>();
  }
  DirectoryTask<std::vector<HybridPendingRow>> list_hybrid_pending_keys(std::string, std::int64_t) override {
    return missing<std::vector<HybridPendingRow>>();
  }
  DirectoryTask<std::vector<HybridPendingRow>> list_hybrid_pending_attestations(std::string signer,
                                                                                std::int64_t limit) override {
    ++calls;
    std::vector<HybridPendingRow> out;
    // A row counts as pending while pqc_completed_at is empty; the tier is not looked at. The size
    // is cast to signed so that a negative limit compares as negative and gives an empty list, as
    // zero does. With limit 2 and three pending rows, sizes 0 and 1 admit a row and size 2 stops
    // the third.
    for (const auto& a : attestations_)
      if (!a.pqc_completed_at && a.scrub_key_id == signer && static_cast<std::int64_t>(out.size()) < limit)
        out.push_back({a.attestation_id, a.attestation_envelope, a.scrub_signature_classical});
    co_return out;
  }
  DirectoryTask<std::vector<HybridPendingRow>> list_hybrid_pending_revocations(std::string, std::int64_t) override {
    return missing<std::vector<HybridPendingRow>>();
  }
  DirectoryTask<bool> grant_trust(TrustGrant) override { return missing<bool>(); }
  DirectoryTask<void> revoke_trust(std::string) override { return missing<void>(); }
  DirectoryTask<std::optional<TrustRow>> lookup_trust(std::string) override {
    return missing<std::optional<TrustRow>>();
  }
  DirectoryTask<std::vector<TrustRow>> list_trusted_keys(TrustFilter) override {
    return missing<std::vector<TrustRow>>();
  }
  DirectoryTask<daskor::store::federation::StoredGoal> put_goal(Goal) override {
    return missing<daskor::store::federation::StoredGoal>();
  }
  DirectoryTask<std::optional<Goal>> get_goal(common::Uuid) override { return missing<std::optional<Goal>>(); }
  DirectoryTask<std::vector<Goal>> list_goals(GoalsFilter) override { return missing<std::vector<Goal>>(); }
  DirectoryTask<void> retire_goal(common::Uuid, common::UtcTime, daskor::store::federation::GoalRetirement) override {
    return missing<void>();
  }
  DirectoryTask<void> add_peer_record(std::string, std::string, std::string, std::optional<std::string>) override {
    return missing<void>();
  }
  DirectoryTask<void> remove_peer_record(std::string, bool, daskor::store::federation::PeerRemovalCheck) override {
    return missing<void>();
  }
  DirectoryTask<PeerMetadataRow> update_peer_metadata(std::string, daskor::store::federation::PeerChange) override {
    return missing<PeerMetadataRow>();
  }
  DirectoryTask<std::optional<PeerMetadataRow>> peer_metadata_for(std::string) override {
    return missing<std::optional<PeerMetadataRow>>();
  }

 private:
  // The federation-tier rows whose `column` is `key`, newest first.
  DirectoryTask<std::vector<Attestation>> attestations_where(std::string operation, std::string Attestation::*column,
                                                             std::string key) {
    ++calls;
    // Either set is enough to fail: failing stops the operation for every key, failing_keys stops
    // both attestation listings for one key. The message names the operation and not the key, so
    // "list_attestations_by failed" looks the same from either set.
    if (failing.contains(operation) || failing_keys.contains(key))
      co_return common::make_unexpected(injected(operation));
    std::vector<Attestation> out;
    // Local-tier rows are left out even when the key matches, so what write_local() stores as
    // local does not appear in these listings.
    for (const auto& a : attestations_)
      if (a.*column == key && a.tier == "federation") out.push_back(a);
    // The operands are swapped to sort in descending order, and the stable sort keeps rows of
    // equal time in insertion order. Rows A, B and C asserted at 100, 300 and 100 come out as B,
    // A, C.
    std::stable_sort(out.begin(), out.end(),
                     [](const Attestation& x, const Attestation& y) { return y.asserted_at < x.asserted_at; });
    co_return out;
  }

  // Builds the error text tests compare against: "lookup_public_key" becomes a Backend error
  // reading "lookup_public_key failed".
  static FederationError injected(std::string_view name) {
    return FederationError(FederationError::Backend{fmt::format("{} failed", name)});
  }

  template <class T>
  DirectoryTask<T> missing() {
    // Because the count is made here, an override that just returns missing() must not count as
    // well, or one call would show as two.
    ++calls;
    co_return DirectoryResult<T>(
        common::make_unexpected(FederationError(FederationError::Backend{"not kept by the memory directory"})));
  }

  // Local rows as a backend keeps them: private to the writer ("self"), no
  // signature, hybrid-pending.
  DirectoryTask<std::string> write_local(LocalAttestationInput input, bool replace) {
    ++calls;
    // Refused before an id is taken, so a rejected write stores nothing and leaves no gap in the
    // numbering.
    if (input.cohort_scope != "self")
      co_return DirectoryResult<std::string>(common::make_unexpected(FederationError(
          FederationError::InvalidArgument{fmt::format("local-tier cohort_scope {}", input.cohort_scope)})));
    // The counter is raised first, so the ids of one directory run "local-1", "local-2" and so on.
    // An upsert that replaces a row also takes a new number and does not reuse the old id.
    std::string id = fmt::format("local-{}", ++next_id_);
    auto row = Attestation::from_local_input(std::move(input), id, common::utc_now());
    // Must run before the push: the predicate compares with row, which the push moves from, and
    // the new row could match itself. Writer and envelope together make the identity, so a
    // different attestation_type alone does not keep the old row. The tier test protects
    // federation rows with the same content. If "local-1" matches, the upsert leaves "local-2" in
    // its place, and get_attestation("local-1") then finds nothing.
    if (replace)
      std::erase_if(attestations_, [&](const Attestation& a) {
        return a.tier == "local" && a.attesting_key_id == row.attesting_key_id &&
               a.attestation_envelope == row.attestation_envelope;
      });
    attestations_.push_back(std::move(row));
    co_return id;
  }

  int next_id_ = 0;
  std::map<std::string, KeyRecord> keys_;
  // Both tiers live in this one vector in insertion order. That order decides ties between equal
  // times and which row get_attestation() finds first for a repeated id.
  std::vector<Attestation> attestations_;
  std::vector<IdentityOccurrence> occurrences_;
  std::map<std::string, Family> families_;
  std::map<std::string, Community> communities_;
  std::vector<IdentityOccurrenceRevocation> occurrence_revocations_;
  std::vector<FamilyMembershipRevocation> family_revocations_;
  std::vector<CommunityMembershipRevocation> community_revocations_;
};

// A suite whose tests each count the calls on a fresh in-memory directory,
// on a small runtime the suite shares.
class MemoryDirectoryTest : public ::testing::Test {
 protected:
  // GoogleTest calls this once before the suite's first test, so the tests share one runtime
  // instead of starting threads each time.
  static void SetUpTestSuite() { runtime_ = common::Runtime::create({.worker_threads = 1, .blocking_threads = 1}); }
  static void TearDownTestSuite() {
    // Shut down explicitly, since reset() merely gives up this pointer and the runtime would live
    // on if something else still held a share of it.
    runtime_->shutdown();
    runtime_.reset();
  }
  static inline std::shared_ptr<common::Runtime> runtime_;
  // An ordinary member, and GoogleTest builds a new fixture object for each test, so calls starts
  // at 0, both failing sets start empty and local ids begin again at "local-1".
  MemoryDirectory dir_;
};

}  // namespace store_test
