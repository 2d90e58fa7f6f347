// The signed forms of a trace, and the writer of their bytes: what a trace
// signature covers. The one builder of these forms: the capture client seals
// with it and ingest's verifier rebuilds with it, so a trace sealed on one
// side verifies on the other.
//
//   json::Array components{component_entry("action", "ACTION_RESULT", ts, data, &own_hash)};
//   auto form = identity_form(members, std::move(components), profile);
//   auto bytes = write_signed_trace(form, "3.0.0");   // RFC 8785: major above 2
//
// Three forms exist: the identity form (nine members, with deployment_profile
// when the trace carries one), the same without profile and component hashes
// (callers pass no hash and no profile), and the two-member form of
// components and trace_level, whose entries are pruned of empty values
// (prune_empty_values, empty_values.hpp).
//
// Pure functions of their arguments; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "daskor/trace/deployment.hpp"
#include "verification/canonical.hpp"

namespace daskor::trace {

// One component entry: component_type, event_type, timestamp, data, and
// agent_id_hash only when `agent_id_hash` is given (an empty text counts).
// Nothing is removed: empty and null values inside data stay.
common::json::Value component_entry(std::string_view component_type, std::string_view event_type,
                                    std::string_view timestamp, common::json::Object data,
                                    const std::string* agent_id_hash);

// component_entry with every empty value removed by prune_empty_values; the
// entry itself always stays.
common::json::Value pruned_component_entry(std::string_view component_type, std::string_view event_type,
                                           std::string_view timestamp, common::json::Object data,
                                           const std::string* agent_id_hash);

// A deployment profile as the identity form carries it: its six members,
// deployment_region null when none.
common::json::Value profile_entry(const DeploymentProfile& profile);

// A profile given as JSON, written as the verifier reads it back: a value
// that reads as a DeploymentProfile becomes profile_entry of it (members
// beyond the six dropped, a missing deployment_region null); any other value
// stays as given, and the verifier refuses the trace when it reads it.
common::json::Value profile_entry(const common::json::Value& given);

// The trace's own members of the identity form; an absent optional is
// written as null, never dropped.
struct SignedTraceMembers {
  std::string trace_id;
  std::string thought_id;
  std::optional<std::string> task_id;
  std::string agent_id_hash;
  std::string started_at;
  std::optional<std::string> completed_at;
  std::optional<std::string> trace_level;
  std::string trace_schema_version;
};

// The identity form: the members above, components, and deployment_profile
// only when given.
common::json::Value identity_form(SignedTraceMembers members, common::json::Array components,
                                  std::optional<common::json::Value> deployment_profile);

// The two-member form: components (pruned entries) and trace_level.
common::json::Value two_field_form(common::json::Array components, std::string trace_level);

// True when the part of `version` before its first "." is an unsigned 32-bit
// decimal (an optional leading "+", then digits only) above 2. A text without
// a ".", with an empty, signed or non-numeric part, or above 4294967295 gives
// false.
bool schema_major_above_2(std::string_view version) noexcept;

// The writer a trace of this version is signed with: RFC 8785 when the major
// version is above 2, the Python-compatible canonical JSON otherwise.
const verification::Canonicalizer& trace_canonicalizer(std::string_view schema_version) noexcept;

// A signed form written by the writer of `schema_version`; fails only on the
// RFC 8785 branch.
verification::CanonicalBytes write_signed_trace(const common::json::Value& form, std::string_view schema_version);

}  // namespace daskor::trace
