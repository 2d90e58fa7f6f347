// The trace reads: counts, summaries, pages, event pages, whole traces, tasks
// and LLM calls. Each decodes its JSON arguments, runs the engine's read on
// the engine's runtime with the interpreter lock released, and returns an
// int, JSON text, None or (event pages) a list of dicts.
//
// Failures: a caller the directory could not resolve raises ValueError with
// the resolution text; the read failures raise ValueError or RuntimeError
// with their code and reason (also logged, the "read error" warning); a
// result that cannot be written as JSON raises RuntimeError
// "<Record> encode: ..."; an event page's failure raises RuntimeError with
// the store's text.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/time.hpp"
#include "daskor/engine/ops/reads.hpp"
#include "frame.hpp"
#include "method_tables.hpp"

namespace daskor::ffi::python {

namespace read_methods_unit {
namespace {

namespace ops = engine::ops;
using ops::ScopedRead;

// The record as compact JSON text; a non-finite number is written as null.
template <class T>
pyffi::PyResult<pyffi::Ref> json_result(const T& value) {
  // Both steps are needed: json_text writes the record as text, and to_python turns that text into
  // a Python str. Callers therefore get a str to parse, not a dict.
  return pyffi::to_python(ops::json_text(value));
}

// Common ending of the scoped reads: a failed read becomes a Python exception through raise_error,
// and convert runs on the value of a successful one. Since convert is never reached on failure,
// the lambdas passed in need no error check of their own.
template <class T, class Convert>
pyffi::PyResult<pyffi::Ref> read_result(const ScopedRead<T>& result, Convert&& convert) {
  if (!result) return raise_error(result.error());
  return convert(*result);
}

// Keeps three outcomes apart for the single-trace reads: a failed read raises, a read that
// succeeded but found nothing gives None, and a found record gives its JSON text. A caller can
// thus tell a missing trace from a broken read without catching anything.
template <class T>
pyffi::PyResult<pyffi::Ref> optional_json(const ScopedRead<std::optional<T>>& result) {
  return read_result(result, [&](const std::optional<T>& value) -> pyffi::PyResult<pyffi::Ref> {
    if (!value) return pyffi::Ref::none();
    return json_result(*value);
  });
}

// Appended by with_caller_note to the docs of the six methods that take caller_occurrence_key_id.
// The event page, features and classifications methods have no such parameter, so their docs go
// without it. The leading blank line sets it off as a paragraph of its own.
constexpr std::string_view kCallerNote =
    "\n\nThe caller's occurrence key id is taken as given: this API trusts its in-process caller,\n"
    "and the node API authenticates before it asks.";

// ---------------------------------------------------------------------------

constexpr pyffi::Param kCountParams[] = {{"filter_json"}, {"caller_occurrence_key_id", "None"}};
constexpr pyffi::Signature kCount{"Engine", "count_traces", kCountParams};

// Unlike the other reads that take a filter, the result is a plain Python int, not JSON text. The
// filter is decoded inside the frame and before the wait, so malformed JSON ends the call before
// the read is started.
pyffi::PyResult<pyffi::Ref> count_traces(EngineHandle& engine, const pyffi::Args& args) {
  std::string filter_json;
  std::optional<std::string> caller;
  if (!args.into(filter_json, caller)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    auto filter = call.decode<read::TraceFilter>(filter_json, "TraceFilter");
    if (!filter) return pyffi::error_set();
    // The filter and caller are moved out here, which is fine because neither is used again; any
    // later use in this body would see moved-from values.
    auto counted = call.wait(ops::count_traces(call.cell(), std::move(*filter), std::move(caller)));
    return read_result(counted, [](std::int64_t n) { return pyffi::to_python(n); });
  });
}

constexpr pyffi::Param kSummaryParams[] = {{"trace_id"}, {"caller_occurrence_key_id", "None"}};
constexpr pyffi::Signature kSummary{"Engine", "get_trace_summary", kSummaryParams};

// Takes its trace id as a plain string, so there is no JSON to decode and the read is the first
// step in the frame. An unknown id is not an error here: optional_json turns the empty result into
// None.
pyffi::PyResult<pyffi::Ref> get_trace_summary(EngineHandle& engine, const pyffi::Args& args) {
  std::string trace_id;
  std::optional<std::string> caller;
  if (!args.into(trace_id, caller)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    auto found = call.wait(ops::get_trace_summary(call.cell(), std::move(trace_id), std::move(caller)));
    return optional_json(found);
  });
}

// Default texts shown for the signature. The limit of 100 is repeated as the initial value of the
// local in list_trace_summaries, and the two have to agree.
constexpr pyffi::Param kListSummariesParams[] = {
    {"filter_json"}, {"cursor_json", "None"}, {"limit", "100"}, {"caller_occurrence_key_id", "None"}};
constexpr pyffi::Signature kListSummaries{"Engine", "list_trace_summaries", kListSummariesParams};

pyffi::PyResult<pyffi::Ref> list_trace_summaries(EngineHandle& engine, const pyffi::Args& args) {
  std::string filter_json;
  std::optional<std::string> cursor_json;
  std::int64_t limit = 100;
  std::optional<std::string> caller;
  if (!args.into(filter_json, cursor_json, limit, caller)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    auto filter = call.decode<read::TraceFilter>(filter_json, "TraceFilter");
    if (!filter) return pyffi::error_set();
    // Two layers are in play: the outer result says whether decoding worked, the inner optional
    // whether a cursor was given at all. The test below catches a malformed cursor, while a cursor
    // of None passes it and reaches the read as an empty optional, which asks for the first page.
    auto decoded_cursor = call.decode_optional<read::TraceCursor>(cursor_json, "TraceCursor");
    if (!decoded_cursor) return pyffi::error_set();
    std::optional<read::TraceCursor> cursor = std::move(*decoded_cursor);
    // The limit goes on exactly as the caller gave it; a value such as 0 or 20000 is not adjusted
    // or refused at this layer.
    auto page = call.wait(
        ops::list_trace_summaries(call.cell(), std::move(*filter), std::move(cursor), limit, std::move(caller)));
    // The whole page is encoded as one JSON text, so the cursor for the next page travels inside
    // it and a caller has to parse the text to go on.
    return read_result(page, [](const ops::TraceListPage& p) { return json_result(p); });
  });
}

