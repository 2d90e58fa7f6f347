/*
 * Turns a parsed trace document into a feature record in one pass over its "components" array. A
 * fixed table maps an event type to the timestamp slot it fills and the blob key it is stored
 * under, while three event types also go to helpers that fill the observation weights. Missing or
 * wrongly typed members are skipped, so a poor document yields a sparse record and not an error.
 * Model names collect across the pass, and the summary fields are set from them and from the
 * weights once it ends. The declared axes are a separate input, which the second public function
 * copies from a typed trace's deployment profile.
 */
#include "daskor/ingest/static_extract.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "common/time.hpp"

namespace daskor::ingest {

namespace json = common::json;

namespace {

// What each event type contributes; compared byte for byte.
struct StepRule {
  std::string_view event_type;
  // A pointer to member, so a single assignment in extract_features can fill whichever slot the
  // matched rule names.
  std::optional<common::UtcTime> derived::StepTimestamps::*step;
  std::string_view blob_key;  // empty: no blob
};

// The array size must equal the number of rows. A spare row would have an empty event_type, match
// components that lack one, and carry a null step pointer that extract_features would write
// through.
constexpr std::array<StepRule, 8> kStepRules = {{
    {"THOUGHT_START", &derived::StepTimestamps::thought_start, ""},
    {"SNAPSHOT_AND_CONTEXT", &derived::StepTimestamps::snapshot, ""},
    {"DMA_RESULTS", &derived::StepTimestamps::dma_results, "dma_results"},
    {"IDMA_RESULT", &derived::StepTimestamps::idma, "idma_result"},
    {"ASPDMA_RESULT", &derived::StepTimestamps::aspdma, "aspdma_result"},
    {"TSASPDMA_RESULT", &derived::StepTimestamps::tsaspdma, "tsaspdma_result"},
    {"CONSCIENCE_RESULT", &derived::StepTimestamps::conscience, "conscience_result"},
    {"ACTION_RESULT", &derived::StepTimestamps::action_result, "action_result"},
}};

// The result points into the static table, so it stays valid. An unknown type gives nullptr, and
// so does the empty string that extract_features uses for a missing or non-string event_type.
const StepRule* rule_for(std::string_view event_type) {
  for (const auto& rule : kStepRules)
    if (rule.event_type == event_type) return &rule;
  return nullptr;
}

// Keeps the low 32 bits without saturating: 4294967301 becomes 5.
std::uint32_t low_32(std::uint64_t n) { return static_cast<std::uint32_t>(n); }

// The length of the first of `names` in `data` that is an array.
std::optional<std::uint32_t> first_array_length(const json::Value& data,
                                                std::initializer_list<std::string_view> names) {
  // The order of the names is their priority. A member that is present but no array is passed
  // over, so {"action_options": "x", "alternatives": [1, 2]} gives 2, while an empty array ends
  // the search with 0.
  for (std::string_view name : names) {
    const json::Value* v = data.find(name);
    if (v != nullptr && v->is_array()) return low_32(v->as_array().size());
  }
  return std::nullopt;
}

void snapshot_weights(const json::Value& data, derived::ObservationWeights& w) {
  if (const json::Value* memories = data.find("relevant_memories"); memories != nullptr && memories->is_array())
    w.memory_count = low_32(memories->as_array().size());

  std::optional<std::int64_t> tokens;
  // total_tokens is read only when context_tokens is missing, is no number or has no int64 value.
  for (std::string_view name : {"context_tokens", "total_tokens"}) {
    const json::Value* v = data.find(name);
    if (v != nullptr && v->is_number()) {
      tokens = v->to_int64();
      if (tokens) break;
    }
  }
  // A negative count still counts as found here, so with context_tokens at -1 neither total_tokens
  // nor gathered_context is consulted.
  if (tokens) {
    // A negative count is no count: the weight keeps what it had.
    if (*tokens >= 0) w.context_tokens = low_32(static_cast<std::uint64_t>(*tokens));
  } else if (const json::Value* gathered = data.find("gathered_context");
             gathered != nullptr && gathered->is_string()) {
    // A rough estimate of one token per four bytes, rounded down: 1000 bytes give 250, and 3 bytes
    // give 0.
    w.context_tokens = low_32(gathered->as_string().size() / 4);
  }

  if (const json::Value* history = data.find("conversation_history"); history != nullptr && history->is_array())
    w.conversation_turns = low_32(history->as_array().size());
}

void conscience_weight(const json::Value& data, derived::ObservationWeights& w) {
  // An array decides the count even when empty: "checks": [] sets 0 and the single flags below are
  // not looked at.
  if (auto n = first_array_length(data, {"checks", "ethical_checks", "check_results"})) {
    w.conscience_checks_count = n;
    return;
  }
  std::uint32_t present = 0;
  for (std::string_view name : {"entropy_passed", "coherence_passed", "optimization_veto_passed",
                                "epistemic_humility_passed", "integrity_check_passed"})
    if (data.find(name) != nullptr) ++present;
  // Presence is counted, not the outcome: entropy_passed false and coherence_passed true give 2.
  // With no flag at all the weight keeps its earlier value, so unknown stays distinct from 0.
  if (present > 0) w.conscience_checks_count = present;
}

}  // namespace

derived::Features extract_features(const json::Value& trace_json, trace::DeclaredCohortAxes declared) {
  derived::Features f;
  const json::Value* components = trace_json.find("components");
  if (components != nullptr && components->is_array()) {
    for (const json::Value& c : components->as_array()) {
      const json::Value* type_value = c.find("event_type");
      const std::string_view event_type =
          type_value != nullptr && type_value->is_string() ? std::string_view(type_value->as_string()) : "";
      const json::Value* data_member = c.find("data");
      // A component without "data" is read as its own data, so members beside event_type are
      // found, and the blob stored below is then the whole component.
      const json::Value& data = data_member != nullptr ? *data_member : c;
      const StepRule* rule = rule_for(event_type);

      if (rule != nullptr) {
        if (const json::Value* ts = c.find("timestamp"); ts != nullptr && ts->is_string()) {
          // The last readable timestamp of an event type wins, because a later component
          // overwrites the slot and a bad or missing one leaves it alone.
          if (auto instant = common::parse_rfc3339_utc(ts->as_string())) f.step_timestamps.*(rule->step) = *instant;
        }
      }

      if (event_type == "SNAPSHOT_AND_CONTEXT") {
        snapshot_weights(data, f.observation_weights);
      } else if (event_type == "ASPDMA_RESULT") {
        if (auto n = first_array_length(data, {"action_options", "evaluated_actions", "alternatives"}))
          f.observation_weights.alternatives_considered = n;
      } else if (event_type == "CONSCIENCE_RESULT") {
        conscience_weight(data, f.observation_weights);
      }

      // Runs for unknown event types too. Names keep document order and duplicates, and the first
      // one later decides model_class.
      if (const json::Value* models = data.find("models_used"); models != nullptr && models->is_array()) {
        for (const json::Value& m : models->as_array())
          if (m.is_string()) f.models_used.push_back(m.as_string());
      }

      // The first component with a given blob key keeps it, the opposite of the timestamps above.
      if (rule != nullptr && !rule->blob_key.empty() && !f.component_blobs.contains(rule->blob_key))
        f.component_blobs.insert_or_assign(std::string(rule->blob_key), data);
    }
  }
  f.model_class =
      f.models_used.empty() ? derived::ModelClass::unknown() : derived::ModelClass::named(f.models_used.front());
  // Here 0 stands both for a count of zero and for no count; the optional weight still tells them
  // apart.
  f.total_tokens = f.observation_weights.context_tokens.value_or(0);
  f.cost_estimate = 0.0;
  f.declared = std::move(declared);
  return f;
}

// Without a deployment profile the axes keep their default values.
trace::DeclaredCohortAxes declared_axes(const trace::CompleteTrace& t) {
  trace::DeclaredCohortAxes axes;
  if (const auto& p = t.deployment_profile) {
    axes.agent_role = p->agent_role;
    axes.agent_template = p->agent_template;
    axes.deployment_domain = p->deployment_domain;
    axes.deployment_type = p->deployment_type;
    axes.deployment_region = p->deployment_region;
    axes.deployment_trust_mode = p->deployment_trust_mode;
  }
  return axes;
}

}  // namespace daskor::ingest
