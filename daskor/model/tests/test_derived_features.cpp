// Features and the records inside them: model class, declared cohort axes,
// step timestamps and observation weights.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daskor/derived/features.hpp"
#include "record_test_support.hpp"

namespace derived_features_test {

using daskor::derived::DeclaredCohortAxes;
using daskor::derived::Features;
using daskor::derived::ModelClass;
using daskor::derived::ObservationWeights;
using daskor::derived::StepTimestamps;
using recordtest::array_of;
using Case = recordtest::NamedCase;
using recordtest::object_of;
using recordtest::with;
namespace json = common::json;

// Expected text of a record with nothing set: the six members stand in declaration order, each
// with null. It serves as the result of the reader rows and again as a nested part of the default
// Features text, so a new or moved member has to be changed here too.
const std::string kAxesNull =
    R"({"agent_role":null,"agent_template":null,"deployment_domain":null,"deployment_type":null,"deployment_region":null,"deployment_trust_mode":null})";
// Same rule for the eight step members. Results are compared as text, so the order here has to
// match the writer's order, not just the set of names.
const std::string kStepsNull =
    R"({"thought_start":null,"snapshot":null,"dma_results":null,"aspdma":null,"idma":null,"tsaspdma":null,"conscience":null,"action_result":null})";
// Null stands for a count that was not given, which the records keep apart from a given 0; see the
// row "zero" in the ObservationWeights test.
const std::string kWeightsNull =
    R"({"memory_count":null,"context_tokens":null,"conversation_turns":null,"alternatives_considered":null,"conscience_checks_count":null})";

// ---------------------------------------------------------------------------
// DeclaredCohortAxes, StepTimestamps, ObservationWeights

TEST(DeclaredCohortAxes, ReadsEveryAxisAsOptional) {
  // A row holds a name, the input, the result of reading the text and, where it differs, the
  // result of reading by way of a parsed value. In the row "duplicate" the text reader stops at
  // column 31, the closing quote of the second key, while the parsed value has kept the last
  // member and yields "x". With seven elements the text reader stops at column 32, where the
  // seventh begins, but the value reader knows the whole length. The last row shows that a member
  // with an unknown name is skipped yet must still be well-formed JSON.
  recordtest::check_named_cases<DeclaredCohortAxes>({
      {"empty object", "{}", "ok " + kAxesNull, ""},
      {"only agent_role", R"({"agent_role":"planner"})",
       R"(ok {"agent_role":"planner","agent_template":null,"deployment_domain":null,"deployment_type":null,"deployment_region":null,"deployment_trust_mode":null})",
       ""},
      {"empty text is present", R"({"agent_role":"","deployment_region":null})",
       R"(ok {"agent_role":"","agent_template":null,"deployment_domain":null,"deployment_type":null,"deployment_region":null,"deployment_trust_mode":null})",
       ""},
      {"other case and other names ignored", R"({"Agent_Role":"x","trace_id":[1,{"a":2}]})", "ok " + kAxesNull, ""},
      {"number", R"({"agent_role":5})", "invalid type: integer `5`, expected a string at line 1 column 15", ""},
      {"duplicate", R"({"agent_role":null,"agent_role":"x"})", "duplicate field `agent_role` at line 1 column 31",
       R"(ok {"agent_role":"x","agent_template":null,"deployment_domain":null,"deployment_type":null,"deployment_region":null,"deployment_trust_mode":null})"},
      {"six nulls", "[null,null,null,null,null,null]", "ok " + kAxesNull, ""},
      {"five elements", R"([null,null,null,null,"x"])",
       "invalid length 5, expected struct DeclaredCohortAxes with 6 elements at line 1 column 25", ""},
      {"seven elements", "[null,null,null,null,null,null,null]", "trailing characters at line 1 column 32",
       "invalid length 7, expected fewer elements in array"},
      {"null", "null", "invalid type: null, expected struct DeclaredCohortAxes at line 1 column 4", ""},
      {"string", R"("x")", R"(invalid type: string "x", expected struct DeclaredCohortAxes at line 1 column 3)", ""},
      {"malformed ignored member", R"({"other":[1,}")", "expected value at line 1 column 13",
       "unparsable: expected value at line 1 column 13"},
  });
}