constexpr pyffi::Param kDetailParams[] = {{"trace_id"}, {"caller_occurrence_key_id", "None"}};
constexpr pyffi::Signature kDetail{"Engine", "get_trace_detail", kDetailParams};

// Follows the same path as get_trace_summary and differs in the operation it awaits and so in the
// record it encodes. A change to how missing traces or failures are reported belongs in
// optional_json, where it reaches both.
pyffi::PyResult<pyffi::Ref> get_trace_detail(EngineHandle& engine, const pyffi::Args& args) {
  std::string trace_id;
  std::optional<std::string> caller;
  if (!args.into(trace_id, caller)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    auto found = call.wait(ops::get_trace_detail(call.cell(), std::move(trace_id), std::move(caller)));
    return optional_json(found);
  });
}

// No default texts are listed here, unlike for list_trace_summaries: a caller with no cursor or
// occurrence key passes None explicitly, and the limit has to be stated.
constexpr pyffi::Param kTasksParams[] = {{"filter_json"}, {"cursor_json"}, {"limit"}, {"caller_occurrence_key_id"}};
constexpr pyffi::Signature kTasks{"Engine", "list_tasks", kTasksParams};

pyffi::PyResult<pyffi::Ref> list_tasks(EngineHandle& engine, const pyffi::Args& args) {
  std::string filter_json;
  std::optional<std::string> cursor_json;
  // A place to decode into, not a page size offered to callers, since the parameter table gives
  // limit no default.
  std::int64_t limit = 0;
  std::optional<std::string> caller;
  if (!args.into(filter_json, cursor_json, limit, caller)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    auto filter = call.decode<read::TaskFilter>(filter_json, "TaskFilter");
    if (!filter) return pyffi::error_set();
    // As in list_trace_summaries, a missing cursor and an undecodable one are different cases: the
    // first continues with an empty optional, the second returns with the exception set.
    auto decoded_cursor = call.decode_optional<read::TaskCursor>(cursor_json, "TaskCursor");
    if (!decoded_cursor) return pyffi::error_set();
    std::optional<read::TaskCursor> cursor = std::move(*decoded_cursor);
    auto page =
        call.wait(ops::list_tasks(call.cell(), std::move(*filter), std::move(cursor), limit, std::move(caller)));
    return read_result(page, [](const ops::TaskListPage& p) { return json_result(p); });
  });
}

