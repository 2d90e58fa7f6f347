// Filters, cursors and pages of the trace, task and LLM-call listings, the
// analytics filters, and the paging rules they share.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/record.hpp"
#include "daskor/derived/row_members.hpp"
#include "daskor/read/analytics_filters.hpp"
#include "daskor/read/llm_call_query.hpp"
#include "daskor/read/paging.hpp"
#include "daskor/read/task_query.hpp"
#include "daskor/read/trace_query.hpp"
#include "record_test_support.hpp"

namespace read_queries_test {

using namespace daskor::read;
using recordtest::check_cases;
using recordtest::check_round_trip;

// Spliced into both inputs and expected outputs, so it has to be spelled exactly as the writer
// puts it: no spaces, since before until, no fraction on whole seconds.
const std::string kWindow = R"({"since":"2024-01-01T00:00:00Z","until":"2024-02-01T00:00:00Z"})";

// The text has to parse, as the result is dereferenced even after a recorded failure. The
// enclosing namespace keeps this function apart from the one of the same name in
// read_directory_filters_test.
common::UtcTime at(std::string_view text) {
  auto t = common::parse_rfc3339_utc(text);
  EXPECT_TRUE(t.has_value()) << text;
  return *t;
}

// ---------------------------------------------------------------------------
// Paging rules.

TEST(PageLimit, AcceptsOneToTenThousand) {
  // Both ends of the range are allowed, and the accepted limit comes back as a std::size_t.
  for (std::int64_t ok : {1, 2, 9999, 10000}) {
    auto n = check_page_limit(ok);
    ASSERT_TRUE(n.has_value()) << ok;
    EXPECT_EQ(*n, static_cast<std::size_t>(ok));
  }
  // The limit arrives as a signed 64-bit number, so -1 is seen as negative and refused instead of
  // turning into a huge size. The extremes of the type check that the message prints them in full.
  const std::vector<std::pair<std::int64_t, std::string>> refused = {
      {0, "0"}, {-1, "-1"}, {10001, "10001"}, {INT64_MIN, "-9223372036854775808"}, {INT64_MAX, "9223372036854775807"}};
  for (const auto& [limit, text] : refused) {
    auto bracketed = check_page_limit(limit);
    ASSERT_FALSE(bracketed.has_value()) << limit;
    EXPECT_EQ(bracketed.error(),
              (PagingError(PagingError::InvalidArgument{"limit must be in [1, 10000], got " + text})));
    // The wording argument changes only the text of the message, not which limits are refused.
    auto ranged = check_page_limit(limit, LimitWording::inclusive_range);
    ASSERT_FALSE(ranged.has_value());
    EXPECT_EQ(ranged.error().message(), "limit must be in 1..=10000, got " + text);
  }
}

TEST(CursorVersion, OnlyExactV1) {
  // The comparison is exact: another case, a trailing space, a missing "v" or an empty version is
  // refused like a wrong number.
  for (std::string_view v : {"v2", "V1", "v1 ", "1", "", "v0.5.5"}) {
    // The cursors are built member by member because after() would fill in "v1".
    TraceCursor trace{std::string(v), at("2024-01-01T00:00:00Z"), "t"};
    ASSERT_FALSE(trace.check_version(Backend::sqlite).has_value());
    // A trace cursor gives the same error for both backends, unlike the task and LLM-call cursors
    // below, whose wording depends on the backend.
    EXPECT_EQ(trace.check_version(Backend::postgres).error(), trace.check_version(Backend::sqlite).error());
    EXPECT_EQ(
        trace.check_version(Backend::postgres).error(),
        (PagingError(PagingError::InvalidCursor{"cursor version " + std::string(v) + " not supported (expected v1)"})));

    TaskCursor task{std::string(v), at("2024-01-01T00:00:00Z"), "t"};
    EXPECT_EQ(task.check_version(Backend::sqlite).error().message(),
              "TaskCursor version " + std::string(v) + " unsupported; v1 only");
    EXPECT_EQ(task.check_version(Backend::postgres).error().message(),
              "TaskCursor version " + std::string(v) + " unsupported; v0.5.5 ships v1");
    EXPECT_EQ(task.check_version(Backend::postgres).error().kind(), PagingError::Kind::invalid_cursor);

    // This cursor is checked with check(), which also looks at the attempt index. An index of 0 is
    // in range, so the version is the only ground for refusal.
    LlmCallCursor call{std::string(v), at("2024-01-01T00:00:00Z"), "t", 0};
    EXPECT_EQ(call.check(Backend::sqlite).error().message(),
              "LlmCallCursor version " + std::string(v) + " unsupported; v1 only");
    EXPECT_EQ(call.check(Backend::postgres).error().message(),
              "LlmCallCursor version " + std::string(v) + " unsupported; v0.5.5 ships v1");
  }
  EXPECT_TRUE(TraceCursor::after(at("2024-01-01T00:00:00Z"), "t").check_version(Backend::postgres).has_value());
  EXPECT_TRUE(TaskCursor::after(at("2024-01-01T00:00:00Z"), "t").check_version(Backend::postgres).has_value());
}

TEST(CursorArgument, NoneIsFirstPageAndAnyTextMustBeACursor) {
  // The result has two layers: the outer one tells whether reading worked, the inner one whether
  // there is a cursor. No argument is a success with an empty inner value, which means the first
  // page.
  auto none = read_cursor_argument<TraceCursor>(std::nullopt);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  auto given = read_cursor_argument<TraceCursor>(
      R"({"version":"v2","last_started_at":"2024-03-01T10:00:00Z","last_trace_id":"t9"})");
  ASSERT_TRUE(given.has_value());
  ASSERT_TRUE(given->has_value());
  EXPECT_EQ((*given)->version, "v2");  // read as given; the listing refuses it

  // Only std::nullopt stands for no cursor. The text null and the empty text are errors, so a
  // broken argument cannot quietly restart the listing at the first page. Text after a complete
  // cursor is refused too, and {} is reported by its first missing member, version.
  const std::vector<std::pair<std::string, std::string>> garbage = {
      {"null", "invalid type: null, expected struct TraceCursor"},
      {"", "EOF while parsing a value"},
      {"{}", "missing field `version`"},
      {R"("v1")", "invalid type: string \"v1\", expected struct TraceCursor"},
      {R"({"version":"v1","last_started_at":"2024-03-01T10:00:00Z","last_trace_id":"t9"} x)", "trailing characters"},
      {R"({"version":1,"last_started_at":"2024-03-01T10:00:00Z","last_trace_id":"t9"})",
       "invalid type: integer `1`, expected a string"},
  };
  for (const auto& [text, message] : garbage) {
    auto r = read_cursor_argument<TraceCursor>(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().message(), message) << text;
  }
}

// A page is full only with as many items as the limit; only then does it
// carry a cursor, built from its last item.
TEST(ListPage, CursorOnlyWhenFull) {
  using Page = ListPage<std::string, TraceCursor>;
  // The time is fixed, so the id in the written cursor shows which item was used: with "a" and "b"
  // against a limit of 2 it must be "b".
  auto cursor_of = [](const std::string& id) { return TraceCursor::after(at("2024-01-01T00:00:00Z"), id); };
  EXPECT_EQ(common::json::to_text(Page::of({}, 2, cursor_of)), R"({"items":[],"next_cursor":null})");
  EXPECT_EQ(common::json::to_text(Page::of({"a"}, 2, cursor_of)), R"({"items":["a"],"next_cursor":null})");
  EXPECT_EQ(
      common::json::to_text(Page::of({"a", "b"}, 2, cursor_of)),
      R"({"items":["a","b"],"next_cursor":{"version":"v1","last_started_at":"2024-01-01T00:00:00Z","last_trace_id":"b"}})");
}

// ---------------------------------------------------------------------------
// Trace filter and cursor.

TEST(TraceFilterRead, Cases) {
  // An enum member may be given as a plain string or as an object with the name as its one key and
  // null as its value; both are written as the string. Names are matched exactly, so "FULL" fails.
  // The time window may be absent or null, but once given it needs both ends. An array must have
  // all nine places.
  check_cases<TraceFilter>({
      {"{}", "ok {}"},
      {R"({"time_window": null, "agent_name": null})", "ok {}"},
      {R"({"since": "2024-01-01T00:00:00Z"})", "ok {}"},
      {R"({"trace_level": "full_traces", "signature_verified": false})",
       R"(ok {"trace_level":"full_traces","signature_verified":false})"},
      {R"({"trace_level": {"detailed": null}})", R"(ok {"trace_level":"detailed"})"},
      {R"({"trace_level": "FULL"})", "unknown variant `FULL`, expected one of `generic`, `detailed`, `full_traces`"},
      {R"({"signature_verified": "yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"agent_name": "a", "agent_name": "b"})", "duplicate field `agent_name`", true},
      {R"({"time_window": {"since": "2024-01-01T00:00:00Z"}})", "missing field `until`"},
      {"[null,null,null,null,null,null,null,null,null]", "ok {}"},
      {R"([null,"h",null,null,null,"generic",true,"2.0",null])",
       R"(ok {"agent_id_hash":"h","trace_level":"generic","signature_verified":true,"schema_version":"2.0"})"},
      {"[null,null,null,null,null,null,null,null]", "invalid length 8, expected struct TraceFilter with 9 elements"},
      {"7", "invalid type: integer `7`, expected struct TraceFilter"},
  });
  // All nine members are set and listed in the order in which the writer puts them, so a member
  // lost or moved on the way would show.
  check_round_trip<TraceFilter>(R"({"time_window":)" + kWindow +
                                R"(,"agent_id_hash":"h","agent_name":"n","deployment_domain":"d",)"
                                R"("deployment_type":"t","trace_level":"detailed","signature_verified":true,)"
                                R"("schema_version":"s","cognitive_state":"c"})");
}