TEST(StepTimestamps, ReadsRelaxedDateTimesAndWritesUtc) {
  // Builds the expected text for a record where thought_start alone is set. The argument is
  // spliced in as raw JSON, so it has to bring its own quotes.
  const auto steps = [](const std::string& thought_start) {
    return R"(ok {"thought_start":)" + thought_start +
           R"(,"snapshot":null,"dma_results":null,"aspdma":null,"idma":null,"tsaspdma":null,"conscience":null,"action_result":null})";
  };
  // Offsets are converted on reading: 12:00:00.5+02:00 comes out as 10:00:00.500Z. The written
  // fraction has no digits, three, six or nine, whichever is the shortest that loses nothing, so
  // .5 becomes .500 and a single nanosecond takes nine. A blank in place of the T and the word UTC
  // in place of Z are accepted, but a date without a time is not. Errors found in the text of a
  // time are reported at its closing quote, as in column 29 for the date alone. February 30 is
  // well formed but fails the range check.
  recordtest::check_named_cases<StepTimestamps>({
      {"empty object", "{}", "ok " + kStepsNull, ""},
      {"offset", R"({"thought_start":"2024-05-01T12:00:00.5+02:00"})", steps(R"("2024-05-01T10:00:00.500Z")"), ""},
      {"blank separator and UTC", R"({"thought_start":"2024-05-01 10:00:00 UTC"})", steps(R"("2024-05-01T10:00:00Z")"),
       ""},
      {"microsecond", R"({"thought_start":"2024-05-01T10:00:00.000001Z"})", steps(R"("2024-05-01T10:00:00.000001Z")"),
       ""},
      {"nanosecond", R"({"thought_start":"2024-05-01T10:00:00.000000001Z"})",
       steps(R"("2024-05-01T10:00:00.000000001Z")"), ""},
      {"date alone", R"({"thought_start":"2024-05-01"})", "premature end of input at line 1 column 29", ""},
      {"empty text", R"({"thought_start":""})", "premature end of input at line 1 column 19", ""},
      {"number", R"({"thought_start":1})",
       "invalid type: integer `1`, expected an RFC 3339 formatted date and time string at line 1 column 18", ""},
      {"impossible date", R"({"snapshot":"2024-02-30T00:00:00Z"})", "input is out of range at line 1 column 34", ""},
      {"eight nulls", "[null,null,null,null,null,null,null,null]", "ok " + kStepsNull, ""},
      {"seven elements", "[null,null,null,null,null,null,null]",
       "invalid length 7, expected struct StepTimestamps with 8 elements at line 1 column 36", ""},
  });
}

