// What the erasure of one agent's traces removed, and when it committed.
// Rows other tables lose through ON DELETE CASCADE are not counted; the
// federation counts stay 0 unless the agent's federation key goes too.
//
//   auto report = co_await engine::delete_traces_for_agent(cell, agent, key_id, false);
//   report->trace_events_deleted;
//
// A plain value; safe from any thread like any value.
#pragma once

#include <cstdint>

#include "common/time.hpp"

namespace daskor::maintenance {

struct DsarDeleteReport {
  std::uint64_t trace_events_deleted = 0;
  std::uint64_t trace_llm_calls_deleted = 0;
  std::uint64_t federation_keys_deleted = 0;
  std::uint64_t federation_attestations_deleted = 0;
  std::uint64_t federation_revocations_deleted = 0;
  common::UtcTime deleted_at;
};

}  // namespace daskor::maintenance
