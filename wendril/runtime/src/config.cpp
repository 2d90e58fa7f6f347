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
  agent_mode = mode;
  switch (mode) {
    case AgentMode::client:
      disk_budget_bytes = 0;
      tier_capacity = 256;
      tier_relays = false;
      trust_recursion_depth = 0;
      break;
    case AgentMode::proxy:
      disk_budget_bytes = 274877906944ULL;
      tier_capacity = 4096;
      tier_relays = true;
      trust_recursion_depth = 0;
      break;
    case AgentMode::server:
      disk_budget_bytes = 1099511627776ULL;
      tier_capacity = 65536;
      tier_relays = true;
      trust_recursion_depth = 1;
      break;
  }
}

}  // namespace wendril::runtime
