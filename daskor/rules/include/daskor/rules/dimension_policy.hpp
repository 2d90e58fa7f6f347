// The vocabulary policy of attestation dimensions. A "scores" attestation
// names the dimension it scores in its envelope's "dimension" member
// ("capacity:coding:v1"); before the directory stores one it checks that name
// against this policy:
//
//   auto ok = validate_dimension(DimensionPolicy::default_policy(), "scores",
//                                envelope_dimension(envelope), attesting_identity_type);
//   if (!ok) return tl::unexpected(ok.error());   // a FederationError; nothing stored
//
// The checks, first failure wins: a name is present (after trimming Unicode
// white space); "accord:" names come only from "accord_holder" keys; a name
// under a reserved prefix comes only from the identity types owning it; no
// morally charged stem appears in it (ASCII case folded, anywhere); and it
// carries a version segment (":v" and digits, ended by ":" or the end) unless
// it is an attestation-class dimension. Other attestation types pass.
//
// Pure functions over values, safe from any thread; a policy is a plain
// value, safe to share once built.
//
// The default policy is built once, on first use, and lives for the whole
// process; the checks borrow their arguments for the call.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "daskor/errors.hpp"

namespace daskor::rules {

struct ReservedPrefix {
  std::string prefix;
  std::vector<std::string> allowed_identity_types;
};

struct DimensionPolicy {
  std::vector<std::string> stems;                 // lower case
  std::vector<ReservedPrefix> reserved_prefixes;  // the first matching row decides
  bool require_version_segment = true;
  // When set, only the five named attestation-class dimensions are exempt
  // from the version rule, not "attestation:l<digits>:<rest>".
  bool strict_attestation_classes = false;

  // Seven stems, ten reserved prefixes, version segments required.
  static const DimensionPolicy& default_policy();
};

// The identity type that alone may emit "accord:" dimensions.
inline constexpr std::string_view kAccordHolderIdentityType = "accord_holder";

// The reasons a DimensionRejected carries.
inline constexpr std::string_view kEmptyOrMissingDimension = "empty_or_missing_dimension";
inline constexpr std::string_view kMorallyChargedStem = "morally_charged_stem";
inline constexpr std::string_view kMissingVersionSegment = "missing_version_segment";

// The envelope's "dimension" member when the envelope is an object and the
// member a JSON string; nothing otherwise.
std::optional<std::string> envelope_dimension(const common::json::Value& envelope);

// The envelope's "references_attestation_id" member (the attestation a
// recanting, withdrawing or superseding attestation acts on) when the
// envelope is an object and the member a JSON string; nothing otherwise.
std::optional<std::string> envelope_references_attestation_id(const common::json::Value& envelope);

// The attestation types that act on the earlier attestation their envelope
// references ("recants", "withdraws", "supersedes", exactly): one of a type
// per attesting key and referenced attestation is stored.
bool is_structural_composer(std::string_view attestation_type) noexcept;

common::Result<void, FederationError> validate_dimension(const DimensionPolicy& policy,
                                                         std::string_view attestation_type,
                                                         const std::optional<std::string>& dimension,
                                                         std::string_view attesting_identity_type);

// A colon, "v", one or more ASCII digits, then a colon or the end of the text.
bool has_version_segment(std::string_view dimension) noexcept;

// One of the five named attestation classes, or (unless strict)
// "attestation:l" + digits + ":" + at least one more character.
bool is_attestation_class_dimension(bool strict, std::string_view dimension) noexcept;

}  // namespace daskor::rules