// Has the same shape as kTasksParams, again without defaults. The names are the keywords Python
// callers use, and their order must match the args.into call below.
constexpr pyffi::Param kCallsParams[] = {{"filter_json"}, {"cursor_json"}, {"limit"}, {"caller_occurrence_key_id"}};
constexpr pyffi::Signature kCalls{"Engine", "list_llm_calls", kCallsParams};

// The filter and cursor types belong to this listing alone, so a cursor taken from a page of tasks
// or traces is decoded here as an LlmCallCursor and not as what it was.
pyffi::PyResult<pyffi::Ref> list_llm_calls(EngineHandle& engine, const pyffi::Args& args) {
  std::string filter_json;
  std::optional<std::string> cursor_json;
  std::int64_t limit = 0;
  std::optional<std::string> caller;
  if (!args.into(filter_json, cursor_json, limit, caller)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    auto filter = call.decode<read::LlmCallFilter>(filter_json, "LlmCallFilter");
    if (!filter) return pyffi::error_set();
    auto decoded_cursor = call.decode_optional<read::LlmCallCursor>(cursor_json, "LlmCallCursor");
    if (!decoded_cursor) return pyffi::error_set();
    std::optional<read::LlmCallCursor> cursor = std::move(*decoded_cursor);
    auto page =
        call.wait(ops::list_llm_calls(call.cell(), std::move(*filter), std::move(cursor), limit, std::move(caller)));
    return read_result(page, [](const ops::LlmCallListPage& p) { return json_result(p); });
  });
}

// ---------------------------------------------------------------------------
// Event pages.

pyffi::PyResult<void> set_item(PyObject* dict, const char* key, pyffi::PyResult<pyffi::Ref> value) {
  // A failed conversion has already left its exception pending, so it is passed up without
  // touching the dict. On success the dict takes a reference of its own and the one in value is
  // dropped on return.
  if (!value) return pyffi::error_set();
  if (PyDict_SetItemString(dict, key, value->get()) < 0) return pyffi::error_set();
  return {};
}

// Turns one stored row into a dict of Python values. The payload goes in as JSON text, not as a
// nested dict, and ts as formatted text, not as a datetime, so consumers parse both themselves.
// The keys are what Python callers look up, so renaming one breaks them.
pyffi::PyResult<pyffi::Ref> event_dict(const trace::TraceEventRow& e) {
  // PyDict_New hands over a new reference, which steal takes without adding another. It returns
  // null with the exception set when memory runs out, hence the test before d is used.
  pyffi::Ref dict = pyffi::Ref::steal(PyDict_New());
  if (!dict) return pyffi::error_set();
  PyObject* d = dict.get();
  // The && chain stops at the first item that fails and skips the conversions after it, so no
  // Python call is made on top of a pending exception.
  const bool ok = set_item(d, "event_id", pyffi::to_python(e.event_id)) &&
                  set_item(d, "trace_id", pyffi::to_python(e.trace_id)) &&
                  set_item(d, "thought_id", pyffi::to_python(e.thought_id)) &&
                  set_item(d, "task_id", pyffi::to_python(e.task_id)) &&
                  set_item(d, "step_point", pyffi::to_python(e.step_point)) &&
                  set_item(d, "event_type", pyffi::to_python(e.event_type.wire_name())) &&
                  set_item(d, "attempt_index", pyffi::to_python(e.attempt_index)) &&
                  set_item(d, "ts", pyffi::to_python(common::format_rfc3339(e.ts, common::ZoneSuffix::PlusZero))) &&
                  set_item(d, "agent_name", pyffi::to_python(e.agent_name)) &&
                  set_item(d, "agent_id_hash", pyffi::to_python(e.agent_id_hash)) &&
                  set_item(d, "cognitive_state", pyffi::to_python(e.cognitive_state)) &&
                  set_item(d, "trace_level", pyffi::to_python(trace::as_str(e.trace_level))) &&
                  set_item(d, "payload", pyffi::to_python(ops::payload_json_text(e))) &&
                  set_item(d, "cost_llm_calls", pyffi::to_python(e.cost_llm_calls)) &&
                  set_item(d, "cost_tokens", pyffi::to_python(e.cost_tokens)) &&
                  set_item(d, "cost_usd", pyffi::to_python(e.cost_usd)) &&
                  set_item(d, "signature", pyffi::to_python(e.signature)) &&
                  set_item(d, "signing_key_id", pyffi::to_python(e.signing_key_id)) &&
                  set_item(d, "signature_verified", pyffi::to_python(e.signature_verified)) &&
                  set_item(d, "schema_version", pyffi::to_python(e.schema_version)) &&
                  set_item(d, "pii_scrubbed", pyffi::to_python(e.pii_scrubbed)) &&
                  set_item(d, "agent_role", pyffi::to_python(e.agent_role)) &&
                  set_item(d, "agent_template", pyffi::to_python(e.agent_template)) &&
                  set_item(d, "deployment_domain", pyffi::to_python(e.deployment_domain)) &&
                  set_item(d, "deployment_type", pyffi::to_python(e.deployment_type)) &&
                  set_item(d, "deployment_region", pyffi::to_python(e.deployment_region)) &&
                  set_item(d, "deployment_trust_mode", pyffi::to_python(e.deployment_trust_mode));
  // The partly filled dict is released by its Ref here, so a caller sees either a complete row or
  // an exception.
  if (!ok) return pyffi::error_set();
  return dict;
}