TEST(TraceFilterMember, FilterReaderRoutesByTheseNames) {
  // An escaped name reaches the lookup decoded; ignored members are skipped
  // whatever their value.
  auto filter = common::json::from_text<TraceFilter>(
      R"({"agent\u005fname":"a","since":{"x":[1,2]},"until":null,"cohort_scope":[true]})");
  ASSERT_TRUE(filter.has_value()) << filter.error().to_string();
  EXPECT_EQ(filter->agent_name, "a");
  EXPECT_EQ(daskor::derived::trace_filter_member_from_name("agent_name"),
            daskor::derived::TraceFilterMember::agent_name);
}

TEST(TraceCursorRead, Cases) {
  // The object and the array form must lead to the same text, with .5Z written as .500Z.
  const std::string written =
      R"(ok {"version":"v1","last_started_at":"2024-03-01T10:00:00.500Z","last_trace_id":"t9"})";
  // All three members are required and version must be a string. A "v2" cursor still reads,
  // because the version is judged later by check_version.
  check_cases<TraceCursor>({
      {R"({"version": "v1", "last_trace_id": "t9", "last_started_at": "2024-03-01T10:00:00.5Z"})", written},
      {R"(["v1", "2024-03-01T10:00:00.5Z", "t9"])", written},
      {R"(["v1", "2024-03-01T10:00:00.5Z"])", "invalid length 2, expected struct TraceCursor with 3 elements"},
      {R"({"version": "v1", "last_started_at": "2024-03-01T10:00:00Z"})", "missing field `last_trace_id`"},
      {R"({"version": null, "last_started_at": "2024-03-01T10:00:00Z", "last_trace_id": "t"})",
       "invalid type: null, expected a string"},
      {R"({"version": "v2", "last_started_at": "2024-03-01T10:00:00Z", "last_trace_id": "t"})",
       R"(ok {"version":"v2","last_started_at":"2024-03-01T10:00:00Z","last_trace_id":"t"})"},
  });
  // Drops the three characters "ok " to leave the bare JSON text.
  check_round_trip<TraceCursor>(written.substr(3));
}

