// Labels that place a trace in a deployment and a batch in a cohort.
//
// Plain values that own their members; copyable. Safe from any thread like any
// value (the record descriptions are built once, on first use).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/record.hpp"
#include "daskor/trace/json_forms.hpp"

namespace daskor::trace {

// The deployment block of a trace (under its signature). Any text is accepted
// in every field; only deployment_region may be absent, and it is written as
// null then.
struct DeploymentProfile : JsonForms<DeploymentProfile> {
  std::string agent_role;
  std::string agent_template;
  std::string deployment_domain;
  std::string deployment_type;
  std::optional<std::string> deployment_region;
  std::string deployment_trust_mode;

  static const auto& json_record() {
    using common::json::field;
    static const auto r = common::json::record<DeploymentProfile>(
        "DeploymentProfile", field("agent_role", &DeploymentProfile::agent_role),
        field("agent_template", &DeploymentProfile::agent_template),
        field("deployment_domain", &DeploymentProfile::deployment_domain),
        field("deployment_type", &DeploymentProfile::deployment_type),
        field("deployment_region", &DeploymentProfile::deployment_region).write_null().required_in_array(),
        field("deployment_trust_mode", &DeploymentProfile::deployment_trust_mode));
    return r;
  }

  friend bool operator==(const DeploymentProfile&, const DeploymentProfile&) = default;
};

// The science layer's view of a deployment profile: the same six labels, each
// optional, each written (null when absent); the array form gives all six.
struct DeclaredCohortAxes : JsonForms<DeclaredCohortAxes> {
  std::optional<std::string> agent_role;
  std::optional<std::string> agent_template;
  std::optional<std::string> deployment_domain;
  std::optional<std::string> deployment_type;
  std::optional<std::string> deployment_region;
  std::optional<std::string> deployment_trust_mode;

  static const auto& json_record() {
    using common::json::field;
    static const auto r = common::json::record<DeclaredCohortAxes>(
        "DeclaredCohortAxes", field("agent_role", &DeclaredCohortAxes::agent_role).write_null().required_in_array(),
        field("agent_template", &DeclaredCohortAxes::agent_template).write_null().required_in_array(),
        field("deployment_domain", &DeclaredCohortAxes::deployment_domain).write_null().required_in_array(),
        field("deployment_type", &DeclaredCohortAxes::deployment_type).write_null().required_in_array(),
        field("deployment_region", &DeclaredCohortAxes::deployment_region).write_null().required_in_array(),
        field("deployment_trust_mode", &DeclaredCohortAxes::deployment_trust_mode).write_null().required_in_array());
    return r;
  }

  friend bool operator==(const DeclaredCohortAxes&, const DeclaredCohortAxes&) = default;
};

// The six axes of a trace given as a JSON value: each a copy of the profile's
// member when that is a string, else absent. Never fails.
DeclaredCohortAxes deployment_profile_from_json(const common::json::Value& trace);
// An object of six members, null for an absent axis. Never fails.
common::json::Value deployment_profile_to_json(const DeclaredCohortAxes& axes);

// The batch's optional labels of deployment and of the user's place and time
// zone. Coordinates are texts on the wire like the rest. Written with only
// the fields that are set.
struct CorrelationMetadata : JsonForms<CorrelationMetadata> {
  std::optional<std::string> deployment_region;
  std::optional<std::string> deployment_type;
  std::optional<std::string> agent_role;
  std::optional<std::string> agent_template;
  std::optional<std::string> user_location;
  std::optional<std::string> user_timezone;
  std::optional<std::string> user_latitude;
  std::optional<std::string> user_longitude;

  static const auto& json_record() {
    using common::json::field;
    using M = CorrelationMetadata;
    static const auto r =
        common::json::record<M>("CorrelationMetadata", field("deployment_region", &M::deployment_region),
                                field("deployment_type", &M::deployment_type), field("agent_role", &M::agent_role),
                                field("agent_template", &M::agent_template), field("user_location", &M::user_location),
                                field("user_timezone", &M::user_timezone), field("user_latitude", &M::user_latitude),
                                field("user_longitude", &M::user_longitude));
    return r;
  }

  bool empty() const noexcept;

  friend bool operator==(const CorrelationMetadata&, const CorrelationMetadata&) = default;
};

}  // namespace daskor::trace

// The JSON codecs of these records are compiled once, in the library.
extern template struct common::json::RecordCodec<daskor::trace::DeploymentProfile>;
extern template struct common::json::RecordCodec<daskor::trace::DeclaredCohortAxes>;
extern template struct common::json::RecordCodec<daskor::trace::CorrelationMetadata>;
