/*
 * Reads the declared cohort axes out of a trace's JSON, writes them back, and tells whether
 * correlation metadata is empty.
 */
#include "daskor/trace/deployment.hpp"

namespace daskor::trace {

namespace json = common::json;

DeclaredCohortAxes deployment_profile_from_json(const json::Value& trace) {
  DeclaredCohortAxes axes;
  const json::Value* profile = trace.find("deployment_profile");
  if (profile == nullptr || !profile->is_object()) return axes;
  // An absent or non-string axis is skipped without an error, so {"agent_role": "x",
  // "deployment_type": 5} sets the role and leaves the type at its default.
  auto take = [&](std::string_view name, std::optional<std::string>& axis) {
    const json::Value* v = profile->find(name);
    if (v != nullptr && v->is_string()) axis = v->as_string();
  };
  take("agent_role", axes.agent_role);
  take("agent_template", axes.agent_template);
  take("deployment_domain", axes.deployment_domain);
  take("deployment_type", axes.deployment_type);
  take("deployment_region", axes.deployment_region);
  take("deployment_trust_mode", axes.deployment_trust_mode);
  return axes;
}

json::Value deployment_profile_to_json(const DeclaredCohortAxes& axes) { return json::to_value(axes); }

// Empty means equal to a default-constructed value, so a field counts only if operator== compares
// it.
bool CorrelationMetadata::empty() const noexcept { return *this == CorrelationMetadata{}; }

}  // namespace daskor::trace
