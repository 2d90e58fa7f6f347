// Location proofs: a subject's claim to be inside one H3 cell, and the cell
// checks the directory applies to proofs and to geographic communities.
//
// A proof carries no signature of its own; only the peer envelope it arrives
// in vouches for it.
//
// Plain values that own their members; copyable. Safe from any thread like any
// value (the record descriptions are built once, on first use). The cell checks
// read their texts (and the policy, which may be null) for the call only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "common/error_cases.hpp"
#include "common/json.hpp"
#include "common/record.hpp"
#include "common/record_codecs.hpp"
#include "common/time.hpp"

namespace daskor::groups {

struct LocationProof {
  std::string subject_key_id;
  std::string cell_id;  // H3 index as lower-case hexadecimal
  std::uint8_t cell_resolution = 0;
  common::UtcTime asserted_at;
  std::optional<common::UtcTime> valid_until;
  std::optional<std::vector<std::uint8_t>> attestation_evidence;  // empty is not none
  std::optional<common::UtcTime> withdrawn_at;
  std::string daskor_row_hash;

  // The row as a JSON object value with exactly the members of the text form.
  common::json::Value to_row_value() const;

  static const auto& json_record() {
    using namespace common::json;
    using L = LocationProof;
    static const auto r =
        record<L>("LocationProof", field("subject_key_id", &L::subject_key_id), field("cell_id", &L::cell_id),
                  field("cell_resolution", &L::cell_resolution), field("asserted_at", &L::asserted_at),
                  field("valid_until", &L::valid_until), field("attestation_evidence", &L::attestation_evidence),
                  field("withdrawn_at", &L::withdrawn_at), field("daskor_row_hash", &L::daskor_row_hash));
    return r;
  }
  friend bool operator==(const LocationProof&, const LocationProof&) = default;
};

struct SignedLocationProof {
  LocationProof location_proof;

  static const auto& json_record() {
    using namespace common::json;
    static const auto r = record<SignedLocationProof>("SignedLocationProof",
                                                      field("location_proof", &SignedLocationProof::location_proof));
    return r;
  }
  friend bool operator==(const SignedLocationProof&, const SignedLocationProof&) = default;
};

std::string row_hash_location_proof(const LocationProof& proof);

namespace location {

// Why a proof's cell is refused; the messages are the directory's refusals.
struct ProofCellErrorCases {
  struct NotLowercase {
    static constexpr std::string_view kind = "location_cell_not_lowercase";
    std::string cell_id;
    std::string message() const;  // "location_proof cell_id must be lowercase hex (got {})"
  };
  struct NotHex {
    static constexpr std::string_view kind = "location_cell_not_hex";
    std::string cell_id;
    std::string message() const;  // "location_proof cell_id is not hex: {}"
  };
  struct NotACell {
    static constexpr std::string_view kind = "location_cell_not_h3";
    std::string cell_id;
    std::string message() const;  // "location_proof cell_id is not a valid H3 cell: {}"
  };
  struct ResolutionMismatch {
    static constexpr std::string_view kind = "location_cell_resolution_mismatch";
    std::uint8_t claimed = 0;  // the proof's cell_resolution
    int encoded = 0;           // the cell's own
    std::string message() const;
  };
};

class ProofCellError
    : public ProofCellErrorCases,
      public common::ErrorCases<ProofCellErrorCases::NotLowercase, ProofCellErrorCases::NotHex,
                                ProofCellErrorCases::NotACell, ProofCellErrorCases::ResolutionMismatch> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

// The cell index of a proof's cell_id, checked in this order: lower-case
// text, base-16 number (one optional "+", at most 64 bits), a valid H3 cell,
// its encoded resolution equal to `cell_resolution`. The error is the first
// check that fails.
tl::expected<std::uint64_t, ProofCellError> validate_location_proof_cell(std::string_view cell_id,
                                                                         std::uint8_t cell_resolution);

// True when both texts are valid cells (digits in either case) and `cell` is
// `container` or one of its descendants.
bool h3_cell_within(std::string_view cell, std::string_view container);

// The constraint cell of a geographic community's policy: the string
// geographic_constraint.cell_id when cohort_subkind is exactly "geographic";
// none otherwise, also for no policy (nullptr). The cell is not checked.
std::optional<std::string> policy_geographic_cell_id(const common::json::Value* policy);
// The same for a community's optional policy.
inline std::optional<std::string> policy_geographic_cell_id(const std::optional<common::json::Value>& policy) {
  return policy_geographic_cell_id(policy ? &*policy : nullptr);
}

}  // namespace location
}  // namespace daskor::groups

// The JSON codecs of these records are compiled once, in the library.
extern template struct common::json::RecordCodec<daskor::groups::LocationProof>;
extern template struct common::json::RecordCodec<daskor::groups::SignedLocationProof>;
