// The wire-schema version of a trace or batch: a text, with the four versions
// this system knows held as shared constants so reading them allocates nothing.
//
// A value: a known version points at the shared constant (static storage, never
// changed), any other owns its text, so text()'s view lives as long as the
// holder. Copyable and safe from any thread like any value.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include "common/export.hpp"

namespace daskor::trace {

inline constexpr std::array<std::string_view, 4> kKnownSchemaVersions = {"2.7.0", "2.7.9", "2.7.legacy", "3.0.0"};
inline constexpr std::string_view kLegacySchemaVersion = "2.7.legacy";
inline constexpr std::string_view kDeploymentProfileSchemaVersion = "2.7.9";

class TraceSchemaVersion {
 public:
  // "2.7.legacy", the version of a record read without the member.
  TraceSchemaVersion() noexcept : known_(&kKnownSchemaVersions[2]) {}

  std::string_view text() const noexcept { return known_ != nullptr ? *known_ : owned_; }
  // One of the four known versions (compared exactly).
  bool is_known() const noexcept { return known_ != nullptr; }

  friend bool operator==(const TraceSchemaVersion& a, const TraceSchemaVersion& b) noexcept {
    return a.text() == b.text();
  }
  friend bool operator==(const TraceSchemaVersion& a, std::string_view b) noexcept { return a.text() == b; }

 private:
  friend TraceSchemaVersion intern_trace_schema_version(std::string_view text);
  const std::string_view* known_;
  std::string owned_;
};

// The shared constant for a known version, an owned copy of any other text
// (the empty text included). Never fails.
TraceSchemaVersion intern_trace_schema_version(std::string_view text);

}  // namespace daskor::trace