// Worked example of paging with limit 2 over events 3, 7 and 9: after 0 gives 3 and 7, after 7
// gives 9, and after 9 gives an empty list, which ends the walk.
constexpr pyffi::Param kEventsParams[] = {{"after_event_id", "0"}, {"limit", "1000"}, {"agent_id_hash", "None"}};
constexpr pyffi::Signature kEvents{"Engine", "fetch_trace_events_page", kEventsParams};

pyffi::PyResult<pyffi::Ref> fetch_trace_events_page(EngineHandle& engine, const pyffi::Args& args) {
  std::int64_t after = 0;
  std::int64_t limit = 1000;
  std::optional<std::string> agent;
  if (!args.into(after, limit, agent)) return pyffi::error_set();
  // The return type is spelled out because the body returns a bare Ref at its end and error
  // results before that, so it could not be deduced.
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    auto page = call.wait(ops::fetch_trace_events_page(call.cell(), after, limit, std::move(agent)));
    // Event pages do not go through read_result: their failures have a mapping of their own, which
    // raises RuntimeError with the store's text.
    if (!page) return raise_event_page_error(page.error());
    // Starting empty and appending means the list never has unfilled slots, so it can be dropped
    // at any point if a later row fails. An empty page comes back as an empty list, not as None.
    pyffi::Ref list = pyffi::Ref::steal(PyList_New(0));
    if (!list) return pyffi::error_set();
    for (const trace::TraceEventRow& e : *page) {
      auto dict = event_dict(e);
      if (!dict) return pyffi::error_set();
      // PyList_Append takes its own reference, so the one in dict is released at the end of each
      // turn. A failure discards the whole list, and no shortened page is returned that could pass
      // for a full one.
      if (PyList_Append(list.get(), dict->get()) < 0) return pyffi::error_set();
    }
    return list;
  });
}

// Shared by the two signatures below, so a change here alters both get_features and
// get_classifications.
constexpr pyffi::Param kThoughtParams[] = {{"trace_id"}, {"thought_id"}};
constexpr pyffi::Signature kFeatures{"Engine", "get_features", kThoughtParams};
constexpr pyffi::Signature kClassifications{"Engine", "get_classifications", kThoughtParams};

pyffi::PyResult<pyffi::Ref> get_features(EngineHandle& engine, const pyffi::Args& args) {
  std::string trace_id;
  std::string thought_id;
  if (!args.into(trace_id, thought_id)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    auto read = call.wait(ops::read_thought_features(call.cell(), std::move(trace_id), std::move(thought_id)));
    // The order of the two tests matters: the first asks whether the read failed, the second looks
    // inside a successful result for a missing value. Dereferencing before the first test would
    // touch a result that holds an error.
    if (!read) return pyffi::raise_operation_error(read.error());
    if (!*read) return pyffi::Ref::none();
    // One dereference opens the result, the other the optional. The value skips json_result, so
    // the JSON encoding has to be done by the time the operation returns.
    return pyffi::to_python(**read);
  });
}