// ---------------------------------------------------------------------------
// Task filter, cursor, summary and page.

TEST(TaskFilterRead, Cases) {
  // A null task_class means no condition, the same as leaving it out. The text "wakeup" is refused
  // because a class must be named in full, and the message lists every accepted name in order. The
  // array form needs all five places.
  check_cases<TaskFilter>({
      {R"({"task_class": "wakeup_ritual"})", R"(ok {"task_class":"wakeup_ritual"})"},
      {R"({"task_class": {"wakeup_ritual": null}})", R"(ok {"task_class":"wakeup_ritual"})"},
      {R"({"task_class": "wakeup"})",
       "unknown variant `wakeup`, expected one of `qa_eval`, `discord`, `real_user_discord`, `real_user_cli`, "
       "`real_user_api`, `wakeup_ritual`, `other`"},
      {R"({"task_class": null})", "ok {}"},
      {R"([null, null, null, null, "qa_eval"])", R"(ok {"task_class":"qa_eval"})"},
      {R"([null, null, null, null])", "invalid length 4, expected struct TaskFilter with 5 elements"},
  });
  check_round_trip<TaskFilter>(
      R"({"time_window":)" + kWindow +
      R"(,"agent_id_hash":"h","agent_name":"n","deployment_domain":"d","task_class":"other"})");
}