TEST(ObservationWeights, ReadsUnsigned32BitCounts) {
  // Expected text with context_tokens as the one count that is set; the argument is the number as
  // it should be written.
  const auto weights = [](const std::string& context_tokens) {
    return R"(ok {"memory_count":null,"context_tokens":)" + context_tokens +
           R"(,"conversation_turns":null,"alternatives_considered":null,"conscience_checks_count":null})";
  };
  // The limits are those of an unsigned 32-bit number: 4294967295 is read and 4294967296 is
  // refused. The form of the number counts as well as its value, so 2.0 and 1e3 are refused as
  // floating point although both are whole, and the latter is quoted in the message as 1000.0. A
  // null counts as a first appearance, which is why a later memory_count is still a duplicate in
  // the text, while the parsed value keeps the 1.
  recordtest::check_named_cases<ObservationWeights>({
      {"empty object", "{}", "ok " + kWeightsNull, ""},
      {"zero", R"({"context_tokens":0})", weights("0"), ""},
      {"largest", R"({"context_tokens":4294967295})", weights("4294967295"), ""},
      {"too large", R"({"context_tokens":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 28", ""},
      {"negative", R"({"context_tokens":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 20", ""},
      {"fraction", R"({"context_tokens":2.0})", "invalid type: floating point `2.0`, expected u32 at line 1 column 21",
       ""},
      {"exponent", R"({"context_tokens":1e3})",
       "invalid type: floating point `1000.0`, expected u32 at line 1 column 21", ""},
      {"string", R"({"context_tokens":"3"})", R"(invalid type: string "3", expected u32 at line 1 column 21)", ""},
      {"duplicate after null", R"({"memory_count":null,"memory_count":1})",
       "duplicate field `memory_count` at line 1 column 35",
       R"(ok {"memory_count":1,"context_tokens":null,"conversation_turns":null,"alternatives_considered":null,"conscience_checks_count":null})"},
      {"five nulls", "[null,null,null,null,null]", "ok " + kWeightsNull, ""},
      {"four elements", "[null,null,null,null]",
       "invalid length 4, expected struct ObservationWeights with 5 elements at line 1 column 21", ""},
      {"six elements", "[null,null,null,null,null,null]", "trailing characters at line 1 column 27",
       "invalid length 6, expected fewer elements in array"},
      {"number", "7", "invalid type: integer `7`, expected struct ObservationWeights at line 1 column 1", ""},
  });
}

TEST(NestedRecords, TextAndValueWritersAgree) {
  DeclaredCohortAxes axes;
  // The inner quote has to be escaped on writing and restored on reading.
  axes.agent_role = "r\"ole";
  // An empty string is a present value and must not come back as null.
  axes.deployment_region = "";
  StepTimestamps steps;
  // 1714557600 seconds is 2024-05-01T10:00:00Z, and the second number holds nanoseconds, so this
  // is half a second later. The three times cover an ordinary instant, one before 1970 with
  // negative seconds, and one at the upper end of the four-digit years.
  steps.thought_start = common::UtcTime{1714557600, 500'000'000};
  steps.action_result = common::UtcTime{-62135596800, 0};         // year 1
  steps.conscience = common::UtcTime{253402300799, 999'999'999};  // the last instant of 9999
  ObservationWeights weights;
  weights.memory_count = 0;
  weights.conscience_checks_count = 4294967295u;
  recordtest::expect_round_trip(axes);
  recordtest::expect_round_trip(steps);
  recordtest::expect_round_trip(weights);
  // The round trips would also pass if writer and reader shared the same mistake, so the two
  // extreme times are checked against literal text as well.
  const std::string text = json::to_text(steps);
  EXPECT_NE(text.find(R"("conscience":"9999-12-31T23:59:59.999999999Z")"), std::string::npos);
  EXPECT_NE(text.find(R"("action_result":"0001-01-01T00:00:00Z")"), std::string::npos);
  // One step further is a year that no store reads back: refused on reading.
  std::string beyond = text;
  const std::string last = "9999-12-31T23:59:59.999999999Z";
  // The replaced text is the conscience time, which the first text check above has looked for;
  // replace throws std::out_of_range when the position is npos. The rest of the record stays
  // valid, so a refusal can come from the five-digit year alone.
  beyond.replace(beyond.find(last), last.size(), "+10000-01-01T00:00:00Z");
  EXPECT_FALSE(json::from_text<StepTimestamps>(beyond).has_value());
}

// ---------------------------------------------------------------------------
// ModelClass

