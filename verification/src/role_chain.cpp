/*
 * Decides whether a key holds a role in an organization by tracing signed membership grants back
 * to a root steward. Envelopes are first flattened into grants, and malformed ones drop out there.
 * Each grant that could confer the role then goes to a depth-first search, which checks a link's
 * signature before it looks at who attested it. The grants and the search only borrow from the
 * caller's spans, so those must outlive the call.
 */
#include "verification/role_chain.hpp"

#include <algorithm>
#include <vector>

#include "verification/jcs.hpp"

namespace verification {

namespace {

// The string views point into the envelope's JSON and source points at the envelope itself, so a
// grant is usable only while that envelope stays in place.
struct RoleGrant {
  OrgRole role;
  bool active = false;
  std::string_view user_id;
  std::string_view org_id;
  std::string_view attesting_key_id;
  const MembershipEnvelope* source = nullptr;
};

// A grant needs all five members as strings and a known role.
std::optional<RoleGrant> read_grant(const MembershipEnvelope& envelope) {
  const common::json::Object* object = envelope.envelope.if_object();
  if (object == nullptr) return std::nullopt;
  auto text = [&](std::string_view name) -> const std::string* {
    const common::json::Value* v = object->find(name);
    return v ? v->if_string() : nullptr;
  };
  const std::string* role = text("role");
  const std::string* status = text("status");
  const std::string* user_id = text("user_id");
  const std::string* org_id = text("org_id");
  const std::string* attesting = text("attesting_key_id");
  if (!role || !status || !user_id || !org_id || !attesting) return std::nullopt;
  const auto parsed_role = org_role_from_name(*role);
  if (!parsed_role) return std::nullopt;
  // Only the exact text "active" makes a grant active; "Active" or any other status still parses
  // but gives false.
  return RoleGrant{*parsed_role, *status == "active", *user_id, *org_id, *attesting, &envelope};
}

class ChainSearch {
 public:
  ChainSearch(std::string_view org_id, std::span<const RoleGrant> grants, std::span<const ThresholdMember> directory,
              std::span<const std::string> roots)
      : org_id_(org_id), grants_(grants), directory_(directory), roots_(roots) {}

  // Whether a root steward is reached from `grant` through grants whose
  // signatures verify, following administrator grants of the organization
  // to each attesting key. Each attesting key is expanded at most once, and
  // the search keeps its own stack, so neither cycles nor long chains can
  // exhaust anything.
  bool anchored(const RoleGrant& grant) const {
    std::vector<std::string_view> visited;
    // Example: a grant to A attested by B is popped first. B is not a root, so B's administrator
    // grant, attested by root R, is pushed, and popping that one returns true.
    std::vector<const RoleGrant*> pending{&grant};
    while (!pending.empty()) {
      // This refers to the grant, not to the stack slot, so it stays valid after pop_back.
      const RoleGrant& link = *pending.back();
      pending.pop_back();
      // The signature comes before the root test, since otherwise a grant merely naming a root
      // would be accepted. It also precedes the visited mark, so a badly signed grant does not use
      // up its attesting key for a properly signed one.
      if (!signed_by_attesting_key(link)) continue;
      if (std::find(roots_.begin(), roots_.end(), link.attesting_key_id) != roots_.end()) return true;
      if (std::find(visited.begin(), visited.end(), link.attesting_key_id) != visited.end()) continue;
      visited.push_back(link.attesting_key_id);
      // Pushed in reverse so the earliest grant is tried first.
      for (auto parent = grants_.rbegin(); parent != grants_.rend(); ++parent) {
        if (parent->user_id == link.attesting_key_id && parent->org_id == org_id_ && parent->active &&
            parent->role == OrgRole::org_admin)
          pending.push_back(&*parent);
      }
    }
    return false;
  }

 private:
  // A one-of-one quorum of the attesting key over the envelope's RFC 8785 bytes.
  bool signed_by_attesting_key(const RoleGrant& grant) const {
    auto canonical = canonicalize_jcs(grant.source->envelope);
    if (!canonical) return false;
    // A root steward's key is looked up here too, so a root missing from the directory anchors
    // nothing. With duplicate ids the first entry is used.
    auto member = std::find_if(directory_.begin(), directory_.end(),
                               [&](const ThresholdMember& m) { return m.member_id == grant.attesting_key_id; });
    if (member == directory_.end()) return false;
    const ThresholdSignature signature{std::string(grant.attesting_key_id), grant.source->ed25519_signature_base64,
                                       grant.source->mldsa65_signature_base64};
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(canonical->data());
    return verify_threshold_signatures({bytes, canonical->size()}, std::span(&*member, 1), std::span(&signature, 1), 1)
        .has_value();
  }

  std::string_view org_id_;
  std::span<const RoleGrant> grants_;
  std::span<const ThresholdMember> directory_;
  std::span<const std::string> roots_;
};

}  // namespace

std::optional<OrgRole> org_role_from_name(std::string_view name) noexcept {
  if (name == "org_admin") return OrgRole::org_admin;
  if (name == "key_manager") return OrgRole::key_manager;
  if (name == "operator") return OrgRole::operator_;
  if (name == "viewer") return OrgRole::viewer;
  return std::nullopt;
}

std::string_view GrantOutcome::reason() const noexcept {
  // Indexed by the active alternative of value, so the names must keep the order of the variant's
  // alternatives.
  static constexpr std::string_view names[] = {"Authorized", "NoQualifyingGrant", "ChainNotAnchored"};
  return names[value.index()];
}

GrantOutcome verify_org_role(std::string_view actor_key_id, std::string_view org_id, OrgRole wanted,
                             std::span<const MembershipEnvelope> envelopes,
                             std::span<const ThresholdMember> key_directory,
                             std::span<const std::string> root_stewards) {
  std::vector<RoleGrant> grants;
  grants.reserve(envelopes.size());
  for (const MembershipEnvelope& e : envelopes)
    if (auto g = read_grant(e)) grants.push_back(*g);

  // The search takes a span over grants, which fixes its length now, so the vector must be
  // complete here and stay unchanged afterwards.
  const ChainSearch search(org_id, grants, key_directory, root_stewards);
  GrantOutcome outcome{GrantOutcome::NoQualifyingGrant{}};
  for (const RoleGrant& candidate : grants) {
    if (candidate.user_id != actor_key_id || candidate.org_id != org_id || !candidate.active) continue;
    // An administrator grant satisfies any wanted role, while other roles match only themselves:
    // operator does not satisfy viewer.
    if (candidate.role != OrgRole::org_admin && candidate.role != wanted) continue;
    if (search.anchored(candidate))
      return GrantOutcome{GrantOutcome::Authorized{std::string(candidate.attesting_key_id)}};
    // One qualifying grant that fails to anchor is enough to change the reason. NoQualifyingGrant
    // is therefore returned only when no grant passed the two filters above, and a later anchored
    // grant still wins.
    outcome = GrantOutcome{GrantOutcome::ChainNotAnchored{}};
  }
  return outcome;
}

}  // namespace verification
