// The trace batches the ingest benchmarks share: 100-trace batches of 8
// components each (THOUGHT_START to ACTION_RESULT, one LLM_CALL), as an
// agent sends them, signed with a fixed key.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "crypto/primitives.hpp"

namespace bench_traces {

inline constexpr int kTracesPerBatch = 100;
// trace_text writes its component list by hand, one call for each, so this number has to change
// together with that list.
inline constexpr int kComponentsPerTrace = 8;

// The seed is 32 bytes of value 7, so each run derives the same key pair. The key is moved out of
// the temporary result that from_seed returns.
inline crypto::Ed25519SigningKey agent_key() {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(7);
  return std::move(*crypto::Ed25519SigningKey::from_seed(seed));
}

// One trace of schema version 2.7.0, unsigned; `id` names its trace and thought.
inline std::string component(const char* type, const char* event, int ms, const std::string& data) {
  // The pieces are joined as raw text with no JSON escaping, so `data` must already be a complete
  // JSON value and the two names must hold no quotes or backslashes. Adding 100 keeps the fraction
  // at three digits for `ms` from 0 to 899: 0 gives .100Z and 70 gives .170Z.
  return std::string(R"({"component_type":")") + type + R"(","event_type":")" + event +
         R"(","timestamp":"2025-03-01T12:00:00.)" + std::to_string(100 + ms) + R"(Z","data":)" + data + "}";
}

// `n` lands inside the two quoted ids and also, unquoted, as audit_sequence_number, so it must be
// a plain decimal number without leading zeros: "42" gives trace-42, thought-42 and the number 42.
// The rest of the text is the same for each trace.
inline std::string trace_text(const std::string& n) {
  // The offsets rise by 10 ms, so list order is also time order, from .100 to .170, between the
  // started_at and completed_at written below.
  std::string components =
      "[" +
      component(
          "observation", "THOUGHT_START", 0,
          R"({"attempt_index":0,"agent_name":"scout","thought_type":"standard","round_number":3,"thought_depth":1,"task_description":"Summarise the incident report for the on-call team and flag open questions"})") +
      "," +
      component(
          "context", "SNAPSHOT_AND_CONTEXT", 10,
          R"({"attempt_index":0,"cognitive_state":"WORK","relevant_memories":[1,2,3],"context_tokens":1830,"conversation_history":[{"role":"user","content":"status?"},{"role":"agent","content":"checking"}]})") +
      "," +
      component(
          "rationale", "DMA_RESULTS", 20,
          R"({"attempt_index":0,"csdma":{"plausibility_score":0.92,"flags":[]},"dsdma":{"domain_alignment":0.81,"flags":["scope"]},"pdma":{"stakeholders":"team, customers","conflicts":"none"}})") +
      "," +
      component("rationale", "IDMA_RESULT", 30,
                R"({"attempt_index":0,"k_eff":2.4,"correlation_risk":0.12,"fragility_flag":false,"phase":"healthy"})") +
      "," +
      component(
          "rationale", "ASPDMA_RESULT", 40,
          R"({"attempt_index":0,"selected_action":"speak","action_rationale":"The report is complete enough to summarise","action_options":["speak","ponder","defer"]})") +
      "," +
      component(
          "conscience", "CONSCIENCE_RESULT", 50,
          R"({"attempt_index":0,"entropy_passed":true,"coherence_passed":true,"optimization_veto_passed":true,"epistemic_humility_passed":true,"action_was_overridden":false})") +
      "," +
      component(
          "llm_call", "LLM_CALL", 60,
          R"({"attempt_index":0,"handler_name":"aspdma","service_name":"llm","status":"ok","duration_ms":812.5,"model":"model-a","prompt_tokens":1200,"completion_tokens":180,"cost_usd":0.0042,"parent_event_type":"ASPDMA_RESULT","parent_attempt_index":0})") +
      "," +
      component(
          "action", "ACTION_RESULT", 70,
          R"({"attempt_index":0,"action_executed":"speak","execution_success":true,"llm_calls":4,"tokens_total":2310,"cost_cents":0.61,"audit_sequence_number":)" +
              n + R"(,"audit_entry_hash":"ab12","audit_signature":"c2ln"})") +
      "]";
  return R"({"trace_id":"trace-)" + n + R"(","thought_id":"thought-)" + n +
         R"(","task_id":"task-1","agent_id_hash":"agent-hash","started_at":"2025-03-01T12:00:00Z",)"
         R"("completed_at":"2025-03-01T12:00:01.250Z","trace_level":"generic","trace_schema_version":"2.7.0","components":)" +
         components + R"(,"signature":"","signature_key_id":"agent-key"})";
}

}  // namespace bench_traces
