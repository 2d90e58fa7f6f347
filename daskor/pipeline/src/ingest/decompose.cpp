/*
 * Splits a trace into the rows to be stored: one event row per component, in component order, plus
 * one call row for each LLM_CALL component. The two lists are tied by llm_call_event, which holds
 * for each call the index of its event row; append shifts those indexes when traces are joined
 * into a batch, and llm_calls_to_store follows them to pick the calls whose events were flagged as
 * new. A component that cannot be read fails the whole trace, and no partial rows are returned.
 */
#include "daskor/ingest/decompose.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "daskor/derived/llm_call.hpp"

namespace daskor::ingest {

namespace json = common::json;

namespace {

// Compared by equality, so the stricter index rules below apply to exactly this version text.
constexpr std::string_view kVersionWithRequiredIndexes = "2.7.9";

// The first string value of `member` in the components' data, in order.
std::optional<std::string> first_text_member(const trace::CompleteTrace& t, std::string_view member) {
  for (const auto& c : t.components) {
    const json::Value* value = c.data.find(member);
    if (value != nullptr && value->is_string()) return value->as_string();
  }
  return std::nullopt;
}

// Keeps the low half of the integer and reads it as signed, so large values wrap instead of
// failing: 4294967297 becomes 1 and 2147483648 becomes -2147483648. A missing member, a non-number
// or a number with no int64 form gives none.
std::optional<std::int32_t> low_32_bits(const json::Value* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  const auto n = value->to_int64();
  if (!n) return std::nullopt;
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(*n)));
}

std::optional<double> number(const json::Value* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->to_double();
}

// A cost as its column keeps it: a cost of -0 is 0. SQLite keeps a whole
// REAL as an integer, which reads back as 0.0, and PostgreSQL keeps the
// sign, so the two backends would answer one batch differently.
std::optional<double> stored_cost(std::optional<double> usd) {
  // -0.0 compares equal to 0.0, so this test catches both and returns the positive one; an absent
  // cost stays absent rather than becoming 0.
  if (usd && *usd == 0.0) return 0.0;
  return usd;
}

// The member of an LLM_CALL component's data that its summary's reader
// refused: the one the reader's text names, else the first known member
// whose value alone does not read (tried over the required members' plainest
// values); none when neither tells. Runs only on the refusal path.
std::optional<std::string> refused_summary_member(const json::Object& data, const json::Error& refusal) {
  if (const auto* missing = refusal.get_if<json::json_error::MissingField>()) return missing->name;
  if (const auto* repeated = refusal.get_if<json::json_error::DuplicateField>()) return repeated->name;
  // These stand in for the required members, so that a trial record is not refused merely for
  // lacking one.
  const json::Object plainest{{"attempt_index", json::Value(0)},
                              {"duration_ms", json::Value(0)},
                              {"handler_name", json::Value("")},
                              {"service_name", json::Value("")},
                              {"status", json::Value("ok")}};
  const auto& names = derived::LlmCallSummary::json_record().names();
  for (const auto& member : data) {
    // A name the reader does not know is skipped, since the search is for a known member with a
    // bad value.
    if (std::find(names.begin(), names.end(), member.name) == names.end()) continue;
    json::Object alone = plainest;
    // Replaces the plain value when the member is itself a required one; otherwise it adds a sixth
    // member. Either way the tried value is the only one taken from the refused data.
    alone.insert_or_assign(member.name, member.value);
    if (!derived::LlmCallSummary::from_json_value(json::Value(std::move(alone)))) return member.name;
  }
  return std::nullopt;
}

// "events[2].trace.components[1].data.duration_ms (LLM_CALL): missing field
// `duration_ms`": where in the batch the refused summary is, its type, and
// the reader's own text.
trace::SchemaError refused_summary(std::size_t batch_position, std::size_t component, const trace::TraceComponent& c,
                                   const json::Error& refusal) {
  std::string where = fmt::format("events[{}].trace.components[{}].data", batch_position, component);
  if (auto member = refused_summary_member(c.data, refusal)) where += "." + *member;
  return trace::SchemaError::MalformedJson{
      fmt::format("{} ({}): {}", where, c.event_type.wire_name(), refusal.message())};
}

