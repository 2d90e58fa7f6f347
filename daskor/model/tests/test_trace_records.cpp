// Components, complete traces, deployment profiles and correlation metadata:
// read from text and from a parsed value by the same rules, written back.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "daskor/trace/complete_trace.hpp"
#include "daskor/trace/deployment.hpp"

namespace trace_records_test {

using daskor::trace::CompleteTrace;
using daskor::trace::ComponentType;
using daskor::trace::CorrelationMetadata;
using daskor::trace::DeploymentProfile;
using daskor::trace::ReasoningEventType;
using daskor::trace::TraceComponent;
using daskor::trace::TraceLevel;
namespace json = common::json;

// Reads `text` directly and through a parsed value; both must agree.
template <class T>
struct BothModes {
  // Read straight from the document, where the reader meets members in input order and can see a
  // repeated one.
  json::Result<T> text;
  // Read from the parsed tree; it stays an error when the text is not JSON.
  json::Result<T> value;
};

template <class T>
BothModes<T> read_both(std::string_view text) {
  // Filling value with an error first means a failed parse can't be taken for a record: value then
  // says not parsed, and a test that asserts on it stops there.
  BothModes<T> out{T::from_json_text(text), tl::unexpected(json::Error("not parsed"))};
  auto parsed = json::parse(text);
  if (parsed) out.value = T::from_json_value(*parsed);
  return out;
}

// ---------------------------------------------------------------------------
// TraceComponent

struct Case {
  const char* name;
  const char* input;
  const char* error;    // message without position; nullptr when it reads
  const char* written;  // text written back (when it reads)
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Both modes give the same record, or the same message; the record is
// written back as `written`, and its value form holds the same members.
// Text that is not JSON at all has no value form to compare.
template <class T>
void expect_reads_alike(std::string_view input, const char* error, std::string_view written) {
  // Text is read and parsed separately and not through read_both, because a fault row may hold
  // text that is not JSON. Such a row is checked in text only.
  auto text = T::from_json_text(input);
  auto parsed = json::parse(input);
  if (error != nullptr) {
    ASSERT_FALSE(text) << input;
    EXPECT_EQ(text.error().message(), error);
    // With no tree there is nothing more to compare; the row passes on its text message alone, as
    // unknown_member_malformed does with its [1,} member.
    if (!parsed) return;
    auto value = T::from_json_value(*parsed);
    ASSERT_FALSE(value) << input;
    EXPECT_EQ(value.error().message(), error);
    return;
  }
  ASSERT_TRUE(text) << text.error().to_string();
  // A record that reads from text must also parse as JSON; the tree is dereferenced next.
  ASSERT_TRUE(parsed);
  auto value = T::from_json_value(*parsed);
  ASSERT_TRUE(value) << value.error().to_string();
  EXPECT_EQ(*text, *value);
  // Compares exact text, so member order, digits and left-out defaults all count.
  EXPECT_EQ(text->to_json_text(), written);
  // The tree form is compared with the parsed expected text, so a default left out of one form
  // must be left out of the other too.
  EXPECT_EQ(text->to_json_value(), *json::parse(written));
}

template <class T>
void expect_reads_alike(const Case& c) {
  // Fault rows have a null written, and a string_view must not be built from a null pointer, so an
  // empty text is passed in its place. It is not compared, because a row with an error returns
  // first.
  expect_reads_alike<T>(c.input, c.error, c.written == nullptr ? "" : c.written);
}

// Gives the rows their own suite, so a failure is listed under components and not under profiles
// or correlation metadata, which use the same Case type.
class ComponentTable : public ::testing::TestWithParam<Case> {};

TEST_P(ComponentTable, ReadsAndWritesAlikeFromTextAndValue) {
  const Case& c = GetParam();
  expect_reads_alike<TraceComponent>(c);
}

constexpr const char* kTs = R"("timestamp":"2025-03-01T12:00:00.123Z")";

// The good rows pin what is changed on the way through and what is not. Members come out in
// declaration order, and names inside data are sorted, in nested objects too, so b, a{y,x} is
// written a{x,y}, b. Numbers keep their digits: 1.50, 1e3 and a 30-digit integer come back
// unaltered. A timestamp stays as received, blank and offset included. A null agent_id_hash is
// dropped, but an empty one is a value and is written. The array form may leave off that last
// element, so four or five are read and three are refused.
INSTANTIATE_TEST_SUITE_P(
    Components, ComponentTable,
    ::testing::Values(
        Case{
            "plain",
            R"({"component_type":"observation","event_type":"THOUGHT_START","timestamp":"2025-03-01T12:00:00.123Z","data":{}})",
            nullptr,
            R"({"component_type":"observation","event_type":"THOUGHT_START","timestamp":"2025-03-01T12:00:00.123Z","data":{}})"},
        Case{
            "members_in_any_order_and_unknown_skipped",
            R"({"data":{"ok":true},"extra":{"deep":[1,2]},"timestamp":"2025-03-01T12:00:00Z","event_type":"ACTION_RESULT","component_type":"action"})",
            nullptr,
            R"({"component_type":"action","event_type":"ACTION_RESULT","timestamp":"2025-03-01T12:00:00Z","data":{"ok":true}})"},
        Case{
            "object_form_kind",
            R"({"component_type":{"llm_call":null},"event_type":{"LLM_CALL":null},"timestamp":"2025-03-01T12:00:00Z","data":{}})",
            nullptr,
            R"({"component_type":"llm_call","event_type":"LLM_CALL","timestamp":"2025-03-01T12:00:00Z","data":{}})"},
        Case{
            "data_sorted_nested",
            R"({"component_type":"context","event_type":"SNAPSHOT_AND_CONTEXT","timestamp":"2025-03-01T12:00:00Z","data":{"b":1,"a":{"y":2,"x":1}}})",
            nullptr,
            R"({"component_type":"context","event_type":"SNAPSHOT_AND_CONTEXT","timestamp":"2025-03-01T12:00:00Z","data":{"a":{"x":1,"y":2},"b":1}})"},
        Case{
            "data_repeated_key_keeps_last",
            R"({"component_type":"context","event_type":"SNAPSHOT_AND_CONTEXT","timestamp":"2025-03-01T12:00:00Z","data":{"k":1,"k":2}})",
            nullptr,
            R"({"component_type":"context","event_type":"SNAPSHOT_AND_CONTEXT","timestamp":"2025-03-01T12:00:00Z","data":{"k":2}})"},
        Case{
            "data_numbers_keep_their_digits",
            R"({"component_type":"context","event_type":"SNAPSHOT_AND_CONTEXT","timestamp":"2025-03-01T12:00:00Z","data":{"v":1.50,"w":1e3,"z":-0,"big":123456789012345678901234567890}})",
            nullptr,
            R"({"component_type":"context","event_type":"SNAPSHOT_AND_CONTEXT","timestamp":"2025-03-01T12:00:00Z","data":{"big":123456789012345678901234567890,"v":1.50,"w":1e3,"z":-0}})"},
        Case{
            "agent_id_hash_null_is_none",
            R"({"component_type":"action","event_type":"ACTION_RESULT","timestamp":"2025-03-01T12:00:00Z","data":{},"agent_id_hash":null})",
            nullptr,
            R"({"component_type":"action","event_type":"ACTION_RESULT","timestamp":"2025-03-01T12:00:00Z","data":{}})"},
        Case{
            "agent_id_hash_empty_is_present",
            R"({"component_type":"action","event_type":"ACTION_RESULT","timestamp":"2025-03-01T12:00:00Z","data":{},"agent_id_hash":""})",
            nullptr,
            R"({"component_type":"action","event_type":"ACTION_RESULT","timestamp":"2025-03-01T12:00:00Z","data":{},"agent_id_hash":""})"},
        Case{
            "blank_and_offset_kept_as_received",
            R"({"component_type":"action","event_type":"ACTION_RESULT","timestamp":"2025-03-01 12:00:00+02:00","data":{}})",
            nullptr,
            R"({"component_type":"action","event_type":"ACTION_RESULT","timestamp":"2025-03-01 12:00:00+02:00","data":{}})"},
        Case{
            "array_of_four", R"(["action","ACTION_RESULT","2025-03-01T12:00:00Z",{"ok":true}])", nullptr,
            R"({"component_type":"action","event_type":"ACTION_RESULT","timestamp":"2025-03-01T12:00:00Z","data":{"ok":true}})"},
        Case{
            "array_of_five", R"(["action","ACTION_RESULT","2025-03-01T12:00:00Z",{},"ab"])", nullptr,
            R"({"component_type":"action","event_type":"ACTION_RESULT","timestamp":"2025-03-01T12:00:00Z","data":{},"agent_id_hash":"ab"})"},
        // Faults.
        Case{"array_of_three", R"(["action","ACTION_RESULT","2025-03-01T12:00:00Z"])",
             "invalid length 3, expected struct TraceComponent with 5 elements", nullptr},
        Case{"not_a_record", R"("action")", R"(invalid type: string "action", expected struct TraceComponent)",
             nullptr},
        Case{"missing_event_type_before_data", R"({"component_type":"action","timestamp":"2025-03-01T12:00:00Z"})",
             "missing field `event_type`", nullptr},
        Case{
            "data_null",
            R"({"component_type":"action","event_type":"ACTION_RESULT","timestamp":"2025-03-01T12:00:00Z","data":null})",
            "invalid type: null, expected a map", nullptr},
        Case{"data_array",
             R"({"component_type":"action","event_type":"ACTION_RESULT","timestamp":"2025-03-01T12:00:00Z","data":[]})",
             "invalid type: sequence, expected a map", nullptr},
        Case{
            "data_string",
            R"({"component_type":"action","event_type":"ACTION_RESULT","timestamp":"2025-03-01T12:00:00Z","data":"x"})",
            R"(invalid type: string "x", expected a map)", nullptr},
        Case{"timestamp_without_zone",
             R"({"component_type":"action","event_type":"ACTION_RESULT","timestamp":"2025-03-01T12:00:00","data":{}})",
             "premature end of input", nullptr},
        Case{"timestamp_no_such_day",
             R"({"component_type":"action","event_type":"ACTION_RESULT","timestamp":"2025-02-30T00:00:00Z","data":{}})",
             "input is out of range", nullptr},
        Case{"timestamp_number", R"({"component_type":"action","event_type":"ACTION_RESULT","timestamp":5,"data":{}})",
             "invalid type: integer `5`, expected a string", nullptr}));

// A parsed value holds each name once, so a repeated member is a text-only
// fault; the value reader never sees one.
TEST(Component, RepeatedMemberIsRefusedInText) {
  auto r = TraceComponent::from_json_text(
      R"({"component_type":"action","component_type":"action","event_type":"ACTION_RESULT","timestamp":"2025-03-01T12:00:00Z","data":{}})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "duplicate field `component_type`");
  // The fault lies in the document itself, so it comes with a position.
  EXPECT_TRUE(r.error().has_position());
  // Even when the first value was null.
  r = TraceComponent::from_json_text(
      R"({"component_type":"action","event_type":"ACTION_RESULT","timestamp":"2025-03-01T12:00:00Z","data":{},"agent_id_hash":null,"agent_id_hash":"a"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "duplicate field `agent_id_hash`");
}

// Too many elements: a document has characters after the record's last
// element; a tree has an array of the wrong length.
TEST(ArrayForms, ExtraElementsAreRefusedInBothModes) {
  // The component takes four or five elements; the sixth is the fault.
  auto component = read_both<TraceComponent>(R"(["action","ACTION_RESULT","2025-03-01T12:00:00Z",{},"a","b"])");
  ASSERT_FALSE(component.text);
  EXPECT_EQ(component.text.error().message(), "trailing characters");
  ASSERT_FALSE(component.value);
  // rfind with position 0 tests for a prefix; the expected shape named after it is left open.
  EXPECT_EQ(component.value.error().message().rfind("invalid length 6, expected ", 0), 0u);
  // Fifteen elements, the last a number, where the trace takes 14.
  auto trace = read_both<CompleteTrace>(
      R"(["t-1","th-1",null,"ab","2025-03-01T12:00:00Z","2025-03-01T12:00:01Z","detailed","2.7.legacy",[],null,"federation",null,"c2ln","k",1])");
  ASSERT_FALSE(trace.text);
  EXPECT_EQ(trace.text.error().message(), "trailing characters");
  ASSERT_FALSE(trace.value);
  EXPECT_EQ(trace.value.error().message().rfind("invalid length 15, expected ", 0), 0u);
  // Seven elements where the profile takes six; only the refusal is checked, not the wording.
  auto profile = read_both<DeploymentProfile>(R"(["r","t","d","y",null,"m",null])");
  EXPECT_FALSE(profile.text);
  EXPECT_FALSE(profile.value);
  // Nine elements are refused by length, though a short or empty array is accepted, as the rows
  // array_of_two and empty_array show.
  auto metadata = read_both<CorrelationMetadata>(R"([null,null,null,null,null,null,null,null,null])");
  EXPECT_FALSE(metadata.text);
  ASSERT_FALSE(metadata.value);
  EXPECT_EQ(metadata.value.error().message().rfind("invalid length 9, expected ", 0), 0u);
}

TEST(Component, KindOfWrongJsonTypeIsRefusedInBothModes) {
  const char* input =
      R"({"component_type":3,"event_type":"ACTION_RESULT","timestamp":"2025-03-01T12:00:00Z","data":{}})";
  auto r = read_both<TraceComponent>(input);
  ASSERT_FALSE(r.text);
  // The text reader meets a digit where a name or object must start and calls it a syntax fault;
  // in the tree the number is already a well-formed value, so the fault is its type.
  EXPECT_EQ(r.text.error().message(), "expected value");
  ASSERT_FALSE(r.value);
  EXPECT_EQ(r.value.error().message(), "invalid type: integer `3`, expected string or map");
}

TEST(Component, TimestampKeepsTextAndInstant) {
  auto c = TraceComponent::from_json_text(std::string(R"({"component_type":"action","event_type":"ACTION_RESULT",)") +
                                          R"("timestamp":"2025-03-01 12:00:00.5+02:00","data":{}})");
  ASSERT_TRUE(c) << c.error().to_string();
  // The text keeps its blank, its single fraction digit and its offset, so writing the component
  // back does not change them.
  EXPECT_EQ(c->timestamp.text(), "2025-03-01 12:00:00.5+02:00");
  // 12:00:00.5 at two hours ahead is 10:00:00.5 UTC; the formatter writes the fraction with three
  // digits.
  EXPECT_EQ(common::format_rfc3339(c->timestamp.instant()), "2025-03-01T10:00:00.500Z");
  (void)kTs;
}

// Kinds outside the lists read as the catch-all but keep their names, so a
// relayed trace is written back as it was signed.
struct KindCase {
  const char* component_type;
  const char* event_type;
  // What the component name is read as; Unknown is the catch-all here and in the event list.
  ComponentType component_kind;
  ReasoningEventType event_kind;
  // True when at least one of the two names is outside its list, not only when both are.
  bool foreign;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const KindCase& c, std::ostream* os) { *os << c.component_type << " / " << c.event_type; }

class KindTable : public ::testing::TestWithParam<KindCase> {};

TEST_P(KindTable, UnknownNamesReadAsCatchAllAndAreWrittenBackUnchanged) {
  const KindCase& k = GetParam();
  // The members stand in the order in which a component is written and without blanks, so the
  // output can be compared with the input itself. The names go in unescaped and must not hold a
  // quote or backslash.
  const std::string input = std::string(R"({"component_type":")") + k.component_type + R"(","event_type":")" +
                            k.event_type + R"(","timestamp":"2025-03-01T12:00:00Z","data":{}})";
  auto r = read_both<TraceComponent>(input);
  ASSERT_TRUE(r.text) << r.text.error().to_string();
  ASSERT_TRUE(r.value) << r.value.error().to_string();
  EXPECT_EQ(*r.text, *r.value);
  EXPECT_EQ(r.text->component_type.kind(), k.component_kind);
  EXPECT_EQ(r.text->event_type.kind(), k.event_kind);
  // A kind is foreign when it keeps a name that is not in its list. In the first row the component
  // is known and only the event is foreign, so the two are joined with or.
  EXPECT_EQ(r.text->event_type.is_foreign() || r.text->component_type.is_foreign(), k.foreign);
  EXPECT_EQ(r.text->to_json_text(), input);
  const json::Value v = r.text->to_json_value();
  // The tree form must carry the received names too, not the name of the catch-all.
  EXPECT_EQ(v.find("component_type")->as_string(), k.component_type);
  EXPECT_EQ(v.find("event_type")->as_string(), k.event_type);
}

// Names match exactly: Observation with a capital and thought_start in small letters both read as
// Unknown. The words unknown and UNKNOWN are the catch-all's own names, so they give the same
// kinds but are not foreign. An empty name is foreign like the other unlisted ones.
INSTANTIATE_TEST_SUITE_P(Kinds, KindTable,
                         ::testing::Values(KindCase{"deferral_routed", "DEFERRAL_ROUTED", ComponentType::DeferralRouted,
                                                    ReasoningEventType::Unknown, true},
                                           KindCase{"deferral_received", "DEFERRAL_RECEIVED", ComponentType::Unknown,
                                                    ReasoningEventType::Unknown, true},
                                           KindCase{"Observation", "thought_start", ComponentType::Unknown,
                                                    ReasoningEventType::Unknown, true},
                                           KindCase{"", "", ComponentType::Unknown, ReasoningEventType::Unknown, true},
                                           KindCase{"unknown", "UNKNOWN", ComponentType::Unknown,
                                                    ReasoningEventType::Unknown, false},
                                           KindCase{"verb_second_pass", "ROUND_COMPLETE", ComponentType::VerbSecondPass,
                                                    ReasoningEventType::RoundComplete, false},
                                           KindCase{"gratitude_signaled", "GRATITUDE_SIGNALED", ComponentType::Unknown,
                                                    ReasoningEventType::Unknown, true}));

TEST(Kinds, FromStrIsExact) {
  using daskor::trace::reasoning_event_type_from_str;
  EXPECT_EQ(reasoning_event_type_from_str("ROUND_COMPLETE"), ReasoningEventType::RoundComplete);
  // UNKNOWN is a listed name and gives a kind; an unlisted one, or one in the wrong case, gives
  // nullopt, so a caller can tell the two apart.
  EXPECT_EQ(reasoning_event_type_from_str("UNKNOWN"), ReasoningEventType::Unknown);
  EXPECT_EQ(reasoning_event_type_from_str("round_complete"), std::nullopt);
  EXPECT_EQ(reasoning_event_type_from_str("DEFERRAL_ROUTED"), std::nullopt);
  EXPECT_EQ(daskor::trace::as_str(ComponentType::DeferralRouted), "deferral_routed");
  // The component lookup gives no empty result for an unlisted name: it gives Unknown.
  EXPECT_EQ(daskor::trace::component_type_from_wire_name("deferral"), ComponentType::Unknown);
}

// ---------------------------------------------------------------------------
// CompleteTrace

constexpr const char* kComponent =
    R"({"component_type":"observation","event_type":"THOUGHT_START","timestamp":"2025-03-01T12:00:00Z","data":{"n":1}})";

// Changes the first match only. The text must be present: find would otherwise give npos, and
// replace throws out_of_range for a position past the end.
std::string replaced_once(std::string s, std::string_view from, std::string_view to) {
  return s.replace(s.find(from), from.size(), to);
}

// A trace object with the members given, in the order given.
std::string trace_with(std::string_view members) { return "{" + std::string(members) + "}"; }

// The members without their braces, so that rows can add more before or after them. What is left
// out has a default or may be absent: the schema version, task, cohort scope, cohort target and
// deployment profile. The started_at time has an offset that kWrittenRequired expects unchanged,
// so a trace's times are written back as received and not turned to UTC.
const std::string kRequired =
    std::string(
        R"("trace_id":"t-1","thought_id":"th-1","agent_id_hash":"ab","started_at":"2025-03-01T12:00:00.5+02:00",)") +
    R"("completed_at":"2025-03-01T12:00:01Z","trace_level":"detailed","components":[)" + kComponent +
    R"(],"signature":"c2ln","signature_key_id":"k-1")";

// Holds its texts as strings, as rows are put together from pieces at run time; Case points to
// literals that live for the whole run.
struct TraceCase {
  const char* name;
  std::string input;
  const char* error;
  // Compared only when error is null; fault rows leave it empty.
  std::string written;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const TraceCase& c, std::ostream* os) { *os << c.name; }

class TraceTable : public ::testing::TestWithParam<TraceCase> {};

TEST_P(TraceTable, ReadsAndWritesAlikeFromTextAndValue) {
  const TraceCase& c = GetParam();
  // Calls the three-argument form directly: written is a string here, so there is no null to
  // replace.
  expect_reads_alike<CompleteTrace>(c.input, c.error, c.written);
}

// Differs from kRequired in one member: trace_schema_version, written with its default between
// trace_level and components. The cohort scope's default is not written, so the two defaults are
// handled differently.
const std::string kWrittenRequired =
    std::string(
        R"({"trace_id":"t-1","thought_id":"th-1","agent_id_hash":"ab","started_at":"2025-03-01T12:00:00.5+02:00",)") +
    R"("completed_at":"2025-03-01T12:00:01Z","trace_level":"detailed","trace_schema_version":"2.7.legacy","components":[)" +
    kComponent + R"(],"signature":"c2ln","signature_key_id":"k-1"})";

// The region is null yet has its place in the written profile, unlike the null members of a trace,
// which are left out.
const std::string kProfile =
    R"({"agent_role":"r","agent_template":"t","deployment_domain":"d","deployment_type":"y","deployment_region":null,"deployment_trust_mode":"m"})";

// Optional members may stand anywhere in the input: all_members puts them first and expects them
// in their declared places. Only the exact word federation is dropped as the default, so
// Federation with a capital is written. Null is refused for the version and the cohort scope,
// though both may be left out. Where several members are missing, the first declared is named:
// thought_id, although the signature is missing too. One bad component fails the whole trace.
INSTANTIATE_TEST_SUITE_P(
    Traces, TraceTable,
    ::testing::Values(
        TraceCase{"defaults_written_back", trace_with(kRequired), nullptr, kWrittenRequired},
        TraceCase{
            "explicit_federation_dropped_nulls_dropped_unknown_dropped",
            trace_with(
                kRequired +
                R"(,"cohort_scope":"federation","task_id":null,"cohort_target_id":null,"deployment_profile":null,"extra":{"deep":[1,2]})"),
            nullptr, kWrittenRequired},
        TraceCase{
            "all_members",
            trace_with(
                R"("trace_schema_version":"2.7.9","task_id":"task","cohort_scope":"family","cohort_target_id":"fam-1","deployment_profile":)" +
                kProfile + "," + kRequired),
            nullptr,
            std::string(
                R"({"trace_id":"t-1","thought_id":"th-1","task_id":"task","agent_id_hash":"ab","started_at":"2025-03-01T12:00:00.5+02:00",)") +
                R"("completed_at":"2025-03-01T12:00:01Z","trace_level":"detailed","trace_schema_version":"2.7.9","components":[)" +
                kComponent + R"(],"deployment_profile":)" + kProfile +
                R"(,"cohort_scope":"family","cohort_target_id":"fam-1","signature":"c2ln","signature_key_id":"k-1"})"},
        TraceCase{"other_cohort_words_kept", trace_with(kRequired + R"(,"cohort_scope":"Federation")"), nullptr,
                  replaced_once(kWrittenRequired, R"("signature":)", R"("cohort_scope":"Federation","signature":)")},
        TraceCase{"empty_signature_and_identifiers",
                  trace_with(replaced_once(replaced_once(kRequired, R"("signature":"c2ln")", R"("signature":"")"),
                                           R"("trace_id":"t-1")", R"("trace_id":"")")),
                  nullptr,
                  replaced_once(replaced_once(kWrittenRequired, R"("signature":"c2ln")", R"("signature":"")"),
                                R"("trace_id":"t-1")", R"("trace_id":"")")},
        TraceCase{"unknown_version_kept", trace_with(kRequired + R"(,"trace_schema_version":"9.9")"), nullptr,
                  replaced_once(kWrittenRequired, "2.7.legacy", "9.9")},
        TraceCase{
            "fourteen_element_array",
            R"(["t-1","th-1",null,"ab","2025-03-01T12:00:00.5+02:00","2025-03-01T12:00:01Z","detailed","2.7.legacy",[)" +
                std::string(kComponent) + R"(],null,"federation",null,"c2ln","k-1"])",
            nullptr, kWrittenRequired},
        // Faults.
        TraceCase{"version_null", trace_with(kRequired + R"(,"trace_schema_version":null)"),
                  "invalid type: null, expected a string", ""},
        TraceCase{"cohort_scope_null", trace_with(kRequired + R"(,"cohort_scope":null)"),
                  "invalid type: null, expected a string", ""},
        TraceCase{"trace_level_case",
                  trace_with(replaced_once(kRequired, R"("trace_level":"detailed")", R"("trace_level":"FULL_TRACES")")),
                  "unknown variant `FULL_TRACES`, expected one of `generic`, `detailed`, `full_traces`", ""},
        TraceCase{"trace_level_full",
                  trace_with(replaced_once(kRequired, R"("trace_level":"detailed")", R"("trace_level":"full")")),
                  "unknown variant `full`, expected one of `generic`, `detailed`, `full_traces`", ""},
        TraceCase{
            "first_missing_in_declaration_order",
            R"({"trace_id":"t","agent_id_hash":"a","started_at":"2025-03-01T12:00:00Z","completed_at":"2025-03-01T12:00:00Z","trace_level":"generic","components":[]})",
            "missing field `thought_id`", ""},
        TraceCase{
            "missing_signature",
            R"({"trace_id":"t","thought_id":"h","agent_id_hash":"a","started_at":"2025-03-01T12:00:00Z","completed_at":"2025-03-01T12:00:00Z","trace_level":"generic","components":[],"signature_key_id":"k"})",
            "missing field `signature`", ""},
        TraceCase{"started_at_without_zone",
                  trace_with(replaced_once(kRequired, R"("started_at":"2025-03-01T12:00:00.5+02:00")",
                                           R"("started_at":"2025-03-01T12:00:00")")),
                  "premature end of input", ""},
        TraceCase{"started_at_date_only",
                  trace_with(replaced_once(kRequired, R"("completed_at":"2025-03-01T12:00:01Z")",
                                           R"("completed_at":"2025-01-02")")),
                  "premature end of input", ""},
        TraceCase{
            "component_fails_trace",
            trace_with(replaced_once(kRequired, R"("components":[)", R"("components":[{"component_type":"action"},)")),
            "missing field `event_type`", ""},
        TraceCase{
            "thirteen_element_array",
            R"(["t-1","th-1",null,"ab","2025-03-01T12:00:00Z","2025-03-01T12:00:01Z","detailed","2.7.legacy",[],null,"federation",null,"c2ln"])",
            "invalid length 13, expected struct CompleteTrace with 14 elements", ""},
        TraceCase{"unknown_member_malformed", trace_with(kRequired + R"(,"extra":[1,})"), "expected value", ""},
        TraceCase{"not_a_record", "true", "invalid type: boolean `true`, expected struct CompleteTrace", ""}));

TEST(CompleteTraceText, RepeatedMemberRefusedEvenWhenEqual) {
  auto r = CompleteTrace::from_json_text(trace_with(kRequired + R"(,"trace_id":"t-1")"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "duplicate field `trace_id`");
}

TEST(CompleteTraceText, OnlyBlanksMayFollow) {
  EXPECT_TRUE(CompleteTrace::from_json_text(trace_with(kRequired) + " \n\t\r"));
  // A second object after the first is refused, so a text holding several traces can't be read by
  // one call.
  auto r = CompleteTrace::from_json_text(trace_with(kRequired) + " {}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "trailing characters");
  // Only the presence of a position is checked, not the column.
  EXPECT_NE(r.error().to_string().find(" at line 1 column "), std::string::npos);
}

TEST(CompleteTraceText, KnownVersionsAreShared) {
  auto known = CompleteTrace::from_json_text(trace_with(kRequired + R"(,"trace_schema_version":"3.0.0")"));
  auto other = CompleteTrace::from_json_text(trace_with(kRequired + R"(,"trace_schema_version":"2.7")"));
  // Both results are dereferenced below, so both must hold a trace.
  ASSERT_TRUE(known && other);
  EXPECT_TRUE(known->trace_schema_version.is_known());
  EXPECT_FALSE(other->trace_schema_version.is_known());
  // 2.7 is not among the known versions, but its text is kept and no default takes its place.
  EXPECT_EQ(other->trace_schema_version.text(), "2.7");
  EXPECT_EQ(known->trace_schema_version, "3.0.0");
}

// A trace read from a whole document is not buffered: the level's unit value
// must be null there.
TEST(CompleteTraceText, ObjectFormLevelNeedsNullOutsideAnEvent) {
  EXPECT_TRUE(CompleteTrace::from_json_text(
      trace_with(replaced_once(kRequired, R"("trace_level":"detailed")", R"("trace_level":{"generic":null})"))));
  // An empty object is not the unit value here, while the null just above is.
  EXPECT_FALSE(CompleteTrace::from_json_text(
      trace_with(replaced_once(kRequired, R"("trace_level":"detailed")", R"("trace_level":{"generic":{}})"))));
  EXPECT_FALSE(CompleteTrace::from_json_text(
      trace_with(replaced_once(kRequired, R"("trace_level":"detailed")", R"("trace_level":1)"))));
}

TEST(CompleteTraceValue, OmitsDefaultsAndReadsBackTheSame) {
  auto t = CompleteTrace::from_json_text(trace_with(kRequired));
  ASSERT_TRUE(t);
  const json::Value v = t->to_json_value();
  // find gives a null pointer for an absent member, which is how a left-out default is told from a
  // written one.
  EXPECT_EQ(v.find("cohort_scope"), nullptr);
  EXPECT_EQ(v.find("task_id"), nullptr);
  // The input had no version, yet the tree names one: this default is written.
  EXPECT_EQ(v.find("trace_schema_version")->as_string(), "2.7.legacy");
  auto back = CompleteTrace::from_json_value(v);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *t);
  // Member positions count from zero, so the last of the 14 is 13. Names must match exactly, and a
  // capital T is enough for no match.
  EXPECT_EQ(CompleteTrace::match_member_name("signature_key_id"), 13u);
  EXPECT_EQ(CompleteTrace::match_member_name("Trace_id"), std::nullopt);
}

// ---------------------------------------------------------------------------
// DeploymentProfile and CorrelationMetadata

class ProfileTable : public ::testing::TestWithParam<Case> {};

TEST_P(ProfileTable, ReadsFromTextAndValue) {
  const Case& c = GetParam();
  expect_reads_alike<DeploymentProfile>(c);
}

// Only the region is null here; the other five members hold texts. One row uses this as both input
// and expected output.
constexpr const char* kProfileAllNull =
    R"({"agent_role":"r","agent_template":"t","deployment_domain":"d","deployment_type":"y","deployment_region":null,"deployment_trust_mode":"m"})";

// The region may be missing from an object and is then written as null, but the array form has no
// names to tell what is absent, so its place must be filled: five elements with a null region and
// no trust mode fail, and so do four. An unlisted member such as deployment_resourcing is dropped.
// An empty text is a value and stays.
INSTANTIATE_TEST_SUITE_P(
    Profiles, ProfileTable,
    ::testing::Values(
        Case{
            "region_absent_written_null",
            R"({"deployment_trust_mode":"m","agent_role":"r","agent_template":"t","deployment_domain":"d","deployment_type":"y","deployment_resourcing":"x"})",
            nullptr, kProfileAllNull},
        Case{"region_null", kProfileAllNull, nullptr, kProfileAllNull},
        Case{
            "empty_texts",
            R"({"agent_role":"","agent_template":"","deployment_domain":"","deployment_type":"","deployment_region":"","deployment_trust_mode":""})",
            nullptr,
            R"({"agent_role":"","agent_template":"","deployment_domain":"","deployment_type":"","deployment_region":"","deployment_trust_mode":""})"},
        Case{"array_of_six_region_null", R"(["r","t","d","y",null,"m"])", nullptr, kProfileAllNull},
        Case{"array_of_five", R"(["r","t","d","y",null])",
             "invalid length 5, expected struct DeploymentProfile with 6 elements", nullptr},
        Case{"array_of_four_region_still_required", R"(["r","t","d","y"])",
             "invalid length 4, expected struct DeploymentProfile with 6 elements", nullptr},
        Case{
            "role_null",
            R"({"agent_role":null,"agent_template":"t","deployment_domain":"d","deployment_type":"y","deployment_trust_mode":"m"})",
            "invalid type: null, expected a string", nullptr},
        Case{"first_missing_is_role", R"({"agent_template":"t","deployment_domain":"d","deployment_type":"y"})",
             "missing field `agent_role`", nullptr},
        Case{"not_a_record", "7", "invalid type: integer `7`, expected struct DeploymentProfile", nullptr}));

class CorrelationTable : public ::testing::TestWithParam<Case> {};

TEST_P(CorrelationTable, ReadsFromTextAndValue) {
  const Case& c = GetParam();
  expect_reads_alike<CorrelationMetadata>(c);
}

// No member is required, so an empty object and an empty array both read and are written as {}. An
// array may be short: two elements fill the region and the type. Output follows declaration order,
// region before latitude, though the input has them the other way round. The latitude is held as
// text, and a number is refused instead of converted.
INSTANTIATE_TEST_SUITE_P(
    Correlation, CorrelationTable,
    ::testing::Values(
        Case{"empty_object", "{}", nullptr, "{}"}, Case{"empty_array", "[]", nullptr, "{}"},
        Case{"array_of_two", R"(["eu","edge"])", nullptr, R"({"deployment_region":"eu","deployment_type":"edge"})"},
        Case{"null_members_absent_and_order_of_declaration",
             R"({"user_latitude":"52.5","agent_role":null,"deployment_region":"eu","x":[[]]})", nullptr,
             R"({"deployment_region":"eu","user_latitude":"52.5"})"},
        Case{"latitude_number", R"({"user_latitude":52.5})", "invalid type: floating point `52.5`, expected a string",
             nullptr},
        Case{"not_a_record", R"("eu")", R"(invalid type: string "eu", expected struct CorrelationMetadata)", nullptr}));

TEST(CorrelationMetadataValue, HoldsOnlySetMembersInNameOrder) {
  CorrelationMetadata m;
  m.user_timezone = "Europe/Berlin";
  m.agent_role = "planner";
  // The tree orders members by name, so agent_role comes first although it was set last. Unset
  // members are left out, not written as null.
  EXPECT_EQ(json::to_string(m.to_json_value()), R"({"agent_role":"planner","user_timezone":"Europe/Berlin"})");
  EXPECT_FALSE(m.empty());
  EXPECT_TRUE(CorrelationMetadata{}.empty());
}

TEST(DeclaredAxes, FromTraceValue) {
  using daskor::trace::deployment_profile_from_json;
  using daskor::trace::deployment_profile_to_json;
  auto none = deployment_profile_from_json(*json::parse(R"({"deployment_profile":"x"})"));
  // A profile that is not an object, or a trace value that is not one, gives the same as no
  // declared axes: there is no error to report.
  EXPECT_EQ(none, daskor::trace::DeclaredCohortAxes{});
  EXPECT_EQ(deployment_profile_from_json(*json::parse("[1]")), daskor::trace::DeclaredCohortAxes{});
  auto mixed = deployment_profile_from_json(*json::parse(
      R"({"deployment_profile":{"agent_role":5,"agent_template":"t","deployment_domain":"d","deployment_type":"y","deployment_region":"eu","deployment_trust_mode":"m","other":"o"}})"));
  // The number in agent_role leaves only that axis unset; the other five are still read.
  EXPECT_FALSE(mixed.agent_role);
  EXPECT_EQ(mixed.deployment_region, "eu");
  EXPECT_EQ(mixed.deployment_trust_mode, "m");
  // Unset axes are written as null. The tree form lists the names in sorted order, so
  // deployment_type comes last.
  EXPECT_EQ(
      json::to_string(deployment_profile_to_json({})),
      R"({"agent_role":null,"agent_template":null,"deployment_domain":null,"deployment_region":null,"deployment_trust_mode":null,"deployment_type":null})");
  // The text form follows declaration order instead, with deployment_type before the region; the
  // unlisted member other is gone.
  EXPECT_EQ(
      mixed.to_json_text(),
      R"({"agent_role":null,"agent_template":"t","deployment_domain":"d","deployment_type":"y","deployment_region":"eu","deployment_trust_mode":"m"})");
}

}  // namespace trace_records_test
