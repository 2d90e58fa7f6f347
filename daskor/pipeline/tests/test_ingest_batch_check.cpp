// The ingest's batch parse-and-check: the order of its checks and the texts
// of its errors.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "daskor/ingest/batch_check.hpp"
#include "daskor/trace/schema_error.hpp"

namespace ingest_batch_check_test {

using daskor::ingest::parse_trace_schema_version;
using daskor::trace::SchemaError;

// Swaps the first match only, so the pattern has to be one that the wanted spot reaches first. A
// pattern that is absent is reported as a failed expectation and then makes string::replace throw,
// since npos lies past the end. An edit to the JSON builders below therefore cannot turn a case
// into an unmodified batch without notice.
std::string replaced(std::string s, std::string_view from, std::string_view to) {
  const auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return s.replace(at, from.size(), to);
}

// Pastes version and data in as raw text with no escaping. This lets a case carry what a JSON
// writer would not produce, such as an object with the same name twice. The fixed text also counts
// toward the column numbers expected further down: adding a member here moves the 385, 415 and 449
// of the duplicate-field cases.
std::string trace_json(std::string_view version, std::string_view data, bool profile) {
  std::string t = R"({"trace_id":"t","thought_id":"h","agent_id_hash":"a","started_at":"2025-03-01T12:00:00.000Z",)"
                  R"("completed_at":"2025-03-01T12:00:01.000Z","trace_level":"generic","trace_schema_version":")" +
                  std::string(version) +
                  R"(","components":[{"component_type":"action","event_type":"ACTION_RESULT",)"
                  R"("timestamp":"2025-03-01T12:00:00.500Z","data":)" +
                  std::string(data) + "}],";
  // The components end with a comma and so does the profile, so the signature members can follow
  // in either case and the object stays well formed.
  if (profile) {
    t +=
        R"("deployment_profile":{"agent_role":"r","agent_template":"t","deployment_domain":"d","deployment_type":"y","deployment_trust_mode":"m"},)";
  }
  return t + R"("signature":"s","signature_key_id":"k"})";
}

std::string event_json(std::string_view trace) {
  return R"({"event_type":"complete_trace","trace":)" + std::string(trace) + R"(,"trace_level":"generic"})";
}

// Takes the events as ready comma-joined text, so an empty string gives an empty array. The
// version given here is the batch's own and is independent of the one inside each trace. Several
// cases set the two apart to show which of them a check reads.
std::string batch_json(std::string_view version, std::string_view events) {
  return R"({"events":[)" + std::string(events) +
         R"(],"batch_timestamp":"2025-03-05T10:00:00Z","consent_timestamp":"2025-03-05T10:00:00Z","trace_level":"generic","trace_schema_version":")" +
         std::string(version) + R"("})";
}

// A value `depth` levels below a member of data (the member's value is level 1).
std::string data_with_depth(int depth, bool mixed = false) {
  // The innermost value is itself one level, and each pass wraps one more around it. Depth 3 gives
  // {"v":[[1]]} when plain. When mixed it gives {"v":[{"k":{}}]}, as odd passes add an object and
  // even passes an array. Depth 1 skips the loop and leaves a bare 1 or {}.
  std::string inner = mixed ? "{}" : "1";
  for (int i = 1; i < depth; ++i) inner = mixed && i % 2 ? R"({"k":)" + inner + "}" : "[" + inner + "]";
  return R"({"v":)" + inner + "}";
}

// A 2.7.0 trace without a deployment profile, which is enough for acceptance because the profile
// is demanded of the 2.7.9 traces below and not of this version.
const std::string kGoodTrace = trace_json("2.7.0", "{}", false);

struct CheckCase {
  const char* name;
  std::string input;
  const char* message;  // nullptr when the batch is accepted
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class BatchCheckTable : public ::testing::TestWithParam<CheckCase> {};

// Compares the whole text, not just the kind, so a case with two defects also proves which check
// runs first.
TEST_P(BatchCheckTable, ChecksInOrder) {
  const CheckCase& c = GetParam();
  auto r = parse_trace_schema_version(c.input);
  if (c.message == nullptr) {
    // The streamed operand is evaluated only when the assertion fails, so error() is not called on
    // a result that holds a batch.
    ASSERT_TRUE(r) << r.error().message();
    return;
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), c.message);
}

