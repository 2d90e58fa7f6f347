// Revocations of one binding or one membership: an identity occurrence, a
// family member, a community member. Each names the subject, the party
// removed and when, when the removal takes effect, and the keys vouching for
// it; the revoked admission row itself stays as it was.
//
// None of the three carries a signature; the witness set is taken as given.
//
// Plain values that own their members; copyable. Safe from any thread like any
// value (the record descriptions are built once, on first use).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/record.hpp"
#include "common/record_codecs.hpp"
#include "common/time.hpp"

namespace daskor::groups {

// What every removal carries after naming the subject, the removed party and
// the issue time.
struct RemovalTerms {
  common::UtcTime effective_at;  // may lie before the issue time or far ahead; not compared
  std::optional<std::string> reason;
  std::vector<std::string> witness_set;  // key ids vouching for the removal; not checked here
  std::string daskor_row_hash;

  friend bool operator==(const RemovalTerms&, const RemovalTerms&) = default;
};

namespace detail {
inline bool no_witnesses(const std::vector<std::string>& witnesses) { return witnesses.empty(); }
}  // namespace detail

// Their descriptions, for a record T derived from RemovalTerms.
template <class T>
auto removal_members() {
  using namespace common::json;
  using R = RemovalTerms;
  return field_group(field("effective_at", member_of<T>(&R::effective_at)), field("reason", member_of<T>(&R::reason)),
                     field("witness_set", member_of<T>(&R::witness_set))
                         .with_default(std::vector<std::string>())
                         .omit_if(&detail::no_witnesses),
                     field("daskor_row_hash", member_of<T>(&R::daskor_row_hash)));
}

struct IdentityOccurrenceRevocation : RemovalTerms {
  std::string identity_key_id;
  std::string occurrence_key_id;
  common::UtcTime revoked_at;

  static const auto& json_record() {
    using namespace common::json;
    using R = IdentityOccurrenceRevocation;
    static const auto r = record<R>("IdentityOccurrenceRevocation", field("identity_key_id", &R::identity_key_id),
                                    field("occurrence_key_id", &R::occurrence_key_id),
                                    field("revoked_at", &R::revoked_at), removal_members<R>());
    return r;
  }
  friend bool operator==(const IdentityOccurrenceRevocation&, const IdentityOccurrenceRevocation&) = default;
};

struct FamilyMembershipRevocation : RemovalTerms {
  std::string family_key_id;
  std::string removed_identity_key_id;
  common::UtcTime removed_at;

  static const auto& json_record() {
    using namespace common::json;
    using R = FamilyMembershipRevocation;
    static const auto r = record<R>("FamilyMembershipRevocation", field("family_key_id", &R::family_key_id),
                                    field("removed_identity_key_id", &R::removed_identity_key_id),
                                    field("removed_at", &R::removed_at), removal_members<R>());
    return r;
  }
  friend bool operator==(const FamilyMembershipRevocation&, const FamilyMembershipRevocation&) = default;
};

struct CommunityMembershipRevocation : RemovalTerms {
  std::string community_key_id;
  std::string removed_identity_key_id;
  common::UtcTime removed_at;

  static const auto& json_record() {
    using namespace common::json;
    using R = CommunityMembershipRevocation;
    static const auto r = record<R>("CommunityMembershipRevocation", field("community_key_id", &R::community_key_id),
                                    field("removed_identity_key_id", &R::removed_identity_key_id),
                                    field("removed_at", &R::removed_at), removal_members<R>());
    return r;
  }
  friend bool operator==(const CommunityMembershipRevocation&, const CommunityMembershipRevocation&) = default;
};

struct SignedIdentityOccurrenceRevocation {
  IdentityOccurrenceRevocation identity_occurrence_revocation;

  static const auto& json_record() {
    using namespace common::json;
    using S = SignedIdentityOccurrenceRevocation;
    static const auto r = record<S>("SignedIdentityOccurrenceRevocation",
                                    field("identity_occurrence_revocation", &S::identity_occurrence_revocation));
    return r;
  }
  friend bool operator==(const SignedIdentityOccurrenceRevocation&,
                         const SignedIdentityOccurrenceRevocation&) = default;
};

struct SignedFamilyMembershipRevocation {
  FamilyMembershipRevocation family_membership_revocation;

  static const auto& json_record() {
    using namespace common::json;
    using S = SignedFamilyMembershipRevocation;
    static const auto r = record<S>("SignedFamilyMembershipRevocation",
                                    field("family_membership_revocation", &S::family_membership_revocation));
    return r;
  }
  friend bool operator==(const SignedFamilyMembershipRevocation&, const SignedFamilyMembershipRevocation&) = default;
};

struct SignedCommunityMembershipRevocation {
  CommunityMembershipRevocation community_membership_revocation;

  static const auto& json_record() {
    using namespace common::json;
    using S = SignedCommunityMembershipRevocation;
    static const auto r = record<S>("SignedCommunityMembershipRevocation",
                                    field("community_membership_revocation", &S::community_membership_revocation));
    return r;
  }
  friend bool operator==(const SignedCommunityMembershipRevocation&,
                         const SignedCommunityMembershipRevocation&) = default;
};

std::string row_hash_identity_occurrence_revocation(const IdentityOccurrenceRevocation& revocation);
std::string row_hash_family_membership_revocation(const FamilyMembershipRevocation& revocation);
std::string row_hash_community_membership_revocation(const CommunityMembershipRevocation& revocation);

}  // namespace daskor::groups

// The JSON codecs of these records are compiled once, in the library.
extern template struct common::json::RecordCodec<daskor::groups::IdentityOccurrenceRevocation>;
extern template struct common::json::RecordCodec<daskor::groups::FamilyMembershipRevocation>;
extern template struct common::json::RecordCodec<daskor::groups::CommunityMembershipRevocation>;
extern template struct common::json::RecordCodec<daskor::groups::SignedIdentityOccurrenceRevocation>;
extern template struct common::json::RecordCodec<daskor::groups::SignedFamilyMembershipRevocation>;
extern template struct common::json::RecordCodec<daskor::groups::SignedCommunityMembershipRevocation>;
