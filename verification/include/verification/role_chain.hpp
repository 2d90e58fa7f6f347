// Role-gated organization writes: an actor holds a role in an organization
// when an active grant names it and the grant's signature chain reaches a
// root steward through active administrator grants of the same organization.
//
//   auto outcome = verify_org_role(actor, org, OrgRole::org_admin, envelopes, directory, roots);
//   if (!outcome.authorized()) refuse(outcome.reason());   // "ChainNotAnchored"
//
// verify_org_role borrows the envelopes, directory and roots for the call and
// returns a value. Pure; safe from any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/json.hpp"
#include "verification/threshold.hpp"

namespace verification {

enum class OrgRole { org_admin, key_manager, operator_, viewer };

// "org_admin", "key_manager", "operator", "viewer"; none for any other text.
std::optional<OrgRole> org_role_from_name(std::string_view name) noexcept;

// One stored membership: its signed envelope and the signatures over the
// envelope's RFC 8785 bytes (base64).
struct MembershipEnvelope {
  common::json::Value envelope;
  std::string ed25519_signature_base64;
  std::optional<std::string> mldsa65_signature_base64;
};

struct GrantOutcome {
  struct Authorized {
    std::string attesting_key_id;  // the signer of the actor's qualifying grant
    friend bool operator==(const Authorized&, const Authorized&) = default;
  };
  struct NoQualifyingGrant {
    friend bool operator==(const NoQualifyingGrant&, const NoQualifyingGrant&) = default;
  };
  struct ChainNotAnchored {
    friend bool operator==(const ChainNotAnchored&, const ChainNotAnchored&) = default;
  };
  std::variant<Authorized, NoQualifyingGrant, ChainNotAnchored> value;

  bool authorized() const noexcept { return std::holds_alternative<Authorized>(value); }
  // The case name callers print: "Authorized", "NoQualifyingGrant", "ChainNotAnchored".
  std::string_view reason() const noexcept;
  friend bool operator==(const GrantOutcome&, const GrantOutcome&) = default;
};

// Never fails: malformed envelopes are not grants, and bad signatures or
// signers missing from the directory leave a chain unanchored. A signer is
// expanded at most once per candidate grant, so cycles end.
GrantOutcome verify_org_role(std::string_view actor_key_id, std::string_view org_id, OrgRole wanted,
                             std::span<const MembershipEnvelope> envelopes,
                             std::span<const ThresholdMember> key_directory,
                             std::span<const std::string> root_stewards);

}  // namespace verification
