/*
 * Turns the runtime's mode enums into their setting and log names, makes dispatcher names, and
 * fills in the limits that go with an agent mode. Names and limits both come from tables indexed
 * by the enum's value, so a change to an enum's order has to be made in its tables too.
 */
#include "wendril/runtime/config.hpp"

#include <array>
#include <cstddef>

#include "ids.hpp"

namespace wendril::runtime {

namespace {

// A mode's name in the settings and in logs.
struct ModeNames {
  std::string_view setting;
  std::string_view log;
};
// In the enums' order; a value outside them reads as the default mode.
constexpr std::array<ModeNames, 3> kAgentModes{{{"client", "Client"}, {"proxy", "Proxy"}, {"server", "Server"}}};
constexpr std::array<ModeNames, 3> kCohortEnforcements{{{"strict", "Strict"}, {"warn_only", "WarnOnly"}, {"off", "Off"}}};

// A value of 7, say, fails the bound check against the 3 rows and yields the proxy names instead
// of reading past the table.
const ModeNames& agent_mode_names(AgentMode mode) noexcept {
  const auto i = static_cast<std::size_t>(mode);
  return i < kAgentModes.size() ? kAgentModes[i] : kAgentModes[static_cast<std::size_t>(AgentMode::proxy)];
}
const ModeNames& cohort_enforcement_names(CohortEnforcement e) noexcept {
  const auto i = static_cast<std::size_t>(e);
  return i < kCohortEnforcements.size() ? kCohortEnforcements[i]
                                        : kCohortEnforcements[static_cast<std::size_t>(CohortEnforcement::strict)];
}

}  // namespace

std::string_view agent_mode_name(AgentMode mode) noexcept { return agent_mode_names(mode).setting; }
std::string_view cohort_enforcement_name(CohortEnforcement e) noexcept { return cohort_enforcement_names(e).setting; }
std::string_view agent_mode_log_name(AgentMode mode) noexcept { return agent_mode_names(mode).log; }
std::string_view cohort_enforcement_log_name(CohortEnforcement e) noexcept { return cohort_enforcement_names(e).log; }

// Each call draws new random text, so a caller that needs the same name again has to keep the
// result.
std::string fresh_dispatcher_name() { return "wendril-" + detail::random_uuid_text(); }

// Overwrites all five fields from the mode's row, so a value meant to differ from the row has to
// be set after this call. For proxy that gives 256 GiB of disk budget, capacity 4096, relaying on
// and trust depth 0.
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