TEST(ModelClass, ReadsBothFormsAndRefusesTheRest) {
  // Both input forms, object and array, must end up in these two written forms. Unknown is written
  // without a value member, even when the input carried a null there.
  const std::string named = R"(ok {"kind":"Named","value":"gpt-4o"})";
  const std::string unknown = R"(ok {"kind":"Unknown"})";
  // The kind decides what the value may be: Named needs a string, Unknown takes a null or, in the
  // object form, no value at all. The value may come before the kind, so the reader cannot rely on
  // having seen the kind first. In the array form the length is fixed at two, so ["Unknown"] fails
  // on its length while ["Unknown",null] is read. Kind names are compared with their case, and a
  // bare "Unknown" without object or array is refused.
  recordtest::check_named_cases<ModelClass>({
      {"named", R"({"kind":"Named","value":"gpt-4o"})", named, ""},
      {"value first", R"({"value":"gpt-4o","kind":"Named"})", named, ""},
      {"unknown", R"({"kind":"Unknown"})", unknown, ""},
      {"unknown with null", R"({"kind":"Unknown","value":null})", unknown, ""},
      {"kind as unit object", R"({"kind":{"Named":null},"value":"gpt-4o"})", named, ""},
      {"other members skipped", R"({"v":1,"kind":"Unknown","x":{"y":[]}})", unknown, ""},
      {"unknown with text", R"({"kind":"Unknown","value":"gpt"})",
       R"(invalid type: string "gpt", expected unit variant ModelClass::Unknown at line 1 column 31)", ""},
      {"lower-case kind", R"({"kind":"named","value":"x"})",
       "unknown variant `named`, expected `Unknown` or `Named` at line 1 column 15", ""},
      {"named without value", R"({"kind":"Named"})", "missing field `value` at line 1 column 16", ""},
      {"named with number", R"({"kind":"Named","value":4})",
       "invalid type: integer `4`, expected a string at line 1 column 25", ""},
      {"no kind", R"({"value":"x"})", "missing field `kind` at line 1 column 13", ""},
      {"repeated kind", R"({"kind":"Unknown","kind":"Unknown"})", "duplicate field `kind` at line 1 column 24",
       unknown},
      {"repeated value", R"({"kind":"Named","value":"a","value":"b"})", "duplicate field `value` at line 1 column 35",
       R"(ok {"kind":"Named","value":"b"})"},
      {"array named", R"(["Named","m"])", R"(ok {"kind":"Named","value":"m"})", ""},
      {"array unknown", R"(["Unknown",null])", unknown, ""},
      {"array unknown without null", R"(["Unknown"])",
       "invalid length 1, expected adjacently tagged enum ModelClass at line 1 column 11", ""},
      {"array unknown with text", R"(["Unknown","m"])",
       R"(invalid type: string "m", expected unit variant ModelClass::Unknown at line 1 column 14)", ""},
      {"bare name", R"("Unknown")",
       R"(invalid type: string "Unknown", expected adjacently tagged enum ModelClass at line 1 column 9)", ""},
  });
}

// ---------------------------------------------------------------------------
// Features

const std::vector<std::pair<std::string, std::string>> kMembers = {
    {"declared", R"({"agent_role":"planner","deployment_region":"eu"})"},
    {"step_timestamps", R"({"thought_start":"2024-05-01T10:00:00Z","action_result":"2024-05-01T10:00:01.250Z"})"},
    {"observation_weights", R"({"memory_count":3,"context_tokens":1200})"},
    {"models_used", R"(["gpt-4o","gpt-4o","claude"])"},
    {"component_blobs", R"({"dma_results":{"b":1.50,"a":[true,null]},"action_result":"done"})"},
    {"cost_estimate", "0.25"},
    {"total_tokens", "1200"},
    {"model_class", R"({"kind":"Named","value":"gpt-4o"})"},
};

