// Batch envelopes and their tagged events: text and value modes, the event's
// buffered members, defaults, faults and round trips.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "daskor/trace/batch.hpp"

namespace trace_batch_test {

using daskor::trace::BatchEnvelope;
using daskor::trace::BatchEvent;
using daskor::trace::TraceLevel;
namespace json = common::json;

// Replaces the first match of from only, so a pattern must be long enough to hit the intended
// place. When from is absent the check records a failure and s.replace then throws out_of_range
// for the npos position, so a stale pattern can't leave a test running on unchanged input.
std::string replaced(std::string s, std::string_view from, std::string_view to) {
  const auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return s.replace(at, from.size(), to);
}

// This trace carries a trace_level of its own, and so does the event around it. A plain search for
// the level in a batch with events finds the trace's first, which is why the patterns for the
// event's level below include the closing brace. The data holds 1.50, so a lost trailing zero
// would show.
const std::string kTrace =
    R"({"trace_id":"t-1","thought_id":"th-1","agent_id_hash":"ab","started_at":"2025-03-01T12:00:00Z",)"
    R"("completed_at":"2025-03-01T12:00:01.250Z","trace_level":"detailed","trace_schema_version":"2.7.0",)"
    R"("components":[{"component_type":"observation","event_type":"THOUGHT_START","timestamp":"2025-03-01T12:00:00Z","data":{"x":1.50}}],)"
    R"("signature":"c2ln","signature_key_id":"k-1"})";

// Built from kTrace when the program starts. Strings at namespace scope are set up in the order
// they stand in the file, so kTrace must stay above this, and this above kBatch.
const std::string kEvent = R"({"event_type":"complete_trace","trace":)" + kTrace + R"(,"trace_level":"detailed"})";

// The tail is put in as it is before the closing brace, so it must bring its own leading comma.
// The schema version is left out, which lets callers test the default; empty events give an empty
// array.
std::string batch_with(std::string_view events, std::string_view tail = "") {
  return R"({"events":[)" + std::string(events) +
         R"(],"batch_timestamp":"2025-03-05T10:00:00Z","consent_timestamp":"2025-03-05T09:00:00.250Z","trace_level":"detailed")" +
         std::string(tail) + "}";
}

// The version here differs from the 2.7.legacy that is filled in when none is given, so a round
// trip that lost it would show.
const std::string kBatch = batch_with(kEvent, R"(,"trace_schema_version":"2.7.9")");

// The outcome of the two ways to read one input. They are kept apart because some tests expect the
// same input to give different messages.
struct Both {
  json::Result<BatchEnvelope> text;
  json::Result<BatchEnvelope> value;
};

Both read_both(std::string_view text) {
  // The value result starts as an error and is overwritten only when the text parses as JSON; text
  // that does not parse therefore shows up as not parsed instead of as a record.
  Both out{BatchEnvelope::from_json_text(text), tl::unexpected(json::Error("not parsed"))};
  if (auto parsed = json::parse(text)) out.value = BatchEnvelope::from_json_value(*parsed);
  return out;
}

// ---------------------------------------------------------------------------

struct BatchCase {
  const char* name;
  std::string input;
  const char* error;  // message without position; nullptr when it reads
  // Checked on success against the envelope read from text.
  std::string written;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const BatchCase& c, std::ostream* os) { *os << c.name; }

class BatchTable : public ::testing::TestWithParam<BatchCase> {};

TEST_P(BatchTable, SameResultFromTextAndFromValue) {
  const BatchCase& c = GetParam();
  Both r = read_both(c.input);
  // A row with a message must fail in both modes with that same message. The position is asked for
  // only in the text result. Each ASSERT_FALSE stands before error() is read, since a result that
  // holds a record has no error to give.
  if (c.error != nullptr) {
    ASSERT_FALSE(r.text) << c.input;
    EXPECT_EQ(r.text.error().message(), c.error);
    EXPECT_TRUE(r.text.error().has_position());
    ASSERT_FALSE(r.value) << c.input;
    EXPECT_EQ(r.value.error().message(), c.error);
    return;
  }
  // The streamed text is evaluated only when the check fails, so error() is not called on a good
  // result.
  ASSERT_TRUE(r.text) << r.text.error().to_string();
  ASSERT_TRUE(r.value) << r.value.error().to_string();
  EXPECT_EQ(*r.text, *r.value);
  // An empty written means the row makes no claim on the output; empty_events uses this.
  if (!c.written.empty()) {
    EXPECT_EQ(r.text->to_json_text(), c.written);
  }
}

// The expected event has the same text as kEvent, with the tag first, then the trace, then the
// level. Rows that give the members in another order, or as an array, are still expected to be
// written this way.
const std::string kWrittenEvent =
    R"({"event_type":"complete_trace","trace":)" + kTrace + R"(,"trace_level":"detailed"})";
// Has 2.7.legacy although batch_with gives no version: a defaulted version is written out, while
// correlation metadata that is absent or null is left out.
const std::string kWritten =
    R"({"events":[)" + kWrittenEvent +
    R"(],"batch_timestamp":"2025-03-05T10:00:00Z","consent_timestamp":"2025-03-05T09:00:00.250Z","trace_level":"detailed","trace_schema_version":"2.7.legacy"})";

// Many good rows are other spellings of one batch and expect kWritten. Times are turned to UTC:
// 12:00:00+02:00 is written as 10:00:00Z. Fractions are written with three, six or nine digits, so
// .0015 becomes .001500, and the tenth digit of .1234567891 is dropped. When several members are
// missing, the one declared first is named: without events and level the message names events. A
// bad tag in the second of three events fails the whole batch.
INSTANTIATE_TEST_SUITE_P(
    Batches, BatchTable,
    ::testing::Values(
        BatchCase{"defaults_written_back", batch_with(kEvent), nullptr, kWritten},
        BatchCase{"null_metadata_and_extras_dropped",
                  batch_with(replaced(kEvent, R"("trace_level":"detailed"})",
                                      R"("trace_level":"detailed","extra":[{"a":1}]})"),
                             R"(,"correlation_metadata":null,"extra":{"deep":[[[]]]})"),
                  nullptr, kWritten},
        BatchCase{"tag_last",
                  batch_with(R"({"trace":)" + kTrace + R"(,"trace_level":"detailed","event_type":"complete_trace"})"),
                  nullptr, kWritten},
        BatchCase{"tag_between",
                  batch_with(R"({"trace_level":"detailed","event_type":"complete_trace","trace":)" + kTrace + "}"),
                  nullptr, kWritten},
        BatchCase{
            "metadata_written_in_declaration_order",
            batch_with(
                kEvent,
                R"(,"trace_schema_version":"2.7.9","correlation_metadata":{"agent_role":"planner","deployment_region":"eu"})"),
            nullptr,
            replaced(replaced(kWritten, "2.7.legacy", "2.7.9"), R"("2.7.9"})",
                     R"("2.7.9","correlation_metadata":{"deployment_region":"eu","agent_role":"planner"}})")},
        BatchCase{"relaxed_times_to_utc",
                  replaced(replaced(batch_with(kEvent), "2025-03-05T10:00:00Z", "2025-03-05 12:00:00+02:00"),
                           "2025-03-05T09:00:00.250Z", "2025-03-05t09:00:00.250 utc  "),
                  nullptr, kWritten},
        BatchCase{"offset_without_colon",
                  replaced(batch_with(kEvent), "2025-03-05T10:00:00Z", "2025-03-05T11:00:00 +0100"), nullptr, kWritten},
        BatchCase{"microseconds_six_digits",
                  replaced(batch_with(kEvent), "2025-03-05T10:00:00Z", "2025-03-05T10:00:00.0015Z"), nullptr,
                  replaced(kWritten, "2025-03-05T10:00:00Z", "2025-03-05T10:00:00.001500Z")},
        BatchCase{"nanoseconds_nine_digits",
                  replaced(batch_with(kEvent), "2025-03-05T10:00:00Z", "2025-03-05T10:00:00.1234567891Z"), nullptr,
                  replaced(kWritten, "2025-03-05T10:00:00Z", "2025-03-05T10:00:00.123456789Z")},
        BatchCase{"empty_events", batch_with(""), nullptr, ""},
        BatchCase{"unknown_version_kept", batch_with(kEvent, R"(,"trace_schema_version":"2.7")"), nullptr,
                  replaced(kWritten, "2.7.legacy", "2.7")},
        BatchCase{"array_of_four",
                  R"([[)" + kEvent + R"(],"2025-03-05T10:00:00Z","2025-03-05T09:00:00.25Z","detailed"])", nullptr,
                  kWritten},
        BatchCase{
            "array_of_six",
            R"([[)" + kEvent + R"(],"2025-03-05T10:00:00Z","2025-03-05T09:00:00.25Z","detailed","2.7.legacy",null])",
            nullptr, kWritten},
        BatchCase{"event_as_array", batch_with(R"(["complete_trace",)" + kTrace + R"(,"detailed"])"), nullptr,
                  kWritten},
        BatchCase{
            "event_levels_buffered_unit_forms",
            batch_with(replaced(replaced(kEvent, R"("trace_level":"detailed"})", R"("trace_level":{"detailed":{}}})"),
                                R"("trace_level":"detailed","trace_schema_version")",
                                R"("trace_level":{"detailed":null},"trace_schema_version")")),
            nullptr, kWritten},
        BatchCase{"unknown_kinds_relayed_unchanged",
                  batch_with(replaced(replaced(kEvent, R"("component_type":"observation")",
                                               R"("component_type":"gratitude_signaled")"),
                                      R"("event_type":"THOUGHT_START")", R"("event_type":"GRATITUDE_SIGNALED")")),
                  nullptr,
                  replaced(replaced(kWritten, R"("component_type":"observation")",
                                    R"("component_type":"gratitude_signaled")"),
                           R"("event_type":"THOUGHT_START")", R"("event_type":"GRATITUDE_SIGNALED")")},
        // Faults.
        BatchCase{"missing_consent",
                  R"({"events":[],"batch_timestamp":"2025-03-05T10:00:00Z","trace_level":"generic"})",
                  "missing field `consent_timestamp`", ""},
        BatchCase{"missing_events_and_level",
                  R"({"batch_timestamp":"2025-03-05T10:00:00Z","consent_timestamp":"2025-03-05T10:00:00Z"})",
                  "missing field `events`", ""},
        BatchCase{"missing_consent_and_level", R"({"events":[],"batch_timestamp":"2025-03-05T10:00:00Z"})",
                  "missing field `consent_timestamp`", ""},
        BatchCase{"null_consent", replaced(batch_with(""), R"("2025-03-05T09:00:00.250Z")", "null"),
                  "invalid type: null, expected a string", ""},
        BatchCase{"null_version", batch_with("", R"(,"trace_schema_version":null)"),
                  "invalid type: null, expected a string", ""},
        BatchCase{"date_without_time", replaced(batch_with(""), "2025-03-05T10:00:00Z", "2025-03-05"),
                  "premature end of input", ""},
        BatchCase{"offset_of_a_day", replaced(batch_with(""), "2025-03-05T10:00:00Z", "2025-03-05T10:00:00+24:00"),
                  "input is out of range", ""},
        BatchCase{"latitude_number", batch_with("", R"(,"correlation_metadata":{"user_latitude":1.5})"),
                  "invalid type: floating point `1.5`, expected a string", ""},
        BatchCase{
            "events_not_array",
            R"({"events":{},"batch_timestamp":"2025-03-05T10:00:00Z","consent_timestamp":"2025-03-05T10:00:00Z","trace_level":"generic"})",
            "invalid type: map, expected a sequence", ""},
        BatchCase{"envelope_level_case",
                  replaced(batch_with(""), R"("trace_level":"detailed")", R"("trace_level":"Detailed")"),
                  "unknown variant `Detailed`, expected one of `generic`, `detailed`, `full_traces`", ""},
        BatchCase{"array_of_three", R"([[],"2025-03-05T10:00:00Z","2025-03-05T09:00:00.25Z"])",
                  "invalid length 3, expected struct BatchEnvelope with 6 elements", ""},
        BatchCase{"not_a_record", "5", "invalid type: integer `5`, expected struct BatchEnvelope", ""},
        BatchCase{
            "second_of_three_events_bad_tag",
            batch_with(kEvent + "," + replaced(kEvent, "\"complete_trace\"", "\"complete_tracex\"") + "," + kEvent),
            "unknown variant `complete_tracex`, expected `complete_trace`", ""},
        BatchCase{"upper_case_tag", batch_with(replaced(kEvent, "\"complete_trace\"", "\"COMPLETE_TRACE\"")),
                  "unknown variant `COMPLETE_TRACE`, expected `complete_trace`", ""},
        BatchCase{"tag_number", batch_with(replaced(kEvent, "\"complete_trace\"", "1")),
                  "invalid type: integer `1`, expected variant identifier", ""},
        BatchCase{"event_without_tag", batch_with(R"({"trace":)" + kTrace + R"(,"trace_level":"detailed"})"),
                  "missing field `event_type`", ""},
        BatchCase{"event_without_level", batch_with(R"({"event_type":"complete_trace","trace":)" + kTrace + "}"),
                  "missing field `trace_level`", ""},
        BatchCase{"event_without_trace_and_level", batch_with(R"({"event_type":"complete_trace"})"),
                  "missing field `trace`", ""},
        BatchCase{"event_string", batch_with(R"("complete_trace")"),
                  R"(invalid type: string "complete_trace", expected internally tagged enum BatchEvent)", ""},
        BatchCase{"event_empty_array", batch_with("[]"), "missing field `event_type`", ""},
        BatchCase{"event_array_without_level", batch_with(R"(["complete_trace",)" + kTrace + "]"),
                  "invalid length 1, expected struct variant BatchEvent::CompleteTrace with 2 elements", ""},
        BatchCase{"event_array_too_long", batch_with(R"(["complete_trace",)" + kTrace + R"(,"detailed",1])"),
                  "invalid length 3, expected 2 elements in sequence", ""},
        BatchCase{"event_level_full",
                  batch_with(replaced(kEvent, R"("trace_level":"detailed"})", R"("trace_level":"full"})")),
                  "unknown variant `full`, expected one of `generic`, `detailed`, `full_traces`", ""},
        BatchCase{"event_level_two_members",
                  batch_with(replaced(kEvent, R"("trace_level":"detailed"})",
                                      R"("trace_level":{"generic":null,"detailed":null}})")),
                  "invalid value: map, expected map with a single key", ""},
        BatchCase{"trace_fault_inside_event", batch_with(replaced(kEvent, R"("signature":"c2ln",)", "")),
                  "missing field `signature`", ""}));

// A level given as a number: refused in every mode (text reports a syntax
// fault, a tree an invalid type).
TEST(BatchLevels, NumberIsRefusedInEveryMode) {
  // The batch has no events, so the envelope's level is the first match and the one replaced. Text
  // and tree agree that a number is refused but not on the wording.
  const std::string envelope = replaced(batch_with(""), R"("trace_level":"detailed")", R"("trace_level":1)");
  Both r = read_both(envelope);
  ASSERT_FALSE(r.text);
  EXPECT_EQ(r.text.error().message(), "expected value");
  ASSERT_FALSE(r.value);
  EXPECT_EQ(r.value.error().message(), "invalid type: integer `1`, expected string or map");
  const std::string event = batch_with(replaced(kEvent, R"("trace_level":"detailed"})", R"("trace_level":1})"));
  // The same number inside an event gives the tree's wording even when read from text, unlike the
  // envelope above.
  r = read_both(event);
  ASSERT_FALSE(r.text);
  EXPECT_EQ(r.text.error().message(), "invalid type: integer `1`, expected string or map");
  ASSERT_FALSE(r.value);
  EXPECT_EQ(r.value.error().message(), "invalid type: integer `1`, expected string or map");
}

// {"name": {}} stands for the unit value only among an event's buffered
// members; the envelope's own level must hold null.
TEST(BatchLevels, EmptyObjectUnitOnlyInsideAnEvent) {
  // An object with the level's name and null is another spelling of the plain string, in both
  // modes.
  Both ok = read_both(replaced(batch_with(""), R"("trace_level":"detailed")", R"("trace_level":{"generic":null})"));
  ASSERT_TRUE(ok.text) << ok.text.error().to_string();
  ASSERT_TRUE(ok.value) << ok.value.error().to_string();
  EXPECT_EQ(ok.text->trace_level, TraceLevel::Generic);
  Both bad = read_both(replaced(batch_with(""), R"("trace_level":"detailed")", R"("trace_level":{"generic":{}})"));
  EXPECT_FALSE(bad.text);
  ASSERT_FALSE(bad.value);
  EXPECT_EQ(bad.value.error().message(), "invalid type: map, expected unit");
}

TEST(BatchText, RepeatedMembersAreRefusedNamingThem) {
  // Only text is read here, as a parsed tree holds one entry for a name. A second member is
  // refused even when it equals the first, as with the level, and this holds in the envelope, in
  // an event and in the correlation metadata alike. The empty second trace would also lack its
  // fields, but the repetition is what gets reported.
  struct Case {
    std::string input;
    const char* error;
  } cases[] = {
      {batch_with("", R"(,"trace_level":"detailed")"), "duplicate field `trace_level`"},
      {batch_with(replaced(kEvent, "\"event_type\":\"complete_trace\",",
                           "\"event_type\":\"complete_trace\",\"event_type\":\"complete_trace\",")),
       "duplicate field `event_type`"},
      {batch_with(replaced(kEvent, R"("trace_level":"detailed"})", R"("trace_level":"detailed","trace":{}})")),
       "duplicate field `trace`"},
      {batch_with("", R"(,"correlation_metadata":{"user_location":"x","user_location":"x"})"),
       "duplicate field `user_location`"},
  };
  for (const auto& c : cases) {
    auto r = BatchEnvelope::from_json_text(c.input);
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

// Members of an event are read in input order once the tag is known: a fault
// in the first one is reported before a later repetition.
TEST(BatchText, EventMembersFailInInputOrder) {
  const std::string bad_trace_then_repeat =
      R"({"trace":{},"event_type":"complete_trace","trace_level":"detailed","trace":{}})";
  // The first trace is empty and lacks trace_id; that is reported although a second trace follows
  // later in the event.
  auto r = BatchEnvelope::from_json_text(batch_with(bad_trace_then_repeat));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "missing field `trace_id`");
  const std::string repeat_then_bad_level =
      R"({"trace":)" + kTrace + R"(,"trace":{},"event_type":"complete_trace","trace_level":"bad"})";
  // Here the first trace is good, so reading reaches the second and stops there; the bad level
  // after it goes unreported.
  r = BatchEnvelope::from_json_text(batch_with(repeat_then_bad_level));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "duplicate field `trace`");
}

TEST(BatchText, OnlyBlanksMayFollowAndPositionsAreGiven) {
  EXPECT_TRUE(BatchEnvelope::from_json_text(kBatch + " \r\n\t"));
  auto r = BatchEnvelope::from_json_text(kBatch + " x");
  ASSERT_FALSE(r);
  // Columns count from 1: the batch fills kBatch.size() columns, the blank takes the next, and the
  // x stands at size plus 2.
  EXPECT_EQ(r.error().to_string(), "trailing characters at line 1 column " + std::to_string(kBatch.size() + 2));
  // Forty characters end just before the closing quote of complete_trace: 11 up to the events
  // bracket, 14 for the event's brace, the quoted event_type and its colon, then the quote and 14
  // characters. The cut thus falls inside a string, which decides the message.
  r = BatchEnvelope::from_json_text(kBatch.substr(0, 40));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "EOF while parsing a string");
  // Seven elements, one more than the record has. Text is only required to fail; the tree's
  // message is checked in the next test.
  r = BatchEnvelope::from_json_text("[[" + kEvent +
                                    R"(],"2025-03-05T10:00:00Z","2025-03-05T10:00:00Z","generic","3.0.0",null,1])");
  EXPECT_FALSE(r);
  r = BatchEnvelope::from_json_text("{\n\"events\":[],\n\"batch_timestamp\":null}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().line(), 3u);
}

// A tree of seven elements is refused by length.
TEST(BatchValue, ArrayOfSevenRefused) {
  auto v = json::parse(R"([[],"2025-03-05T10:00:00Z","2025-03-05T10:00:00Z","generic","3.0.0",null,1])");
  ASSERT_TRUE(v);
  auto r = BatchEnvelope::from_json_value(*v);
  ASSERT_FALSE(r);
  // rfind from position 0 can match only at the start, so this checks the beginning of the message
  // and leaves the rest open.
  EXPECT_EQ(r.error().message().rfind("invalid length 7, expected ", 0), 0u) << r.error().message();
}

// Opens and closes the given number of arrays around inner: two levels give [[1]]. With no levels
// only inner is left.
std::string nested(std::size_t levels, std::string_view inner = "1") {
  return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

// Nesting counts from the top of the document, for decoded members and
// skipped unknown members alike.
TEST(BatchText, NestingLimitAndDeepUnknownMembers) {
  // Envelope 1, events 2, event 3, trace 4, components 5, component 6, data 7.
  const std::string data_127 = replaced(kBatch, R"({"x":1.50})", R"({"x":)" + nested(120) + "}");
  // Seven levels are open down to data, and 120 more make 127, the deepest nesting that is read.
  EXPECT_TRUE(BatchEnvelope::from_json_text(data_127));
  const std::string data_128 = replaced(kBatch, R"({"x":1.50})", R"({"x":)" + nested(121) + "}");
  // 121 arrays under the same seven make 128, one too many.
  auto r = BatchEnvelope::from_json_text(data_128);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "recursion limit exceeded");

  // An unknown member `skip` in each object, with the levels open around it.
  struct Place {
    std::string name;
    // The text to find; it is put back around the skipped member, so the batch stays complete.
    std::string_view from;
    std::string to_before;
    std::string to_after;
    // Counts the containers open around the skipped value, the object that holds it included.
    std::size_t enclosing;
  };
  // Each pattern is one whose first match lies in the intended object: the event's uses the tag
  // with its value, since a component has an event_type as well. The component's skipped member
  // goes last, so nothing follows it, while the others are followed by a comma.
  const std::vector<Place> places = {
      {"envelope", R"("events":)", R"("skip":)", R"(,"events":)", 1},
      {"event", R"("event_type":"complete_trace",)", R"("event_type":"complete_trace","skip":)", ",", 3},
      {"trace", R"("trace_id":"t-1",)", R"("trace_id":"t-1","skip":)", ",", 4},
      {"component", R"("data":{"x":1.50})", R"("data":{"x":1.50},"skip":)", "", 6},
  };
  for (const auto& p : places) {
    auto with_skipped = [&](std::size_t levels) {
      return replaced(kBatch, p.from, p.to_before + nested(levels) + p.to_after);
    };
    // What is left of the 127 levels: 126 in the envelope, 124 in an event, 123 in a trace and 121
    // in a component.
    const std::size_t room = 127 - p.enclosing;
    auto at_limit = BatchEnvelope::from_json_text(with_skipped(room));
    EXPECT_TRUE(at_limit) << p.name << ": " << at_limit.error().to_string();
    // One level too many finds the exact limit; a million shows that very deep input ends in an
    // error and not in an exhausted stack.
    for (std::size_t levels : {room + 1, std::size_t{1'000'000}}) {
      auto refused = BatchEnvelope::from_json_text(with_skipped(levels));
      ASSERT_FALSE(refused) << p.name << " " << levels;
      EXPECT_EQ(refused.error().message(), "recursion limit exceeded") << p.name << " " << levels;
    }
  }
  // A skipped value must still be well-formed.
  r = BatchEnvelope::from_json_text(replaced(kBatch, R"("events":)", R"("skip":[1,,2],"events":)"));
  ASSERT_FALSE(r);
  // A second comma stands where an element must be, and skipping the member does not hide that.
  EXPECT_EQ(r.error().message(), "expected value");
}

TEST(BatchRoundTrip, WrittenTextReadsBackTheSame) {
  auto first = BatchEnvelope::from_json_text(kBatch);
  ASSERT_TRUE(first) << first.error().to_string();
  // The written text must be a fixed point: reading it gives an equal record, and writing that
  // record gives the same text again, byte for byte.
  const std::string written = first->to_json_text();
  auto second = BatchEnvelope::from_json_text(written);
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(second->to_json_text(), written);
  // And through the value form, as the scrubber hands it back.
  auto third = BatchEnvelope::from_json_value(first->to_json_value());
  ASSERT_TRUE(third) << third.error().to_string();
  EXPECT_EQ(*first, *third);
}

TEST(BatchValue, EventValueHasExactlyThreeMembers) {
  auto batch = BatchEnvelope::from_json_text(kBatch);
  ASSERT_TRUE(batch);
  const json::Value v = batch->events.at(0).to_json_value();
  ASSERT_TRUE(v.is_object());
  // The count guards against members beyond the three looked up, which the lookups alone would not
  // notice.
  EXPECT_EQ(v.as_object().size(), 3u);
  EXPECT_EQ(v.find("event_type")->as_string(), "complete_trace");
  EXPECT_EQ(v.find("trace_level")->as_string(), "detailed");
  // A trace with the default audience and no task leaves both out.
  EXPECT_EQ(v.find("trace")->find("cohort_scope"), nullptr);
  EXPECT_EQ(v.find("trace")->find("task_id"), nullptr);
  auto back = BatchEvent::from_json_value(v);
  ASSERT_TRUE(back);
  // An absent cohort_scope reads as federation, so leaving it out loses nothing.
  EXPECT_EQ(back->trace.cohort_scope, "federation");
  EXPECT_EQ(*back, batch->events.at(0));
  const json::Value envelope = batch->to_json_value();
  EXPECT_EQ(envelope.find("batch_timestamp")->as_string(), "2025-03-05T10:00:00Z");
  EXPECT_EQ(envelope.find("trace_schema_version")->as_string(), "2.7.9");
}

TEST(BatchTimes, HeldAsUtcInstants) {
  // Both inputs name 12:00 UTC: one is 14:00 at two hours ahead, the other has a blank for the T
  // and a small z. The replaced text is found first in batch_timestamp, as the trace's times are
  // on another day.
  auto a = BatchEnvelope::from_json_text(replaced(kBatch, "2025-03-05T10:00:00Z", "2025-03-05T14:00:00+02:00"));
  auto b = BatchEnvelope::from_json_text(replaced(kBatch, "2025-03-05T10:00:00Z", "2025-03-05 12:00:00z"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->batch_timestamp, b->batch_timestamp);
  EXPECT_EQ(common::format_rfc3339(a->batch_timestamp), "2025-03-05T12:00:00Z");
}

// An event whose tag comes first has its fields read straight from the
// document; one whose tag comes last has them buffered. Both must give the
// same result, success or message, for every trace.
TEST(BatchEventPaths, TagFirstAndTagLastAgree) {
  // Good and bad traces are mixed, and no outcome is written down for them, only that both paths
  // agree. Among them are the object spellings of a level, a repeated name, a missing signature, a
  // time without zone, and the array form with 14 and 15 elements.
  const std::string variants[] = {
      kTrace,
      replaced(kTrace, R"("trace_level":"detailed")", R"("trace_level":{"detailed":{}})"),
      replaced(kTrace, R"("trace_level":"detailed")", R"("trace_level":{"detailed":null})"),
      replaced(kTrace, R"("component_type":"observation")", R"("component_type":{"observation":{}})"),
      replaced(kTrace, R"("event_type":"THOUGHT_START")", R"("event_type":{"Whatever":{}})"),
      replaced(kTrace, R"("trace_level":"detailed")", R"("trace_level":{"detailed":{},"generic":null})"),
      replaced(kTrace, R"("trace_level":"detailed")", R"("trace_level":{"detailed":[]})"),
      replaced(kTrace, R"("trace_level":"detailed")", R"("trace_level":7)"),
      replaced(kTrace, R"("signature":"c2ln",)", ""),
      replaced(kTrace, R"("trace_id":"t-1",)", R"("trace_id":"t-1","trace_id":"t-1",)"),
      replaced(kTrace, R"("data":{"x":1.50})", R"("data":[1.50])"),
      replaced(kTrace, "2025-03-01T12:00:00Z", "2025-03-01T12:00:00"),
      R"(["t-1","th-1",null,"ab","2025-03-01T12:00:00Z","2025-03-01T12:00:01Z","detailed","2.7.legacy",[],null,"federation",null,"c2ln","k-1"])",
      R"(["t-1","th-1",null,"ab","2025-03-01T12:00:00Z","2025-03-01T12:00:01Z","detailed","2.7.legacy",[],null,"federation",null,"c2ln","k-1",0])",
      "{}",
      "null",
  };
  // Sixteen traces times five levels give 80 events, each built twice.
  const std::string levels[] = {R"("detailed")", R"({"generic":{}})", R"({"generic":null})", R"("Generic")", "[]"};
  for (const auto& trace : variants) {
    for (const auto& level : levels) {
      const std::string first =
          R"({"event_type":"complete_trace","trace":)" + trace + R"(,"trace_level":)" + level + "}";
      const std::string last =
          R"({"trace":)" + trace + R"(,"trace_level":)" + level + R"(,"event_type":"complete_trace"})";
      auto a = BatchEvent::from_json_text(first);
      auto b = BatchEvent::from_json_text(last);
      // The two outcomes must match before either is opened, as the branch below looks at a alone
      // and then reads b the same way.
      ASSERT_EQ(a.has_value(), b.has_value()) << first;
      if (a) {
        EXPECT_EQ(*a, *b) << first;
      } else {
        // Only the messages are compared: the member order differs, so the same fault can stand at
        // another column.
        EXPECT_EQ(a.error().message(), b.error().message()) << first;
      }
    }
  }
}

}  // namespace trace_batch_test
