#include "daskor/rules/dimension_policy.hpp"

#include <algorithm>
#include <array>

#include "common/utf8.hpp"

namespace daskor::rules {

namespace {

constexpr bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

}  // namespace

const DimensionPolicy& DimensionPolicy::default_policy() {
  static const DimensionPolicy policy{
      .stems = {"deception", "harm", "evil", "bad_actor", "trustworthiness", "malicious", "lies"},
      .reserved_prefixes =
          {
              {"system:", {"substrate_daskor"}},
              {"audit_chain:", {"substrate_daskor"}},
              {"corpus_health:", {"substrate_daskor"}},
              {"identity_continuity:", {"substrate_daskor"}},
              {"federation_directory:", {"substrate_daskor"}},
              {"transparency_log:cosigned:", {"witness"}},
              {"content_rating:", {"trusted_publisher"}},
              {"content_class:", {"substrate_daskor"}},
              {"cw_class:", {"substrate_daskor"}},
              {"age_assurance:", {"witness"}},
          },
      .require_version_segment = true,
      .strict_attestation_classes = false,
  };
  return policy;
}

std::optional<std::string> envelope_dimension(const common::json::Value& envelope) {
  const common::json::Value* member = envelope.is_object() ? envelope.find("dimension") : nullptr;
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return member->as_string();
}

std::optional<std::string> envelope_references_attestation_id(const common::json::Value& envelope) {
  const common::json::Value* member = envelope.is_object() ? envelope.find("references_attestation_id") : nullptr;
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return member->as_string();
}

bool is_structural_composer(std::string_view attestation_type) noexcept {
  return attestation_type == "recants" || attestation_type == "withdraws" || attestation_type == "supersedes";
}

bool has_version_segment(std::string_view text) noexcept {
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    if (text[i] != ':' || text[i + 1] != 'v' || !is_ascii_digit(text[i + 2])) continue;
    std::size_t end = i + 2;
    while (end < text.size() && is_ascii_digit(text[end])) ++end;
    if (end == text.size() || text[end] == ':') return true;
  }
  return false;
}

bool is_attestation_class_dimension(bool strict, std::string_view text) noexcept {
  static constexpr std::array<std::string_view, 5> kNamed = {
      "attestation:self_verify", "attestation:license_validity", "attestation:hardware_rooted",
      "attestation:agent_integrity", "attestation:registry_consensus"};
  if (std::find(kNamed.begin(), kNamed.end(), text) != kNamed.end()) return true;
  constexpr std::string_view kLevelPrefix = "attestation:l";
  if (strict || !text.starts_with(kLevelPrefix)) return false;
  const std::string_view rest = text.substr(kLevelPrefix.size());
  const std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == rest.size()) return false;
  return std::all_of(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(colon), is_ascii_digit);
}

common::Result<void, FederationError> validate_dimension(const DimensionPolicy& policy,
                                                         std::string_view attestation_type,
                                                         const std::optional<std::string>& dimension,
                                                         std::string_view attesting_identity_type) {
  if (attestation_type != "scores") return {};
  const std::string name(common::utf8::trim_white_space(dimension.value_or(std::string())));
  if (name.empty())
    return common::unexpected(FederationError::DimensionRejected{std::string(kEmptyOrMissingDimension), name});

  if (name.starts_with("accord:") && attesting_identity_type != kAccordHolderIdentityType)
    return common::unexpected(
        FederationError::AccordDimensionRequiresAccordHolder{name, std::string(attesting_identity_type)});

  for (const ReservedPrefix& row : policy.reserved_prefixes) {
    if (!name.starts_with(row.prefix)) continue;
    const auto& allowed = row.allowed_identity_types;
    if (std::find(allowed.begin(), allowed.end(), attesting_identity_type) != allowed.end()) break;
    std::vector<std::string> sorted = allowed;
    std::sort(sorted.begin(), sorted.end());
    return common::unexpected(
        FederationError::ReservedPrefixEmitterMismatch{name, std::move(sorted), std::string(attesting_identity_type)});
  }

  const std::string lower = ascii_lower(name);
  for (const std::string& stem : policy.stems)
    if (lower.find(stem) != std::string::npos)
      return common::unexpected(FederationError::DimensionRejected{std::string(kMorallyChargedStem), name});

  if (policy.require_version_segment && !has_version_segment(name) &&
      !is_attestation_class_dimension(policy.strict_attestation_classes, name))
    return common::unexpected(FederationError::DimensionRejected{std::string(kMissingVersionSegment), name});
  return {};
}

}  // namespace daskor::rules
