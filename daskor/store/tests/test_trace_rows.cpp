/*
 * Checks the SQLite reads of stored traces end to end: events and LLM calls go in through insert
 * helpers or raw SQL, come back through the store's select lists and row mappers, and are compared
 * with typed rows or with the exact error text. The shared route back is rows_of for lists and
 * row_of for single rows, both going through the connection's Db. The larger tests are tables of
 * cases that set up a TraceDb per case, change a default spec, patch the stored row where needed
 * and then read it. In those tables an empty failure text selects the success path and its check;
 * any other text must equal the error message. The later sections do the same for values computed
 * over groups of events: audit columns, per-trace summaries and task pages.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "common/time.hpp"
#include "daskor/store/reads/trace_rows.hpp"
#include "sql/postgres_db.hpp"
#include "sql/sqlite_db.hpp"
#include "trace_test_support.hpp"

namespace trace_rows_test {

using daskor::db::SqliteConnection;
using daskor::db::SqliteResult;
using daskor::db::SqliteRow;
using daskor::read::LlmCallRow;
using daskor::read::TaskClass;
using daskor::read::TraceSummary;
using daskor::trace::EventKind;
using daskor::trace::ReasoningEventType;
using daskor::trace::TraceEventRow;
using daskor::trace::TraceLevel;
using daskor::trace::VerificationSource;
using store_test::EventSpec;
using store_test::insert_event;
using store_test::insert_llm_call;
using store_test::LlmCallSpec;
using store_test::TraceDb;

// Dereferences the parse result without testing it, so pass only texts known to parse. Bad times
// are tested through ts_parse_failure instead.
common::UtcTime at(std::string_view text) { return *common::parse_rfc3339_utc(text); }

// Builds the message expected when a text column holds no valid time. The index counts from 0 in
// the select list, and the tail is taken from the parser itself, so these tests do not pin its
// wording. The text must be one the parser rejects, because its error is read unconditionally.
std::string ts_parse_failure(int index, std::string_view column, std::string_view text) {
  return fmt::format("Conversion error from type Text at index: {}, {} parse: {}", index, column,
                     common::to_string(daskor::db::parse_sqlite_timestamp(text).error()));
}

// A statement's values: integers and texts in placeholder order.
template <class... A>
daskor::db::SqlValues values_of(const A&... args) {
  // The comma fold below runs left to right, so the first argument becomes $1, the second $2:
  // values_of(0, "hash-a", 10) binds the cursor, the agent and the limit in that order.
  daskor::db::SqlValues v;
  auto add = [&v](const auto& a) {
    // The type is decayed first, so a string literal arrives as a char pointer and takes the text
    // branch. Any integral type goes to int64, and that would include bool and char.
    if constexpr (std::is_integral_v<std::decay_t<decltype(a)>>)
      v.int64(a);
    else
      v.text(std::string(a));
  };
  (add(args), ...);
  return v;
}

// Every row of a portable statement, read as the reads read them (through
// the Db of the connection).
template <class T, class Map>
daskor::db::DbResult<std::vector<T>> rows_of(SqliteConnection& conn, std::string_view sql,
                                             const daskor::db::SqlValues& values, Map&& map) {
  // Mappers passed here receive a DbRow, not the SqliteRow that conn.query_one hands out, so both
  // kinds of lambda appear in these tests and cannot be swapped.
  return daskor::db::borrow_db(conn)->query_list<T>(sql, values, std::forward<Map>(map));
}
// Callers arrange for one matching row: a single insert, a filter on one trace id, or a grouping
// over events that share a trace.
template <class T, class Map>
daskor::db::DbResult<T> row_of(SqliteConnection& conn, std::string_view sql, const daskor::db::SqlValues& values,
                               Map&& map) {
  return daskor::db::borrow_db(conn)->query_one<T>(sql, values, std::forward<Map>(map));
}

// The order matters to tests that store several events and then index into the result; event_id
// follows the order of the inserts.
std::string all_events_sql() {
  return "SELECT " + daskor::store::trace_event_select_list(daskor::db::SqlDialect::sqlite) +
         " FROM trace_events ORDER BY event_id";
}

// ---------------------------------------------------------------------------
// Stored events.

struct EventCase {
  // Shown by SCOPED_TRACE, so a failing expectation tells which case of the table it belongs to.
  std::string name;
  // Changes the default event before it is inserted; null leaves the defaults as they are.
  std::function<void(EventSpec&)> spec;
  std::string after_insert;  // SQL for what the insert cannot store
  std::string failure;       // "" when the row maps
  // Does nothing by default, which lets cases that expect a failure leave it out.
  std::function<void(const TraceEventRow&)> check = [](const TraceEventRow&) {};
};

// Stores one event per case and reads it back through row_to_trace_event. The indexes in the
// expected failures are positions in the select list, with event_id at 0, ts at 7 and
// scrub_timestamp at 27, so inserting or moving a column there means changing these texts too.
TEST(TraceEventRows, MapEveryColumnOrFailNamingIt) {
  // The range cases sit on the borders of the target types. attempt_index is read as unsigned
  // 32-bit: 4294967295 maps, while 4294967296 and -1 fail. Token counts are signed 32-bit, so
  // 3000000000 fails. Payloads that are valid JSON but no object, such as [1,2] or null, read as
  // an empty object, whereas text that does not parse fails the row. An offset is applied to the
  // time: 12:00 at +02:00 equals 10:00 UTC.
  const std::vector<EventCase> cases = {
      {"a full row",
       [](EventSpec& e) {
         e.step_point = "conscience";
         e.event_type = "CONSCIENCE_RESULT";
         e.attempt_index = 2;
         e.ts = "2024-05-01T10:00:00.120Z";
         e.cognitive_state = "work";
         e.trace_level = "full_traces";
         // Written with b before a on purpose; the check below expects a to come first after
         // reading.
         e.payload = R"({"b":1,"a":[true]})";
         e.cost_llm_calls = 3;
         e.cost_tokens = 1200;
         e.cost_usd = 0.25;
         e.pii_scrubbed = 1;
         // The expected row sets nothing from this column. The audit values live in their own
         // columns and are derived again from the payload when an event is written.
         e.audit_sequence_number = 9;
         e.deployment_domain = "health";
         e.deployment_type = "cloud";
         e.verification_source = "wendril";
         e.cohort_scope = "self";
         e.cohort_target_id = "id-1";
       },
       "UPDATE trace_events SET original_content_hash = 'och', scrub_signature = 'ss', scrub_key_id = 'sk', "
       "scrub_timestamp = '2024-05-01T10:00:01Z', agent_role = 'role', agent_template = 'tpl', "
       "deployment_region = 'eu', deployment_trust_mode = 'strict'",
       "",
       [](const TraceEventRow& r) {
         TraceEventRow want;
         // The database assigns the id, so it is copied from the result to let the whole-row
         // comparison pass; the separate check that it is positive covers it.
         want.event_id = r.event_id;
         // This value and others the case does not set, such as the agent name, the hash, the
         // signature and the key id, come from the insert helper's defaults. Changing those
         // defaults breaks this expectation.
         want.trace_id = "trace-1";
         want.thought_id = "thought-1";
         want.task_id = "task-1";
         want.step_point = "conscience";
         want.event_type = EventKind(ReasoningEventType::ConscienceResult);
         want.attempt_index = 2;
         want.ts = at("2024-05-01T10:00:00.120Z");
         want.agent_name = "agent";
         want.agent_id_hash = "hash-a";
         want.cognitive_state = "work";
         want.trace_level = TraceLevel::FullTraces;
         want.payload = common::json::parse(R"({"a":[true],"b":1})")->as_object();
         want.cost_llm_calls = 3;
         want.cost_tokens = 1200;
         want.cost_usd = 0.25;
         want.signature = "sig";
         want.signing_key_id = "key-1";
         want.signature_verified = true;
         want.schema_version = "2.0";
         want.pii_scrubbed = true;
         want.original_content_hash = "och";
         want.scrub_signature = "ss";
         want.scrub_key_id = "sk";
         want.scrub_timestamp = at("2024-05-01T10:00:01Z");
         want.agent_role = "role";
         want.agent_template = "tpl";
         want.deployment_domain = "health";
         want.deployment_type = "cloud";
         want.deployment_region = "eu";
         want.deployment_trust_mode = "strict";
         want.verification_source = VerificationSource::wendril;
         want.cohort_scope = "self";
         want.cohort_target_id = "id-1";
         EXPECT_EQ(r, want);
         EXPECT_GT(r.event_id, 0);
         // Equality alone would not show the order in which members are held, so the first name is
         // checked directly: the stored text began with b.
         EXPECT_EQ(r.payload.members().front().name, "a");
       }},
      {"an event kind this build does not know keeps its text", [](EventSpec& e) { e.event_type = "thought_start"; },
       "", "",
       [](const TraceEventRow& r) {
         // Kinds are matched case-sensitively: THOUGHT_START is a known kind, its lower-case form
         // is not. Such a row still maps, and the stored text survives in wire_name.
         EXPECT_EQ(r.event_type.kind(), ReasoningEventType::Unknown);
         EXPECT_TRUE(r.event_type.is_foreign());
         EXPECT_EQ(r.event_type.wire_name(), "thought_start");
       }},
      {"UNKNOWN is the known catch-all", [](EventSpec& e) { e.event_type = "UNKNOWN"; }, "", "",
       [](const TraceEventRow& r) {
         // The same kind as in the case above, but reached by its own name. Only is_foreign tells
         // the two apart, so code that must preserve unfamiliar texts cannot rely on kind() alone.
         EXPECT_EQ(r.event_type.kind(), ReasoningEventType::Unknown);
         EXPECT_FALSE(r.event_type.is_foreign());
       }},
      {"level in upper case", [](EventSpec& e) { e.trace_level = "FULL_TRACES"; }, "",
       "unknown trace_level: FULL_TRACES"},
      {"largest attempt index", [](EventSpec& e) { e.attempt_index = 4294967295; }, "", "",
       [](const TraceEventRow& r) { EXPECT_EQ(r.attempt_index, 4294967295u); }},
      {"attempt index past 32 bits", [](EventSpec& e) { e.attempt_index = 4294967296; }, "",
       "attempt_index out of range: 4294967296"},
      {"negative attempt index", [](EventSpec& e) { e.attempt_index = -1; }, "", "attempt_index out of range: -1"},
      {"array payload", [](EventSpec& e) { e.payload = "[1,2]"; }, "", "",
       [](const TraceEventRow& r) { EXPECT_TRUE(r.payload.empty()); }},
      {"string payload", [](EventSpec& e) { e.payload = R"("text")"; }, "", "",
       [](const TraceEventRow& r) { EXPECT_TRUE(r.payload.empty()); }},
      {"null payload", [](EventSpec& e) { e.payload = "null"; }, "", "",
       [](const TraceEventRow& r) { EXPECT_TRUE(r.payload.empty()); }},
      {"payload that is no JSON", [](EventSpec& e) { e.payload = "{"; }, "",
       common::json::parse("{").error().to_string()},
      {"time that is no time fails naming ts", [](EventSpec& e) { e.ts = "not a time"; }, "",
       ts_parse_failure(7, "ts", "not a time")},
      {"time with a blank and Z", [](EventSpec& e) { e.ts = "2024-05-01 10:00:00Z"; }, "", "",
       [](const TraceEventRow& r) { EXPECT_EQ(r.ts, at("2024-05-01T10:00:00+00:00")); }},
      {"time with a lower-case t and an offset", [](EventSpec& e) { e.ts = "2024-05-01t12:00:00+02:00"; }, "", "",
       [](const TraceEventRow& r) { EXPECT_EQ(r.ts, at("2024-05-01T10:00:00Z")); }},
      {"SQLite's own zone-less form is UTC", [](EventSpec& e) { e.ts = "2024-05-01 10:00:00.5"; }, "", "",
       [](const TraceEventRow& r) { EXPECT_EQ(r.ts, at("2024-05-01T10:00:00.5Z")); }},
      {"scrub time that is no time fails naming scrub_timestamp", nullptr,
       "UPDATE trace_events SET scrub_timestamp = 'yesterday'", ts_parse_failure(27, "scrub_timestamp", "yesterday")},
      {"no scrub time", nullptr, "", "", [](const TraceEventRow& r) { EXPECT_FALSE(r.scrub_timestamp.has_value()); }},
      {"a verification source outside the two", nullptr,
       "PRAGMA ignore_check_constraints = 1; UPDATE trace_events SET verification_source = 'verified'",
       "unknown verification_source: verified"},
      {"a cohort label outside the set is read as stored", nullptr,
       "DROP TRIGGER trace_events_cohort_scope_update_check; UPDATE trace_events SET cohort_scope = 'galaxy'", "",
       [](const TraceEventRow& r) { EXPECT_EQ(r.cohort_scope, "galaxy"); }},
      {"any non-zero flag is true", [](EventSpec& e) { e.signature_verified = 2; }, "", "",
       [](const TraceEventRow& r) { EXPECT_TRUE(r.signature_verified); }},
      {"agent_id_hash is required", [](EventSpec& e) { e.agent_id_hash.reset(); }, "",
       "Invalid column type Null at index: 9, name: agent_id_hash"},
      {"signature is required", [](EventSpec& e) { e.signature.reset(); }, "",
       "Invalid column type Null at index: 16, name: signature"},
      {"signing_key_id is required", [](EventSpec& e) { e.signing_key_id.reset(); }, "",
       "Invalid column type Null at index: 17, name: signing_key_id"},
      {"schema_version is required", [](EventSpec& e) { e.schema_version.reset(); }, "",
       "Invalid column type Null at index: 19, name: schema_version"},
      {"a whole-number cost reads as a float", nullptr, "UPDATE trace_events SET cost_usd = CAST(3 AS INTEGER)", "",
       [](const TraceEventRow& r) { EXPECT_EQ(r.cost_usd, 3.0); }},
      {"a token count past 32 bits", [](EventSpec& e) { e.cost_tokens = 3000000000; }, "",
       "3000000000 out of range for a 32-bit integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for every case, because one case turns off CHECK constraints and another drops a
    // trigger, and neither may affect the cases after it. It also keeps the table at one row for
    // row_of.
    TraceDb db;
    EventSpec spec;
    // An empty std::function throws when called, so cases without a spec have to be skipped here.
    if (c.spec) c.spec(spec);
    insert_event(db.conn(), spec);
    if (!c.after_insert.empty()) {
      // Patches the stored row after the insert. Values that the schema refuses, such as a
      // verification source outside the two, get in only because the batch first disables the
      // guard.
      auto ran = db.conn().execute_batch(c.after_insert);
      ASSERT_TRUE(ran.has_value()) << ran.error().message();
    }
    auto row = row_of<TraceEventRow>(db.conn(), all_events_sql(), {}, daskor::store::row_to_trace_event);
    if (c.failure.empty()) {
      // A failed ASSERT leaves the whole test, so later cases do not run. It is needed here
      // because the next line dereferences the row.
      ASSERT_TRUE(row.has_value()) << row.error().message();
      c.check(*row);
    } else {
      ASSERT_FALSE(row.has_value());
      // The full message is compared, since it is what names the column or the value at fault.
      EXPECT_EQ(row.error().message(), c.failure);
    }
  }
}

// Writes `e` through the 36 insert columns as the store writes them (the
// frame's timestamp form, the payload's JSON text, the derived audit
// columns); the event_id the database gave it.
std::int64_t write_event(SqliteConnection& conn, const TraceEventRow& e) {
  using daskor::db::SqlParam;
  // Computed from the event's kind and payload, not read from fields of the row, so a test
  // controls these three columns through the payload it sets.
  const auto audit = daskor::store::audit_columns_of(e);
  // Held in a local so that the text stays alive until the insert has run.
  const std::string payload = common::json::to_string(common::json::Value(e.payload));
  // Both arms of the conditional need one type, hence the explicit optional. An absent time
  // becomes a default SqlParam when bound below, and the sparse event shows that it reads back as
  // absent.
  const std::optional<SqlParam> scrub_ts =
      e.scrub_timestamp ? std::optional<SqlParam>(SqlParam::timestamp(*e.scrub_timestamp)) : std::nullopt;
  // Binding is by position: these 36 values must stand in the order of kTraceEventInsertColumns.
  // Two text values swapped by mistake would still insert without error and show up only when the
  // row is read back and compared.
  const SqlParam params[] = {e.trace_id,
                             e.thought_id,
                             e.task_id,
                             e.step_point,
                             e.event_type.wire_name(),
                             e.attempt_index,
                             SqlParam::timestamp(e.ts),
                             e.agent_name,
                             e.agent_id_hash,
                             e.cognitive_state,
                             daskor::trace::as_str(e.trace_level),
                             payload,
                             e.cost_llm_calls,
                             e.cost_tokens,
                             e.cost_usd,
                             e.signature,
                             e.signing_key_id,
                             e.signature_verified,
                             e.schema_version,
                             e.pii_scrubbed,
                             audit.audit_sequence_number,
                             audit.audit_entry_hash,
                             audit.audit_signature,
                             e.original_content_hash,
                             e.scrub_signature,
                             e.scrub_key_id,
                             scrub_ts.value_or(SqlParam()),
                             e.agent_role,
                             e.agent_template,
                             e.deployment_domain,
                             e.deployment_type,
                             e.deployment_region,
                             e.deployment_trust_mode,
                             daskor::trace::as_str(e.verification_source),
                             e.cohort_scope,
                             e.cohort_target_id};
  // The column names come from the store's constant while the placeholders are spelled out, so a
  // column added to that constant needs both a new placeholder and a new value here.
  auto ran = conn.run(
      fmt::format("INSERT INTO trace_events ({}) VALUES ({})", fmt::join(daskor::store::kTraceEventInsertColumns, ", "),
                  "?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, "
                  "?19, ?20, ?21, ?22, ?23, ?24, ?25, ?26, ?27, ?28, ?29, ?30, ?31, ?32, ?33, ?34, "
                  "?35, ?36"),
      params);
  // Does not stop on failure; the caller still gets an id and then fails on its own read.
  EXPECT_TRUE(ran.has_value()) << ran.error().message();
  // last_insert_rowid belongs to the connection, so it has to be asked on the one that ran the
  // insert and before anything else is inserted there. A failing query gives -1.
  return conn.query_one("SELECT last_insert_rowid() AS id", {}, [](const SqliteRow& r) { return r.int64("id"); })
      .value_or(-1);
}

// Round trip of two extremes: one event with the optional members filled in, one with as few as
// the mapper accepts.
TEST(TraceEventRows, WhatTheStoreWritesReadsBackAsItWas) {
  TraceDb db;
  TraceEventRow full;
  full.trace_id = "trace-9";
  full.thought_id = "thought-9";
  full.task_id = "task-9";
  full.step_point = "act";
  full.event_type = EventKind(ReasoningEventType::ActionResult);
  // The largest unsigned 32-bit value; it must survive the trip through SQLite's signed 64-bit
  // integers without turning negative.
  full.attempt_index = 4294967295u;
  full.ts = at("2025-02-03T04:05:06.789Z");
  full.agent_name = "agent";
  full.agent_id_hash = "hash";
  full.cognitive_state = "work";
  full.trace_level = TraceLevel::FullTraces;
  // The audit member serves two purposes: it must stay in the payload, and because the event is an
  // ACTION_RESULT it must also reach the audit_sequence_number column, which is checked at the
  // end. The nested object and array test that the JSON text loses nothing.
  full.payload = common::json::parse(R"({"audit_sequence_number":7,"z":[1,{"b":2,"a":1}],"a":"x"})")->as_object();
  full.cost_llm_calls = 2;
  // The largest signed 32-bit value, the last token count that still maps.
  full.cost_tokens = 2147483647;
  // A power of two, so it has an exact binary form and can be compared with ==.
  full.cost_usd = 0.125;
  full.signature = "sig";
  full.signing_key_id = "key";
  full.signature_verified = true;
  full.schema_version = "2.1";
  full.pii_scrubbed = true;
  full.original_content_hash = "och";
  full.scrub_signature = "ss";
  full.scrub_key_id = "sk";
  full.scrub_timestamp = at("2025-02-03T04:05:07Z");
  full.agent_role = "role";
  full.agent_template = "tpl";
  full.deployment_domain = "domain";
  full.deployment_type = "type";
  full.deployment_region = "region";
  full.deployment_trust_mode = "mode";
  full.verification_source = VerificationSource::wendril;
  full.cohort_scope = "community";
  full.cohort_target_id = "c-1";

  TraceEventRow sparse;  // every optional absent, a kind this build does not know
  sparse.trace_id = "trace-10";
  sparse.thought_id = "thought-10";
  // Built from text because no enumerator exists for it; the wire name has to come back unchanged.
  sparse.event_type = EventKind::from_wire_name("REFLECTION");
  sparse.ts = at("2025-02-03T04:05:06Z");
  // These four texts are not optional: the mapper rejects a NULL in agent_id_hash, signature,
  // signing_key_id or schema_version.
  sparse.agent_id_hash = "hash";
  sparse.signature = "sig";
  sparse.signing_key_id = "key";
  sparse.schema_version = "2.1";

  // Iterates over pointers so that the id given by the database can be stored in the originals
  // before they are compared.
  for (TraceEventRow* e : {&full, &sparse}) {
    SCOPED_TRACE(e->trace_id);
    e->event_id = write_event(db.conn(), *e);
    // Reads through the statement for one trace's components. Its filter on trace_id keeps the
    // second pass from picking up the first event, which is still in the table.
    auto back = row_of<TraceEventRow>(db.conn(), daskor::store::trace_components_sql(daskor::db::SqlDialect::sqlite),
                                      values_of(e->trace_id), daskor::store::row_to_trace_event);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, *e);
  }
  // Asked with plain SQL because the mapped row does not expose this column.
  auto audit = db.conn().query_one("SELECT audit_sequence_number AS n FROM trace_events WHERE trace_id = 'trace-9'", {},
                                   [](const SqliteRow& r) { return r.int64("n"); });
  ASSERT_TRUE(audit.has_value());
  EXPECT_EQ(*audit, 7);
}

// Paging follows event_id, the order of storage, while the components of one trace follow their
// time. Events stored out of time order make the two orders differ, so a mix-up would be seen.
TEST(TraceEventRows, PagesAndComponentsReadInTheirOrder) {
  TraceDb db;
  SqliteConnection& conn = db.conn();
  // Two agents; trace-1 stored out of time order, two of its events at one instant.
  const std::int64_t first = insert_event(conn, {.event_type = "ACTION_RESULT", .ts = "2025-01-01T00:00:02.000Z"});
  // Gets the id first + 1. It belongs to another agent, so it must drop out of the one-agent pages
  // and of trace-1's components.
  insert_event(conn, {.trace_id = "trace-2", .ts = "2025-01-01T00:00:00.000Z", .agent_id_hash = "hash-b"});
  // Shares its time with the IDMA_RESULT stored next; of the two, this one is expected first.
  insert_event(conn, {.event_type = "DMA_RESULTS", .ts = "2025-01-01T00:00:01.000Z"});
  insert_event(conn, {.event_type = "IDMA_RESULT", .ts = "2025-01-01T00:00:01.000Z"});
  // Stored last but earliest in trace-1, so it ends the pages and starts the components.
  insert_event(conn, {.event_type = "THOUGHT_START", .ts = "2025-01-01T00:00:00.500Z"});

  auto types_of = [](const std::vector<TraceEventRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.emplace_back(r.event_type.wire_name());
    return out;
  };

  struct PageCase {
    std::string name;
    bool one_agent;
    // The order is cursor, then the agent's hash if the page is for one agent, then the limit.
    daskor::db::SqlValues params;
    std::vector<std::string> want;
  };
  // The cursor is exclusive. The five events have the ids first to first + 4, so a cursor of first
  // + 1 starts with DMA_RESULTS at first + 2, and first + 4 leaves nothing, which is an empty list
  // and not an error.
  const std::vector<PageCase> pages = {
      {"all agents from the start", false, values_of(0, 2), {"ACTION_RESULT", "THOUGHT_START"}},
      {"all agents after the second", false, values_of(first + 1, 10), {"DMA_RESULTS", "IDMA_RESULT", "THOUGHT_START"}},
      {"one agent", true, values_of(0, "hash-a", 10), {"ACTION_RESULT", "DMA_RESULTS", "IDMA_RESULT", "THOUGHT_START"}},
      {"one agent past its last event", true, values_of(first + 4, "hash-a", 10), {}},
  };
  for (const auto& p : pages) {
    SCOPED_TRACE(p.name);
    auto rows =
        rows_of<TraceEventRow>(conn, daskor::store::trace_event_page_sql(daskor::db::SqlDialect::sqlite, p.one_agent),
                               p.params, daskor::store::row_to_trace_event);
    ASSERT_TRUE(rows.has_value()) << rows.error().message();
    EXPECT_EQ(types_of(*rows), p.want);
  }

  auto components = rows_of<TraceEventRow>(conn, daskor::store::trace_components_sql(daskor::db::SqlDialect::sqlite),
                                           values_of("trace-1"), daskor::store::row_to_trace_event);
  ASSERT_TRUE(components.has_value()) << components.error().message();
  // By time the order is 0.5 s, 1 s, 1 s and 2 s, regardless of the ids.
  EXPECT_EQ(types_of(*components),
            (std::vector<std::string>{"THOUGHT_START", "DMA_RESULTS", "IDMA_RESULT", "ACTION_RESULT"}));
  // The detail component is derived from a mapped row, not from a query of its own, so it is
  // compared with the row it was made from.
  const auto component = daskor::store::row_to_detail_component(components->front());
  EXPECT_EQ(component.event_type, ReasoningEventType::ThoughtStart);
  EXPECT_EQ(component.ts, at("2025-01-01T00:00:00.5Z"));
  EXPECT_EQ(component.payload, components->front().payload);
  EXPECT_EQ(component.step_point, components->front().step_point);
}

// A statement's columns are looked up by name on its first row and by
// position after that: rows whose columns stand in another order than the
// mapper reads them come out the same, and a later row's failure still
// names its own column and position.
TEST(TraceEventRows, LaterRowsReadTheColumnsTheFirstRowFound) {
  TraceDb db;
  insert_event(db.conn(), {.event_type = "THOUGHT_START", .ts = "2025-01-01T00:00:01.000Z"});
  // The missing task and, in the next event, the other agent and payload make the three rows
  // distinct. A mapper that reused values or positions wrongly would then give rows that differ.
  insert_event(db.conn(), {.trace_id = "trace-2", .task_id = std::nullopt, .ts = "2025-01-01T00:00:02.000Z"});
  insert_event(db.conn(), {.trace_id = "trace-3", .agent_id_hash = "hash-b", .payload = R"({"k":[1,2]})"});
  // Reversal moves nearly every column, so positions remembered for the usual order would read the
  // wrong values.
  std::vector<std::string_view> reversed(daskor::store::kTraceEventColumns.rbegin(),
                                         daskor::store::kTraceEventColumns.rend());
  const std::string reversed_sql =
      fmt::format("SELECT {} FROM trace_events ORDER BY event_id", fmt::join(reversed, ", "));
  auto in_order = rows_of<TraceEventRow>(db.conn(), all_events_sql(), {}, daskor::store::row_to_trace_event);
  auto backwards = rows_of<TraceEventRow>(db.conn(), reversed_sql, {}, daskor::store::row_to_trace_event);
  ASSERT_TRUE(in_order.has_value()) << in_order.error().message();
  ASSERT_TRUE(backwards.has_value()) << backwards.error().message();
  ASSERT_EQ(in_order->size(), 3u);
  // Compares complete rows, so one column read from a wrong place is enough to fail.
  EXPECT_EQ(*backwards, *in_order);
  EXPECT_EQ((*backwards)[1].task_id, std::nullopt);
  EXPECT_EQ((*backwards)[2].agent_id_hash, "hash-b");

  // Breaks only the third row. The first two still map, so the failure arises after the column
  // positions have been settled.
  ASSERT_TRUE(db.conn().execute_batch("UPDATE trace_events SET signature = NULL WHERE trace_id = 'trace-3'"));
  auto failed = rows_of<TraceEventRow>(db.conn(), reversed_sql, {}, daskor::store::row_to_trace_event);
  ASSERT_FALSE(failed.has_value());
  // There are 37 columns and signature stands at 16 in the usual order, so reversed it stands at
  // 36 - 16 = 20.
  EXPECT_EQ(failed.error().message(), "Invalid column type Null at index: 20, name: signature");
}

// The unreadable event lies between two good ones. The caller gets an error and no partial list,
// so one bad row blocks the page that contains it.
TEST(TraceEventRows, ARowThatFailsFailsTheWholeList) {
  TraceDb db;
  insert_event(db.conn(), {});
  insert_event(db.conn(), {.trace_id = "trace-2", .trace_level = "verbose"});
  insert_event(db.conn(), {.trace_id = "trace-3"});
  auto rows =
      rows_of<TraceEventRow>(db.conn(), daskor::store::trace_event_page_sql(daskor::db::SqlDialect::sqlite, false),
                             values_of(0, 10), daskor::store::row_to_trace_event);
  ASSERT_FALSE(rows.has_value());
  // The kind marks a decoding failure, as opposed to a statement that could not run.
  EXPECT_EQ(rows.error().kind(), "db_decode");
  EXPECT_EQ(rows.error().message(), "unknown trace_level: verbose");
}

// Audit values are taken from the payload only for the ACTION_RESULT kind and only where the
// member has the right JSON type; anything else leaves that column absent without raising an
// error.
TEST(TraceEventAudit, OnlyActionResultsCarryTheirAuditMembers) {
  using daskor::store::AuditColumns;
  // The payload must be a JSON object, since both the parse result and its object view are used
  // unchecked.
  const auto of = [](std::string_view type, std::string_view payload) {
    TraceEventRow e;
    e.event_type = EventKind::from_wire_name(type);
    e.payload = common::json::parse(payload)->as_object();
    return daskor::store::audit_columns_of(e);
  };
  const std::string all = R"({"audit_sequence_number":42,"audit_entry_hash":"h","audit_signature":"s"})";
  struct Case {
    std::string name;
    std::string type;
    std::string payload;
    // Listed as sequence number, entry hash, signature; empty braces mean that none of them is
    // stored.
    AuditColumns want;
  };
  // Members are judged one by one: a sequence number given as a string is dropped while the hash
  // beside it is kept. The number has to be written as an integer, so 42.0 and 4e1 are dropped
  // although their values are whole. The limit is signed 64-bit: 9223372036854775807 is kept, one
  // more is dropped.
  const std::vector<Case> cases = {
      {"an action result", "ACTION_RESULT", all, {42, "h", "s"}},
      {"a conscience result", "CONSCIENCE_RESULT", all, {}},
      {"a kind this build does not know", "action_result", all, {}},
      {"a sequence number as a string",
       "ACTION_RESULT",
       R"({"audit_sequence_number":"42","audit_entry_hash":"h"})",
       {std::nullopt, "h", std::nullopt}},
      {"a fractional sequence number", "ACTION_RESULT", R"({"audit_sequence_number":4.5})", {}},
      {"a sequence number written 42.0",
       "ACTION_RESULT",
       R"({"audit_sequence_number":42.0,"audit_signature":"s"})",
       {std::nullopt, std::nullopt, "s"}},
      {"a sequence number with an exponent", "ACTION_RESULT", R"({"audit_sequence_number":4e1})", {}},
      {"a sequence number past 64 bits", "ACTION_RESULT", R"({"audit_sequence_number":9223372036854775808})", {}},
      {"the largest sequence number",
       "ACTION_RESULT",
       R"({"audit_sequence_number":9223372036854775807})",
       {9223372036854775807, std::nullopt, std::nullopt}},
      {"a hash that is no string", "ACTION_RESULT", R"({"audit_entry_hash":1,"audit_signature":null})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(of(c.type, c.payload), c.want);
  }
  // event_id is not in the insert list because the database assigns it. These two checks cover
  // just the ends of the list; the round-trip test above covers the order in between.
  EXPECT_EQ(daskor::store::kTraceEventInsertColumns.front(), "trace_id");
  EXPECT_EQ(daskor::store::kTraceEventInsertColumns.back(), "cohort_target_id");
}

// ---------------------------------------------------------------------------
// Trace summaries.

std::string summaries_sql() {
  // The grouping is what the select list's aggregates work on: one line per trace, however many
  // events it has.
  return "SELECT " + daskor::store::trace_summary_select_list(daskor::db::SqlDialect::sqlite) +
         " FROM trace_events GROUP BY trace_id ORDER BY trace_id";
}

struct SummaryCase {
  std::string name;
  std::vector<EventSpec> events;  // all of trace-1
  // Empty when the events fold into a summary; otherwise the exact message.
  std::string failure;
  std::function<void(const TraceSummary&)> check = [](const TraceSummary&) {};
};

// Sets what the summary cases vary and leaves the remaining members at their defaults. The default
// time is the same for every call, so events count as simultaneous unless a time is given.
EventSpec event(std::string type, std::string payload, std::string ts = "2025-01-01T00:00:00.000Z") {
  EventSpec e;
  e.event_type = std::move(type);
  e.payload = std::move(payload);
  e.ts = std::move(ts);
  return e;
}

// Each case stores several events of one trace and checks how they combine: averages for scores,
// the outer times for start and end, and strict or lenient merging for flags.
TEST(TraceSummaryRows, FoldATracesEventsIntoOneLine) {
  EventSpec detailed = event("THOUGHT_START", "{}");
  detailed.trace_level = "detailed";
  EventSpec full = event("THOUGHT_START", "{}");
  full.trace_level = "full_traces";
  EventSpec upper = event("THOUGHT_START", "{}");
  upper.trace_level = "FULL_TRACES";
  // Carries a different kind from the verified event it is paired with, to show that the flag is
  // merged over the whole trace and not read from one kind.
  EventSpec unverified = event("DMA_RESULTS", "{}", "2025-01-01T00:00:01.000Z");
  unverified.signature_verified = 0;
  // The one event in its case with costs set, and also the latest, so it supplies the totals, the
  // completion time and the action.
  EventSpec costly = event("ACTION_RESULT", R"({"action_executed":"speak","success":true})", "2025-01-01T00:00:09Z");
  costly.cost_llm_calls = 4;
  costly.cost_tokens = 900;
  costly.cost_usd = 0.5;
  // Compared as text, "soon" sorts after anything starting with a digit. It therefore ends up as
  // the latest time, and the failure names completed_at while started_at still parses.
  EventSpec bad_time = event("ACTION_RESULT", "{}", "soon");

  // Wrong values in a payload are not treated alike. A thought_depth too large for 32 bits is
  // simply absent, but one given as a string fails with a type error, as does a flag given as 0.5.
  // The indexes 9, 15 and 23 are positions in the summary's select list.
  const std::vector<SummaryCase> cases = {
      {"everything a trace reports",
       {event("THOUGHT_START", R"({"thought_type":"standard","thought_depth":2})", "2025-01-01T00:00:00.250Z"),
        event("DMA_RESULTS", R"({"csdma_plausibility_score":0.5,"dsdma_domain_alignment":1,"dsdma_domain":"health"})"),
        event("DMA_RESULTS", R"({"csdma_plausibility_score":1.0,"dsdma_domain_alignment":0})"),
        event("IDMA_RESULT",
              R"({"idma_k_eff":2,"idma_correlation_risk":0.25,"idma_fragility_flag":true,"idma_phase":"healthy"})"),
        event("CONSCIENCE_RESULT",
              R"({"conscience_passed":true,"action_was_overridden":false,"entropy_passed":true,)"
              R"("coherence_passed":true,"optimization_veto_passed":true,"epistemic_humility_passed":true})"),
        costly},
       "",
       [](const TraceSummary& s) {
         EXPECT_EQ(s.trace_id, "trace-1");
         EXPECT_EQ(s.task_id, "task-1");
         EXPECT_EQ(s.agent_id_hash, "hash-a");
         // The start is the earliest event of any kind: the THOUGHT_START here is at 0.250 s, but
         // other events use the default time of exactly 0 s.
         EXPECT_EQ(s.started_at, at("2025-01-01T00:00:00Z"));
         EXPECT_EQ(s.completed_at, at("2025-01-01T00:00:09Z"));
         EXPECT_EQ(s.trace_level, TraceLevel::Generic);
         EXPECT_TRUE(s.signature_verified);
         EXPECT_EQ(s.thought_type, "standard");
         EXPECT_EQ(s.thought_depth, 2);
         // Two DMA_RESULTS are averaged: (0.5 + 1.0) / 2 = 0.75. The alignment is (1 + 0) / 2 =
         // 0.5, so the later event does not replace the earlier one.
         EXPECT_EQ(s.csdma_plausibility_score, 0.75);
         EXPECT_EQ(s.dsdma_domain_alignment, 0.5);
         // Just one of the two DMA_RESULTS names a domain; the other's missing member does not
         // blank it.
         EXPECT_EQ(s.dsdma_domain, "health");
         EXPECT_EQ(s.idma_k_eff, 2.0);
         EXPECT_EQ(s.idma_correlation_risk, 0.25);
         EXPECT_EQ(s.idma_fragility_flag, true);
         EXPECT_EQ(s.idma_phase, "healthy");
         EXPECT_EQ(s.conscience_passed, true);
         EXPECT_EQ(s.action_was_overridden, false);
         EXPECT_EQ(s.coherence_passed, true);
         EXPECT_EQ(s.selected_action, "speak");
         EXPECT_EQ(s.action_success, true);
         // Events without costs do not turn the total into an absent value; a trace in which no
         // event has them does, as a later case shows.
         EXPECT_EQ(s.llm_calls, 4);
         EXPECT_EQ(s.tokens_total, 900);
         EXPECT_EQ(s.cost_usd, 0.5);
       }},
      {"detailed and generic events summarize as detailed",
       {detailed, event("DMA_RESULTS", "{}")},
       "",
       [](const TraceSummary& s) { EXPECT_EQ(s.trace_level, TraceLevel::Detailed); }},
      {"all full_traces",
       {full, full},
       "",
       [](const TraceSummary& s) { EXPECT_EQ(s.trace_level, TraceLevel::FullTraces); }},
      {"level in upper case", {upper}, "unknown trace_level: FULL_TRACES"},
      {"one unverified event makes the trace unverified",
       {event("THOUGHT_START", "{}"), unverified},
       "",
       [](const TraceSummary& s) { EXPECT_FALSE(s.signature_verified); }},
      {"no THOUGHT_START and no CONSCIENCE_RESULT",
       {event("DMA_RESULTS", "{}")},
       "",
       [](const TraceSummary& s) {
         // Absent must stay distinct from false and zero: a trace without a conscience result has
         // not failed the check, and one without scores has not scored 0.
         EXPECT_FALSE(s.thought_type.has_value());
         EXPECT_FALSE(s.thought_depth.has_value());
         EXPECT_FALSE(s.conscience_passed.has_value());
         EXPECT_FALSE(s.csdma_plausibility_score.has_value());
         EXPECT_FALSE(s.llm_calls.has_value());
       }},
      {"a depth past 32 bits is absent",
       {event("THOUGHT_START", R"({"thought_depth":3000000000})")},
       "",
       [](const TraceSummary& s) { EXPECT_FALSE(s.thought_depth.has_value()); }},
      {"a depth given as a string",
       {event("THOUGHT_START", R"({"thought_depth":"3"})")},
       "Invalid column type Text at index: 15, name: thought_depth"},
      {"one failed conscience check fails the trace's",
       {event("CONSCIENCE_RESULT", R"({"conscience_passed":true,"action_was_overridden":true})"),
        event("CONSCIENCE_RESULT", R"({"conscience_passed":false,"action_was_overridden":false})")},
       "",
       [](const TraceSummary& s) {
         // The two flags merge in opposite directions. Passed needs every result to pass, so true
         // and false give false; overridden needs just one, so true and false give true.
         EXPECT_EQ(s.conscience_passed, false);
         EXPECT_EQ(s.action_was_overridden, true);
       }},
      {"a flag given as a fraction",
       {event("CONSCIENCE_RESULT", R"({"conscience_passed":0.5})")},
       "Invalid column type Real at index: 23, name: conscience_passed"},
      {"a time that is no time fails naming completed_at",
       {event("THOUGHT_START", "{}"), bad_time},
       ts_parse_failure(9, "completed_at", "soon")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TraceDb db;
    for (std::size_t i = 0; i < c.events.size(); ++i) {
      // Copied because the case table is const and the index is set per event. The case that lists
      // the same event twice depends on this, as its two entries are otherwise identical.
      EventSpec e = c.events[i];
      e.attempt_index = static_cast<std::int64_t>(i);  // distinct dedup keys
      insert_event(db.conn(), e);
    }
    auto row = row_of<TraceSummary>(db.conn(), summaries_sql(), {}, daskor::store::row_to_trace_summary);
    if (c.failure.empty()) {
      ASSERT_TRUE(row.has_value()) << row.error().message();
      c.check(*row);
    } else {
      ASSERT_FALSE(row.has_value());
      EXPECT_EQ(row.error().message(), c.failure);
    }
  }
}

// ---------------------------------------------------------------------------
// Tasks.

// Newest-first task rows, as the task page groups them.
std::string task_page_sql(std::string_view having, std::string_view limit) {
  // Both arguments are pasted in as SQL, so values belong in placeholders, not in these texts.
  // Ordering by task_id after the start time gives equal starts a fixed order, without which a
  // cursor could repeat or skip tasks.
  return fmt::format(
      "SELECT {} FROM trace_events WHERE task_id IS NOT NULL GROUP BY task_id {} ORDER BY earliest_at DESC, task_id "
      "DESC LIMIT {}",
      daskor::store::task_select_list(daskor::db::SqlDialect::sqlite), having, limit);
}

// Pages with a cursor of start time and task id, with the page break placed between tasks that
// start at the same instant. The rows then receive their traces from a map.
TEST(TaskRows, PagesKeepEqualStartsApartAndGetTheirTraces) {
  TraceDb db;
  SqliteConnection& conn = db.conn();
  const auto add = [&](std::string task, std::string trace, std::string ts, std::string type = "DMA_RESULTS",
                       std::string payload = "{}") {
    EventSpec e = event(std::move(type), std::move(payload), std::move(ts));
    e.task_id = std::move(task);
    e.trace_id = std::move(trace);
    insert_event(conn, e);
  };
  // Three tasks start at the same instant; one starts later; one event has no task.
  add("task-a", "t-a1", "2025-01-01T00:00:00.000Z", "THOUGHT_START", R"({"task_description":"greet"})");
  // Adds a later event to the same task, which must move latest_at and leave earliest_at alone.
  add("task-a", "t-a1", "2025-01-01T00:00:05.000Z");
  add("qa-eval-en-1", "t-q1", "2025-01-01T00:00:00.000Z");
  add("task-c", "t-c1", "2025-01-01T00:00:00.000Z");
  add("task-d", "t-d1", "2025-01-01T00:00:07.000Z");
  // Its time is the newest of all, so it would lead the first page if events without a task were
  // grouped too.
  EventSpec no_task = event("DMA_RESULTS", "{}", "2025-01-02T00:00:00.000Z");
  no_task.task_id.reset();
  no_task.trace_id = "t-none";
  insert_event(conn, no_task);

  // Reads one page after the given start and task id, or from the newest task if there is none.
  // Returns the ids next to the rows so that the order can be compared at a glance.
  auto page = [&](std::optional<std::pair<std::string, std::string>> after, std::int64_t limit) {
    daskor::db::SqlValues params;
    std::string having;
    if (after) {
      // Mirrors the ORDER BY: earlier starts, or the same start with a smaller id. $1 is used
      // twice but bound once. The condition is on MIN(ts), an aggregate, so it has to be a HAVING
      // and cannot be a WHERE.
      having = "HAVING (MIN(ts) < $1 OR (MIN(ts) = $1 AND task_id < $2))";
      params = values_of(after->first, after->second);
    }
    // Appends the limit and returns the placeholder text for it. This must come after the cursor
    // values, because the number depends on how many are already bound: $1 without a cursor, $3
    // with one.
    const std::string lim = params.int64(limit);
    auto rows = rows_of<daskor::store::TaskRow>(conn, task_page_sql(having, lim), params, daskor::store::row_to_task);
    EXPECT_TRUE(rows.has_value()) << rows.error().message();
    std::vector<std::string> ids;
    // A failed read has already been reported above; falling back to an empty list lets the lambda
    // return normally.
    for (const auto& r : rows.value_or(std::vector<daskor::store::TaskRow>{})) ids.push_back(r.task_id);
    return std::make_pair(ids, rows.value_or(std::vector<daskor::store::TaskRow>{}));
  };

  // task-d starts latest. The three tasks starting together follow by descending id, task-c,
  // task-a, qa-eval-en-1, so a limit of 2 cuts through the middle of them.
  auto [first_ids, first_rows] = page(std::nullopt, 2);
  EXPECT_EQ(first_ids, (std::vector<std::string>{"task-d", "task-c"}));
  // The cursor is compared with the stored text, so it is written in exactly the stored form,
  // milliseconds included. A limit of 5 exceeds the two tasks left and shows that nothing is
  // repeated.
  auto [next_ids, next_rows] = page(std::make_pair(std::string("2025-01-01T00:00:00.000Z"), std::string("task-c")), 5);
  EXPECT_EQ(next_ids, (std::vector<std::string>{"task-a", "qa-eval-en-1"}));
  ASSERT_EQ(next_rows.size(), 2u);
  // Comes from the task_description in the payload of the task's THOUGHT_START; a task without
  // such an event has no observation, as the second row shows.
  EXPECT_EQ(next_rows[0].initial_observation, "greet");
  EXPECT_EQ(next_rows[0].earliest_at, at("2025-01-01T00:00:00Z"));
  EXPECT_EQ(next_rows[0].latest_at, at("2025-01-01T00:00:05Z"));
  EXPECT_FALSE(next_rows[1].initial_observation.has_value());

  TraceSummary qa_trace;
  qa_trace.trace_id = "t-q1";
  TraceSummary other_trace;
  other_trace.trace_id = "t-q2";
  // One entry matches a task on the page and one does not; task-a has no entry at all.
  std::map<std::string, std::vector<TraceSummary>> by_task = {{"qa-eval-en-1", {qa_trace, other_trace}},
                                                              {"task-z", {qa_trace}}};
  // Changes the map it is given: traces of tasks on the page are removed from it, so a caller
  // cannot look them up there afterwards.
  auto items = daskor::store::attach_task_traces(next_rows, by_task);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].task_id, "task-a");
  // A task without traces stays in the list with an empty vector, so the items match the page's
  // rows in number and order.
  EXPECT_TRUE(items[0].traces.empty());
  EXPECT_EQ(items[0].initial_observation, "greet");
  EXPECT_EQ(items[1].task_class, TaskClass::qa_eval);
  ASSERT_EQ(items[1].traces.size(), 2u);
  EXPECT_EQ(items[1].traces[0].trace_id, "t-q1");
  EXPECT_EQ(items[1].traces[1].trace_id, "t-q2");
  EXPECT_EQ(by_task.count("qa-eval-en-1"), 0u);  // taken out
  // Entries for tasks outside the page are left untouched.
  EXPECT_EQ(by_task.count("task-z"), 1u);
}

// The single event supplies both the earliest and the latest time, and both are bad; the error
// names earliest_at, at position 1.
TEST(TaskRows, ATaskTimeThatIsNoTimeFailsNamingIt) {
  TraceDb db;
  insert_event(db.conn(), event("DMA_RESULTS", "{}", "later"));
  auto rows =
      rows_of<daskor::store::TaskRow>(db.conn(), task_page_sql("", "$1"), values_of(10), daskor::store::row_to_task);
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error().message(), ts_parse_failure(1, "earliest_at", "later"));
}

// Lists of plain texts use a small lambda as mapper. A NULL in such a column is an error naming
// the column, not an empty string in the list.
TEST(ErasureLists, FirstColumnTextOrTheWrongTypeFailure) {
  TraceDb db;
  insert_event(db.conn(), {});
  auto ids =
      rows_of<std::string>(db.conn(),
                           "SELECT DISTINCT trace_id FROM trace_events WHERE agent_id_hash = $1 AND "
                           "signing_key_id = $2",
                           values_of("hash-a", "key-1"), [](daskor::db::DbRow& row) { return row.text("trace_id"); });
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(*ids, std::vector<std::string>{"trace-1"});
  auto null = rows_of<std::string>(db.conn(), "SELECT NULL AS key_id", {},
                                   [](daskor::db::DbRow& row) { return row.text("key_id"); });
  ASSERT_FALSE(null.has_value());
  EXPECT_EQ(null.error().message(), "Invalid column type Null at index: 0, name: key_id");
}

// ---------------------------------------------------------------------------
// Stored LLM calls.

struct LlmCase {
  std::string name;
  // Null keeps the default call, as in the event cases.
  std::function<void(LlmCallSpec&)> spec;
  std::string after_insert;
  std::string failure;
  // Left out by the cases that expect a failure, for which it is not called.
  std::function<void(const LlmCallRow&)> check = [](const LlmCallRow&) {};
};

// Follows the same scheme as the event table, with the rules that differ for calls: negative
// indexes have their own message, and the status text must match an enumerator's name exactly.
TEST(LlmCallRows, MapEveryColumnOrFailNamingIt) {
  // Missing and empty are different for the parent kind: an empty text maps to Unknown, a NULL
  // fails the row. A negative index reports "negative", while one past 32 bits reports "out of
  // range"; for events both give the latter. An offset is applied here as well, so 10:00 at +02:00
  // reads as 08:00 UTC.
  const std::vector<LlmCase> cases = {
      {"a full row",
       [](LlmCallSpec& c) {
         c.parent_event_id = 7;
         c.parent_event_type = "DMA_RESULTS";
         c.parent_attempt_index = 1;
         c.attempt_index = 2;
         c.ts = "2025-03-01T10:00:00.250Z";
         c.prompt_tokens = 100;
         c.completion_tokens = 20;
         c.cost_usd = 0.01;
         c.status = "rate_limited";
       },
       "UPDATE trace_llm_calls SET base_url = 'http://m', response_model = 'm-1', prompt_bytes = 400, "
       "completion_bytes = 80, error_class = 'Limit', attempt_count = 3, retry_count = 2, prompt_hash = 'ph', "
       "prompt = 'p', response_text = 'r'",
       "",
       [](const LlmCallRow& r) {
         LlmCallRow want;
         // The ids, the names of handler, service and model, and the duration are not set by the
         // case; they are the insert helper's defaults.
         want.trace_id = "trace-1";
         want.thought_id = "thought-1";
         want.task_id = "task-1";
         want.parent_event_id = 7;
         want.parent_event_type = EventKind(ReasoningEventType::DmaResults);
         want.parent_attempt_index = 1;
         want.attempt_index = 2;
         want.ts = at("2025-03-01T10:00:00.25Z");
         want.duration_ms = 12.5;
         want.handler_name = "handler";
         want.service_name = "service";
         want.model = "model-a";
         want.base_url = "http://m";
         want.response_model = "m-1";
         want.prompt_tokens = 100;
         want.completion_tokens = 20;
         want.prompt_bytes = 400;
         want.completion_bytes = 80;
         // 0.01 has no exact binary form, but SQLite stores a REAL as the same 8-byte double, so
         // comparing for equality still works.
         want.cost_usd = 0.01;
         want.status = daskor::derived::LlmCallStatus::rate_limited;
         want.error_class = "Limit";
         want.attempt_count = 3;
         want.retry_count = 2;
         want.prompt_hash = "ph";
         want.prompt = "p";
         want.response_text = "r";
         EXPECT_EQ(r, want);
       }},
      {"a status in upper case", [](LlmCallSpec& c) { c.status = "OK"; }, "", "unknown llm_call status: OK"},
      {"no status", [](LlmCallSpec& c) { c.status.reset(); }, "",
       "Invalid column type Null at index: 19, name: status"},
      {"a parent kind this build does not know keeps its text",
       [](LlmCallSpec& c) { c.parent_event_type = "thought_start"; }, "", "",
       [](const LlmCallRow& r) {
         // The same treatment as for an event's own kind: unfamiliar text does not fail the call
         // and stays readable.
         EXPECT_EQ(r.parent_event_type.kind(), ReasoningEventType::Unknown);
         EXPECT_EQ(r.parent_event_type.wire_name(), "thought_start");
       }},
      {"an empty parent kind", [](LlmCallSpec& c) { c.parent_event_type = ""; }, "", "",
       [](const LlmCallRow& r) { EXPECT_EQ(r.parent_event_type.kind(), ReasoningEventType::Unknown); }},
      {"no parent kind", [](LlmCallSpec& c) { c.parent_event_type.reset(); }, "",
       "Invalid column type Null at index: 4, name: parent_event_type"},
      {"negative attempt indexes: the parent's is named first",
       [](LlmCallSpec& c) {
         // Both are invalid, so the message shows which is examined first. Swapping the two checks
         // in the mapper would change the error callers see.
         c.parent_attempt_index = -1;
         c.attempt_index = -2;
       },
       "", "parent_attempt_index -1 negative"},
      {"a negative attempt index", [](LlmCallSpec& c) { c.attempt_index = -2; }, "", "attempt_index -2 negative"},
      {"an attempt index past 32 bits", [](LlmCallSpec& c) { c.attempt_index = 4294967296; }, "",
       "attempt_index out of range: 4294967296"},
      {"the largest attempt index", [](LlmCallSpec& c) { c.attempt_index = 4294967295; }, "", "",
       [](const LlmCallRow& r) { EXPECT_EQ(r.attempt_index, 4294967295u); }},
      {"a time with an offset", [](LlmCallSpec& c) { c.ts = "2025-03-01 10:00:00+02:00"; }, "", "",
       [](const LlmCallRow& r) { EXPECT_EQ(r.ts, at("2025-03-01T08:00:00Z")); }},
      {"a time that is no time fails naming ts", [](LlmCallSpec& c) { c.ts = "yesterday"; }, "",
       ts_parse_failure(7, "ts", "yesterday")},
      {"a whole-number cost", nullptr, "UPDATE trace_llm_calls SET cost_usd = CAST(2 AS INTEGER)", "",
       [](const LlmCallRow& r) { EXPECT_EQ(r.cost_usd, 2.0); }},
      {"a token count past 32 bits", [](LlmCallSpec& c) { c.prompt_tokens = 3000000000; }, "",
       "3000000000 out of range for a 32-bit integer"},
      {"no duration", [](LlmCallSpec& c) { c.duration_ms.reset(); }, "",
       "Invalid column type Null at index: 8, name: duration_ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A separate database per case keeps the table at one call, which the unfiltered SELECT below
    // relies on.
    TraceDb db;
    LlmCallSpec spec;
    if (c.spec) c.spec(spec);
    insert_llm_call(db.conn(), spec);
    if (!c.after_insert.empty()) {
      auto ran = db.conn().execute_batch(c.after_insert);
      ASSERT_TRUE(ran.has_value()) << ran.error().message();
    }
    // The alias handed to the select list has to match the one in the FROM clause, as the columns
    // are qualified with it.
    auto row = row_of<LlmCallRow>(db.conn(),
                                  "SELECT " + daskor::store::llm_call_select_list("lc") + " FROM trace_llm_calls lc",
                                  {}, daskor::store::row_to_llm_call);
    if (c.failure.empty()) {
      ASSERT_TRUE(row.has_value()) << row.error().message();
      c.check(*row);
    } else {
      ASSERT_FALSE(row.has_value());
      // Compared in full, including the column's position, so a reordered select list shows up
      // here.
      EXPECT_EQ(row.error().message(), c.failure);
    }
  }
}

}  // namespace trace_rows_test