// What kMembers turns into after reading and writing. Absent members of the nested records are
// filled in with null, and models_used keeps its order and its repeated name. The names inside
// component_blobs come out sorted at both levels, so action_result moves before dma_results and a
// before b, but the number keeps its spelling 1.50.
const std::string kWritten =
    R"(ok {"declared":{"agent_role":"planner","agent_template":null,"deployment_domain":null,"deployment_type":null,"deployment_region":"eu","deployment_trust_mode":null},)"
    R"("step_timestamps":{"thought_start":"2024-05-01T10:00:00Z","snapshot":null,"dma_results":null,"aspdma":null,"idma":null,"tsaspdma":null,"conscience":null,"action_result":"2024-05-01T10:00:01.250Z"},)"
    R"("observation_weights":{"memory_count":3,"context_tokens":1200,"conversation_turns":null,"alternatives_considered":null,"conscience_checks_count":null},)"
    R"("models_used":["gpt-4o","gpt-4o","claude"],"component_blobs":{"action_result":"done","dma_results":{"a":[true,null],"b":1.50}},)"
    R"("cost_estimate":0.25,"total_tokens":1200,"model_class":{"kind":"Named","value":"gpt-4o"}})";

// kWritten with one written member replaced.
std::string written_with(const std::string& member, const std::string& value) {
  // Works on a copy, so kWritten stays as it is for the other rows. The member must be present,
  // since a failed find is not caught here, and the first match is taken: a name such as
  // action_result, which also occurs in a nested record, would hit the nested one.
  std::string out = kWritten;
  const std::string key = "\"" + member + "\":";
  const std::size_t at = out.find(key) + key.size();
  std::size_t end = at;
  int depth = 0;
  // Finds the end of the value by counting brackets. Quotes are not looked at, which suffices
  // because no string in kWritten contains a comma or bracket. For cost_estimate the scan starts
  // at 0.25 and stops at the comma after it.
  for (; end < out.size(); ++end) {
    const char c = out[end];
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') {
      // Reached for the last member: in model_class the opening brace makes the depth 1, its own
      // closing brace brings it back to 0, and the next one belongs to the outer object and ends
      // the value.
      if (depth == 0) break;
      --depth;
    }
    // A comma inside a nested value, as between the two blobs, has a depth of 1 or more and is
    // passed over.
    if (c == ',' && depth == 0) break;
  }
  return out.replace(at, end - at, value);
}

TEST(Features, ReadsObjectAndArrayForms) {
  // Object and array input give the same written text. The cost is written as a floating-point
  // number whatever the input looked like: 3 becomes 3.0, 1e20 becomes 1e+20 and 0.00000015
  // becomes 1.5e-7. The token total reaches the largest unsigned 64-bit number,
  // 18446744073709551615, without loss of digits. A name repeated inside component_blobs is no
  // error, unlike a repeated member of the record itself; the last value wins.
  recordtest::check_named_cases<Features>({
      {"object", object_of(kMembers), kWritten, ""},
      {"array", array_of(kMembers), kWritten, ""},
      {"extra member", object_of(with(kMembers, "version", R"("v2")")), kWritten, ""},
      {"cost as integer", object_of(with(kMembers, "cost_estimate", "3")), written_with("cost_estimate", "3.0"), ""},
      {"large cost", object_of(with(kMembers, "cost_estimate", "1e20")), written_with("cost_estimate", "1e+20"), ""},
      {"small cost", object_of(with(kMembers, "cost_estimate", "0.00000015")), written_with("cost_estimate", "1.5e-7"),
       ""},
      {"unknown model", object_of(with(kMembers, "model_class", R"({"value":null,"kind":"Unknown"})")),
       written_with("model_class", R"({"kind":"Unknown"})"), ""},
      {"largest tokens", object_of(with(kMembers, "total_tokens", "18446744073709551615")),
       written_with("total_tokens", "18446744073709551615"), ""},
      {"repeated blob name", object_of(with(kMembers, "component_blobs", R"({"a":1,"a":2})")),
       written_with("component_blobs", R"({"a":2})"), ""},
  });
}

