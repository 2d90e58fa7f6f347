/*
 * Settles consent either from directory attestations, where the newest one on the consent
 * dimension decides alone, or from a configured timestamp.
 */
#include "vistrel_core/capture/consent.hpp"

#include <algorithm>
#include <vector>

namespace vistrel_core::capture {

ConsentDecision consent_from_attestations(std::span<const daskor::directory::Attestation> attestations) {
  std::vector<const daskor::directory::Attestation*> consent;
  for (const auto& a : attestations) {
    const auto* dimension = a.attestation_envelope.find("dimension");
    if (dimension != nullptr && dimension->is_string() && dimension->as_string() == kConsentDimension)
      consent.push_back(&a);
  }
  if (consent.empty()) return ConsentDecision{ConsentDecision::NoDecision{}};
  // Equal times are settled by the greater attestation_id, so the result does not depend on the
  // order of the input. A grant at 10:00 followed by a withdrawal at 10:05 gives Withdrawn.
  const auto newest = std::max_element(consent.begin(), consent.end(), [](const auto* a, const auto* b) {
    if (a->asserted_at != b->asserted_at) return a->asserted_at < b->asserted_at;
    return a->attestation_id < b->attestation_id;
  });
  const auto& type = (*newest)->attestation_type;
  if (type == "scores" || type == "supersedes")
    return ConsentDecision{ConsentDecision::Granted{(*newest)->asserted_at}};
  if (type == "withdraws" || type == "recants") return ConsentDecision{ConsentDecision::Withdrawn{}};
  // A newest attestation of another type gives no decision; older grants are not searched.
  return ConsentDecision{ConsentDecision::NoDecision{}};
}

std::optional<std::string> configured_consent(const std::optional<std::string>& consent_timestamp) {
  // An empty timestamp counts as none.
  if (!consent_timestamp || consent_timestamp->empty()) return std::nullopt;
  return *consent_timestamp;
}

}  // namespace vistrel_core::capture