// The order shown is: JSON syntax, batch version, empty events, then each event in turn. Batch
// "2.7" without events reports the version, not the events. A batch without a version passes,
// while an empty version string is refused. For depth, a scalar or an empty object counts as a
// level: 31 arrays around a 1 make 32 and pass, 32 arrays make 33 and fail. The profile rule reads
// the trace's version: a 2.7.9 trace in a 3.0.0 batch needs one, a 2.7.0 trace in the same batch
// does not.
INSTANTIATE_TEST_SUITE_P(
    Checks, BatchCheckTable,
    ::testing::Values(
        CheckCase{"accepted", batch_json("3.0.0", event_json(kGoodTrace)), nullptr},
        CheckCase{"each_known_version_2_7_0", batch_json("2.7.0", event_json(kGoodTrace)), nullptr},
        CheckCase{"each_known_version_2_7_legacy", batch_json("2.7.legacy", event_json(kGoodTrace)), nullptr},
        CheckCase{"version_absent_is_legacy",
                  replaced(batch_json("x", event_json(kGoodTrace)), R"(,"trace_schema_version":"x")", ""), nullptr},
        CheckCase{"malformed_first", replaced(batch_json("9", ""), R"("events":[])", R"("events":[}])"),
                  "malformed JSON: expected value at line 1 column 12"},
        // Signed bytes mean one thing: a repeated name is refused wherever it stands.
        CheckCase{"repeated_name_in_component_data",
                  batch_json("2.7.0", event_json(trace_json("2.7.0", R"({"note":"evil","note":"good"})", false))),
                  "malformed JSON: duplicate field `note` at line 1 column 385"},
        CheckCase{"repeated_name_in_a_trace",
                  batch_json("2.7.0",
                             event_json(replaced(kGoodTrace, R"("trace_id":"t")", R"("trace_id":"t","trace_id":"u")"))),
                  "malformed JSON: duplicate field `trace_id` at line 1 column 415"},
        CheckCase{"repeated_name_in_the_batch",
                  replaced(batch_json("2.7.0", event_json(kGoodTrace)), R"("trace_level":"generic"})",
                           R"("trace_level":"generic","trace_level":"generic"})"),
                  "malformed JSON: duplicate field `trace_level` at line 1 column 449"},
        CheckCase{"version_before_empty_events", batch_json("2.7", ""),
                  R"(unsupported trace_schema_version: 2.7; supported = ["2.7.0", "2.7.9", "2.7.legacy", "3.0.0"])"},
        CheckCase{
            "no_prefix_match", batch_json("2.7.9-rc1", event_json(kGoodTrace)),
            R"(unsupported trace_schema_version: 2.7.9-rc1; supported = ["2.7.0", "2.7.9", "2.7.legacy", "3.0.0"])"},
        CheckCase{"empty_version", batch_json("", event_json(kGoodTrace)),
                  R"(unsupported trace_schema_version: ; supported = ["2.7.0", "2.7.9", "2.7.legacy", "3.0.0"])"},
        CheckCase{"empty_events", batch_json("2.7.0", ""), "missing required field: events"},
        CheckCase{"depth_32_accepted", batch_json("2.7.0", event_json(trace_json("2.7.0", data_with_depth(32), false))),
                  nullptr},
        CheckCase{"depth_33_refused", batch_json("2.7.0", event_json(trace_json("2.7.0", data_with_depth(33), false))),
                  "component data blob exceeds max depth (32)"},
        CheckCase{"depth_counts_objects_and_scalars",
                  batch_json("2.7.0", event_json(trace_json("2.7.0", data_with_depth(33, true), false))),
                  "component data blob exceeds max depth (32)"},
        CheckCase{"profile_needed_for_2_7_9", batch_json("3.0.0", event_json(trace_json("2.7.9", "{}", false))),
                  "missing required field: deployment_profile"},
        CheckCase{"profile_present_for_2_7_9", batch_json("2.7.0", event_json(trace_json("2.7.9", "{}", true))),
                  nullptr},
        // Per event, depth is checked before the profile; events in order.
        CheckCase{"depth_before_profile_in_one_event",
                  batch_json("2.7.0", event_json(trace_json("2.7.9", data_with_depth(40), false))),
                  "component data blob exceeds max depth (32)"},
        CheckCase{"first_event_profile_before_second_depth",
                  batch_json("2.7.0", event_json(trace_json("2.7.9", "{}", false)) + "," +
                                          event_json(trace_json("2.7.0", data_with_depth(40), false))),
                  "missing required field: deployment_profile"}));