TEST(Features, RefusesBadMembers) {
  // An empty value passed to with leaves the member out. When several are missing, the first in
  // declaration order is named, so models_used is reported and not model_class. The duplicate row
  // cuts off the closing brace and appends a second total_tokens by hand, because with replaces a
  // member that is already there. 1e400 does not fit a double and fails while the number is
  // parsed, so both ways of reading refuse it.
  recordtest::check_named_cases<Features>({
      {"no total_tokens", object_of(with(kMembers, "total_tokens", "")), "missing field `total_tokens`", ""},
      {"several missing", object_of(with(with(kMembers, "model_class", ""), "models_used", "")),
       "missing field `models_used`", ""},
      {"tokens with fraction", object_of(with(kMembers, "total_tokens", "12.0")),
       "invalid type: floating point `12.0`, expected u64", ""},
      {"negative tokens", object_of(with(kMembers, "total_tokens", "-1")), "invalid value: integer `-1`, expected u64",
       ""},
      {"cost null", object_of(with(kMembers, "cost_estimate", "null")), "invalid type: null, expected f64", ""},
      {"cost out of range", object_of(with(kMembers, "cost_estimate", "1e400")),
       "number out of range at line 1 column 375", "number out of range"},
      {"model name not text", object_of(with(kMembers, "models_used", R"(["a",1])")),
       "invalid type: integer `1`, expected a string", ""},
      {"blobs not a map", object_of(with(kMembers, "component_blobs", "[]")), "invalid type: sequence, expected a map",
       ""},
      {"duplicate member", object_of(kMembers).substr(0, object_of(kMembers).size() - 1) + R"(,"total_tokens":1})",
       "duplicate field `total_tokens`", written_with("total_tokens", "1")},
      {"seven elements", array_of(with(kMembers, "model_class", "")),
       "invalid length 7, expected struct Features with 8 elements", ""},
      {"nine elements", array_of(with(kMembers, "extra", "1")), "trailing characters",
       "invalid length 9, expected fewer elements in array"},
      {"null", "null", "invalid type: null, expected struct Features at line 1 column 4", ""},
  });
}

TEST(Features, DefaultIsWrittenWithEveryMember) {
  const Features empty;
  // Nested records are written in full even when nothing in them is set, the list and the map
  // appear empty, and the cost is 0.0 rather than 0.
  EXPECT_EQ(
      empty.to_json_text(),
      R"({"declared":)" + kAxesNull + R"(,"step_timestamps":)" + kStepsNull + R"(,"observation_weights":)" +
          kWeightsNull +
          R"(,"models_used":[],"component_blobs":{},"cost_estimate":0.0,"total_tokens":0,"model_class":{"kind":"Unknown"}})");
  const json::Value v = empty.to_json_value();
  EXPECT_EQ(json::to_string(*v.find("model_class")), R"({"kind":"Unknown"})");
  // The count guards against a member that the text writer puts out but the value writer forgets,
  // or the reverse.
  EXPECT_EQ(v.as_object().size(), 8u);
  recordtest::expect_round_trip(empty);
}

TEST(Features, RoundTripsThroughTextAndValue) {
  auto f = Features::from_json_text(object_of(kMembers));
  ASSERT_TRUE(f.has_value()) << f.error().to_string();
  EXPECT_EQ(*f->model_class.name(), "gpt-4o");
  // The blob's number is compared as text because 1.5 and 1.50 are equal as numbers; the check is
  // that the trailing zero survives.
  EXPECT_EQ(f->component_blobs.find("dma_results")->find("b")->number_text(), "1.50");
  recordtest::expect_round_trip(*f);
  EXPECT_EQ(Features::from_json_value(f->to_json_value()), *f);
  EXPECT_EQ(Features::from_json_text(f->to_json_text()), *f);
  // The sum is 0.30000000000000004 as a double. A writer that shortened it to 0.3 would give back
  // a different number, and the round trip below would fail.
  f->cost_estimate = 0.1 + 0.2;  // no short decimal: all digits kept
  f->model_class = ModelClass::unknown();
  recordtest::expect_round_trip(*f);
}

}  // namespace derived_features_test
