#include "wendril/runtime/config.hpp"

#include "ids.hpp"

namespace wendril::runtime {

std::string_view agent_mode_name(AgentMode mode) noexcept {
  switch (mode) {
    case AgentMode::client: return "client";
    case AgentMode::proxy: return "proxy";
    case AgentMode::server: return "server";
  }
  return "proxy";
}

std::string_view cohort_enforcement_name(CohortEnforcement e) noexcept {
  switch (e) {
    case CohortEnforcement::strict: return "strict";
    case CohortEnforcement::warn_only: return "warn_only";
    case CohortEnforcement::off: return "off";
  }
  return "strict";
}

std::string fresh_dispatcher_name() { return "wendril-" + detail::random_uuid_text(); }

void WendrilConfig::apply_agent_mode(AgentMode mode) {
  struct Tier {
    std::uint64_t disk_budget_bytes;
    std::uint32_t capacity;
    bool relays;
    std::uint8_t trust_depth;
  };
  // client, proxy, server
  static constexpr Tier tiers[] = {
      {0, 256, false, 0}, {274877906944ULL, 4096, true, 0}, {1099511627776ULL, 65536, true, 1}};
  const Tier& t = tiers[static_cast<std::size_t>(mode)];
  agent_mode = mode;
  disk_budget_bytes = t.disk_budget_bytes;
  tier_capacity = t.capacity;
  tier_relays = t.relays;
  trust_recursion_depth = t.trust_depth;
}

}  // namespace wendril::runtime