pyffi::PyResult<pyffi::Ref> get_classifications(EngineHandle& engine, const pyffi::Args& args) {
  std::string trace_id;
  std::string thought_id;
  if (!args.into(trace_id, thought_id)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    auto read = call.wait(ops::read_thought_classifications(call.cell(), std::move(trace_id), std::move(thought_id)));
    if (!read) return pyffi::raise_operation_error(read.error());
    // There is no None case, in contrast to get_features: rows not yet classified show up as an
    // empty array.
    return pyffi::to_python(*read);
  });
}

std::string with_caller_note(std::string_view doc) { return std::string(doc) + std::string(kCallerNote); }

}  // namespace
}  // namespace read_methods_unit

std::span<const PyMethodDef> read_methods() {
  using namespace read_methods_unit;
  // These joined texts are static because PyMethodDef keeps its doc as a bare char pointer, and a
  // local string would be gone after the return. They come before the table because its entries
  // read them while it is being initialised; the docs written as literals need no such variable.
  static const std::string count_doc = with_caller_note("Granular: count distinct trace_id matching filter.");
  static const std::string summary_doc =
      with_caller_note("Single-trace summary lookup. Returns JSON-encoded\n`TraceSummary` or `None`.");
  static const std::string list_doc = with_caller_note(
      "One page of trace summaries, newest first, as JSON `TraceListPage`; pass the page's\n"
      "`next_cursor` back as `cursor_json` for the next page. `limit` is 1 to 10000.");
  static const std::string detail_doc = with_caller_note(
      "Full trace reconstruction. Returns JSON-encoded `TraceDetail`\nor `None`. Drives "
      "`/repository/traces/{trace_id}`.");
  static const std::string tasks_doc = with_caller_note(
      "One page of tasks, newest first, each with its traces, as JSON `TaskListPage`.\n"
      "Cursor-paged; `limit` is 1 to 10000.");
  static const std::string calls_doc = with_caller_note(
      "Pages through the `vistrel.trace_llm_calls` rows. Filters compose AND-style;\n"
      "cursor-paged newest-first. Returns JSON-encoded `LlmCallListPage`.");
  static const PyMethodDef methods[] = {
      engine_method<kCount, count_traces>(count_doc),
      engine_method<kSummary, get_trace_summary>(summary_doc),
      engine_method<kListSummaries, list_trace_summaries>(list_doc),
      engine_method<kEvents, fetch_trace_events_page>(
          "One page of stored trace events in ascending event_id after `after_event_id`, at most\n"
          "`limit`, of one agent when `agent_id_hash` is given; a list of dicts. The caller drives\n"
          "the cursor: keep the largest returned `event_id` (every dict has one), pass it as\n"
          "`after_event_id`, stop when the result is empty. Use it for typed rows instead of raw\n"
          "SQL, for consumers outside the process that cannot take the read-only role, and to\n"
          "stream result sets larger than memory; ad-hoc analytics inside the service use the\n"
          "read-only role and direct SQL instead."),
      engine_method<kDetail, get_trace_detail>(detail_doc),
      engine_method<kTasks, list_tasks>(tasks_doc),
      engine_method<kCalls, list_llm_calls>(calls_doc),
      engine_method<kFeatures, get_features>(
          "Reads the typed `Features` of a (`trace_id`, `thought_id`) pair from\n"
          "`vistrel.trace_events.extracted_features`. Returns JSON-encoded `Features` or `None`: None when\n"
          "the pair has no rows or the pipeline has not yet run on them (rows from before v0.6.0, or\n"
          "ingests that skipped the pipeline)."),
      engine_method<kClassifications, get_classifications>(
          "Reads the per-component classification matches of a (`trace_id`, `thought_id`) pair from\n"
          "`vistrel.trace_events.classifications`. Returns a JSON-encoded array of arrays of\n"
          "`ContentClassMatch` (outer: per component, inner: per span match); an empty array when the\n"
          "pipeline has not yet run on those rows."),
  };
  // The span refers to the static array above, so it stays usable after the return, and repeated
  // calls give the same entries.
  return methods;
}

}  // namespace daskor::ffi::python
