/*
 * Collects component events into one open trace per thought id and hands the trace out once its
 * ACTION_RESULT arrives. An event's type is looked up in a fixed table, the event gets an attempt
 * number, and it is appended to the trace that the thought's first event opened. Open traces and
 * attempt counters live in two maps between calls, and a thought has to leave both together, on
 * completion or in the orphan sweep.
 */
#include <array>
#include <chrono>
#include <limits>

#include "vistrel_core/capture/partial_trace_store.hpp"

namespace vistrel_core::capture {

namespace {

constexpr std::string_view kReasoningEventPrefix = "ReasoningEvent.";
constexpr std::string_view kActionResult = "ACTION_RESULT";

constexpr std::array<EventTypeInfo, 15> kEventTypes = {{
    {"THOUGHT_START", "observation"},
    {"SNAPSHOT_AND_CONTEXT", "context"},
    {"DMA_RESULTS", "rationale"},
    {"IDMA_RESULT", "rationale"},
    {"ASPDMA_RESULT", "rationale"},
    {"TSASPDMA_RESULT", "rationale"},
    {"VERB_SECOND_PASS_RESULT", "verb_second_pass"},
    {"CONSCIENCE_RESULT", "conscience"},
    {kActionResult, "action"},
    {"LLM_CALL", "llm_call"},
    {"DEFERRAL_ROUTED", "deferral_routed"},
    {"DEFERRAL_RECEIVED", "deferral_received"},
    {"DEFERRAL_RESOLVED", "deferral_resolved"},
    {"GRATITUDE_SIGNALED", "gratitude_signaled"},
    {"CREDIT_GENERATED", "credit_generated"},
}};

}  // namespace

std::optional<EventTypeInfo> recognise_event_type(std::string_view event_type) noexcept {
  // The prefix alone is not an event type.
  if (event_type.size() > kReasoningEventPrefix.size() && event_type.starts_with(kReasoningEventPrefix))
    event_type.remove_prefix(kReasoningEventPrefix.size());
  for (const auto& info : kEventTypes)
    if (info.event_type == event_type) return info;
  return std::nullopt;
}

AcceptOutcome PartialTraceStore::accept(ComponentEvent event, std::string trace_id) {
  const auto info = recognise_event_type(event.event_type);
  if (!info) return AcceptOutcome{AcceptOutcome::Rejected{std::move(event.event_type)}};

  // The key uses the table's name, so "ReasoningEvent.LLM_CALL" and "LLM_CALL" of one thought
  // share a counter: the first gets attempt_index 0, the next 1.
  auto counter = attempts_.try_emplace(std::pair{event.thought_id, info->event_type}, 0u).first;
  const std::uint32_t attempt_index = counter->second++;

  auto open = open_.find(event.thought_id);
  const bool opened = open == open_.end();
  if (opened) {
    CaptureTrace trace;
    trace.trace_id = std::move(trace_id);
    trace.thought_id = event.thought_id;
    trace.agent_id_hash = event.agent_id_hash;
    trace.started_at = event.timestamp;
    open = open_.emplace(event.thought_id, std::move(trace)).first;
  }
  CaptureTrace& trace = open->second;
  // The first value given wins; a later event cannot change the task id or trace level.
  if (!trace.task_id && event.task_id) trace.task_id = event.task_id;
  if (!trace.trace_level && event.trace_level) trace.trace_level = event.trace_level;

  const bool completes = info->event_type == kActionResult;
  if (completes) trace.completed_at = event.timestamp;
  trace.components.push_back(CaptureComponent{std::move(event.timestamp), std::move(event.agent_id_hash),
                                              std::move(event.data), attempt_index, info->component_type,
                                              info->event_type});
  if (!completes) {
    if (opened) return AcceptOutcome{AcceptOutcome::Opened{}};
    return AcceptOutcome{AcceptOutcome::Appended{}};
  }
  // `trace` refers into the map, so its contents must be moved out before the erase destroys them.
  CaptureTrace done = std::move(trace);
  open_.erase(open);
  drop_counters(done.thought_id);
  return AcceptOutcome{AcceptOutcome::Complete{std::move(done)}};
}

void PartialTraceStore::drop_counters(const std::string& thought_id) {
  // A default-constructed view sorts before any type name, so the search lands on the thought's
  // first counter.
  auto first = attempts_.lower_bound(std::pair<std::string, std::string_view>{thought_id, std::string_view()});
  auto last = first;
  while (last != attempts_.end() && last->first.first == thought_id) ++last;
  attempts_.erase(first, last);
}

std::uint64_t PartialTraceStore::sweep_orphans(common::UtcTime now, std::uint64_t max_age_secs) {
  // Without the cap, a huge age would turn negative in the signed cast and make fresh traces
  // stale.
  const auto limit = static_cast<std::int64_t>(
      std::min<std::uint64_t>(max_age_secs, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
  std::uint64_t removed = 0;
  for (auto it = open_.begin(); it != open_.end();) {
    const auto started = common::parse_rfc3339_utc(it->second.started_at);
    bool stale = !started;
    if (started) {
      const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - *started).count();
      // Age is cut to whole seconds and must exceed the limit: with 3600, a trace aged 3600.9 s
      // stays and one aged 3601 s goes.
      stale = age > limit;
    }
    if (!stale) {
      ++it;
      continue;
    }
    // The id is copied because erasing the entry destroys the key that drop_counters still needs.
    const std::string thought_id = it->first;
    it = open_.erase(it);
    drop_counters(thought_id);
    ++removed;
  }
  return removed;
}

}  // namespace vistrel_core::capture
