// The caller's side of the directory listings: key, attestation and
// revocation filters with their keyset cursors, and the filters of the trust
// topology, trusted-key and goal listings. Filters are read only; cursors are
// also written, inside the pages the listings return.
//
// Plain values that own their members. The page and topology helpers take their
// lists by value (move them in) and return a page the caller owns. Pure; safe
// from any thread like any value.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "common/error_cases.hpp"
#include "common/export.hpp"
#include "common/record.hpp"
#include "common/record_codecs.hpp"
#include "common/time.hpp"
#include "daskor/directory/attestation.hpp"
#include "daskor/directory/key_record.hpp"
#include "daskor/directory/revocation.hpp"
#include "daskor/directory/trust.hpp"
#include "daskor/groups/goal.hpp"
#include "daskor/read/paging.hpp"

namespace daskor::read {

// A missing key and null both mean "no restriction"; the array form must give
// all five elements (each may be null).
struct FederationKeyFilter {
  std::optional<std::string> agent_id_hash;  // identity_type "agent" with this identity_ref
  std::optional<std::string> algorithm;
  std::optional<bool> revoked;
  std::optional<bool> pqc_completed;
  std::optional<std::string> cohort_scope;  // label in the live peer metadata's policy blob

  static const auto& json_record() {
    using namespace common::json;
    using F = FederationKeyFilter;
    static const auto r = record<F>(
        "FederationKeyFilter", field("agent_id_hash", &F::agent_id_hash).required_in_array(),
        field("algorithm", &F::algorithm).required_in_array(), field("revoked", &F::revoked).required_in_array(),
        field("pqc_completed", &F::pqc_completed).required_in_array(),
        field("cohort_scope", &F::cohort_scope).required_in_array());
    return r;
  }
  friend bool operator==(const FederationKeyFilter&, const FederationKeyFilter&) = default;
};

// Keys come by (valid_from, key_id) descending.
struct FederationKeyCursorKeys {
  static constexpr std::string_view name = "FederationKeyCursor";
  static constexpr std::string_view time_key = "last_valid_from";
  static constexpr std::string_view id_key = "last_key_id";
};
using FederationKeyCursor = KeysetCursor<FederationKeyCursorKeys>;

// Attestations come by (asserted_at, attestation_id as text) descending. The
// filter of this listing is AttestationFilter (attestation.hpp).
struct AttestationCursorKeys {
  static constexpr std::string_view name = "AttestationCursor";
  static constexpr std::string_view time_key = "last_asserted_at";
  static constexpr std::string_view id_key = "last_attestation_id";
  // The id is a UUID (its hyphenated text), and a cursor holding any other is refused.
  static constexpr bool uuid_id = true;
};
using AttestationCursor = KeysetCursor<AttestationCursorKeys>;

// A missing key and null both mean "no restriction"; the array form must give
// all three elements.
struct RevocationFilter {
  std::optional<std::string> revoked_key_id;
  std::optional<std::string> revoking_key_id;
  std::optional<bool> pqc_completed;

  static const auto& json_record() {
    using namespace common::json;
    using F = RevocationFilter;
    static const auto r = record<F>("RevocationFilter", field("revoked_key_id", &F::revoked_key_id).required_in_array(),
                                    field("revoking_key_id", &F::revoking_key_id).required_in_array(),
                                    field("pqc_completed", &F::pqc_completed).required_in_array());
    return r;
  }
  friend bool operator==(const RevocationFilter&, const RevocationFilter&) = default;
};

// Revocations come by (revoked_at, revocation_id) descending.
struct RevocationCursorKeys {
  static constexpr std::string_view name = "RevocationCursor";
  static constexpr std::string_view time_key = "last_revoked_at";
  static constexpr std::string_view id_key = "last_revocation_id";
  // The id is a UUID (its hyphenated text), and a cursor holding any other is refused.
  static constexpr bool uuid_id = true;
};
using RevocationCursor = KeysetCursor<RevocationCursorKeys>;

// The pages of the three listings: a next cursor only when the page is full.
using FederationKeyListPage = ListPage<directory::KeyRecord, FederationKeyCursor>;
using AttestationListPage = ListPage<directory::Attestation, AttestationCursor>;
using RevocationListPage = ListPage<directory::Revocation, RevocationCursor>;

inline FederationKeyListPage federation_key_page(std::vector<directory::KeyRecord> keys, std::size_t limit) {
  return keyset_page<FederationKeyCursor>(std::move(keys), limit, &directory::KeyRecord::valid_from,
                                          &directory::KeyRecord::key_id);
}
inline AttestationListPage attestation_page(std::vector<directory::Attestation> attestations, std::size_t limit) {
  return keyset_page<AttestationCursor>(std::move(attestations), limit, &directory::Attestation::asserted_at,
                                        &directory::Attestation::attestation_id);
}
inline RevocationListPage revocation_page(std::vector<directory::Revocation> revocations, std::size_t limit) {
  return keyset_page<RevocationCursor>(std::move(revocations), limit, &directory::Revocation::revoked_at,
                                       &directory::Revocation::revocation_id);
}

// Why a listing's filter cannot be used; the messages are what the caller is
// told.
struct DirectoryFilterErrorCases {
  struct NoEndpoint {
    static constexpr std::string_view kind = "filter_no_endpoint";
    // "FederationDirectoryFilter must set at least one of granter_key or grantee_key"
    std::string message() const;
  };
  struct UnknownName {
    static constexpr std::string_view kind = "filter_unknown_name";
    std::string member;  // "trust_type", "trust_relationship", "m1_dimension"
    std::string name;    // as given
    // "unknown {member}: {name}", the name cut and its controls escaped
    // (common::shown_echo)
    std::string message() const;
  };
};

class DirectoryFilterError
    : public DirectoryFilterErrorCases,
      public common::ErrorCases<DirectoryFilterErrorCases::NoEndpoint, DirectoryFilterErrorCases::UnknownName> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

// The filters below fill whatever the caller leaves out from their defaults:
// text fields take a string or null, flags only true or false, and the array
// form may stop early.

// What the trust-topology walk starts from. The walk itself demands a
// granter or a grantee (require_endpoint); the record accepts neither.
struct FederationDirectoryFilter {
  std::optional<std::string> granter_key;
  std::optional<std::string> grantee_key;
  std::optional<std::string> purpose;
  bool include_revoked = false;

