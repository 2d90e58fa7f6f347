// M-of-N signing: the roster entry of a signer (ThresholdMember), one
// signer's hybrid signature (ThresholdSignature), the quorum count over
// them, the partner-record steward quorum, the set-semantics check that
// keeps multi-signer canonical bytes stable, and the merge ballot of
// competing revocations.
//
//   auto members = common::json::from_text<std::vector<ThresholdMember>>(roster_json);
//   auto count = verify_threshold_signatures(message, *members, signatures, 2);
//
// Records are plain values that own their members; the checks borrow their
// message, rosters and signatures for the call. Pure; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "common/error_cases.hpp"
#include "common/export.hpp"
#include "common/json.hpp"
#include "common/record.hpp"
#include "common/record_codecs.hpp"
#include "common/time.hpp"
#include "verification/verification_error.hpp"

namespace verification {

// A member's standing in a family or steward roster.
enum class MemberRole { founder, member };

}  // namespace verification

template <>
struct common::json::EnumNames<verification::MemberRole> {
  static constexpr std::array<std::pair<verification::MemberRole, std::string_view>, 2> names{{
      {verification::MemberRole::founder, "founder"},
      {verification::MemberRole::member, "member"},
  }};
};

namespace verification {

// Base64 texts are held as read; the quorum decodes them.
struct ThresholdMember {
  std::string member_id;
  std::string ed25519_public_key_base64;
  std::optional<std::string> mldsa65_public_key_base64;  // none: no post-quantum key
  std::optional<MemberRole> role;

  static const auto& json_record() {
    using namespace common::json;
    using M = ThresholdMember;
    static const auto r =
        record<M>("ThresholdMember", field("member_id", &M::member_id),
                  field("ed25519_public_key_base64", &M::ed25519_public_key_base64),
                  field("mldsa65_public_key_base64", &M::mldsa65_public_key_base64), field("role", &M::role));
    return r;
  }
  friend bool operator==(const ThresholdMember&, const ThresholdMember&) = default;
};

struct ThresholdSignature {
  std::string member_id;
  std::string ed25519_signature_base64;
  // Over the message followed by the 64 Ed25519 signature bytes; none for a
  // classical-only signature (left out when written).
  std::optional<std::string> mldsa65_signature_base64;

  static const auto& json_record() {
    using namespace common::json;
    using S = ThresholdSignature;
    static const auto r = record<S>("ThresholdSignature", field("member_id", &S::member_id),
                                    field("ed25519_signature_base64", &S::ed25519_signature_base64),
                                    field("mldsa65_signature_base64", &S::mldsa65_signature_base64));
    return r;
  }
  friend bool operator==(const ThresholdSignature&, const ThresholdSignature&) = default;
};

// The three ranking inputs of one competing revocation.
struct WireBallot {
  std::uint8_t quorum_weight = 0;    // regions that observed it; 2 of 3 is quorum
  common::UtcTime signed_timestamp;  // compared to the nanosecond
  std::string canonical_bytes_hash;  // compared as text, never decoded

  static const auto& json_record() {
    using namespace common::json;
    using B = WireBallot;
    static const auto r = record<B>("WireBallot", field("quorum_weight", &B::quorum_weight),
                                    field("signed_timestamp", &B::signed_timestamp),
                                    field("canonical_bytes_hash", &B::canonical_bytes_hash));
    return r;
  }
  friend bool operator==(const WireBallot&, const WireBallot&) = default;
};

// -1 when `a` wins, 1 when `b` wins, 0 when equal: the higher weight, then
// the later time, then the smaller hash text (a prefix is smaller).
VISTREL_EXPORT int compare_ballots_for_merge(const WireBallot& a, const WireBallot& b) noexcept;

struct ThresholdErrorCases {
  struct ZeroThreshold {
    static constexpr std::string_view kind = "ZeroThreshold";
    std::string message() const { return "threshold of 0 is never accepted"; }
  };
  // "threshold {threshold} exceeds the trusted-member-set size {member_set_size}"
  struct ThresholdExceedsMemberSet {
    static constexpr std::string_view kind = "ThresholdExceedsMemberSet";
    std::uint64_t threshold = 0;
    std::uint64_t member_set_size = 0;
    std::string message() const;
  };
  // "insufficient distinct valid signatures: {valid_count} < threshold {threshold}"
  struct InsufficientSignatures {
    static constexpr std::string_view kind = "InsufficientSignatures";
    std::uint64_t valid_count = 0;
    std::uint64_t threshold = 0;
    std::string message() const;
  };
};

class ThresholdError
    : public ThresholdErrorCases,
      public common::ErrorCases<ThresholdErrorCases::ZeroThreshold, ThresholdErrorCases::ThresholdExceedsMemberSet,
                                ThresholdErrorCases::InsufficientSignatures> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

// The number of distinct members with a valid signature over `message`.
// Each signature is tried against the first member with its id; it counts
// when its Ed25519 half verifies and its ML-DSA-65 half, when it carries one,
// verifies against the member's ML-DSA-65 key (a half from a member without
// such a key does not count). Bad base64, unknown signers and invalid
// signatures are skipped, never errors.
tl::expected<std::uint64_t, ThresholdError> verify_threshold_signatures(std::span<const std::uint8_t> message,
                                                                        std::span<const ThresholdMember> members,
                                                                        std::span<const ThresholdSignature> signatures,
                                                                        std::uint64_t threshold);

// The steward quorum over the RFC 8785 bytes of `envelope`, counting only the
// roster's founders. Failures are IntegrityError ("partner_record steward
// quorum not met: ..." for a quorum failure).
VerificationResult<std::uint64_t> verify_partner_record_quorum(const common::json::Value& envelope,
                                                               std::span<const ThresholdMember> roster,
                                                               std::span<const ThresholdSignature> signatures,
                                                               std::uint64_t threshold);

// The set-valued members of a partner record's envelope, in the order checked.
inline constexpr std::array<std::string_view, 4> kPartnerRecordSetKeys{
    "allowed_identity_templates", "capabilities_denied", "capabilities_granted", "geographic_restrictions"};

// Refuses a record whose named arrays of strings are not in non-decreasing
// byte order. Non-objects, absent members, non-arrays and arrays holding a
// non-string pass; nested objects are not looked at.
VerificationResult<void> check_set_semantics(const common::json::Value& record, std::span<const std::string_view> keys);

}  // namespace verification

// The JSON codecs of these records are compiled once, in the library.
extern template struct VISTREL_EXPORT common::json::RecordCodec<verification::ThresholdMember>;
extern template struct common::json::RecordCodec<verification::ThresholdSignature>;
extern template struct VISTREL_EXPORT common::json::RecordCodec<verification::WireBallot>;
