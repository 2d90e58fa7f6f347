// Closed vocabularies of the directory and the trace write path, and the
// write-tier rules built on them:
//
//   validate_cohort_scope("family")            // ok; "Family", "family " refused
//   cohort_scope_admits(writer, "family", key)  // needs key among writer.family_key_ids
//   validate_consensus_protocol("quorum:2/3")  // true
//   check_local_tier_eligibility(...)          // local-tier attestations: "self" only, ...
//
// Every comparison is exact and case-sensitive, with no trimming. A refusal is
// a FederationError (or, for cohort_scope_admits, a ScopeRefusalReason) and
// the write that asked stores nothing.
//
// Pure functions over values; safe from any thread.
#pragma once

#include <array>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include "common/export.hpp"

#include "common/result.hpp"
#include "daskor/errors.hpp"

namespace daskor::rules {

inline constexpr std::array<std::string_view, 7> kCohortScopeLabels = {
    "self", "family", "community", "affiliations", "species", "biosphere", "federation"};
// The labels whose rows every caller sees and every writer may write, in the
// order the read side's scope clause lists them.
inline constexpr std::array<std::string_view, 4> kOpenCohortAxes = {"affiliations", "species", "biosphere",
                                                                    "federation"};
inline constexpr std::array<std::string_view, 6> kDeviceClasses = {"phone",    "laptop", "server",
                                                                   "embedded", "agent",  "service"};
inline constexpr std::array<std::string_view, 3> kObservedRegions = {"us", "eu", "apac"};

bool is_cohort_scope_label(std::string_view label) noexcept;

// CohortScopeNotInClosedSet / DeviceClassNotInClosedSet /
// ObservedRegionNotInClosedSet with the offered text.
common::Result<void, FederationError> validate_cohort_scope(std::string_view label);
common::Result<void, FederationError> validate_device_class(std::string_view device_class);
VISTREL_EXPORT common::Result<void, FederationError> validate_observed_region(std::string_view region);

// "majority", "unanimous", "founder_only"; "custom:" or "weighted:" with
// something after the prefix; "quorum:m/n" with m and n unsigned 32-bit
// decimals (ASCII digits after at most one "+"), 1 <= n and m <= n.
bool validate_consensus_protocol(std::string_view protocol) noexcept;

// The groups a writer belongs to, as the write path resolved them.
struct WriterScope {
  std::set<std::string, std::less<>> family_key_ids;
  std::set<std::string, std::less<>> community_key_ids;
};

// Ok for a label of the closed set, else InvalidCohortScope with the label:
// the part of cohort_scope_admits that needs no writer, for write paths that
// resolve the writer's groups only for the labels that need them.
common::Result<void, ScopeRefusalReason> cohort_label_admits(std::string_view label);

// "self" and the open axes: admitted.
// "family" / "community": admitted when `group_key` is among the writer's
// families / communities, else NoFamilyMembership / NoCommunityMembership.
// Anything else: InvalidCohortScope with the label.
common::Result<void, ScopeRefusalReason> cohort_scope_admits(const WriterScope& writer, std::string_view label,
                                                             const std::optional<std::string>& group_key);

// Whether a local-tier attestation may stay private to its producer: its
// cohort scope must be "self"; no "capacity:" dimension; and no subject-side
// revocation ("withdraws", or a "consent:state:revoked" dimension, by a
// writer listed among the subjects). InvalidArgument with a fixed message.
common::Result<void, FederationError> check_local_tier_eligibility(std::string_view attestation_type,
                                                                   const std::optional<std::string>& dimension,
                                                                   std::string_view writer_key_id,
                                                                   std::span<const std::string> subject_key_ids,
                                                                   std::string_view cohort_scope);

}  // namespace daskor::rules
