#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/time.hpp"
#include "daskor/store/trace_rows.hpp"
#include "trace_test_support.hpp"

namespace {

using daskor::read::LlmCallRow;
using daskor::read::TaskClass;
using daskor::read::TraceSummary;
using daskor::store::SqliteConnection;
using daskor::store::SqliteResult;
using daskor::store::SqliteRow;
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

common::UtcTime at(std::string_view text) { return *common::parse_rfc3339_utc(text); }

std::string ts_parse_failure(int index, std::string_view column, std::string_view text) {
  return fmt::format("Conversion error from type Text at index: {}, {} parse: {}", index, column,
                     common::to_string(daskor::store::parse_sqlite_timestamp(text).error()));
}

std::string all_events_sql() {
  return "SELECT " + daskor::store::trace_event_select_list() + " FROM trace_events ORDER BY event_id";
}

// ---------------------------------------------------------------------------
// Stored events.

struct EventCase {
  std::string name;
  std::function<void(EventSpec&)> spec;
  std::string after_insert;  // SQL for what the insert cannot store
  std::string failure;       // "" when the row maps
  std::function<void(const TraceEventRow&)> check = [](const TraceEventRow&) {};
};

TEST(TraceEventRows, MapEveryColumnOrFailNamingIt) {
  const std::vector<EventCase> cases = {
      {"a full row",
       [](EventSpec& e) {
         e.step_point = "conscience";
         e.event_type = "CONSCIENCE_RESULT";
         e.attempt_index = 2;
         e.ts = "2024-05-01T10:00:00.120Z";
         e.cognitive_state = "work";
         e.trace_level = "full_traces";
         e.payload = R"({"b":1,"a":[true]})";
         e.cost_llm_calls = 3;
         e.cost_tokens = 1200;
         e.cost_usd = 0.25;
         e.pii_scrubbed = 1;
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
         want.event_id = r.event_id;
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
         EXPECT_EQ(r.payload.members().front().name, "a");
       }},
      {"an event kind this build does not know keeps its text", [](EventSpec& e) { e.event_type = "thought_start"; },
       "", "",
       [](const TraceEventRow& r) {
         EXPECT_EQ(r.event_type.kind(), ReasoningEventType::Unknown);
         EXPECT_TRUE(r.event_type.is_foreign());
         EXPECT_EQ(r.event_type.wire_name(), "thought_start");
       }},
      {"UNKNOWN is the known catch-all", [](EventSpec& e) { e.event_type = "UNKNOWN"; }, "", "",
       [](const TraceEventRow& r) {
         EXPECT_EQ(r.event_type.kind(), ReasoningEventType::Unknown);
         EXPECT_FALSE(r.event_type.is_foreign());
       }},
      {"level in upper case", [](EventSpec& e) { e.trace_level = "FULL_TRACES"; }, "",
       "Conversion error from type Text at index: 11, unknown trace_level: FULL_TRACES"},
      {"largest attempt index", [](EventSpec& e) { e.attempt_index = 4294967295; }, "", "",
       [](const TraceEventRow& r) { EXPECT_EQ(r.attempt_index, 4294967295u); }},
      {"attempt index past 32 bits", [](EventSpec& e) { e.attempt_index = 4294967296; }, "",
       "Conversion error from type Integer at index: 6, attempt_index out of range: 4294967296"},
      {"negative attempt index", [](EventSpec& e) { e.attempt_index = -1; }, "",
       "Conversion error from type Integer at index: 6, attempt_index out of range: -1"},
      {"array payload", [](EventSpec& e) { e.payload = "[1,2]"; }, "", "",
       [](const TraceEventRow& r) { EXPECT_TRUE(r.payload.empty()); }},
      {"string payload", [](EventSpec& e) { e.payload = R"("text")"; }, "", "",
       [](const TraceEventRow& r) { EXPECT_TRUE(r.payload.empty()); }},
      {"null payload", [](EventSpec& e) { e.payload = "null"; }, "", "",
       [](const TraceEventRow& r) { EXPECT_TRUE(r.payload.empty()); }},
      {"payload that is no JSON", [](EventSpec& e) { e.payload = "{"; }, "",
       "Conversion error from type Text at index: 12, " + common::json::parse("{").error().to_string()},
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
       "Conversion error from type Text at index: 34, unknown verification_source: verified"},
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
       "Integer 3000000000 out of range at index 14"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TraceDb db;
    EventSpec spec;
    if (c.spec) c.spec(spec);
    insert_event(db.conn(), spec);
    if (!c.after_insert.empty()) {
      auto ran = db.conn().execute_batch(c.after_insert);
      ASSERT_TRUE(ran.has_value()) << ran.error().message();
    }
    auto row = db.conn().query_one(all_events_sql(), {}, daskor::store::row_to_trace_event);
    if (c.failure.empty()) {
      ASSERT_TRUE(row.has_value()) << row.error().message();
      c.check(*row);
    } else {
      ASSERT_FALSE(row.has_value());
      EXPECT_EQ(row.error().message(), c.failure);
    }
  }
}