TEST(BatchCheck, MalformedCarriesTheReadersMessageWithPosition) {
  // The text is a single line and the stray x is its last byte, so the expected column equals the
  // text's length. The blank before it is skipped as whitespace and is not what gets reported.
  const std::string text = batch_json("2.7.0", event_json(kGoodTrace)) + " x";
  auto r = parse_trace_schema_version(text);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), SchemaError::Kind::MalformedJson);
  EXPECT_EQ(r.error().message(), "malformed JSON: trailing characters at line 1 column " + std::to_string(text.size()));
  // Differs from the accepted name only in the case of its first letter, so variant names are
  // matched case-sensitively.
  r = parse_trace_schema_version(batch_json("2.7.0", R"({"event_type":"Complete_trace"})"));
  ASSERT_FALSE(r);
  // rfind with start position 0 can match only at the beginning, which makes this a prefix test.
  // The line and column that follow are left open here.
  EXPECT_EQ(r.error().message().rfind("malformed JSON: unknown variant `Complete_trace`, expected `complete_trace`", 0),
            0u);
}

TEST(BatchCheck, AcceptsBytes) {
  const std::string text = batch_json("2.7.0", event_json(kGoodTrace));
  const std::vector<std::uint8_t> bytes(text.begin(), text.end());
  // Goes through the overload for raw bytes. The result is also looked into, to show that the
  // parsed batch is handed back and not merely a verdict.
  auto r = parse_trace_schema_version(std::span<const std::uint8_t>(bytes));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->events.size(), 1u);
  EXPECT_EQ(r->trace_schema_version, "2.7.0");
}

TEST(SchemaErrorText, EveryVariant) {
  // Builds each error directly, so the texts are pinned even for variants that the batch check
  // above does not produce.
  EXPECT_EQ(SchemaError(SchemaError::MalformedJson{"EOF while parsing a value at line 1 column 0"}).message(),
            "malformed JSON: EOF while parsing a value at line 1 column 0");
  // Only the refused version is passed in. The list of supported ones comes from the message
  // itself, so supporting another version changes this text and the same list in the table above.
  EXPECT_EQ(SchemaError(SchemaError::UnsupportedSchemaVersion{"1.0"}).message(),
            R"(unsupported trace_schema_version: 1.0; supported = ["2.7.0", "2.7.9", "2.7.legacy", "3.0.0"])");
  EXPECT_EQ(SchemaError(SchemaError::MissingRequiredField{"events"}).message(), "missing required field: events");
  EXPECT_EQ(SchemaError(SchemaError::ComponentDataTooDeep{}).message(), "component data blob exceeds max depth (32)");
  EXPECT_EQ(SchemaError(SchemaError::UnknownTraceLevel{"Full"}).message(), "unknown trace_level: Full");
  // The arguments are field, expected type and found type, in that order. All three are strings,
  // so a swap would compile and show up only in the text.
  EXPECT_EQ(SchemaError(SchemaError::WrongTypeInComponentData{"attempt_index", "integer", "string"}).message(),
            "field attempt_index has wrong type in component data: expected integer, got string");
  EXPECT_EQ(SchemaError(SchemaError::NegativeAttemptIndex{-3}).message(), "attempt_index must be non-negative, got -3");
  // The refused value is 2^32, one more than the largest 32-bit unsigned number given as the
  // maximum. It must be held in a wider type to be printed unchanged.
  EXPECT_EQ(SchemaError(SchemaError::AttemptIndexOutOfRange{4294967296, 4294967295u}).message(),
            "attempt_index out of range: got 4294967296, max 4294967295");
}

// A batch that comes back from the scrubber as a tree gets the same checks.
TEST(BatchCheck, TreeOfABatchIsCheckedAlike) {
  auto tree = common::json::parse(batch_json("2.7.0", event_json(trace_json("2.7.9", "{}", false))));
  ASSERT_TRUE(tree);
  // Decoding succeeds although the 2.7.9 trace has no profile. The refusal therefore comes from
  // check_trace_schema alone, which has to be called on a batch built this way because no text
  // parse has done it.
  auto batch = daskor::trace::BatchEnvelope::from_json_value(*tree);
  ASSERT_TRUE(batch) << batch.error().to_string();
  auto checked = daskor::ingest::check_trace_schema(*batch);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), "missing required field: deployment_profile");
}

}  // namespace ingest_batch_check_test
