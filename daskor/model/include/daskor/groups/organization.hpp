// Organizations and organization memberships: signed, append-only assertions
// issued by the registry service, each a projection of the envelope its
// attesting key signed, and the one-member wrappers they travel in.
//
// Plain values that own their members; copyable. Safe from any thread like any
// value (the record descriptions are built once, on first use).
#pragma once

#include <optional>
#include <string>

#include "common/export.hpp"
#include "common/json.hpp"
#include "common/record.hpp"
#include "common/record_codecs.hpp"
#include "common/time.hpp"
#include "daskor/directory/exact_json_column.hpp"

namespace daskor::groups {

// The members both records end with: the assertion time and validity, the
// signer, the signed envelope with the two halves of its hybrid signature,
// the withdrawal and the row hash.
struct SignedAssertion {
  common::UtcTime asserted_at;
  std::optional<common::UtcTime> valid_until;
  std::string attesting_key_id;
  common::json::Value signed_envelope;  // kept as read; the signatures cover its RFC 8785 bytes
  std::string ed25519_signature_base64;
  std::optional<std::string> mldsa65_signature_base64;
  std::optional<common::UtcTime> withdrawn_at;
  std::string daskor_row_hash;

  friend bool operator==(const SignedAssertion&, const SignedAssertion&) = default;
};

// Their descriptions, in that order, for a record T derived from SignedAssertion.
template <class T>
auto signed_assertion_members() {
  using namespace common::json;
  using A = SignedAssertion;
  return field_group(
      field("asserted_at", member_of<T>(&A::asserted_at)), field("valid_until", member_of<T>(&A::valid_until)),
      field("attesting_key_id", member_of<T>(&A::attesting_key_id)),
      field("signed_envelope", member_of<T>(&A::signed_envelope)).template column_codec<directory::ExactJsonColumn>(),
      field("ed25519_signature_base64", member_of<T>(&A::ed25519_signature_base64)),
      field("mldsa65_signature_base64", member_of<T>(&A::mldsa65_signature_base64)),
      field("withdrawn_at", member_of<T>(&A::withdrawn_at)),
      field("daskor_row_hash", member_of<T>(&A::daskor_row_hash)).with_default(std::string()));
}

struct Organization : SignedAssertion {
  std::string attestation_id;
  std::string org_id;
  std::string name;
  std::string org_type;
  std::optional<std::string> parent_org_id;
  std::optional<std::string> partner_id;
  std::string status;

  static const auto& json_record() {
    using namespace common::json;
    using O = Organization;
    static const auto r =
        record<O>("Organization", field("attestation_id", &O::attestation_id), field("org_id", &O::org_id),
                  field("name", &O::name), field("org_type", &O::org_type), field("parent_org_id", &O::parent_org_id),
                  field("partner_id", &O::partner_id), field("status", &O::status), signed_assertion_members<O>());
    return r;
  }
  friend bool operator==(const Organization&, const Organization&) = default;
};

struct SignedOrganization {
  Organization organization;

  static const auto& json_record() {
    using namespace common::json;
    static const auto r =
        record<SignedOrganization>("SignedOrganization", field("organization", &SignedOrganization::organization));
    return r;
  }
  friend bool operator==(const SignedOrganization&, const SignedOrganization&) = default;
};

struct OrgMembership : SignedAssertion {
  std::string attestation_id;
  std::string user_id;
  std::string org_id;
  std::string role;    // "org_admin", "key_manager", "operator", "viewer" in use; any text reads
  std::string status;  // "active", "deactivated" in use; any text reads

  static const auto& json_record() {
    using namespace common::json;
    using M = OrgMembership;
    static const auto r = record<M>("OrgMembership", field("attestation_id", &M::attestation_id),
                                    field("user_id", &M::user_id), field("org_id", &M::org_id), field("role", &M::role),
                                    field("status", &M::status), signed_assertion_members<M>());
    return r;
  }
  friend bool operator==(const OrgMembership&, const OrgMembership&) = default;
};

struct SignedOrgMembership {
  OrgMembership org_membership;

  static const auto& json_record() {
    using namespace common::json;
    static const auto r = record<SignedOrgMembership>("SignedOrgMembership",
                                                      field("org_membership", &SignedOrgMembership::org_membership));
    return r;
  }
  friend bool operator==(const SignedOrgMembership&, const SignedOrgMembership&) = default;
};

// The daskor_row_hash the directory stores for the record (row_hash.hpp).
std::string row_hash_organization(const Organization& org);
std::string row_hash_org_membership(const OrgMembership& membership);

}  // namespace daskor::groups

// The JSON codecs of these records are compiled once, in the library.
extern template struct common::json::RecordCodec<daskor::groups::Organization>;
extern template struct VISTREL_EXPORT common::json::RecordCodec<daskor::groups::SignedOrganization>;
extern template struct common::json::RecordCodec<daskor::groups::OrgMembership>;
extern template struct VISTREL_EXPORT common::json::RecordCodec<daskor::groups::SignedOrgMembership>;
