/*
 * Checks how one trace is split into database rows and how the rows of several traces are joined.
 * Each component becomes an event row, and an LLM_CALL component also becomes a call row. The list
 * llm_call_event runs parallel to the call rows and holds, for each, the index of its event row.
 * Joining traces has to shift those indices, and choosing which calls to store relies on them. The
 * tests describe a trace with TraceSpec, have the support helper build it, and compare either the
 * rows or the exact refusal text.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daskor/ingest/decompose.hpp"
#include "ingest_test_support.hpp"

namespace ingest_decompose_test {

using daskor::ingest::decompose_trace;
using daskor::trace::ReasoningEventType;
using ingesttest::component;
using ingesttest::TraceSpec;

// Begins with a comma because it is spliced in behind the trace's existing members. Further
// members are appended in the same way, each bringing its own leading comma.
const std::string kProfile =
    R"(,"deployment_profile":{"agent_role":"planner","agent_template":"scout","deployment_domain":"health",)"
    R"("deployment_type":"pilot","deployment_region":"eu","deployment_trust_mode":"open"})";

// The values are picked so that mixed-up sources show. The call's own attempt is 2 and its
// parent's is 1, and the timestamp here is three seconds later than the one the tests give to the
// component. 12.5 and 0.5 are exact in binary, so they can be compared with plain equality.
const std::string kCall =
    R"({"attempt_index":2,"handler_name":"h","service_name":"s","status":"other_error","duration_ms":12.5,)"
    R"("model":"m1","prompt_tokens":10,"cost_usd":0.5,"parent_event_type":"DMA_RESULTS","parent_attempt_index":1,)"
    R"("timestamp":"2025-03-01T12:00:05Z"})";

// Turns success into "ok" so that accepted and refused cases fit in one table. The 0 passed along
// is the trace's place in the batch and appears in some texts as events[0].
std::string error_of(const TraceSpec& spec) {
  auto rows = decompose_trace(ingesttest::unsigned_trace(spec), 0);
  return rows ? "ok" : rows.error().message();
}

// Some members are looked up across the whole trace and copied to all its rows, others stay with
// their component. The cognitive state is present only in the second component and yet is expected
// on all four rows. The agent name is the first string found, so "scout" wins over the later
// "other". Attempt index, step point and costs belong to the single row.
TEST(Decompose, KnownTraceIntoItsRows) {
  TraceSpec spec;
  spec.components = {
      component("THOUGHT_START", R"({"attempt_index":0,"agent_name":7,"step_point":"start"})"),
      component("SNAPSHOT_AND_CONTEXT", R"({"agent_name":"scout","cognitive_state":"WORK"})",
                "2025-03-01T14:00:00+02:00"),
      component("LLM_CALL", kCall, "2025-03-01T12:00:02Z", "llm_call"),
      component("ACTION_RESULT",
                R"({"attempt_index":1,"llm_calls":4294967301,"tokens_total":7,"cost_cents":250,"agent_name":"other"})"),
  };
  spec.extra = kProfile + R"(,"cohort_scope":"family","cohort_target_id":"fam-1")";
  auto rows = decompose_trace(ingesttest::unsigned_trace(spec), 0);
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  ASSERT_EQ(rows->events.size(), 4u);
  ASSERT_EQ(rows->llm_calls.size(), 1u);
  // The call is the third component, so its event row has index 2. It is present in both lists: as
  // one of the four events and as the only call.
  EXPECT_EQ(rows->llm_call_event, std::vector<std::size_t>{2});

  for (const auto& e : rows->events) {
    EXPECT_EQ(e.trace_id, "trace-1");
    EXPECT_EQ(e.task_id, "task-1");
    EXPECT_EQ(e.agent_name, "scout");  // the first string, the number 7 passed over
    EXPECT_EQ(e.cognitive_state, "WORK");
    EXPECT_EQ(e.agent_role, "planner");
    EXPECT_EQ(e.deployment_region, "eu");
    EXPECT_EQ(e.schema_version, "2.7.0");
    EXPECT_TRUE(e.signature_verified);
    EXPECT_FALSE(e.pii_scrubbed);
    EXPECT_EQ(e.verification_source, daskor::trace::VerificationSource::daskor);
    EXPECT_EQ(e.cohort_scope, "family");
    EXPECT_EQ(e.cohort_target_id, "fam-1");
    EXPECT_FALSE(e.scrub_signature.has_value());
    EXPECT_EQ(e.signing_key_id, "agent-key");
  }
  EXPECT_EQ(rows->events[0].step_point, "start");
  EXPECT_EQ(rows->events[1].attempt_index, 0u);  // missing under 2.7.0
  // The component gave 14:00 at offset +02:00, which is 12:00 in UTC. Rows hold the instant, not
  // the offset it was written with.
  EXPECT_EQ(rows->events[1].ts, common::parse_rfc3339_utc("2025-03-01T12:00:00Z").value());
  EXPECT_EQ(rows->events[2].attempt_index, 2u);
  // An absent cost is an empty optional and not 0, which keeps "not reported" apart from "free".
  EXPECT_FALSE(rows->events[0].cost_llm_calls.has_value());
  // Costs only on ACTION_RESULT: low 32 bits of 2^32 + 5, cents / 100.
  EXPECT_EQ(rows->events[3].cost_llm_calls, 5);
  EXPECT_EQ(rows->events[3].cost_tokens, 7);
  // 250 cents divided by 100.
  EXPECT_EQ(rows->events[3].cost_usd, 2.5);
  EXPECT_EQ(rows->events[3].event_type, ReasoningEventType::ActionResult);

  const auto& call = rows->llm_calls[0];
  EXPECT_EQ(call.parent_event_type, ReasoningEventType::DmaResults);
  EXPECT_EQ(call.parent_attempt_index, 1u);
  EXPECT_EQ(call.attempt_index, 2u);
  // The timestamp within the call's data takes precedence over the component's 12:00:02.
  EXPECT_EQ(call.ts, common::parse_rfc3339_utc("2025-03-01T12:00:05Z").value());
  EXPECT_EQ(call.status, daskor::derived::LlmCallStatus::other_error);
  EXPECT_EQ(call.duration_ms, 12.5);
  EXPECT_EQ(call.model, "m1");
  EXPECT_EQ(call.prompt_tokens, 10);
  EXPECT_EQ(call.cost_usd, 0.5);
  // Left empty by the decomposition; the link from a call to its event is the index in
  // llm_call_event.
  EXPECT_FALSE(call.parent_event_id.has_value());
}

// Without parent members a call counts as its own parent: the type falls back to LLM_CALL and the
// parent attempt to the call's own 3. The time falls back to the component's. Under 2.7.9 the
// missing parents are an error instead, as the table below shows.
TEST(Decompose, CallDefaultsOutside279) {
  TraceSpec spec;
  spec.components = {component(
      "LLM_CALL", R"({"attempt_index":3,"handler_name":"h","service_name":"s","status":"ok","duration_ms":1})",
      "2025-03-01T12:00:02Z", "llm_call")};
  auto rows = decompose_trace(ingesttest::unsigned_trace(spec), 0);
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->llm_calls[0].parent_event_type, ReasoningEventType::LlmCall);
  EXPECT_EQ(rows->llm_calls[0].parent_attempt_index, 3u);
  EXPECT_EQ(rows->llm_calls[0].ts, common::parse_rfc3339_utc("2025-03-01T12:00:02Z").value());
}

// The limit of 1024 is inclusive, and neither 1.5 nor "1" is converted to an integer. Only the
// 2.7.9 cases insist on an attempt_index for an event; 2.7.0 and 3.0.0 accept its absence. A call
// is stricter: its row needs an attempt_index even under 2.7.0, so leaving it out there is refused
// with the full path to the member.
TEST(Decompose, RefusalsWithTheirTexts) {
  const std::string call_without_parents =
      R"({"attempt_index":0,"handler_name":"h","service_name":"s","status":"ok","duration_ms":1})";
  struct Case {
    const char* version;
    std::string event_type;
    std::string data;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"2.7.0", "DMA_RESULTS", R"({"attempt_index":1024})", "ok"},
      {"2.7.0", "DMA_RESULTS", R"({"attempt_index":1025})", "attempt_index out of range: got 1025, max 1024"},
      {"2.7.0", "DMA_RESULTS", R"({"attempt_index":-1})", "attempt_index must be non-negative, got -1"},
      {"2.7.0", "DMA_RESULTS", R"({"attempt_index":1.5})",
       "field attempt_index has wrong type in component data: expected integer, got number"},
      {"2.7.0", "DMA_RESULTS", R"({"attempt_index":"1"})",
       "field attempt_index has wrong type in component data: expected integer, got string"},
      {"2.7.9", "DMA_RESULTS", R"({})", "missing required field: attempt_index"},
      {"3.0.0", "DMA_RESULTS", R"({})", "ok"},
      {"2.7.9", "LLM_CALL", call_without_parents, "missing required field: data.parent_event_type"},
      {"2.7.9", "LLM_CALL",
       R"({"attempt_index":0,"handler_name":"h","service_name":"s","status":"ok","duration_ms":1,"parent_event_type":"DMA_RESULTS"})",
       "missing required field: data.parent_attempt_index"},
      {"2.7.0", "LLM_CALL", call_without_parents, "ok"},
      {"2.7.0", "LLM_CALL", R"({"handler_name":"h","service_name":"s","status":"ok","duration_ms":1})",
       "malformed JSON: events[0].trace.components[0].data.attempt_index (LLM_CALL): missing field `attempt_index`"},
      {"2.7.0", "LLM_CALL",
       R"({"attempt_index":0,"handler_name":"h","service_name":"s","status":"bogus","duration_ms":1})",
       "malformed JSON: events[0].trace.components[0].data.status (LLM_CALL): unknown variant `bogus`, expected one "
       "of `ok`, `timeout`, `rate_limited`, `model_not_available`, `instructor_retry`, `other_error`"},
      // A member the reader refuses without naming it is found all the same.
      {"2.7.0", "LLM_CALL",
       R"({"attempt_index":0,"handler_name":"h","service_name":"s","status":"ok","duration_ms":1,"prompt_tokens":"9"})",
       "malformed JSON: events[0].trace.components[0].data.prompt_tokens (LLM_CALL): invalid type: string \"9\", "
       "expected i32"},
  };
  for (const auto& c : cases) {
    TraceSpec spec;
    spec.version = c.version;
    // Compared as a string_view because == on two char pointers would compare addresses. The batch
    // check demands a profile of 2.7.9 traces, so these carry one and the outcome turns on the
    // component alone.
    if (std::string_view(c.version) == "2.7.9") spec.extra = kProfile;
    spec.components = {component(c.event_type, c.data)};
    // A non-fatal check, so one wrong text does not hide the cases after it. The version and data
    // are printed to tell which case it was.
    EXPECT_EQ(error_of(spec), c.expected) << c.version << " " << c.data;
  }
}

// The refusal says where in the batch the call is: the trace's place among
// the batch's events, the component's within the trace.
TEST(Decompose, ARefusedCallNamesItsPlaceTypeAndMember) {
  TraceSpec spec;
  spec.components = {
      component("THOUGHT_START", R"({"attempt_index":0})"),
      component("LLM_CALL", R"({"attempt_index":0,"handler_name":"h","service_name":"s","status":"ok"})",
                "2025-03-01T12:00:02Z", "llm_call"),
  };
  // The trace's place is passed in by the caller, since a trace does not know its own. The 3 here
  // and the component's index 1 are different numbers so that a swap in the path would show.
  auto rows = decompose_trace(ingesttest::unsigned_trace(spec), 3);
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error().token(), "schema_malformed_json");
  // The detail is the bare path and cause. The "malformed JSON: " seen in the table above is added
  // by message().
  EXPECT_EQ(rows.error().detail(),
            "events[3].trace.components[1].data.duration_ms (LLM_CALL): missing field `duration_ms`");
}

// A trace without components is not an error; it gives empty lists.
TEST(Decompose, NoComponentsNoRows) {
  TraceSpec spec;
  spec.components = {};
  auto rows = decompose_trace(ingesttest::unsigned_trace(spec), 0);
  ASSERT_TRUE(rows.has_value());
  EXPECT_TRUE(rows->events.empty());
  EXPECT_TRUE(rows->llm_calls.empty());
}

TEST(Decompose, AppendKeepsCallsOnTheirEvents) {
  TraceSpec spec;
  spec.components = {
      component("THOUGHT_START", "{}"),
      component("LLM_CALL",
                R"({"attempt_index":0,"handler_name":"h","service_name":"s","status":"ok","duration_ms":1})",
                "2025-03-01T12:00:02Z", "llm_call")};
  daskor::ingest::TraceRows batch;
  batch.append(std::move(*decompose_trace(ingesttest::unsigned_trace(spec), 0)));
  batch.append(std::move(*decompose_trace(ingesttest::unsigned_trace(spec), 0)));
  // Each trace has two events with its call on the second, so both start with index 1. The second
  // trace is added behind two existing events, which makes its index 1 + 2 = 3. Without that shift
  // both calls would point at the first trace's event.
  EXPECT_EQ(batch.llm_call_event, (std::vector<std::size_t>{1, 3}));
  // Calls are written only with a newly stored event row.
  EXPECT_EQ(daskor::ingest::llm_calls_to_store(batch, {true, false, true, true}), std::vector<std::size_t>{1});
  // Shorter than the event list: event 3 has no flag and counts as not stored, so call 1 is
  // dropped and not read past the end.
  EXPECT_EQ(daskor::ingest::llm_calls_to_store(batch, {true, true}), std::vector<std::size_t>{0});
  EXPECT_TRUE(daskor::ingest::llm_calls_to_store(batch, {}).empty());
}

}  // namespace ingest_decompose_test

namespace ingest_decompose_test {

// The comparison is ordered, so adding, renaming or moving a member of LlmCallRow fails until this
// list is changed along with it. Code that pairs members with columns by position depends on that
// agreement.
TEST(LlmCallRowRecord, MembersAreTheTableColumnsInOrder) {
  const std::vector<std::string_view> columns = {"trace_id",
                                                 "thought_id",
                                                 "task_id",
                                                 "parent_event_id",
                                                 "parent_event_type",
                                                 "parent_attempt_index",
                                                 "attempt_index",
                                                 "ts",
                                                 "duration_ms",
                                                 "handler_name",
                                                 "service_name",
                                                 "model",
                                                 "base_url",
                                                 "response_model",
                                                 "prompt_tokens",
                                                 "completion_tokens",
                                                 "prompt_bytes",
                                                 "completion_bytes",
                                                 "cost_usd",
                                                 "status",
                                                 "error_class",
                                                 "attempt_count",
                                                 "retry_count",
                                                 "prompt_hash",
                                                 "prompt",
                                                 "response_text"};
  std::vector<std::string_view> names;
  for (std::string_view name : common::json::RecordOf<daskor::trace::LlmCallRow>::get().names()) names.push_back(name);
  EXPECT_EQ(names, columns);

  TraceSpec spec;
  spec.components = {component("LLM_CALL", kCall, "2025-03-01T12:00:02Z", "llm_call")};
  const auto row = decompose_trace(ingesttest::unsigned_trace(spec), 0)->llm_calls.at(0);
  const auto value = common::json::to_value(row);
  // The row has both filled and empty members, for example a model but no parent event, so the
  // round trip also shows that an absent value comes back absent.
  EXPECT_EQ(common::json::from_value<daskor::trace::LlmCallRow>(value).value(), row);
}

}  // namespace ingest_decompose_test
