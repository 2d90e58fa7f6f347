// The capture client's in-flight traces: component events of one thought are
// gathered, keyed by thought id, until the thought's ACTION_RESULT completes
// the trace, which then leaves the store and belongs to the caller.
//
//   PartialTraceStore store;
//   auto outcome = store.accept(event, event.thought_id);
//   if (auto* done = std::get_if<AcceptOutcome::Complete>(&outcome.value)) seal(done->trace);
//   store.sweep_orphans(common::utc_now(), 3600);   // traces that never completed
//
// Ownership: the store owns its open traces; a completed trace is moved out.
// Thread-safety: none; each client guards its store with one lock, taken
// around accept() and sweep_orphans() only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/json.hpp"
#include "common/time.hpp"

namespace vistrel_core::capture {

// One component event as the client validated it. `data` is an empty object
// when the caller gave none.
struct ComponentEvent {
  std::string event_type;
  std::string thought_id;
  std::string timestamp;
  std::string agent_id_hash;
  std::optional<std::string> task_id;
  std::optional<std::string> trace_level;
  common::json::Value data = common::json::Object{};
};

// The fifteen event types the store recognises, with the step kind each maps to.
struct EventTypeInfo {
  std::string_view event_type;
  std::string_view component_type;
};

// The canonical entry for `event_type`, a leading "ReasoningEvent." dropped;
// nullopt for any other text.
std::optional<EventTypeInfo> recognise_event_type(std::string_view event_type) noexcept;

struct CaptureComponent {
  std::string timestamp;
  std::string agent_id_hash;  // the event's own
  common::json::Value data;
  std::uint32_t attempt_index = 0;
  std::string_view component_type;  // points into the static event-type table
  std::string_view event_type;
};

// Version stamped on every trace the store opens; its major above 2 makes the
// trace signed over its RFC 8785 form.
inline constexpr std::string_view kCaptureTraceSchemaVersion = "3.0.0";

struct CaptureTrace {
  std::string trace_id;
  std::string thought_id;
  std::string agent_id_hash;
  std::string started_at;
  std::vector<CaptureComponent> components;
  std::string trace_schema_version{kCaptureTraceSchemaVersion};
  std::optional<std::string> task_id;
  std::optional<std::string> completed_at;
  std::optional<std::string> signature;
  std::optional<std::string> signature_key_id;
  std::optional<std::string> trace_level;
  std::optional<common::json::Value> deployment_profile;
};

struct AcceptOutcome {
  struct Opened {};
  struct Appended {};
  struct Complete {
    CaptureTrace trace;
  };
  struct Rejected {
    std::string raw;  // the event type exactly as given
  };
  std::variant<Opened, Appended, Complete, Rejected> value;
};

class PartialTraceStore {
 public:
  // Adds `event` to the open trace of its thought, opening one (with
  // `trace_id`) when there is none. An unrecognised event type leaves the
  // store untouched. ACTION_RESULT completes the trace: it leaves the store
  // together with the thought's attempt counters.
  AcceptOutcome accept(ComponentEvent event, std::string trace_id);

  // Removes every open trace whose opening timestamp is not RFC 3339, or is
  // more than `max_age_secs` whole seconds before `now` (a future one never
  // is); returns how many went.
  std::uint64_t sweep_orphans(common::UtcTime now, std::uint64_t max_age_secs);

  std::size_t open_count() const noexcept { return open_.size(); }
  bool is_open(const std::string& thought_id) const { return open_.contains(thought_id); }

 private:
  std::map<std::string, CaptureTrace, std::less<>> open_;
  // (thought id, canonical event type) -> next attempt index.
  std::map<std::pair<std::string, std::string_view>, std::uint32_t, std::less<>> attempts_;

  void drop_counters(const std::string& thought_id);
};

}  // namespace vistrel_core::capture
