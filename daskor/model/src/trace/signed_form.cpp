/*
 * Assembles JSON values for trace components, deployment profiles and whole traces, and turns a
 * finished form into canonical bytes. The two whole-trace builders take a ready array of
 * components, so the entries are built first. The schema version then picks the canonicalizer, so
 * one form can be written under different rules depending on the version passed with it.
 */
#include "daskor/trace/signed_form.hpp"

#include <charconv>
#include <cstdint>
#include <utility>
#include <vector>

#include "daskor/trace/empty_values.hpp"

namespace daskor::trace {

namespace json = common::json;

namespace {

json::Member member(std::string_view name, json::Value value) {
  return json::Member{std::string(name), std::move(value)};
}

// An absent text becomes an explicit null, so the member stays in the form instead of
// disappearing.
json::Value optional_text(std::optional<std::string> text) {
  return text ? json::Value(std::move(*text)) : json::Value(nullptr);
}

}  // namespace

json::Value component_entry(std::string_view component_type, std::string_view event_type, std::string_view timestamp,
                            json::Object data, const std::string* agent_id_hash) {
  std::vector<json::Member> members;
  members.reserve(5);
  // A null pointer leaves the member out altogether; an empty string behind a valid pointer is
  // still written.
  if (agent_id_hash != nullptr) members.push_back(member("agent_id_hash", json::Value(*agent_id_hash)));
  members.push_back(member("component_type", json::Value(std::string(component_type))));
  members.push_back(member("data", json::Value(std::move(data))));
  members.push_back(member("event_type", json::Value(std::string(event_type))));
  members.push_back(member("timestamp", json::Value(std::string(timestamp))));
  return json::Value(json::Object::from_members(std::move(members)));
}

json::Value pruned_component_entry(std::string_view component_type, std::string_view event_type,
                                   std::string_view timestamp, json::Object data, const std::string* agent_id_hash) {
  json::Value entry = component_entry(component_type, event_type, timestamp, std::move(data), agent_id_hash);
  // Pruning runs on the assembled entry, so it sees the envelope members as well as those inside
  // data.
  prune_empty_values(entry);
  return entry;
}

json::Value profile_entry(const DeploymentProfile& p) {
  return json::Value(json::Object{
      {"agent_role", json::Value(p.agent_role)},
      {"agent_template", json::Value(p.agent_template)},
      {"deployment_domain", json::Value(p.deployment_domain)},
      {"deployment_type", json::Value(p.deployment_type)},
      {"deployment_region", p.deployment_region ? json::Value(*p.deployment_region) : json::Value(nullptr)},
      {"deployment_trust_mode", json::Value(p.deployment_trust_mode)},
  });
}

// Normalizes a profile that reads successfully to the six members above, writing a missing region
// as null. One that does not read is passed through unchanged, so no error reaches the caller.
json::Value profile_entry(const json::Value& given) {
  auto profile = DeploymentProfile::from_json_value(given);
  return profile ? profile_entry(*profile) : given;
}

// Consumes its arguments by moving them. Absent task_id, completed_at and trace_level are written
// as null, whereas an absent deployment_profile adds no member; swapping the two treatments would
// change the bytes that get signed.
json::Value identity_form(SignedTraceMembers m, json::Array components,
                          std::optional<json::Value> deployment_profile) {
  std::vector<json::Member> members;
  members.reserve(10);
  members.push_back(member("trace_id", json::Value(std::move(m.trace_id))));
  members.push_back(member("thought_id", json::Value(std::move(m.thought_id))));
  members.push_back(member("task_id", optional_text(std::move(m.task_id))));
  members.push_back(member("agent_id_hash", json::Value(std::move(m.agent_id_hash))));
  members.push_back(member("started_at", json::Value(std::move(m.started_at))));
  members.push_back(member("completed_at", optional_text(std::move(m.completed_at))));
  members.push_back(member("trace_level", optional_text(std::move(m.trace_level))));
  members.push_back(member("trace_schema_version", json::Value(std::move(m.trace_schema_version))));
  members.push_back(member("components", json::Value(std::move(components))));
  if (deployment_profile) members.push_back(member("deployment_profile", std::move(*deployment_profile)));
  return json::Value(json::Object::from_members(std::move(members)));
}

json::Value two_field_form(json::Array components, std::string trace_level) {
  return json::Value(json::Object::from_members({
      member("components", json::Value(std::move(components))),
      member("trace_level", json::Value(std::move(trace_level))),
  }));
}

// Needs a dot, with only digits before it after at most one leading plus. "3.0" and "+3.1" give
// true, "2.9" gives false, and "3" gives false because it has no dot.
bool schema_major_above_2(std::string_view version) noexcept {
  const auto dot = version.find('.');
  if (dot == std::string_view::npos) return false;
  std::string_view major = version.substr(0, dot);
  if (!major.empty() && major.front() == '+') major.remove_prefix(1);
  if (major.empty()) return false;
  for (char c : major)
    if (c < '0' || c > '9') return false;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(major.data(), major.data() + major.size(), value);
  // A major too large for 32 bits, such as "4294967296.0", ends here with an error code and counts
  // as not above 2.
  if (ec != std::errc() || end != major.data() + major.size()) return false;
  return value > 2;
}

// Versions that fail the major check, malformed ones included, fall back to the Python-style
// canonicalizer.
const verification::Canonicalizer& trace_canonicalizer(std::string_view schema_version) noexcept {
  if (schema_major_above_2(schema_version)) return verification::jcs_canonicalizer();
  return verification::python_canonicalizer();
}

verification::CanonicalBytes write_signed_trace(const json::Value& form, std::string_view schema_version) {
  return trace_canonicalizer(schema_version).canonicalize(form);
}

}  // namespace daskor::trace
