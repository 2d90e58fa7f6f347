/*
 * Supplies the SQL texts that read trace_events, the column list for stored LLM calls, and the
 * functions that turn the resulting rows into typed values. A select list and its row function are
 * tied by column names: the list puts the names into the statement, and the row function looks
 * them up through a ColumnReader, whose finish yields the filled value or a failure. Stored words,
 * payload JSON and attempt numbers are checked on the way in, some failing the row and some
 * falling back to a default. Task pages take two steps: task rows are read first, then
 * attach_task_traces joins them with summaries grouped by task id.
 */
#include "daskor/store/trace_rows.hpp"

#include <limits>
#include <utility>

#include <fmt/format.h>

#include "column_reader.hpp"
#include "common/json.hpp"

namespace daskor::store {

using detail::ColumnReader;

namespace {

// The index is the resolved position of the column, so callers resolve a name first and keep the
// number for the failure they may have to report.
SqliteError conversion(std::string_view type, int index, std::string detail) {
  return SqliteError(SqliteError::Conversion{std::string(type), index, std::move(detail)});
}

// A required word of a closed set: the frame's failure for a NULL or a
// non-text value, else the conversion failure `unknown` names.
template <class T, class Find>
SqliteResult<T> read_word(const SqliteRow& row, std::string_view column, std::string_view what, Find&& find) {
  // Resolving once serves both the read and the conversion failure below, which needs a position
  // and not a name.
  auto index = row.resolve(column);
  if (!index) return common::make_unexpected(std::move(index).error());
  auto word = row.text(*index);
  if (!word) return common::make_unexpected(std::move(word).error());
  // The search yields something that tests false for an unknown word, so a stored word outside the
  // set fails the row instead of becoming some default member.
  if (auto found = find(*word)) return *found;
  return common::make_unexpected(conversion("Text", *index, fmt::format("unknown {}: {}", what, *word)));
}

SqliteResult<trace::TraceLevel> read_trace_level(const SqliteRow& row) {
  return read_word<trace::TraceLevel>(row, "trace_level", "trace_level",
                                      [](std::string_view w) { return trace::trace_level_from_str(w); });
}

// A required kind; a name this build does not know keeps its text.
SqliteResult<trace::EventKind> read_event_kind(const SqliteRow& row, std::string_view column) {
  auto name = row.text(column);
  if (!name) return common::make_unexpected(std::move(name).error());
  // No failure path is needed after the text is read: an unknown kind still converts, unlike the
  // closed sets that go through read_word.
  return trace::EventKind::from_wire_name(*name);
}

// The JSON object of a TEXT column; JSON that is no object reads as {}.
SqliteResult<common::json::Object> read_payload(const SqliteRow& row, std::string_view column) {
  auto index = row.resolve(column);
  if (!index) return common::make_unexpected(std::move(index).error());
  auto text = row.text(*index);
  if (!text) return common::make_unexpected(std::move(text).error());
  auto parsed = common::json::parse(*text);
  // Text that does not parse fails the row with the parser's message. Valid JSON of another shape
  // does not: [1] passes here and ends as an empty object below.
  if (!parsed) return common::make_unexpected(conversion("Text", *index, parsed.error().to_string()));
  if (common::json::Object* object = parsed->if_object()) return std::move(*object);
  return common::json::Object();
}

// Guards the casts to uint32. The comparison runs in 64 bits, so nothing wraps first: 0 and
// 4294967295 pass, -1 and 4294967296 do not.
bool fits_u32(std::int64_t v) { return v >= 0 && v <= std::numeric_limits<std::uint32_t>::max(); }

// Puts the prefix before every column name, so columns a and b with prefix "c." give "c.a, c.b".
// The separator depends on text already being in the result, which leaves no leading or trailing
// comma.
std::string joined(std::span<const std::string_view> columns, std::string_view prefix) {
  std::string out;
  for (std::string_view c : columns) {
    if (!out.empty()) out += ", ";
    out += prefix;
    out += c;
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Stored events.

const std::string& trace_event_select_list() {
  // Built on the first call and kept until the program ends, so the returned reference stays valid
  // for callers that hold it.
  static const std::string list = joined(kTraceEventColumns, "");
  return list;
}

// Pages forward by key: ?1 is the last event_id already seen, and the strict comparison keeps that
// row out of the next page. The limit moves with the flag, being ?2 for all agents and ?3 when ?2
// holds the agent hash, so the caller must bind according to the same flag it passed here.
const std::string& trace_event_page_sql(bool one_agent) {
  static const std::string all = fmt::format(
      "SELECT {} FROM trace_events WHERE event_id > ?1 ORDER BY event_id ASC LIMIT ?2", trace_event_select_list());
  static const std::string agent = fmt::format(
      "SELECT {} FROM trace_events WHERE event_id > ?1 AND agent_id_hash = ?2 ORDER BY event_id ASC LIMIT ?3",
      trace_event_select_list());
  return one_agent ? agent : all;
}

// Has no LIMIT: the result holds every event of the trace bound to ?1, oldest first.
const std::string& trace_components_sql() {
  // event_id breaks ties between events of one instant, so that a detail
  // lists them the same way every time.
  static const std::string sql = fmt::format(
      "SELECT {} FROM trace_events WHERE trace_id = ?1 ORDER BY ts ASC, event_id ASC", trace_event_select_list());
  return sql;
}

// Expects a row selected with trace_event_select_list, since columns are found by name. Fields
// read through an optional_ call may be absent from an event. The lambdas cover columns that need
// a check or conversion beyond a plain typed read.
SqliteResult<trace::TraceEventRow> row_to_trace_event(const SqliteRow& row) {
  trace::TraceEventRow e;
  ColumnReader r(row);
  r.int64("event_id", e.event_id);
  r.take(e.event_type, [&] { return read_event_kind(row, "event_type"); });
  r.take(e.trace_level, [&] { return read_trace_level(row); });
  r.take(e.attempt_index, [&]() -> SqliteResult<std::uint32_t> {
    auto index = row.resolve("attempt_index");
    if (!index) return common::make_unexpected(std::move(index).error());
    auto v = row.int64(*index);
    if (!v) return common::make_unexpected(std::move(v).error());
    // An out-of-range attempt fails the whole row here, whereas row_to_llm_call turns such a
    // number into 0.
    if (!fits_u32(*v))
      return common::make_unexpected(conversion("Integer", *index, fmt::format("attempt_index out of range: {}", *v)));
    return static_cast<std::uint32_t>(*v);
  });
  r.take(e.payload, [&] { return read_payload(row, "payload"); });
  r.timestamp("ts", e.ts);
  r.optional_timestamp("scrub_timestamp", e.scrub_timestamp);
  r.boolean("signature_verified", e.signature_verified);
  r.boolean("pii_scrubbed", e.pii_scrubbed);
  r.take(e.verification_source, [&] {
    return read_word<trace::VerificationSource>(row, "verification_source", "verification_source",
                                                trace::verification_source_from_str);
  });
  r.text("trace_id", e.trace_id);
  r.text("thought_id", e.thought_id);
  r.optional_text("task_id", e.task_id);
  r.optional_text("step_point", e.step_point);
  r.optional_text("agent_name", e.agent_name);
  r.text("agent_id_hash", e.agent_id_hash);
  r.optional_text("cognitive_state", e.cognitive_state);
  r.optional_int32("cost_llm_calls", e.cost_llm_calls);
  r.optional_int32("cost_tokens", e.cost_tokens);
  r.optional_real("cost_usd", e.cost_usd);
  r.text("signature", e.signature);
  r.text("signing_key_id", e.signing_key_id);
  r.text("schema_version", e.schema_version);
  r.optional_text("original_content_hash", e.original_content_hash);
  r.optional_text("scrub_signature", e.scrub_signature);
  r.optional_text("scrub_key_id", e.scrub_key_id);
  r.optional_text("agent_role", e.agent_role);
  r.optional_text("agent_template", e.agent_template);
  r.optional_text("deployment_domain", e.deployment_domain);
  r.optional_text("deployment_type", e.deployment_type);
  r.optional_text("deployment_region", e.deployment_region);
  r.optional_text("deployment_trust_mode", e.deployment_trust_mode);
  r.text("cohort_scope", e.cohort_scope);
  r.optional_text("cohort_target_id", e.cohort_target_id);
  // Must come after the last read, because it settles whether the caller gets the event or a
  // failure.
  return r.finish(std::move(e));
}

// Picks the audit members out of an action result's payload; other kinds return the
// default-constructed columns. The foreign test is separate from the comparison, so a kind this
// build does not know is turned away even if it compares equal.
AuditColumns audit_columns_of(const trace::TraceEventRow& event) {
  AuditColumns out;
  if (event.event_type != trace::ReasoningEventType::ActionResult || event.event_type.is_foreign()) return out;
  // The type is tested before the conversion, and a missing or wrongly typed member leaves its
  // column unset without affecting the other two. A sequence number stored as the string "12" is
  // therefore passed over.
  if (const common::json::Value* seq = event.payload.find("audit_sequence_number"); seq && seq->is_number())
    out.audit_sequence_number = seq->to_int64();
  if (const common::json::Value* hash = event.payload.find("audit_entry_hash"); hash && hash->is_string())
    out.audit_entry_hash = hash->as_string();
  if (const common::json::Value* sig = event.payload.find("audit_signature"); sig && sig->is_string())
    out.audit_signature = sig->as_string();
  return out;
}

// ---------------------------------------------------------------------------
// Trace summaries.

// A payload member aggregated over the events of one kind; the texts are
// joined at compile time so the column table stays constant.
#define DASKOR_PAYLOAD_AGG(agg, kind, path) \
  agg "(CASE WHEN event_type = '" kind "' THEN json_extract(payload, '$." path "') END)"

// Every expression is an aggregate, so a group of events folds into one row. The payload CASE has
// no ELSE: events of other kinds give NULL, which aggregates skip, and a trace without that kind
// gets NULL. JSON booleans extract as 1 and 0, so MIN means "all passed" (1, 0, 1 gives 0) and MAX
// means "happened at least once". AVG spreads over repeated results: 0.6 and 0.8 give 0.7. The
// array size must follow the number of entries, as a larger size would leave empty columns at the
// end.
const std::array<SummaryColumn, 34> kTraceSummaryColumns = {{
    {"trace_id", "MIN(trace_id)"},
    {"thought_id", "MIN(thought_id)"},
    {"task_id", "MIN(task_id)"},
    {"agent_id_hash", "MIN(agent_id_hash)"},
    {"agent_name", "MIN(agent_name)"},
    {"agent_role", "MIN(agent_role)"},
    {"deployment_domain", "MIN(deployment_domain)"},
    {"deployment_type", "MIN(deployment_type)"},
    {"started_at", "MIN(ts)"},
    {"completed_at", "MAX(ts)"},
    {"trace_level", "MIN(trace_level)"},
    {"schema_version", "MIN(schema_version)"},
    {"signature_verified", "MIN(signature_verified)"},
    {"cognitive_state", "MIN(cognitive_state)"},
    {"thought_type", DASKOR_PAYLOAD_AGG("MAX", "THOUGHT_START", "thought_type")},
    {"thought_depth", DASKOR_PAYLOAD_AGG("MAX", "THOUGHT_START", "thought_depth")},
    {"csdma_plausibility_score", DASKOR_PAYLOAD_AGG("AVG", "DMA_RESULTS", "csdma_plausibility_score")},
    {"dsdma_domain_alignment", DASKOR_PAYLOAD_AGG("AVG", "DMA_RESULTS", "dsdma_domain_alignment")},
    {"dsdma_domain", DASKOR_PAYLOAD_AGG("MAX", "DMA_RESULTS", "dsdma_domain")},
    {"idma_k_eff", DASKOR_PAYLOAD_AGG("AVG", "IDMA_RESULT", "idma_k_eff")},
    {"idma_correlation_risk", DASKOR_PAYLOAD_AGG("AVG", "IDMA_RESULT", "idma_correlation_risk")},
    {"idma_fragility_flag", DASKOR_PAYLOAD_AGG("MAX", "IDMA_RESULT", "idma_fragility_flag")},
    {"idma_phase", DASKOR_PAYLOAD_AGG("MAX", "IDMA_RESULT", "idma_phase")},
    {"conscience_passed", DASKOR_PAYLOAD_AGG("MIN", "CONSCIENCE_RESULT", "conscience_passed")},
    {"action_was_overridden", DASKOR_PAYLOAD_AGG("MAX", "CONSCIENCE_RESULT", "action_was_overridden")},
    {"entropy_passed", DASKOR_PAYLOAD_AGG("MIN", "CONSCIENCE_RESULT", "entropy_passed")},
    {"coherence_passed", DASKOR_PAYLOAD_AGG("MIN", "CONSCIENCE_RESULT", "coherence_passed")},
    {"optimization_veto_passed", DASKOR_PAYLOAD_AGG("MIN", "CONSCIENCE_RESULT", "optimization_veto_passed")},
    {"epistemic_humility_passed", DASKOR_PAYLOAD_AGG("MIN", "CONSCIENCE_RESULT", "epistemic_humility_passed")},
    {"selected_action", DASKOR_PAYLOAD_AGG("MAX", "ACTION_RESULT", "action_executed")},
    {"action_success", DASKOR_PAYLOAD_AGG("MIN", "ACTION_RESULT", "success")},
    {"llm_calls", "MAX(cost_llm_calls)"},
    {"tokens_total", "MAX(cost_tokens)"},
    {"cost_usd", "MAX(cost_usd)"},
}};
#undef DASKOR_PAYLOAD_AGG

// Renders entries such as "MIN(ts) AS started_at". The alias is the name row_to_trace_summary
// looks up, so renaming a table entry means changing the reader too.
const std::string& trace_summary_select_list() {
  static const std::string list = [] {
    std::string out;
    for (const SummaryColumn& c : kTraceSummaryColumns) {
      if (!out.empty()) out += ", ";
      out += fmt::format("{} AS {}", c.expression, c.name);
    }
    return out;
  }();
  return list;
}

// Keeps three states apart: NULL gives an empty optional, 0 gives false, and another integer gives
// true. For the summary, empty means that no event of the trace supplied the flag.
SqliteResult<std::optional<bool>> read_optional_flag(const SqliteRow& row, std::string_view column) {
  auto v = row.optional_int64(column);
  if (!v) return common::make_unexpected(std::move(v).error());
  // The outer result says whether the read worked, the inner optional whether the column held a
  // value.
  if (!*v) return std::optional<bool>();
  return std::optional<bool>(**v != 0);
}

// Reads one aggregated row made from trace_summary_select_list. Flags arrive as integers from MIN
// or MAX and pass through read_optional_flag, so "not reported" stays distinct from "failed".
SqliteResult<read::TraceSummary> row_to_trace_summary(const SqliteRow& row) {
  read::TraceSummary s;
  ColumnReader r(row);
  r.take(s.trace_level, [&] { return read_trace_level(row); });
  r.timestamp("started_at", s.started_at);
  r.timestamp("completed_at", s.completed_at);
  r.take(s.signature_verified, [&]() -> SqliteResult<bool> {
    auto v = row.optional_int64("signature_verified");
    if (!v) return common::make_unexpected(std::move(v).error());
    // This field is a plain bool, so NULL has to become one of the two values and counts as not
    // verified.
    return v->has_value() && **v != 0;
  });
  r.take(s.thought_depth, [&]() -> SqliteResult<std::optional<std::int32_t>> {
    auto v = row.optional_int64("thought_depth");
    if (!v) return common::make_unexpected(std::move(v).error());
    // The depth comes from payload JSON, where any number may stand. One that does not fit 32
    // bits, such as 3000000000, reads as absent and does not fail the summary.
    if (!*v || !std::in_range<std::int32_t>(**v)) return std::optional<std::int32_t>();
    return std::optional<std::int32_t>(static_cast<std::int32_t>(**v));
  });
  r.text("trace_id", s.trace_id);
  r.text("thought_id", s.thought_id);
  r.optional_text("task_id", s.task_id);
  r.text("agent_id_hash", s.agent_id_hash);
  r.optional_text("agent_name", s.agent_name);
  r.optional_text("agent_role", s.agent_role);
  r.optional_text("deployment_domain", s.deployment_domain);
  r.optional_text("deployment_type", s.deployment_type);
  r.text("schema_version", s.schema_version);
  r.optional_text("cognitive_state", s.cognitive_state);
  r.optional_text("thought_type", s.thought_type);
  r.optional_real("csdma_plausibility_score", s.csdma_plausibility_score);
  r.optional_real("dsdma_domain_alignment", s.dsdma_domain_alignment);
  r.optional_text("dsdma_domain", s.dsdma_domain);
  r.optional_real("idma_k_eff", s.idma_k_eff);
  r.optional_real("idma_correlation_risk", s.idma_correlation_risk);
  auto flag = [&](std::string_view column, std::optional<bool>& out) {
    r.take(out, [&] { return read_optional_flag(row, column); });
  };
  flag("idma_fragility_flag", s.idma_fragility_flag);
  r.optional_text("idma_phase", s.idma_phase);
  flag("conscience_passed", s.conscience_passed);
  flag("action_was_overridden", s.action_was_overridden);
  flag("entropy_passed", s.entropy_passed);
  flag("coherence_passed", s.coherence_passed);
  flag("optimization_veto_passed", s.optimization_veto_passed);
  flag("epistemic_humility_passed", s.epistemic_humility_passed);
  r.optional_text("selected_action", s.selected_action);
  flag("action_success", s.action_success);
  r.optional_int32("llm_calls", s.llm_calls);
  r.optional_int32("tokens_total", s.tokens_total);
  r.optional_real("cost_usd", s.cost_usd);
  return r.finish(std::move(s));
}

// ---------------------------------------------------------------------------
// Tasks and details.

SqliteResult<TaskRow> row_to_task(const SqliteRow& row) {
  // The names match the aliases in task_page_sql. The task id is read as required, which is why
  // that statement leaves out events without one.
  TaskRow t;
  ColumnReader r(row);
  r.timestamp("earliest_at", t.earliest_at);
  r.timestamp("latest_at", t.latest_at);
  r.text("task_id", t.task_id);
  r.optional_text("initial_observation", t.initial_observation);
  return r.finish(std::move(t));
}

// The clause arguments are spliced in as SQL, so values belong in bound placeholders. `where` is
// empty or a full clause starting with WHERE; since AND is appended to it, a top-level OR inside
// must be in parentheses. `keyset_having` is empty or a full HAVING clause, placed after GROUP BY
// because earliest_at is an aggregate that WHERE cannot test. A limit_placeholder of 3 ends the
// text with LIMIT ?3.
std::string task_page_sql(std::string_view where, std::string_view keyset_having, std::size_t limit_placeholder) {
  // Events without a task belong to no task; as a group of their own they
  // would give a task row without an id and fail the whole page.
  const std::string narrowed =
      where.empty() ? std::string("WHERE task_id IS NOT NULL") : fmt::format("{} AND task_id IS NOT NULL", where);
  // The filter acts on events before grouping, so both times span just the events it lets through.
  // Ordering by task_id after earliest_at separates tasks that began at the same instant, giving a
  // keyset condition a fixed position to continue from. The observation is NULL when no
  // THOUGHT_START event in the group has a description.
  return fmt::format(
      "SELECT task_id, MIN(ts) AS earliest_at, MAX(ts) AS latest_at, MAX(CASE WHEN event_type = 'THOUGHT_START' "
      "THEN json_extract(payload, '$.task_description') END) AS initial_observation FROM trace_events {} GROUP BY "
      "task_id {} ORDER BY earliest_at DESC, task_id DESC LIMIT ?{}",
      narrowed, keyset_having, limit_placeholder);
}

// Keeps the order of the rows, and with it the page order. The map is consumed: matched entries
// are moved out and erased, and entries for tasks not on this page remain. A task without an entry
// gets an empty trace list, as would a second row with the same id.
std::vector<read::TaskSummary<read::TraceSummary>> attach_task_traces(
    std::vector<TaskRow> rows, std::map<std::string, std::vector<read::TraceSummary>>& summaries_by_task) {
  std::vector<read::TaskSummary<read::TraceSummary>> items;
  items.reserve(rows.size());
  for (TaskRow& row : rows) {
    std::vector<read::TraceSummary> traces;
    if (auto found = summaries_by_task.find(row.task_id); found != summaries_by_task.end()) {
      traces = std::move(found->second);
      // Erasing through the iterator keeps a moved-from vector from staying in the map as if the
      // task had no traces.
      summaries_by_task.erase(found);
    }
    // The id is moved away only now, after the lookup above has used it.
    items.push_back(read::TaskSummary<read::TraceSummary>::of(
        std::move(row.task_id), std::move(row.initial_observation), row.earliest_at, row.latest_at, std::move(traces)));
  }
  return items;
}

read::TraceDetailComponent row_to_detail_component(const trace::TraceEventRow& event) {
  return read::TraceDetailComponent{event.step_point, event.event_type, event.attempt_index, event.ts, event.payload};
}

// Reads by position, so the query needs no particular column name, just the wanted text as its
// first column.
SqliteResult<std::string> read_first_column_text(const SqliteRow& row) { return row.text(0); }

// ---------------------------------------------------------------------------
// Stored LLM calls.

std::string llm_call_select_list(std::string_view alias) {
  // An alias c turns each name into c.name, which a join needs when both tables have a column of
  // that name; an empty alias leaves the names bare. The result depends on the argument, so it is
  // returned by value and not cached like the other lists.
  return joined(kLlmCallColumns, alias.empty() ? std::string() : fmt::format("{}.", alias));
}

// Expects the columns of llm_call_select_list. An unknown parent event type is kept as text, while
// an unknown status fails the row.
SqliteResult<read::LlmCallRow> row_to_llm_call(const SqliteRow& row) {
  read::LlmCallRow c;
  ColumnReader r(row);
  r.take(c.parent_event_type, [&] { return read_event_kind(row, "parent_event_type"); });
  r.take(c.status, [&] {
    return read_word<derived::LlmCallStatus>(row, "status", "llm_call status", [](std::string_view w) {
      return common::json::enum_from_name<derived::LlmCallStatus>(w);
    });
  });
  auto attempt = [&](std::string_view column, std::uint32_t& out) {
    r.take(out, [&]() -> SqliteResult<std::uint32_t> {
      auto v = row.int64(column);
      if (!v) return common::make_unexpected(std::move(v).error());
      // A number outside the uint32 range becomes 0 and the call stays readable: 7 stays 7, -1
      // gives 0. A failed read of the column is still passed on as a failure.
      return fits_u32(*v) ? static_cast<std::uint32_t>(*v) : 0u;
    });
  };
  attempt("parent_attempt_index", c.parent_attempt_index);
  attempt("attempt_index", c.attempt_index);
  r.timestamp("ts", c.ts);
  r.text("trace_id", c.trace_id);
  r.text("thought_id", c.thought_id);
  r.optional_text("task_id", c.task_id);
  // Stays a 64-bit optional, so a call without a stored parent event id is still a valid row.
  r.take(c.parent_event_id, [&] { return row.optional_int64("parent_event_id"); });
  r.real("duration_ms", c.duration_ms);
  r.text("handler_name", c.handler_name);
  r.text("service_name", c.service_name);
  r.optional_text("model", c.model);
  r.optional_text("base_url", c.base_url);
  r.optional_text("response_model", c.response_model);
  r.optional_int32("prompt_tokens", c.prompt_tokens);
  r.optional_int32("completion_tokens", c.completion_tokens);
  r.optional_int32("prompt_bytes", c.prompt_bytes);
  r.optional_int32("completion_bytes", c.completion_bytes);
  r.optional_real("cost_usd", c.cost_usd);
  r.optional_text("error_class", c.error_class);
  r.optional_int32("attempt_count", c.attempt_count);
  r.optional_int32("retry_count", c.retry_count);
  r.optional_text("prompt_hash", c.prompt_hash);
  r.optional_text("prompt", c.prompt);
  r.optional_text("response_text", c.response_text);
  return r.finish(std::move(c));
}

}  // namespace daskor::store
