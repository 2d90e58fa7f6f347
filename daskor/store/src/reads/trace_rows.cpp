/*
 * Turns database rows into trace events, trace summaries, tasks and LLM calls, and builds the
 * select lists and some whole statements that fetch them from SQLite or PostgreSQL. The mappers
 * read columns by name, so a select list and its mapper must change together: an alias renamed in
 * one is no longer found by the other. Every mapper passes its column reads through a FirstFailure
 * and ends in finish, which gives either the filled struct or the first error. Summary and task
 * lists are made of aggregates, so the statement around them has to group its rows. Where the
 * dialects differ in types or syntax, the difference is settled in the SQL text, so that one
 * mapper serves both.
 */
#include "daskor/store/reads/trace_rows.hpp"

#include <limits>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "common/json.hpp"

namespace daskor::store {

namespace trace_rows_detail {

// Marks a value that was read but can't be used. The reads tell this error kind from a failed
// statement and word it as a row map failure.
db::DbError decode(std::string_view column, std::string text) {
  return db::DbError(db::DbError::Decode{std::string(column), std::move(text)});
}

// Keeps the first failed read of a mapper, which reads its columns in a
// fixed order and reports the first one that failed.
class FirstFailure {
 public:
  // T is deduced from `out` alone, since type_identity_t keeps `value` out of deduction. The
  // argument is evaluated before the call, so a column is still read after an earlier failure;
  // just its result is dropped.
  template <class T>
  void operator()(T& out, db::DbResult<std::type_identity_t<T>> value) {
    // Later errors must not replace the first one, and `out` keeps its default. That is harmless
    // because finish then discards the whole struct.
    if (error_) return;
    if (!value) {
      error_ = std::move(value).error();
      return;
    }
    out = std::move(*value);
  }
  // For mappers that act on a value, or return an error of their own, before finish is reached.
  bool failed() const noexcept { return error_.has_value(); }

  // Call it once, as the mapper's last step, since it moves the error out. Pass an rvalue: an
  // lvalue would make T a reference type.
  template <class T>
  db::DbResult<T> finish(T&& value) {
    if (error_) return common::make_unexpected(std::move(*error_));
    return std::forward<T>(value);
  }

