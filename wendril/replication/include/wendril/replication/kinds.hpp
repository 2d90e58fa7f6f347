#pragma once
// What replication needs to know about each record kind beyond its wire
// token (wendril/model/replication.hpp): the name the round logs show, which
// family it belongs to, and whether the record carries no signature of its
// own, so that only a peer this directory trusts may hand it over.
//
// Plain functions over values; thread-safe.
#include <optional>
#include <string>
#include <string_view>

#include "common/error_cases.hpp"
#include "common/export.hpp"
#include "common/result.hpp"
#include "wendril/model/replication.hpp"

namespace wendril::replication {

using model::EnvelopeKind;

// "Key", "Attestation", ..., "PartnerRecord".
std::string_view log_name(EnvelopeKind kind) noexcept;

// The ten kinds "key" to "location_proof" are listed per key id and named
// by their stored row hash; the other three are listed in bulk and named by
// the hash of their canonical JSON.
constexpr bool is_trust_kind(EnvelopeKind kind) noexcept { return kind < EnvelopeKind::organization; }

// Identity occurrences, families, communities, their membership revocations
// and location proofs carry no signature the directory could check: whoever
// hands one over vouches for it, so they are taken only from a peer that
// holds a trust grant here.
constexpr bool needs_trusted_sender(EnvelopeKind kind) noexcept {
  return kind >= EnvelopeKind::identity_occurrence && kind <= EnvelopeKind::location_proof;
}

namespace kind_error {
struct UnknownKind {
  static constexpr std::string_view kind = "unknown_envelope_kind";
  std::string token;
  std::string message() const;  // "unknown EnvelopeKind: {} (valid: key, ..., location_proof)"
};
}  // namespace kind_error

// A kind token nobody replicates.
class VISTREL_EXPORT KindError : public common::ErrorCases<kind_error::UnknownKind> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

// The token of a kind a host asks to replicate, matched exactly (case and
// blanks count): one of the ten trust kinds. The operational kinds
// (organisations, memberships, partner records) are no kind a host starts
// replication for; the runtime's own callers name them by value.
VISTREL_EXPORT common::Result<EnvelopeKind, KindError> parse_kind(std::string_view token);

}  // namespace wendril::replication