TEST(TaskCursorRead, Cases) {
  const std::string written = R"(ok {"version":"v1","last_earliest_at":"2024-02-01T08:00:00Z","last_task_id":"qa_17"})";
  // A repeated member is refused instead of letting the later value win, which matters here
  // because "a" and "b" would continue from different places. Leaving out the time is an error in
  // both the object and the array form.
  check_cases<TaskCursor>({
      {R"({"last_task_id": "qa_17", "version": "v1", "last_earliest_at": "2024-02-01T08:00:00Z"})", written},
      {R"({"version": "v1", "last_earliest_at": "2024-02-01T08:00:00Z", "last_task_id": "a", "last_task_id": "b"})",
       "duplicate field `last_task_id`", true},
      {R"({"version": "v1", "last_task_id": "qa_17"})", "missing field `last_earliest_at`"},
      {R"(["v1", "2024-02-01T08:00:00Z"])", "invalid length 2, expected struct TaskCursor with 3 elements"},
  });
  check_round_trip<TaskCursor>(written.substr(3));
}

// A stand-in for the statistics side's trace summary.
struct FakeTraceSummary {
  // The one member is enough for the task page tests, as a summary passes its traces on to the
  // JSON writer.
  std::string trace_id;
  // Makes the type writable as JSON by tying each member name to its field. The record is built
  // once, on the first call, and must be static because a reference to it is returned.
  static const auto& json_record() {
    using namespace common::json;
    static const auto r = record<FakeTraceSummary>("FakeTraceSummary", field("trace_id", &FakeTraceSummary::trace_id));
    return r;
  }
};

// The cursor after a page: version "v1", so the listing always takes it back.
TEST(TaskCursorAfterPage, CarriesVersionAndLastTask) {
  // This local hides the at() function within the test. The value is in milliseconds:
  // 1,700,000,000 seconds is 2023-11-14T22:13:20Z, and the remaining 123 become .123.
  const auto at = common::UtcTime::from_unix_millis(1'700'000'000'123);
  const TaskCursor cursor = TaskCursor::after(at, "task-9");
  EXPECT_EQ(cursor.version, "v1");
  EXPECT_EQ(cursor.last_at, at);
  EXPECT_EQ(cursor.last_id, "task-9");
  for (auto backend : {Backend::sqlite, Backend::postgres}) EXPECT_TRUE(cursor.check_version(backend).has_value());
  // An empty task id is kept and written as "", neither refused nor left out.
  const TaskCursor empty = TaskCursor::after(at, "");
  EXPECT_EQ(empty.last_id, "");
  EXPECT_EQ(common::json::to_text(empty),
            R"({"version":"v1","last_earliest_at":"2023-11-14T22:13:20.123Z","last_task_id":""})");
}

TEST(TaskListPage, WrittenWithEveryMember) {
  using Summary = TaskSummary<FakeTraceSummary>;
  std::vector<Summary> tasks;
  // No class is passed in; the expected text shows that it comes from the task id.
  // "discord_wakeup_3" must give wakeup_ritual although it begins with discord, so the wakeup part
  // takes precedence. "qa_17" gives qa_eval.
  tasks.push_back(Summary::of("discord_wakeup_3", std::nullopt, at("2024-02-01T08:00:00Z"),
                              at("2024-02-01T09:00:00.125Z"), {{"t1"}, {"t2"}}));
  tasks.push_back(Summary::of("qa_17", "What is 2+2?", at("2024-01-31T08:00:00Z"), at("2024-01-31T08:00:00Z"), {}));

  // Nothing is left out of a summary: an absent observation is written as null and an empty trace
  // list as [].
  const std::string items = R"([{"task_id":"discord_wakeup_3","initial_observation":null,"task_class":"wakeup_ritual",)"
                            R"("earliest_at":"2024-02-01T08:00:00Z","latest_at":"2024-02-01T09:00:00.125Z",)"
                            R"("traces":[{"trace_id":"t1"},{"trace_id":"t2"}]},)"
                            R"({"task_id":"qa_17","initial_observation":"What is 2+2?","task_class":"qa_eval",)"
                            R"("earliest_at":"2024-01-31T08:00:00Z","latest_at":"2024-01-31T08:00:00Z","traces":[]}])";
  // Two tasks against a limit of 3 are a short page. The same tasks with a limit of 2 fill it, and
  // the cursor is then taken from the second one, "qa_17".
  EXPECT_EQ(common::json::to_text(task_page(tasks, 3)), R"({"items":)" + items + R"(,"next_cursor":null})");
  EXPECT_EQ(common::json::to_text(task_page(tasks, 2)),
            R"({"items":)" + items +
                R"(,"next_cursor":{"version":"v1","last_earliest_at":"2024-01-31T08:00:00Z","last_task_id":"qa_17"}})");
}