 private:
  // Empty as long as every read so far has succeeded; set at most once.
  std::optional<db::DbError> error_;
};

// A required word of a closed set; any other word fails with `refusal`
// followed by it ("unknown trace_level: ").
template <class T, class Find>
db::DbResult<T> read_word(db::DbRow& row, std::string_view column, std::string_view refusal, Find&& find) {
  auto word = row.text(column);
  if (!word) return common::make_unexpected(std::move(word).error());
  // `find` gives an optional-like result, empty for a word outside the set. The word is then
  // quoted in the error, so the message shows what the row held.
  if (auto found = find(*word)) return *found;
  return common::make_unexpected(decode(column, fmt::format("{}{}", refusal, *word)));
}

db::DbResult<trace::TraceLevel> read_trace_level(db::DbRow& row) {
  return read_word<trace::TraceLevel>(
      row, "trace_level", "unknown trace_level: ", [](std::string_view w) { return trace::trace_level_from_str(w); });
}

// The start of a verification source's refusal: SQLite's mapping names the
// word alone, PostgreSQL's the table it read it from.
std::string_view unknown_verification_source(db::SqlDialect dialect) {
  return dialect == db::SqlDialect::sqlite ? "unknown verification_source: "
                                           : "unknown verification_source in trace_events row: ";
}

// An attempt index no event has: PostgreSQL's INT column holds none above
// 32 bits, so its only such value is a negative one, which no write makes.
std::string attempt_index_refusal(db::SqlDialect dialect, std::int64_t attempt) {
  // For -1, PostgreSQL gets "attempt_index -1 negative" with the schema remark, SQLite
  // "attempt_index out of range: -1". Callers come here after fits_u32 has refused the value.
  if (dialect == db::SqlDialect::postgres && attempt < 0)
    return fmt::format("attempt_index {} negative — schema CHECK should have rejected", attempt);
  return fmt::format("attempt_index out of range: {}", attempt);
}

// A required kind; a name this build does not know keeps its text.
db::DbResult<trace::EventKind> read_event_kind(db::DbRow& row, std::string_view column) {
  auto name = row.text(column);
  if (!name) return common::make_unexpected(std::move(name).error());
  return trace::EventKind::from_wire_name(*name);
}

// The JSON object of a text or jsonb column; JSON that is no object reads as {}.
db::DbResult<common::json::Object> read_payload(db::DbRow& row) {
  auto text = row.text("payload");
  if (!text) return common::make_unexpected(std::move(text).error());
  // Text that does not parse fails the row. Text that parses to something other than an object,
  // such as [1,2], does not: it reaches the last return and reads as an empty object.
  auto parsed = common::json::parse(*text);
  if (!parsed) return common::make_unexpected(decode("payload", parsed.error().to_string()));
  if (common::json::Object* object = parsed->if_object()) return std::move(*object);
  return common::json::Object();
}

// Admits 0 to 4294967295. The 32-bit maximum widens to int64 for the comparison, so no negative
// value slips through as a large unsigned one.
bool fits_u32(std::int64_t v) { return v >= 0 && v <= std::numeric_limits<std::uint32_t>::max(); }

// Has three outcomes: NULL is absent, a value within 32 bits is kept, and one outside fails the
// row instead of being cut down to a wrong number.
db::DbResult<std::optional<std::int32_t>> read_optional_int32(db::DbRow& row, std::string_view column) {
  auto v = row.optional_int64(column);
  if (!v) return common::make_unexpected(std::move(v).error());
  if (!*v) return std::optional<std::int32_t>();
  // 2147483647 passes; 2147483648 is refused, with the column and the value in the error.
  if (!std::in_range<std::int32_t>(**v))
    return common::make_unexpected(decode(column, fmt::format("{} out of range for a 32-bit integer", **v)));
  return std::optional<std::int32_t>(static_cast<std::int32_t>(**v));
}

// NULL reads as absent; SQLite's json_extract gives a JSON flag as 0 / 1,
// PostgreSQL a boolean.
db::DbResult<std::optional<bool>> read_optional_flag(db::DbRow& row, std::string_view column) {
  return row.optional_boolean(column);
}

// Puts the prefix before each name: columns a and b with prefix "lc." give "lc.a, lc.b".
std::string joined(std::span<const std::string_view> columns, std::string_view prefix) {
  std::string out;
  for (std::string_view c : columns) {
    if (!out.empty()) out += ", ";
    out += prefix;
    out += c;
  }
  return out;
}

}  // namespace trace_rows_detail

using trace_rows_detail::FirstFailure;

// ---------------------------------------------------------------------------
// Stored events.

const std::string& trace_event_select_list(db::SqlDialect dialect) {
  // Both texts are built on the first call, whichever dialect asks, and live until the program
  // ends, so the returned reference stays valid.
  static const std::string sqlite = trace_rows_detail::joined(kTraceEventColumns, "");
  static const std::string postgres = [] {
    std::string list = trace_rows_detail::joined(kTraceEventColumns, "");
    // The commas on both sides make this match the whole column name and not a part of a longer
    // one. So payload must stand between two other columns in kTraceEventColumns: as the first or
    // last it is not found, and replace throws on the npos position.
    const std::string_view payload = ", payload, ";
    // The stored payload_text wins, and the jsonb column is rendered as text where that is NULL.
    // The alias keeps the name that read_payload asks for.
    list.replace(list.find(payload), payload.size(), ", COALESCE(payload_text, payload::text) AS payload, ");
    return list;
  }();
  return dialect == db::SqlDialect::postgres ? postgres : sqlite;
}

namespace {

// One text of each dialect, made once.
template <class Make>
const std::string& by_dialect(db::SqlDialect dialect, Make make) {
  // These statics exist once per type of Make, and every lambda expression has its own type, so
  // two statements never share a text. Make runs just once per dialect: a lambda that captured
  // something varying between calls would keep the first call's value for good.
  static const std::string sqlite = make(db::SqlDialect::sqlite);
  static const std::string postgres = make(db::SqlDialect::postgres);
  return dialect == db::SqlDialect::postgres ? postgres : sqlite;
}

}  // namespace

// The values must be bound in the order after-id, agent if any, limit, because the limit is $3
// with an agent and $2 without. The after-id is exclusive: with events 41, 43 and 44, after 40 and
// limit 2 the page holds 41 and 43, and passing 43 next gives 44.
const std::string& trace_event_page_sql(db::SqlDialect dialect, bool one_agent) {
  // Branching outside the lambdas gives each form its own cached text; one lambda capturing
  // one_agent would freeze whichever form was asked for first.
  if (one_agent)
    return by_dialect(dialect, [](db::SqlDialect d) {
      return fmt::format(
          "SELECT {} FROM vistrel.trace_events WHERE event_id > $1 AND agent_id_hash = $2 ORDER BY event_id ASC "
          "LIMIT $3",
          trace_event_select_list(d));
    });
  return by_dialect(dialect, [](db::SqlDialect d) {
    return fmt::format("SELECT {} FROM vistrel.trace_events WHERE event_id > $1 ORDER BY event_id ASC LIMIT $2",
                       trace_event_select_list(d));
  });
}

// Takes the trace id as $1 and carries no reader scope condition. trace_detail_on builds its own
// statement, in the same order, with the scope added.
const std::string& trace_components_sql(db::SqlDialect dialect) {
  // event_id breaks ties between events of one instant, so that a detail
  // lists them the same way every time.
  return by_dialect(dialect, [](db::SqlDialect d) {
    return fmt::format("SELECT {} FROM vistrel.trace_events WHERE trace_id = $1 ORDER BY ts ASC, event_id ASC",
                       trace_event_select_list(d));
  });
}

// Expects the columns of trace_event_select_list. The order of the reads decides which error is
// reported when several columns are bad, so moving a line changes the message for such a row.
db::DbResult<trace::TraceEventRow> row_to_trace_event(db::DbRow& row) {
  using namespace trace_rows_detail;
  trace::TraceEventRow e;
  FirstFailure r;
  r(e.event_id, row.int64("event_id"));
  r(e.event_type, read_event_kind(row, "event_type"));
  r(e.trace_level, read_trace_level(row));
  // The range check below returns at once instead of going through `r`. Without this guard a bad
  // attempt_index would be reported in place of an earlier failure, such as an unknown
  // trace_level.
  if (!r.failed()) {
    auto attempt = row.int64("attempt_index");
    if (attempt && !fits_u32(*attempt))
      return common::make_unexpected(decode("attempt_index", attempt_index_refusal(row.dialect(), *attempt)));
    // Holds the 64-bit value until the cast, which loses nothing because fits_u32 has passed. If
    // the column read itself failed, this stays 0 and finish drops the row.
    std::int64_t value = 0;
    r(value, std::move(attempt));
    e.attempt_index = static_cast<std::uint32_t>(value);
  }
  r(e.payload, read_payload(row));
  r(e.ts, row.time("ts"));
  r(e.scrub_timestamp, row.optional_time("scrub_timestamp"));
  r(e.signature_verified, row.boolean("signature_verified"));
  r(e.pii_scrubbed, row.boolean("pii_scrubbed"));
  r(e.verification_source,
    read_word<trace::VerificationSource>(row, "verification_source", unknown_verification_source(row.dialect()),
                                         trace::verification_source_from_str));
  r(e.trace_id, row.text("trace_id"));
  r(e.thought_id, row.text("thought_id"));
  r(e.task_id, row.optional_text("task_id"));
  r(e.step_point, row.optional_text("step_point"));
  r(e.agent_name, row.optional_text("agent_name"));
  r(e.agent_id_hash, row.text("agent_id_hash"));
  r(e.cognitive_state, row.optional_text("cognitive_state"));
  r(e.cost_llm_calls, read_optional_int32(row, "cost_llm_calls"));
  r(e.cost_tokens, read_optional_int32(row, "cost_tokens"));
  r(e.cost_usd, row.optional_real("cost_usd"));
  r(e.signature, row.text("signature"));
  r(e.signing_key_id, row.text("signing_key_id"));
  r(e.schema_version, row.text("schema_version"));
  r(e.original_content_hash, row.optional_text("original_content_hash"));
  r(e.scrub_signature, row.optional_text("scrub_signature"));
  r(e.scrub_key_id, row.optional_text("scrub_key_id"));
  r(e.agent_role, row.optional_text("agent_role"));
  r(e.agent_template, row.optional_text("agent_template"));
  r(e.deployment_domain, row.optional_text("deployment_domain"));
  r(e.deployment_type, row.optional_text("deployment_type"));
  r(e.deployment_region, row.optional_text("deployment_region"));
  r(e.deployment_trust_mode, row.optional_text("deployment_trust_mode"));
  r(e.cohort_scope, row.text("cohort_scope"));
  r(e.cohort_target_id, row.optional_text("cohort_target_id"));
  return r.finish(std::move(e));
}

// Gives empty columns for any event that is not an action result, and for a kind flagged as
// foreign. The three members are taken independently: one that is missing or of the wrong JSON
// type stays unset and does not affect the others.
AuditColumns audit_columns_of(const trace::TraceEventRow& event) {
  AuditColumns out;
  if (event.event_type != trace::ReasoningEventType::ActionResult || event.event_type.is_foreign()) return out;
  // The type test comes before the conversion, so a sequence number stored as the string "7"
  // counts as absent and is no error.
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

namespace trace_rows_detail {

// Names the SQL aggregate for a fold. With flags 1, 0, 1 MIN gives 0 (not all) and MAX gives 1
// (any). PostgreSQL has no MIN or MAX over booleans, hence BOOL_AND and BOOL_OR. All of these skip
// NULLs and give NULL when nothing else is left.
std::string_view fold_name(db::SqlDialect d, PayloadFold fold) {
  const bool sqlite = d == db::SqlDialect::sqlite;
  switch (fold) {
    case PayloadFold::min: return "MIN";
    case PayloadFold::max: return "MAX";
    case PayloadFold::avg: return "AVG";
    // SQLite keeps flags as 0 / 1.
    case PayloadFold::all: return sqlite ? "MIN" : "BOOL_AND";
    case PayloadFold::any: return sqlite ? "MAX" : "BOOL_OR";
  }
  return "MAX";
}

// A payload member as the dialect reads it: SQLite's json_extract hands over
// whatever type is stored; PostgreSQL's is typed, a member of another JSON
// type reading as NULL.
std::string payload_member(db::SqlDialect d, std::string_view key, PayloadType type) {
  // The type is ignored here, so a summary's mapper sees whatever the JSON held. The key is
  // spliced into the statement and not bound, in both dialects, so it must be a fixed name without
  // quotes.
  if (d == db::SqlDialect::sqlite) return fmt::format("json_extract(payload, '$.{}')", key);
  switch (type) {
    // This operator gives text for other JSON types too: the number 3 reads as '3', while a JSON
    // null reads as NULL.
    case PayloadType::text: return fmt::format("payload->>'{}'", key);
    case PayloadType::real:
      // The type test guards the cast: a string such as "high" would otherwise raise an error and
      // fail the whole statement, not just this value.
      return fmt::format("CASE WHEN jsonb_typeof(payload->'{0}') = 'number' THEN (payload->>'{0}')::float8 END", key);
    case PayloadType::flag:
      return fmt::format("CASE WHEN jsonb_typeof(payload->'{0}') = 'boolean' THEN (payload->>'{0}')::bool END", key);
    case PayloadType::integer:
      // The doubled braces are fmt's escape, leaving {1,10} in the pattern. 3 is kept; 3.5 fails
      // the pattern, and 2147483648 matches it but fails the range, so both read as NULL.
      return fmt::format(
          "CASE WHEN jsonb_typeof(payload->'{0}') = 'number' AND (payload->>'{0}') ~ '^-?[0-9]{{1,10}}$' AND "
          "(payload->>'{0}')::int8 BETWEEN -2147483648 AND 2147483647 THEN (payload->>'{0}')::int8::int END",
          key);
  }
  return "NULL";
}

// Either `column` is set, or `event_kind` and `member` are; summary_list_of decides by whether
// `column` is empty. `type` matters for payload members alone.
struct SummaryItem {
  std::string_view name;
  PayloadFold fold;
  std::string_view column;      // a column of the events, or
  std::string_view event_kind;  // a payload member of the events of this kind
  std::string_view member;
  PayloadType type = PayloadType::text;
};

// Each name is the alias that row_to_trace_summary reads, and it may differ from its source:
// selected_action comes from the member action_executed. Page statements also order by started_at.
// Costs are folded by MAX, not summed, so events with 2 and 5 calls give 5. One unverified event
// makes the whole trace's signature_verified false.
constexpr SummaryItem kSummaryItems[] = {
    {"trace_id", PayloadFold::min, "trace_id", {}, {}},
    {"thought_id", PayloadFold::min, "thought_id", {}, {}},
    {"task_id", PayloadFold::min, "task_id", {}, {}},
    {"agent_id_hash", PayloadFold::min, "agent_id_hash", {}, {}},
    {"agent_name", PayloadFold::min, "agent_name", {}, {}},
    {"agent_role", PayloadFold::min, "agent_role", {}, {}},
    {"deployment_domain", PayloadFold::min, "deployment_domain", {}, {}},
    {"deployment_type", PayloadFold::min, "deployment_type", {}, {}},
    {"started_at", PayloadFold::min, "ts", {}, {}},
    {"completed_at", PayloadFold::max, "ts", {}, {}},
    {"trace_level", PayloadFold::min, "trace_level", {}, {}},
    {"schema_version", PayloadFold::min, "schema_version", {}, {}},
    {"signature_verified", PayloadFold::all, "signature_verified", {}, {}},
    {"cognitive_state", PayloadFold::min, "cognitive_state", {}, {}},
    {"thought_type", PayloadFold::max, {}, "THOUGHT_START", "thought_type"},
    {"thought_depth", PayloadFold::max, {}, "THOUGHT_START", "thought_depth", PayloadType::integer},
    {"csdma_plausibility_score", PayloadFold::avg, {}, "DMA_RESULTS", "csdma_plausibility_score", PayloadType::real},
    {"dsdma_domain_alignment", PayloadFold::avg, {}, "DMA_RESULTS", "dsdma_domain_alignment", PayloadType::real},
    {"dsdma_domain", PayloadFold::max, {}, "DMA_RESULTS", "dsdma_domain"},
    {"idma_k_eff", PayloadFold::avg, {}, "IDMA_RESULT", "idma_k_eff", PayloadType::real},
    {"idma_correlation_risk", PayloadFold::avg, {}, "IDMA_RESULT", "idma_correlation_risk", PayloadType::real},
    {"idma_fragility_flag", PayloadFold::any, {}, "IDMA_RESULT", "idma_fragility_flag", PayloadType::flag},
    {"idma_phase", PayloadFold::max, {}, "IDMA_RESULT", "idma_phase"},
    {"conscience_passed", PayloadFold::all, {}, "CONSCIENCE_RESULT", "conscience_passed", PayloadType::flag},
    {"action_was_overridden", PayloadFold::any, {}, "CONSCIENCE_RESULT", "action_was_overridden", PayloadType::flag},
    {"entropy_passed", PayloadFold::all, {}, "CONSCIENCE_RESULT", "entropy_passed", PayloadType::flag},
    {"coherence_passed", PayloadFold::all, {}, "CONSCIENCE_RESULT", "coherence_passed", PayloadType::flag},
    {"optimization_veto_passed",
     PayloadFold::all,
     {},
     "CONSCIENCE_RESULT",
     "optimization_veto_passed",
     PayloadType::flag},
    {"epistemic_humility_passed",
     PayloadFold::all,
     {},
     "CONSCIENCE_RESULT",
     "epistemic_humility_passed",
     PayloadType::flag},
    {"selected_action", PayloadFold::max, {}, "ACTION_RESULT", "action_executed"},
    {"action_success", PayloadFold::all, {}, "ACTION_RESULT", "success", PayloadType::flag},
    {"llm_calls", PayloadFold::max, "cost_llm_calls", {}, {}},
    {"tokens_total", PayloadFold::max, "cost_tokens", {}, {}},
    {"cost_usd", PayloadFold::max, "cost_usd", {}, {}},
};

std::string summary_list_of(db::SqlDialect d) {
  std::string out;
  for (const SummaryItem& item : kSummaryItems) {
    if (!out.empty()) out += ", ";
    // started_at becomes "MIN(ts) AS started_at", while on SQLite thought_type becomes a MAX over
    // a CASE that reads the member from THOUGHT_START events.
    const std::string value = item.column.empty() ? payload_fold(d, item.fold, item.event_kind, item.member, item.type)
                                                  : fmt::format("{}({})", fold_name(d, item.fold), item.column);
    out += fmt::format("{} AS {}", value, item.name);
  }
  return out;
}

}  // namespace trace_rows_detail

std::string payload_fold(db::SqlDialect d, PayloadFold fold, std::string_view event_kind, std::string_view member,
                         PayloadType type) {
  using namespace trace_rows_detail;
  const std::string value = payload_member(d, member, type);
  // SQLite's plans were tuned on the CASE form; PostgreSQL filters the aggregate.
  if (d == db::SqlDialect::sqlite)
    return fmt::format("{}(CASE WHEN event_type = '{}' THEN {} END)", fold_name(d, fold), event_kind, value);
  return fmt::format("{}({}) FILTER (WHERE event_type = '{}')", fold_name(d, fold), value, event_kind);
}

const std::string& trace_summary_select_list(db::SqlDialect dialect) {
  static const std::string sqlite = trace_rows_detail::summary_list_of(db::SqlDialect::sqlite);
  static const std::string postgres = trace_rows_detail::summary_list_of(db::SqlDialect::postgres);
  return dialect == db::SqlDialect::sqlite ? sqlite : postgres;
}

// Expects the aliases of trace_summary_select_list; further columns do no harm, which lets the
// task page add its own to the same row. Many fields are optional because an aggregate is NULL
// when the trace has no event of the kind it reads.
db::DbResult<read::TraceSummary> row_to_trace_summary(db::DbRow& row) {
  using namespace trace_rows_detail;
  read::TraceSummary s;
  FirstFailure r;
  r(s.trace_level, read_trace_level(row));
  r(s.started_at, row.time("started_at"));
  r(s.completed_at, row.time("completed_at"));
  // A NULL aggregate counts as not verified, so a trace is shown as verified only on a stored
  // true.
  std::optional<bool> verified;
  r(verified, row.optional_boolean("signature_verified"));
  s.signature_verified = verified.value_or(false);
  std::optional<std::int64_t> depth;
  r(depth, row.optional_int64("thought_depth"));
  // A depth beyond 32 bits is left absent and does not fail the row. This matches the PostgreSQL
  // expression, which already gives NULL there: 3000000000 shows no depth in either dialect.
  if (depth && std::in_range<std::int32_t>(*depth)) s.thought_depth = static_cast<std::int32_t>(*depth);
  r(s.trace_id, row.text("trace_id"));
  r(s.thought_id, row.text("thought_id"));
  r(s.task_id, row.optional_text("task_id"));
  r(s.agent_id_hash, row.text("agent_id_hash"));
  r(s.agent_name, row.optional_text("agent_name"));
  r(s.agent_role, row.optional_text("agent_role"));
  r(s.deployment_domain, row.optional_text("deployment_domain"));
  r(s.deployment_type, row.optional_text("deployment_type"));
  r(s.schema_version, row.text("schema_version"));
  r(s.cognitive_state, row.optional_text("cognitive_state"));
  r(s.thought_type, row.optional_text("thought_type"));
  r(s.csdma_plausibility_score, row.optional_real("csdma_plausibility_score"));
  r(s.dsdma_domain_alignment, row.optional_real("dsdma_domain_alignment"));
  r(s.dsdma_domain, row.optional_text("dsdma_domain"));
  r(s.idma_k_eff, row.optional_real("idma_k_eff"));
  r(s.idma_correlation_risk, row.optional_real("idma_correlation_risk"));
  r(s.idma_fragility_flag, read_optional_flag(row, "idma_fragility_flag"));
  r(s.idma_phase, row.optional_text("idma_phase"));
  r(s.conscience_passed, read_optional_flag(row, "conscience_passed"));
  r(s.action_was_overridden, read_optional_flag(row, "action_was_overridden"));
  r(s.entropy_passed, read_optional_flag(row, "entropy_passed"));
  r(s.coherence_passed, read_optional_flag(row, "coherence_passed"));
  r(s.optimization_veto_passed, read_optional_flag(row, "optimization_veto_passed"));
  r(s.epistemic_humility_passed, read_optional_flag(row, "epistemic_humility_passed"));
  r(s.selected_action, row.optional_text("selected_action"));
  r(s.action_success, read_optional_flag(row, "action_success"));
  // Unlike the depth above, a count outside 32 bits fails the row.
  r(s.llm_calls, read_optional_int32(row, "llm_calls"));
  r(s.tokens_total, read_optional_int32(row, "tokens_total"));
  r(s.cost_usd, row.optional_real("cost_usd"));
  return r.finish(std::move(s));
}

// ---------------------------------------------------------------------------
// Tasks and details.

db::DbResult<TaskRow> row_to_task(db::DbRow& row) {
  // Reads what task_select_list names. The observation is optional, since a task may have no
  // admitted THOUGHT_START event carrying a description.
  TaskRow t;
  FirstFailure r;
  r(t.earliest_at, row.time("earliest_at"));
  r(t.latest_at, row.time("latest_at"));
  r(t.task_id, row.text("task_id"));
  r(t.initial_observation, row.optional_text("initial_observation"));
  return r.finish(std::move(t));
}

// The bare task_id requires GROUP BY task_id, and the task page orders by the alias earliest_at.
// Where a task has several descriptions, MAX picks the greatest as text, which need not be the
// earliest.
std::string task_select_list(db::SqlDialect dialect) {
  return fmt::format("task_id, MIN(ts) AS earliest_at, MAX(ts) AS latest_at, {} AS initial_observation",
                     payload_fold(dialect, PayloadFold::max, "THOUGHT_START", "task_description", PayloadType::text));
}

// Keeps the order of `rows` and empties the map as it goes. With rows t2, t1 and traces under t1
// and t3, t2 gets an empty list, t1 gets its traces, and t3 stays behind in the map.
std::vector<read::TaskSummary<read::TraceSummary>> attach_task_traces(
    std::vector<TaskRow> rows, std::map<std::string, std::vector<read::TraceSummary>>& summaries_by_task) {
  std::vector<read::TaskSummary<read::TraceSummary>> items;
  items.reserve(rows.size());
  for (TaskRow& row : rows) {
    std::vector<read::TraceSummary> traces;
    if (auto found = summaries_by_task.find(row.task_id); found != summaries_by_task.end()) {
      traces = std::move(found->second);
      // The entry's vector has just been moved from, so it is taken out of the map and not left
      // there in a hollow state.
      summaries_by_task.erase(found);
    }
    // Moves the task id, so it has to come after the look-up that uses it.
    items.push_back(read::TaskSummary<read::TraceSummary>::of(
        std::move(row.task_id), std::move(row.initial_observation), row.earliest_at, row.latest_at, std::move(traces)));
  }
  return items;
}

// Copies from the event, payload included, and leaves the row intact for the caller. The
// initialiser is positional, so it must follow the field order of TraceDetailComponent.
read::TraceDetailComponent row_to_detail_component(const trace::TraceEventRow& event) {
  return read::TraceDetailComponent{event.step_point, event.event_type, event.attempt_index, event.ts, event.payload};
}

// ---------------------------------------------------------------------------
// Stored LLM calls.

std::string llm_call_select_list(std::string_view alias) {
  // With alias "lc" the column ts becomes "lc.ts", which stays unambiguous when the statement
  // joins other tables. row_to_llm_call reads the bare names either way.
  return trace_rows_detail::joined(kLlmCallColumns, alias.empty() ? std::string() : fmt::format("{}.", alias));
}

db::DbResult<read::LlmCallRow> row_to_llm_call(db::DbRow& row) {
  using namespace trace_rows_detail;
  // The reads start with the kind, the status and the two attempt indexes, so their errors come
  // before those of the other columns.
  read::LlmCallRow c;
  FirstFailure r;
  r(c.parent_event_type, read_event_kind(row, "parent_event_type"));
  r(c.status, read_word<derived::LlmCallStatus>(row, "status", "unknown llm_call status: ", [](std::string_view w) {
      return common::json::enum_from_name<derived::LlmCallStatus>(w);
    }));
  // An index below zero or past 32 bits is no attempt any write made: the
  // row is refused naming it, rather than read as attempt 0.
  auto attempt = [&](std::string_view column, std::uint32_t& out) {
    if (r.failed()) return;
    auto v = row.int64(column);
    // An index out of range is turned into a failed read, so that `r` handles it like any other.
    // -1 gives "attempt_index -1 negative" and 4294967296 gives "attempt_index out of range:
    // 4294967296", the same in both dialects, unlike the events' own refusal.
    if (v && !fits_u32(*v))
      v = common::make_unexpected(
          decode(column, *v < 0 ? fmt::format("{} {} negative", column, *v)
                                : fmt::format("{} out of range: {}", column, *v)));
    std::int64_t value = 0;
    r(value, std::move(v));
    // After a failure this writes 0, which no caller sees because finish returns the error instead
    // of the row.
    out = static_cast<std::uint32_t>(value);
  };
  attempt("parent_attempt_index", c.parent_attempt_index);
  attempt("attempt_index", c.attempt_index);
  r(c.ts, row.time("ts"));
  r(c.trace_id, row.text("trace_id"));
  r(c.thought_id, row.text("thought_id"));
  r(c.task_id, row.optional_text("task_id"));
  r(c.parent_event_id, row.optional_int64("parent_event_id"));
  r(c.duration_ms, row.real("duration_ms"));
  r(c.handler_name, row.text("handler_name"));
  r(c.service_name, row.text("service_name"));
  r(c.model, row.optional_text("model"));
  r(c.base_url, row.optional_text("base_url"));
  r(c.response_model, row.optional_text("response_model"));
  r(c.prompt_tokens, read_optional_int32(row, "prompt_tokens"));
  r(c.completion_tokens, read_optional_int32(row, "completion_tokens"));
  r(c.prompt_bytes, read_optional_int32(row, "prompt_bytes"));
  r(c.completion_bytes, read_optional_int32(row, "completion_bytes"));
  r(c.cost_usd, row.optional_real("cost_usd"));
  r(c.error_class, row.optional_text("error_class"));
  r(c.attempt_count, read_optional_int32(row, "attempt_count"));
  r(c.retry_count, read_optional_int32(row, "retry_count"));
  r(c.prompt_hash, row.optional_text("prompt_hash"));
  r(c.prompt, row.optional_text("prompt"));
  r(c.response_text, row.optional_text("response_text"));
  return r.finish(std::move(c));
}

}  // namespace daskor::store
