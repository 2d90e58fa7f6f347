// LLM-call summaries read from a component's data, the call outcome names,
// and the attempt-index check of component data.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daskor/derived/llm_call.hpp"
#include "record_test_support.hpp"

namespace derived_llm_call_test {

using daskor::derived::LlmCallStatus;
using daskor::derived::LlmCallSummary;
using daskor::trace::SchemaError;
using recordtest::object_of;
using recordtest::with;
namespace json = common::json;

// The smallest object that the reader accepts. The tests below change, add or drop one member at a
// time, so an error can be traced to that member.
const std::vector<std::pair<std::string, std::string>> kRequired = {
    {"handler_name", R"("ActionSelection")"},
    {"service_name", R"("openai")"},
    {"duration_ms", "250"},
    {"status", R"("ok")"},
    {"attempt_index", "0"},
};

// The summary read from `text` (parsed first), or the error text.
json::Result<LlmCallSummary> summary(const std::string& text) {
  // Reading goes through a parsed value here, so the errors of the record reader carry no line and
  // column, unlike those of a reader that works on the text. Malformed JSON is passed on as the
  // parser's own error.
  auto parsed = json::parse(text);
  if (!parsed) return tl::unexpected(parsed.error());
  return LlmCallSummary::from_json_value(*parsed);
}

std::string error_of(const std::string& text) {
  auto s = summary(text);
  // The word "read" stands for success, so that a table can hold accepted and refused input in the
  // same column.
  return s ? "read" : s.error().to_string();
}

TEST(LlmCallSummary, RequiredMembersOnly) {
  auto s = summary(object_of(kRequired));
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  EXPECT_EQ(s->handler_name, "ActionSelection");
  EXPECT_EQ(s->service_name, "openai");
  EXPECT_EQ(s->duration_ms, 250.0);
  EXPECT_EQ(s->status, LlmCallStatus::ok);
  EXPECT_EQ(s->attempt_index, 0u);
  // Status and attempt_index are not set on purpose: the comparison then also shows that their
  // defaults are ok and 0. It covers the optional members in one step, where a stray value in one
  // of them would break equality.
  LlmCallSummary expected;
  expected.handler_name = "ActionSelection";
  expected.service_name = "openai";
  expected.duration_ms = 250.0;
  EXPECT_EQ(*s, expected);  // every optional member none
}

TEST(LlmCallSummary, ReadsEveryMember) {
  // Gives each of the 22 members a value, most chosen at a limit or in a less usual form. The
  // status comes as an object with a null, prompt_tokens is negative because the counts are signed
  // 32-bit numbers, and cost_usd is an integer that must be read as 3.0. The last entry, trace_id,
  // is not a member of the summary and has to be skipped along with its nested content.
  const std::string full = object_of({
      {"handler_name", R"("h")"},
      {"service_name", R"("s")"},
      {"timestamp", R"("2024-05-01T12:00:00+02:00")"},
      {"duration_ms", "12.5"},
      {"status", R"({"timeout":null})"},
      {"model", R"("m")"},
      {"base_url", R"("https://api.example")"},
      {"response_model", R"("m-2024")"},
      {"prompt_tokens", "-3"},
      {"completion_tokens", "2147483647"},
      {"prompt_bytes", "-2147483648"},
      {"completion_bytes", "0"},
      {"cost_usd", "3"},
      {"error_class", R"("RateLimit")"},
      {"attempt_count", "2"},
      {"retry_count", "1"},
      {"attempt_index", "4294967295"},
      {"parent_event_type", R"("ASPDMA_RESULT")"},
      {"parent_attempt_index", "7"},
      {"prompt_hash", R"("ab")"},
      {"prompt", R"("p")"},
      {"response_text", R"("r")"},
      {"trace_id", R"({"skipped":[1,2]})"},
  });
  auto s = summary(full);
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  EXPECT_EQ(s->timestamp, (common::UtcTime{1714557600, 0}));  // 10:00 UTC
  EXPECT_EQ(s->status, LlmCallStatus::timeout);
  EXPECT_EQ(s->prompt_tokens, -3);
  EXPECT_EQ(s->completion_tokens, 2147483647);
  // 2147483648 does not fit in a 32-bit int, so the suffix gives the literal a 64-bit type before
  // the minus is applied.
  EXPECT_EQ(s->prompt_bytes, -2147483648LL);
  EXPECT_EQ(s->cost_usd, 3.0);
  EXPECT_EQ(s->attempt_index, 4294967295u);
  EXPECT_EQ(s->parent_event_type, daskor::trace::ReasoningEventType::AspdmaResult);
  EXPECT_EQ(s->parent_attempt_index, 7u);
  EXPECT_EQ(s->response_text, "r");

  // The array of the 22 values in declaration order reads the same.
  auto parsed = json::parse(full);
  json::Array values;
  // The names come from the record description, not from the input, so trace_id is left out and
  // the order is that of the declaration. Dereferencing the result of find relies on the object
  // above containing each declared name; a new member must therefore be added there too.
  for (std::string_view name : json::RecordOf<LlmCallSummary>::get().names()) values.push_back(*parsed->find(name));
  EXPECT_EQ(LlmCallSummary::from_json_value(json::Value(values)), *s);
}

TEST(LlmCallSummary, MemberRules) {
  struct Case {
    std::string name;
    std::string member;
    std::string value;  // empty: the member is left out
    std::string result;
  };
  // Errors depend on whether a member is optional. Null is read for prompt_tokens but refused for
  // status, attempt_index, duration_ms and handler_name. The signed limit shows at 2147483648, one
  // past the largest 32-bit value, and 12.0 is refused although it is whole. An attempt_index of
  // 2000 is read: the summary checks the type's range, while the limit of 1024 belongs to
  // component_attempt_index, tested at the end. An unknown status is an error, but an unknown
  // parent event is not.
  const std::vector<Case> cases = {
      {"status error", "status", R"("error")",
       "unknown variant `error`, expected one of `ok`, `timeout`, `rate_limited`, `model_not_available`, "
       "`instructor_retry`, `other_error`"},
      {"status upper case", "status", R"("OK")",
       "unknown variant `OK`, expected one of `ok`, `timeout`, `rate_limited`, `model_not_available`, "
       "`instructor_retry`, `other_error`"},
      {"status null", "status", "null", "invalid type: null, expected string or map"},
      {"status object with value", "status", R"({"ok":1})", "invalid type: integer `1`, expected unit"},
      {"status empty object", "status", "{}", "invalid value: map, expected map with a single key"},
      {"tokens with fraction", "prompt_tokens", "12.0", "invalid type: floating point `12.0`, expected i32"},
      {"tokens too large", "prompt_tokens", "2147483648", "invalid value: integer `2147483648`, expected i32"},
      {"tokens as text", "retry_count", R"("1")", R"(invalid type: string "1", expected i32)"},
      {"tokens null", "prompt_tokens", "null", "read"},
      {"negative attempt index", "attempt_index", "-1", "invalid value: integer `-1`, expected u32"},
      {"attempt index too large", "attempt_index", "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"attempt index null", "attempt_index", "null", "invalid type: null, expected u32"},
      {"attempt index 2000", "attempt_index", "2000", "read"},
      {"parent attempt negative", "parent_attempt_index", "-2", "invalid value: integer `-2`, expected u32"},
      {"duration null", "duration_ms", "null", "invalid type: null, expected f64"},
      {"duration text", "duration_ms", R"("5")", R"(invalid type: string "5", expected f64)"},
      {"cost text", "cost_usd", R"("5")", R"(invalid type: string "5", expected f64)"},
      {"timestamp number", "timestamp", "5",
       "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
      {"timestamp bad", "timestamp", R"("2024-05-01")", "premature end of input"},
      {"handler null", "handler_name", "null", "invalid type: null, expected a string"},
      {"model number", "model", "1", "invalid type: integer `1`, expected a string"},
      {"unknown parent event", "parent_event_type", R"("THINKING")", "read"},
      {"parent event number", "parent_event_type", "3", "invalid type: integer `3`, expected string or map"},
      {"missing duration and attempt index", "duration_ms", "", "missing field `duration_ms`"},
      {"missing attempt index", "attempt_index", "", "missing field `attempt_index`"},
      {"missing handler", "handler_name", "", "missing field `handler_name`"},
  };
  for (const Case& c : cases) {
    auto members = with(kRequired, c.member, c.value);
    // A row can change one member, so the second omission is made here, selected by the row's
    // name; renaming the row means changing this line as well. Both members are then missing, and
    // duration_ms is reported because it is declared first.
    if (c.name == "missing duration and attempt index") members = with(members, "attempt_index", "");
    EXPECT_EQ(error_of(object_of(members)), c.result) << c.name;
  }
  // The table shows just that these inputs are read, so the resulting values are checked here. A
  // string that names no known event becomes Unknown, null leaves the optional empty, and an
  // object with the event name and a null counts as that event.
  auto unknown = summary(object_of(with(kRequired, "parent_event_type", R"("THINKING")")));
  EXPECT_EQ(unknown->parent_event_type, daskor::trace::ReasoningEventType::Unknown);
  auto none = summary(object_of(with(kRequired, "parent_event_type", "null")));
  EXPECT_EQ(none->parent_event_type, std::nullopt);
  auto unit = summary(object_of(with(kRequired, "parent_event_type", R"({"LLM_CALL":null})")));
  EXPECT_EQ(unit->parent_event_type, daskor::trace::ReasoningEventType::LlmCall);
}

TEST(LlmCallSummary, ArrayForm) {
  // Positions decide the meaning: 250 is fourth for duration_ms, "ok" fifth for status and 0
  // seventeenth for attempt_index. Absent optional members need a null to hold their place.
  const std::string array22 =
      R"(["h","s",null,250,"ok",null,null,null,null,null,null,null,null,null,null,null,0,null,null,null,null,null])";
  auto s = summary(array22);
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  EXPECT_EQ(*s, *summary(object_of(with(with(with(kRequired, "handler_name", R"("h")"), "service_name", R"("s")"),
                                        "attempt_index", "0"))));
  // One trailing null fewer is an error even though the member it stood for is optional. One too
  // many, below, is an error as well, with a different message.
  EXPECT_EQ(
      error_of(
          R"(["h","s",null,250,"ok",null,null,null,null,null,null,null,null,null,null,null,0,null,null,null,null])"),
      "invalid length 21, expected struct LlmCallSummary with 22 elements");
  EXPECT_EQ(
      error_of(
          R"(["h","s",null,250,"ok",null,null,null,null,null,null,null,null,null,null,null,0,null,null,null,null,null,null])"),
      "invalid length 23, expected fewer elements in array");
  EXPECT_EQ(error_of(R"("h")"), R"(invalid type: string "h", expected struct LlmCallSummary)");
}

TEST(LlmCallStatus, NamesAndReaders) {
  // The two arrays are matched by index, so a new status needs an entry at the same place in both,
  // and the loop bound of 6 has to grow with them.
  const LlmCallStatus all[] = {LlmCallStatus::ok,
                               LlmCallStatus::timeout,
                               LlmCallStatus::rate_limited,
                               LlmCallStatus::model_not_available,
                               LlmCallStatus::instructor_retry,
                               LlmCallStatus::other_error};
  const char* names[] = {"ok", "timeout", "rate_limited", "model_not_available", "instructor_retry", "other_error"};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(daskor::derived::as_str(all[i]), names[i]);
    EXPECT_EQ(daskor::derived::llm_call_status_from_wire_name(names[i]), all[i]);
    EXPECT_EQ(daskor::derived::llm_call_status_from_json_text(std::string("\"") + names[i] + "\""), all[i]);
    // The object form with blanks around each token: a single member whose name is the status and
    // whose value is null.
    EXPECT_EQ(daskor::derived::llm_call_status_from_json_text(std::string(" { \"") + names[i] + "\" : null } "),
              all[i]);
    EXPECT_EQ(daskor::derived::llm_call_status_from_json_value(json::Value(names[i])), all[i]);
  }
  const std::string expected_names =
      "expected one of `ok`, `timeout`, `rate_limited`, `model_not_available`, `instructor_retry`, `other_error`";
  // The refused name is quoted as it was given, which leaves an empty pair of backticks for the
  // empty string. Names are not folded to lower case, so Timeout is refused as well.
  EXPECT_EQ(daskor::derived::llm_call_status_from_wire_name("").error().to_string(),
            "unknown variant ``, " + expected_names);
  EXPECT_EQ(daskor::derived::llm_call_status_from_wire_name("Timeout").error().to_string(),
            "unknown variant `Timeout`, " + expected_names);
  // A complete status is not enough; the text must end after it, apart from blanks. Column 6 is
  // the x, after four characters of "ok" with its quotes and one blank.
  EXPECT_EQ(daskor::derived::llm_call_status_from_json_text("\"ok\" x").error().to_string(),
            "trailing characters at line 1 column 6");
  // For the same 5 the text reader reports a missing value, while the value reader, checked last
  // in this test, names the type it found.
  EXPECT_EQ(daskor::derived::llm_call_status_from_json_text("5").error().to_string(),
            "expected value at line 1 column 1");
  // The object form allows one member. Column 10 is the end of the first null, after which a
  // closing brace is required.
  EXPECT_EQ(daskor::derived::llm_call_status_from_json_text(R"({"ok":null,"timeout":null})").error().to_string(),
            "expected value at line 1 column 10");
  EXPECT_EQ(daskor::derived::llm_call_status_from_json_value(json::Value(5)).error().to_string(),
            "invalid type: integer `5`, expected string or map");
}

TEST(ComponentAttemptIndex, ChecksTheMember) {
  struct Case {
    std::string data;
    std::string result;  // the index, or the schema error's message
  };
  // Three checks show in the messages: presence, type, then range. 1024 itself is allowed and 1025
  // is not. 1.0 and 1e2 have the wrong type despite being whole. 9223372036854775808 is one more
  // than a signed 64-bit integer holds, so it is reported as a number of the wrong type and not as
  // out of range, whereas 9223372036854775807 still is an integer and fails on the limit. Member
  // names are matched with their case.
  const std::vector<Case> cases = {
      {"{}", "missing required field: attempt_index"},
      {R"({"attempt_index":0})", "0"},
      {R"({"attempt_index":1024})", "1024"},
      {R"({"attempt_index":1025})", "attempt_index out of range: got 1025, max 1024"},
      {R"({"attempt_index":-1})", "attempt_index must be non-negative, got -1"},
      {R"({"attempt_index":"3"})",
       "field attempt_index has wrong type in component data: expected integer, got string"},
      {R"({"attempt_index":1.0})",
       "field attempt_index has wrong type in component data: expected integer, got number"},
      {R"({"attempt_index":1e2})",
       "field attempt_index has wrong type in component data: expected integer, got number"},
      {R"({"attempt_index":9223372036854775808})",
       "field attempt_index has wrong type in component data: expected integer, got number"},
      {R"({"attempt_index":-9223372036854775808})", "attempt_index must be non-negative, got -9223372036854775808"},
      {R"({"attempt_index":9223372036854775807})", "attempt_index out of range: got 9223372036854775807, max 1024"},
      {R"({"attempt_index":null})", "field attempt_index has wrong type in component data: expected integer, got null"},
      {R"({"attempt_index":true})", "field attempt_index has wrong type in component data: expected integer, got bool"},
      {R"({"attempt_index":[]})", "field attempt_index has wrong type in component data: expected integer, got array"},
      {R"({"attempt_index":{}})", "field attempt_index has wrong type in component data: expected integer, got object"},
      {R"({"Attempt_Index":1})", "missing required field: attempt_index"},
  };
  for (const Case& c : cases) {
    auto data = json::parse(c.data);
    // Stops at input that does not parse, since the next line dereferences the parsed value. The
    // data also has to be an object in each row, because as_object is called without a check.
    ASSERT_TRUE(data.has_value()) << c.data;
    auto index = daskor::derived::component_attempt_index(data->as_object());
    EXPECT_EQ(index ? std::to_string(*index) : index.error().message(), c.result) << c.data;
  }
  // The table compares messages; from here on the structured parts of the error are checked, which
  // callers can test without taking a message apart.
  auto missing = daskor::derived::component_attempt_index(json::Object{});
  EXPECT_EQ(missing.error().kind(), SchemaError::Kind::MissingRequiredField);
  EXPECT_EQ(missing.error().detail(), "attempt_index");
  auto out_of_range = daskor::derived::component_attempt_index(json::Object{{"attempt_index", 2000}});
  EXPECT_EQ(out_of_range.error().kind(), SchemaError::Kind::AttemptIndexOutOfRange);
  // The payload type matches the kind compared on the line before. It carries the refused value
  // and the limit separately, here 2000 and 1024.
  const auto& range = out_of_range.error().as<SchemaError::AttemptIndexOutOfRange>();
  EXPECT_EQ(range.value, 2000);
  EXPECT_EQ(range.max, 1024u);
}

}  // namespace derived_llm_call_test
