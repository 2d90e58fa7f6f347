// Audience and key-boundary scopes that messages between peers carry. Both
// are tagged by their member `kind`, which may stand anywhere in the object.
//
// Plain values that own their members; copyable. Safe from any thread like any
// value (the record descriptions are built once, on first use).
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <variant>

#include "common/record.hpp"

namespace daskor::trace {

// A variant that carries nothing beyond its kind.
template <class Self>
struct NoMembers {
  static const auto& json_record() {
    static const auto r = common::json::record<Self>(Self::kRecordName);
    return r;
  }
  friend bool operator==(const NoMembers&, const NoMembers&) = default;
};

namespace cohort_scope {
struct Public : NoMembers<Public> {
  static constexpr std::string_view kRecordName = "CohortScope::Public";
};
struct SelfOnly : NoMembers<SelfOnly> {
  static constexpr std::string_view kRecordName = "CohortScope::SelfOnly";
};
struct Family : NoMembers<Family> {
  static constexpr std::string_view kRecordName = "CohortScope::Family";
};
struct Cohort {
  std::string cohort_id;
  static const auto& json_record() {
    static const auto r =
        common::json::record<Cohort>("CohortScope::Cohort", common::json::field("cohort_id", &Cohort::cohort_id));
    return r;
  }
  friend bool operator==(const Cohort&, const Cohort&) = default;
};
}  // namespace cohort_scope

// Everyone, the sender alone, the sender's family, or one named cohort.
using CohortScope =
    std::variant<cohort_scope::Public, cohort_scope::SelfOnly, cohort_scope::Family, cohort_scope::Cohort>;

namespace key_boundary_scope {
struct Process : NoMembers<Process> {
  static constexpr std::string_view kRecordName = "KeyBoundaryScope::Process";
};
struct Tenant {
  std::string tenant_id;
  static const auto& json_record() {
    static const auto r =
        common::json::record<Tenant>("KeyBoundaryScope::Tenant", common::json::field("tenant_id", &Tenant::tenant_id));
    return r;
  }
  friend bool operator==(const Tenant&, const Tenant&) = default;
};
struct Channel {
  std::string channel_id;
  static const auto& json_record() {
    static const auto r = common::json::record<Channel>("KeyBoundaryScope::Channel",
                                                        common::json::field("channel_id", &Channel::channel_id));
    return r;
  }
  friend bool operator==(const Channel&, const Channel&) = default;
};
struct Cohort {
  std::string cohort_id;
  static const auto& json_record() {
    static const auto r =
        common::json::record<Cohort>("KeyBoundaryScope::Cohort", common::json::field("cohort_id", &Cohort::cohort_id));
    return r;
  }
  friend bool operator==(const Cohort&, const Cohort&) = default;
};
struct DataClass {
  std::string class_name;  // `class` on the wire
  static const auto& json_record() {
    static const auto r = common::json::record<DataClass>("KeyBoundaryScope::DataClass",
                                                          common::json::field("class", &DataClass::class_name));
    return r;
  }
  friend bool operator==(const DataClass&, const DataClass&) = default;
};
}  // namespace key_boundary_scope

// The process, a tenant, a channel, a cohort, or a class of data.
using KeyBoundaryScope =
    std::variant<key_boundary_scope::Process, key_boundary_scope::Tenant, key_boundary_scope::Channel,
                 key_boundary_scope::Cohort, key_boundary_scope::DataClass>;

}  // namespace daskor::trace

template <>
struct common::json::Tagged<daskor::trace::CohortScope> {
  static constexpr std::string_view name = "CohortScope";
  static constexpr std::string_view tag = "kind";
  static constexpr std::array<std::string_view, 4> variants{"public", "self", "family", "cohort"};
};

template <>
struct common::json::Tagged<daskor::trace::KeyBoundaryScope> {
  static constexpr std::string_view name = "KeyBoundaryScope";
  static constexpr std::string_view tag = "kind";
  static constexpr std::array<std::string_view, 5> variants{"process", "tenant", "channel", "cohort", "data_class"};
};

namespace daskor::trace {

common::json::Result<CohortScope> cohort_scope_from_json(std::string_view text);
common::json::Result<CohortScope> cohort_scope_from_json(const common::json::Value& value);
std::string cohort_scope_to_json(const CohortScope& scope);
common::json::Value cohort_scope_to_json_value(const CohortScope& scope);

common::json::Result<KeyBoundaryScope> key_boundary_scope_from_json(std::string_view text);
common::json::Result<KeyBoundaryScope> key_boundary_scope_from_json(const common::json::Value& value);
std::string key_boundary_scope_to_json(const KeyBoundaryScope& scope);
common::json::Value key_boundary_scope_to_json_value(const KeyBoundaryScope& scope);

}  // namespace daskor::trace

// The JSON codecs of these records are compiled once, in the library.
extern template struct common::json::RecordCodec<daskor::trace::cohort_scope::Cohort>;
extern template struct common::json::RecordCodec<daskor::trace::key_boundary_scope::Tenant>;
extern template struct common::json::RecordCodec<daskor::trace::key_boundary_scope::Channel>;
extern template struct common::json::RecordCodec<daskor::trace::key_boundary_scope::Cohort>;
extern template struct common::json::RecordCodec<daskor::trace::key_boundary_scope::DataClass>;