// Outside the strict version an absent attempt_index counts as 0. One that is present goes through
// component_attempt_index whatever the version, so a bad value is not hidden by the default.
tl::expected<std::uint32_t, trace::SchemaError> attempt_index_of(const json::Object& data,
                                                                 std::string_view schema_version) {
  if (!data.contains("attempt_index") && schema_version != kVersionWithRequiredIndexes) return 0u;
  return derived::component_attempt_index(data);
}

}  // namespace

void TraceRows::append(TraceRows&& more) {
  // Taken before the insert, while it is still the index the first added event will get. With 3
  // events here, added links 0 and 2 become 3 and 5.
  const std::size_t offset = events.size();
  events.insert(events.end(), std::make_move_iterator(more.events.begin()), std::make_move_iterator(more.events.end()));
  llm_calls.insert(llm_calls.end(), std::make_move_iterator(more.llm_calls.begin()),
                   std::make_move_iterator(more.llm_calls.end()));
  for (std::size_t index : more.llm_call_event) llm_call_event.push_back(offset + index);
  // The moved-from vectors still hold their emptied elements; this leaves the source with no rows
  // at all.
  more = TraceRows{};
}

ComponentCost action_result_cost(const json::Object& data) {
  ComponentCost cost;
  cost.llm_calls = low_32_bits(data.find("llm_calls"));
  cost.tokens = low_32_bits(data.find("tokens_total"));
  cost.usd = number(data.find("cost_usd"));
  // Cents count only when cost_usd is absent or not a number: cost_cents of 250 gives 2.5, but a
  // cost_usd of 0 is a value and wins over any cents.
  if (!cost.usd) {
    if (auto cents = number(data.find("cost_cents"))) cost.usd = *cents / 100.0;
  }
  cost.usd = stored_cost(cost.usd);
  return cost;
}

