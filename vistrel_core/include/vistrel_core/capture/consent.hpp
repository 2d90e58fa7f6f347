// The consent decision of a captured trace, from the consent attestations a
// configured key issued, or else from the configured consent timestamp.
//
//   auto decision = consent_from_attestations(attestations);
//   if (std::holds_alternative<ConsentDecision::Withdrawn>(decision.value)) drop();
//
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/time.hpp"
#include "daskor/directory/attestation.hpp"

namespace vistrel_core::capture {

// The attestation dimension that carries consent.
inline constexpr std::string_view kConsentDimension = "consent:community_trust:v1";

struct ConsentDecision {
  struct Granted {
    common::UtcTime asserted_at;
  };
  struct Withdrawn {};
  struct NoDecision {};
  std::variant<Granted, Withdrawn, NoDecision> value;
};

// Of the attestations whose envelope's "dimension" is the consent dimension,
// the newest (by asserted_at, then attestation_id, both descending) decides:
// "scores" or "supersedes" grant, "withdraws" or "recants" withdraw, any
// other type decides nothing (older ones are not consulted).
ConsentDecision consent_from_attestations(std::span<const daskor::directory::Attestation> attestations);

// Why a completed trace is dropped at the gate.
inline constexpr std::string_view kNoConsent = "no_consent";
inline constexpr std::string_view kWithdrawn = "withdrawn";

// The configured consent: the timestamp text when present and not empty.
std::optional<std::string> configured_consent(const std::optional<std::string>& consent_timestamp);

}  // namespace vistrel_core::capture