TEST(TraceEventRows, PagesAndComponentsReadInTheirOrder) {
  TraceDb db;
  SqliteConnection& conn = db.conn();
  // Two agents; trace-1 stored out of time order, two of its events at one instant.
  const std::int64_t first = insert_event(conn, {.event_type = "ACTION_RESULT", .ts = "2025-01-01T00:00:02.000Z"});
  insert_event(conn, {.trace_id = "trace-2", .ts = "2025-01-01T00:00:00.000Z", .agent_id_hash = "hash-b"});
  insert_event(conn, {.event_type = "DMA_RESULTS", .ts = "2025-01-01T00:00:01.000Z"});
  insert_event(conn, {.event_type = "IDMA_RESULT", .ts = "2025-01-01T00:00:01.000Z"});
  insert_event(conn, {.event_type = "THOUGHT_START", .ts = "2025-01-01T00:00:00.500Z"});

  auto types_of = [](const std::vector<TraceEventRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.emplace_back(r.event_type.wire_name());
    return out;
  };

  struct PageCase {
    std::string name;
    bool one_agent;
    std::vector<daskor::store::SqlParam> params;
    std::vector<std::string> want;
  };
  const std::vector<PageCase> pages = {
      {"all agents from the start", false, {0, 2}, {"ACTION_RESULT", "THOUGHT_START"}},
      {"all agents after the second", false, {first + 1, 10}, {"DMA_RESULTS", "IDMA_RESULT", "THOUGHT_START"}},
      {"one agent",
       true,
       {0, std::string_view("hash-a"), 10},
       {"ACTION_RESULT", "DMA_RESULTS", "IDMA_RESULT", "THOUGHT_START"}},
      {"one agent past its last event", true, {first + 4, std::string_view("hash-a"), 10}, {}},
  };
  for (const auto& p : pages) {
    SCOPED_TRACE(p.name);
    auto rows =
        conn.query_list(daskor::store::trace_event_page_sql(p.one_agent), p.params, daskor::store::row_to_trace_event);
    ASSERT_TRUE(rows.has_value()) << rows.error().message();
    EXPECT_EQ(types_of(*rows), p.want);
  }

  auto components = conn.query_list(daskor::store::trace_components_sql(), {std::string_view("trace-1")},
                                    daskor::store::row_to_trace_event);
  ASSERT_TRUE(components.has_value()) << components.error().message();
  EXPECT_EQ(types_of(*components),
            (std::vector<std::string>{"THOUGHT_START", "DMA_RESULTS", "IDMA_RESULT", "ACTION_RESULT"}));
  const auto component = daskor::store::row_to_detail_component(components->front());
  EXPECT_EQ(component.event_type, ReasoningEventType::ThoughtStart);
  EXPECT_EQ(component.ts, at("2025-01-01T00:00:00.5Z"));
  EXPECT_EQ(component.payload, components->front().payload);
  EXPECT_EQ(component.step_point, components->front().step_point);
}

TEST(TraceEventRows, ARowThatFailsFailsTheWholeList) {
  TraceDb db;
  insert_event(db.conn(), {});
  insert_event(db.conn(), {.trace_id = "trace-2", .trace_level = "verbose"});
  insert_event(db.conn(), {.trace_id = "trace-3"});
  auto rows =
      db.conn().query_list(daskor::store::trace_event_page_sql(false), {0, 10}, daskor::store::row_to_trace_event);
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error().message(), "Conversion error from type Text at index: 11, unknown trace_level: verbose");
}

}  // namespace
