// The topology's records as the store's and the engine's tests build them:
// location proofs in the cells of one H3 ancestry, and communities, with or
// without a geographic constraint.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/time.hpp"
#include "daskor/geo/h3.hpp"
#include "daskor/groups/family.hpp"
#include "daskor/groups/location_proof.hpp"

namespace store_test {
namespace topology_contract {

// An H3 cell of resolution 9 and its ancestors, as lower-case hex.
inline std::string cell_at(int resolution) {
  constexpr std::uint64_t kFine = 0x8928308280fffffULL;
  return fmt::format("{:x}", *daskor::geo::h3::parent(kFine, resolution));
}

inline daskor::groups::LocationProof proof(std::string subject, int resolution, std::int64_t asserted,
                                           std::optional<common::UtcTime> valid_until = std::nullopt) {
  daskor::groups::LocationProof p;
  p.subject_key_id = std::move(subject);
  p.cell_id = cell_at(resolution);
  p.cell_resolution = static_cast<std::uint8_t>(resolution);
  p.asserted_at = common::UtcTime::from_unix_seconds(asserted);
  p.valid_until = valid_until;
  return p;
}

inline daskor::groups::Community community(std::string id, std::vector<std::string> members,
                                           std::optional<std::string> cell, std::string protocol = "majority") {
  daskor::groups::Community c;
  c.community_key_id = std::move(id);
  c.community_name = "c";
  for (auto& m : members) c.members.push_back({std::move(m), common::UtcTime::from_unix_seconds(1'700'000'000), {}});
  c.founded_at = common::UtcTime::from_unix_seconds(1'700'000'000);
  c.consensus_protocol = std::move(protocol);
  if (cell)
    c.policy_blob = *common::json::parse(
        fmt::format(R"({{"cohort_subkind":"geographic","geographic_constraint":{{"cell_id":"{}"}}}})", *cell));
  return c;
}

}  // namespace topology_contract

}  // namespace store_test