// ---------------------------------------------------------------------------
// LLM-call filter and cursor.

TEST(LlmCallFilterRead, Cases) {
  // Model and status are written in declared order, whatever the order of the input. The status is
  // the sixth of eight places, and an array of seven is refused even though the place left out
  // could only have been null here.
  check_cases<LlmCallFilter>({
      {R"({"status": "rate_limited", "model": "m-1"})", R"(ok {"model":"m-1","status":"rate_limited"})"},
      {R"({"status": "error"})",
       "unknown variant `error`, expected one of `ok`, `timeout`, `rate_limited`, `model_not_available`, "
       "`instructor_retry`, `other_error`"},
      {R"({"status": null})", "ok {}"},
      {R"([null,null,null,null,null,"other_error",null,null])", R"(ok {"status":"other_error"})"},
      {R"([null,null,null,null,null,"other_error",null])",
       "invalid length 7, expected struct LlmCallFilter with 8 elements"},
  });
  // Sets all eight members, so none can go missing unnoticed between reading and writing.
  check_round_trip<LlmCallFilter>(R"({"time_window":)" + kWindow +
                                  R"(,"agent_id_hash":"h","agent_name":"n","deployment_domain":"d","model":"m",)"
                                  R"("status":"timeout","trace_id":"t","thought_id":"th"})");

  // Tells apart the conditions that need the owning event from those that do not: model and
  // trace_id together do without it, and agent_name alone calls for it.
  auto f = common::json::from_text<LlmCallFilter>(R"({"model": "m", "trace_id": "t"})");
  ASSERT_TRUE(f.has_value());
  EXPECT_FALSE(f->needs_owning_event());
  f = common::json::from_text<LlmCallFilter>(R"({"agent_name": "a"})");
  ASSERT_TRUE(f.has_value());
  EXPECT_TRUE(f->needs_owning_event());
}

TEST(LlmCallCursorRead, Cases) {
  // Left open after the last comma, so each case adds its final member and the closing brace.
  const std::string base = R"({"version": "v1", "last_ts": "2024-04-01T00:00:00Z", "last_trace_id": "t1", )";
  // The attempt index is an unsigned 32-bit number: 0 and 4294967295 are accepted, while
  // 4294967296 and -1 are whole numbers outside the range and give "invalid value". A fraction or
  // a string is the wrong kind of value and gives "invalid type". An unknown member such as note
  // does not make up for the missing index.
  check_cases<LlmCallCursor>({
      {base + R"("last_attempt_index": 0})",
       R"(ok {"version":"v1","last_ts":"2024-04-01T00:00:00Z","last_trace_id":"t1","last_attempt_index":0})"},
      {base + R"("last_attempt_index": 4294967295})",
       R"(ok {"version":"v1","last_ts":"2024-04-01T00:00:00Z","last_trace_id":"t1","last_attempt_index":4294967295})"},
      {base + R"("last_attempt_index": -1})", "invalid value: integer `-1`, expected u32"},
      {base + R"("last_attempt_index": 1.5})", "invalid type: floating point `1.5`, expected u32"},
      {base + R"("last_attempt_index": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {base + R"("last_attempt_index": "3"})", "invalid type: string \"3\", expected u32"},
      {base + R"("note": 1})", "missing field `last_attempt_index`"},
      {R"(["v1", "2024-04-01T00:00:00Z", "t1"])", "invalid length 3, expected struct LlmCallCursor with 4 elements"},
  });
}