  // NoEndpoint when neither is set.
  tl::expected<void, DirectoryFilterError> require_endpoint() const;

  static const auto& json_record() {
    using namespace common::json;
    using F = FederationDirectoryFilter;
    static const auto r = record<F>("FederationDirectoryFilter", field("granter_key", &F::granter_key),
                                    field("grantee_key", &F::grantee_key), field("purpose", &F::purpose),
                                    field("include_revoked", &F::include_revoked).with_default(false));
    return r;
  }
  friend bool operator==(const FederationDirectoryFilter&, const FederationDirectoryFilter&) = default;
};

// The attestations the topology walk keeps of those it loaded, in their
// order: with both endpoints set, only those attesting the grantee; with a
// purpose, only those whose envelope's "dimension" is a string equal to it.
std::vector<directory::Attestation> filter_topology_attestations(const FederationDirectoryFilter& filter,
                                                                 std::vector<directory::Attestation> attestations);

// The trusted-key listing's filter with its names resolved.
struct TrustFilter {
  std::optional<directory::TrustType> trust_type;
  std::optional<directory::TrustRelationship> trust_relationship;
  std::optional<std::string> domain;  // one of the grant's trust_domains
  bool include_expired = false;
  friend bool operator==(const TrustFilter&, const TrustFilter&) = default;
};

// The trusted-key listing's filter as the caller writes it: the two kinds as
// plain text, resolved (exactly, case-sensitively) by to_filter().
struct TrustFilterWire {
  std::optional<std::string> trust_type;
  std::optional<std::string> trust_relationship;
  std::optional<std::string> domain;
  bool include_expired = false;

  // UnknownName for a trust_type or trust_relationship not in the lists.
  tl::expected<TrustFilter, DirectoryFilterError> to_filter() const;

  static const auto& json_record() {
    using namespace common::json;
    using F = TrustFilterWire;
    static const auto r = record<F>("TrustFilterWire", field("trust_type", &F::trust_type),
                                    field("trust_relationship", &F::trust_relationship), field("domain", &F::domain),
                                    field("include_expired", &F::include_expired).with_default(false));
    return r;
  }
  friend bool operator==(const TrustFilterWire&, const TrustFilterWire&) = default;
};

// The goal listing's filter with its dimension resolved.
struct GoalsFilter {
  std::optional<std::string> declared_by_key_id;
  std::optional<groups::M1Dimension> m1_dimension;
  std::optional<std::string> scope_kind;
  std::optional<std::string> cohort_id;
  bool include_retired = false;
  friend bool operator==(const GoalsFilter&, const GoalsFilter&) = default;
};

struct GoalsFilterWire {
  std::optional<std::string> declared_by_key_id;
  std::optional<std::string> m1_dimension;
  std::optional<std::string> scope_kind;  // compared as given
  std::optional<std::string> cohort_id;   // compared as given
  bool include_retired = false;

  // UnknownName unless the dimension is one of the seven names.
  tl::expected<GoalsFilter, DirectoryFilterError> to_filter() const;

  static const auto& json_record() {
    using namespace common::json;
    using F = GoalsFilterWire;
    static const auto r =
        record<F>("GoalsFilterWire", field("declared_by_key_id", &F::declared_by_key_id),
                  field("m1_dimension", &F::m1_dimension), field("scope_kind", &F::scope_kind),
                  field("cohort_id", &F::cohort_id), field("include_retired", &F::include_retired).with_default(false));
    return r;
  }
  friend bool operator==(const GoalsFilterWire&, const GoalsFilterWire&) = default;
};

}  // namespace daskor::read

// The JSON codecs of these records are compiled once, in the library.
extern template struct common::json::RecordCodec<daskor::read::FederationKeyFilter>;
extern template struct common::json::RecordCodec<daskor::read::RevocationFilter>;
extern template struct VISTREL_EXPORT common::json::RecordCodec<daskor::read::FederationDirectoryFilter>;
extern template struct common::json::RecordCodec<daskor::read::TrustFilterWire>;
extern template struct common::json::RecordCodec<daskor::read::GoalsFilterWire>;