// The batch position serves only to say in an error where a refused summary sits; it does not
// affect the rows.
tl::expected<TraceRows, trace::SchemaError> decompose_trace(const trace::CompleteTrace& t, std::size_t batch_position) {
  const std::string_view version = t.trace_schema_version.text();
  // Both values are found before the loop and copied to each row, so components that come before
  // the one naming the agent carry the name too.
  const std::optional<std::string> agent_name = first_text_member(t, "agent_name");
  const std::optional<std::string> cognitive_state = first_text_member(t, "cognitive_state");

  TraceRows rows;
  rows.events.reserve(t.components.size());
  for (std::size_t index = 0; index < t.components.size(); ++index) {
    const trace::TraceComponent& c = t.components[index];
    auto attempt_index = attempt_index_of(c.data, version);
    if (!attempt_index) return tl::unexpected(std::move(attempt_index.error()));

    trace::TraceEventRow row;
    row.trace_id = t.trace_id;
    row.thought_id = t.thought_id;
    row.task_id = t.task_id;
    if (const json::Value* step = c.data.find("step_point"); step != nullptr && step->is_string())
      row.step_point = step->as_string();
    row.event_type = c.event_type;
    row.attempt_index = *attempt_index;
    row.ts = c.timestamp.instant();
    row.agent_name = agent_name;
    row.agent_id_hash = t.agent_id_hash;
    row.cognitive_state = cognitive_state;
    row.trace_level = t.trace_level;
    row.payload = c.data;
    if (c.event_type == trace::ReasoningEventType::ActionResult) {
      ComponentCost cost = action_result_cost(c.data);
      row.cost_llm_calls = cost.llm_calls;
      row.cost_tokens = cost.tokens;
      row.cost_usd = cost.usd;
    }
    row.signature = t.signature;
    row.signing_key_id = t.signature_key_id;
    row.signature_verified = true;
    row.schema_version = std::string(version);
    row.pii_scrubbed = false;
    if (const auto& profile = t.deployment_profile) {
      row.agent_role = profile->agent_role;
      row.agent_template = profile->agent_template;
      row.deployment_domain = profile->deployment_domain;
      row.deployment_type = profile->deployment_type;
      row.deployment_region = profile->deployment_region;
      row.deployment_trust_mode = profile->deployment_trust_mode;
    }
    // A starting value: receive_and_persist overwrites it with the source that matches its verify
    // mode.
    row.verification_source = trace::VerificationSource::daskor;
    row.cohort_scope = t.cohort_scope;
    row.cohort_target_id = t.cohort_target_id;

    if (c.event_type == trace::ReasoningEventType::LlmCall) {
      auto summary = derived::LlmCallSummary::from_json_value(json::Value(c.data));
      if (!summary) return tl::unexpected(refused_summary(batch_position, index, c, summary.error()));
      // The strict version must name the call's parent in both members. For other versions, an
      // absent parent type falls back to the component's own event type and an absent parent index
      // to its own attempt index.
      if (version == kVersionWithRequiredIndexes) {
        if (!summary->parent_event_type)
          return tl::unexpected(trace::SchemaError::MissingRequiredField{"data.parent_event_type"});
        if (!summary->parent_attempt_index)
          return tl::unexpected(trace::SchemaError::MissingRequiredField{"data.parent_attempt_index"});
      }
      trace::LlmCallRow call;
      call.trace_id = t.trace_id;
      call.thought_id = t.thought_id;
      call.task_id = t.task_id;
      call.parent_event_type =
          summary->parent_event_type ? trace::EventKind(*summary->parent_event_type) : c.event_type;
      call.parent_attempt_index = summary->parent_attempt_index.value_or(*attempt_index);
      call.attempt_index = summary->attempt_index;
      call.ts = summary->timestamp.value_or(c.timestamp.instant());
      call.duration_ms = summary->duration_ms;
      call.handler_name = std::move(summary->handler_name);
      call.service_name = std::move(summary->service_name);
      call.model = std::move(summary->model);
      call.base_url = std::move(summary->base_url);
      call.response_model = std::move(summary->response_model);
      call.prompt_tokens = summary->prompt_tokens;
      call.completion_tokens = summary->completion_tokens;
      call.prompt_bytes = summary->prompt_bytes;
      call.completion_bytes = summary->completion_bytes;
      call.cost_usd = stored_cost(summary->cost_usd);
      call.status = summary->status;
      call.error_class = std::move(summary->error_class);
      call.attempt_count = summary->attempt_count;
      call.retry_count = summary->retry_count;
      call.prompt_hash = std::move(summary->prompt_hash);
      call.prompt = std::move(summary->prompt);
      call.response_text = std::move(summary->response_text);
      rows.llm_calls.push_back(std::move(call));
      // The event row is pushed only after this, so the current size is the index it is about to
      // get. Pushing the row first would tie the call to the next event.
      rows.llm_call_event.push_back(rows.events.size());
    }
    rows.events.push_back(std::move(row));
  }
  return rows;
}

// Returns indexes into rows.llm_calls, in their order. With links {0, 2} and flags {true, false,
// false}, only call 0 is kept.
std::vector<std::size_t> llm_calls_to_store(const TraceRows& rows, const std::vector<bool>& newly_stored) {
  std::vector<std::size_t> out;
  out.reserve(rows.llm_calls.size());
  for (std::size_t i = 0; i < rows.llm_calls.size(); ++i) {
    // A call without a link gets an index just past the flags, which the next test rejects, so it
    // is left out rather than read out of range.
    const std::size_t event = i < rows.llm_call_event.size() ? rows.llm_call_event[i] : newly_stored.size();
    if (event < newly_stored.size() && newly_stored[event]) out.push_back(i);
  }
  return out;
}

}  // namespace daskor::ingest