TEST(LlmCallCursor, AttemptIndexBeyondPostgresColumn) {
  const auto ts = at("2024-04-01T00:00:00Z");
  // 2147483647 is the largest signed 32-bit value, so it passes for postgres, and one more is
  // refused. Such an index is still a valid unsigned number, so reading lets it through and
  // check() is what stops it.
  EXPECT_TRUE(LlmCallCursor::after(ts, "t", 2147483647u).check(Backend::postgres).has_value());
  auto refused = LlmCallCursor::after(ts, "t", 2147483648u).check(Backend::postgres);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            (PagingError(PagingError::InvalidCursor{"last_attempt_index 2147483648 out of i32 range"})));
  // The signed limit applies to postgres alone; for sqlite even the largest unsigned value passes.
  EXPECT_TRUE(LlmCallCursor::after(ts, "t", 4294967295u).check(Backend::sqlite).has_value());
  // The version is checked first.
  LlmCallCursor both{"v2", ts, "t", 4294967295u};
  EXPECT_EQ(both.check(Backend::postgres).error().message(), "LlmCallCursor version v2 unsupported; v0.5.5 ships v1");
}

// ---------------------------------------------------------------------------
// Analytics filters.

TEST(CorpusShapeFilterRead, Cases) {
  // The time window is required here, whereas the listing filters make it optional, and null does
  // not count as leaving it out: the two cases give different messages. An unknown member named
  // window is skipped whatever it holds. The array form has no defaults, so a lone window fails
  // with length 1.
  check_cases<CorpusShapeFilter>({
      {"{}", "missing field `time_window`"},
      {R"({"time_window": null})", "invalid type: null, expected struct TimeWindow"},
      {R"({"time_window": )" + kWindow + R"(, "agent_name": null, "window": 3})",
       R"(ok {"time_window":)" + kWindow + "}"},
      {"[" + kWindow + R"(, null, "n", null])", R"(ok {"time_window":)" + kWindow + R"(,"agent_name":"n"})"},
      {"[" + kWindow + "]", "invalid length 1, expected struct CorpusShapeFilter with 4 elements"},
  });
}

TEST(RepositoryFilterRead, Cases) {
  // The text expected when only the window is given. Empty lists and the false flag are written
  // out, not dropped as unset optional members are.
  const std::string defaults = R"(ok {"window":)" + kWindow +
                               R"(,"agent_id_hashes":[],"deployment_domains":[],"cohort_scope_in":[],)"
                               R"("task_classes":[],"fragility_only":false})";
  // The required member is called window in this filter, so time_window is skipped as unknown,
  // even with the value 1. Other members may be left out, also at the end of an array, but an
  // empty array fails because the window has no default. A list or flag given as null is an error,
  // since only absence brings in the default. List elements keep their order, as "b","a" shows,
  // and one bad element fails the whole read.
  check_cases<RepositoryFilter>({
      {"{}", "missing field `window`"},
      {R"({"window": )" + kWindow + "}", defaults},
      {R"({"window": )" + kWindow + R"(, "time_window": 1})", defaults},
      {"[" + kWindow + "]", defaults},
      {"[]", "invalid length 0, expected struct RepositoryFilter with 6 elements"},
      {R"({"window": )" + kWindow + R"(, "agent_id_hashes": []})", defaults},
      {R"({"window": )" + kWindow + R"(, "agent_id_hashes": null})", "invalid type: null, expected a sequence"},
      {R"({"window": )" + kWindow + R"(, "fragility_only": null})", "invalid type: null, expected a boolean"},
      {R"({"window": )" + kWindow + R"(, "deployment_domains": [1]})", "invalid type: integer `1`, expected a string"},
      {R"({"window": )" + kWindow + R"(, "task_classes": ["qa_eval", {"discord": null}]})",
       R"(ok {"window":)" + kWindow +
           R"(,"agent_id_hashes":[],"deployment_domains":[],"cohort_scope_in":[],"task_classes":["qa_eval","discord"],"fragility_only":false})"},
      {R"({"window": )" + kWindow + R"(, "task_classes": ["qa"]})",
       "unknown variant `qa`, expected one of `qa_eval`, `discord`, `real_user_discord`, `real_user_cli`, "
       "`real_user_api`, `wakeup_ritual`, `other`"},
      {"[" + kWindow + R"(, ["b", "a"], [], ["family"], ["other"], true])",
       R"(ok {"window":)" + kWindow +
           R"(,"agent_id_hashes":["b","a"],"deployment_domains":[],"cohort_scope_in":["family"],"task_classes":["other"],"fragility_only":true})"},
      {"[" + kWindow + R"(, [], [], [], [], false, 1])", "trailing characters", true},
  });
}

}  // namespace read_queries_test
