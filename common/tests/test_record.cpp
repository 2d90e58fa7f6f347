/*
 * Checks the layer that turns structs, enums and tagged variants into JSON and back. The sample
 * types declare their fields in a static json_record, while enum names and variant tags come from
 * template specializations placed before the tests that use them. Most tests are tables given to
 * run, which reads each input twice, straight from text and through a parsed Value, writes the
 * result again and compares it with one expected string. The two paths mostly agree apart from
 * positions, and a case spells out the second result where they differ. Further tests cover depth
 * limits, signed documents, error wording, codecs and field groups.
 */
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "common/display_text.hpp"
#include "common/record.hpp"

namespace sample {

enum class Level { generic, detailed, full_traces };
// Lenient: names outside the list read as `unknown`.
enum class Step { observation, action, unknown };

}  // namespace sample

// There is no fallback here, so a name outside the list is an error, and the message lists the
// names in this order.
template <>
struct common::json::EnumNames<sample::Level> {
  static constexpr std::array<std::pair<sample::Level, std::string_view>, 3> names{{
      {sample::Level::generic, "generic"},
      {sample::Level::detailed, "detailed"},
      {sample::Level::full_traces, "full_traces"},
  }};
};

template <>
struct common::json::EnumNames<sample::Step> {
  static constexpr std::array<std::pair<sample::Step, std::string_view>, 3> names{{
      {sample::Step::observation, "observation"},
      {sample::Step::action, "action"},
      {sample::Step::unknown, "unknown"},
  }};
  // Makes any unlisted string read as this value, including the empty one and "Observation" with a
  // capital. Something that is not a string, such as the number 3, is still an error.
  static constexpr sample::Step fallback = sample::Step::unknown;
};

namespace sample {

// Gathers the different member rules in one type: required, optional and left out when none,
// optional but written as null, defaulted, and range-checked by its integer type.
struct Sample {
  std::string id;
  std::optional<std::string> note;
  std::uint8_t small = 0;
  std::string scope;
  Level level{};
  std::vector<std::int32_t> values;
  std::optional<std::string> marker;

  static const auto& json_record() {
    using namespace common::json;
    // Built once, on the first call. The order of the fields matters: it is the order of writing,
    // the order of elements in the array form, and the order in which missing fields are looked
    // for.
    static const auto r =
        record<Sample>("Sample", field("id", &Sample::id), field("note", &Sample::note), field("small", &Sample::small),
                       field("scope", &Sample::scope).with_default("federation").omit_if([](const std::string& s) {
                         // Has to agree with the default given above. A left-out scope reads back
                         // as the default, so omitting any other value would change it on a round
                         // trip. The comparison is exact, so "Federation" is written.
                         return s == "federation";
                       }),
                       field("level", &Sample::level), field("values", &Sample::values).with_default({}),
                       field("marker", &Sample::marker).write_null());
    return r;
  }
  // Lets the round-trip test compare whole objects, including members that were left out of the
  // text.
  friend bool operator==(const Sample&, const Sample&) = default;
};

// Optional members that the array form must still carry (as null or a value).
struct Strict {
  std::string id;
  std::optional<std::string> note;
  static const auto& json_record() {
    using namespace common::json;
    // Without required_in_array a trailing optional could be missing from the array form. With it,
    // only the object form may leave the note out.
    static const auto r =
        record<Strict>("Strict", field("id", &Strict::id), field("note", &Strict::note).required_in_array());
    return r;
  }
};

// Covers members without a fixed shape. The data member takes any object but must be present,
// weights is a map of doubles, and extra takes any value and defaults to null.
struct Item {
  Step step{};
  common::json::Object data;
  std::map<std::string, double> weights;
  common::json::Value extra;

  static const auto& json_record() {
    using namespace common::json;
    static const auto r = record<Item>("Item", field("step", &Item::step), field("data", &Item::data),
                                       field("weights", &Item::weights).with_default({}),
                                       field("extra", &Item::extra).with_default(Value()));
    return r;
  }
};

// Tagged by "kind", members of the variant beside it.
struct Public {
  // A variant without members still needs a record, because its name and its length of 0 are used
  // when the variant is read.
  static const auto& json_record() {
    static const auto r = common::json::record<Public>("Scope::Public");
    return r;
  }
};
struct Cohort {
  std::string cohort_id;
  static const auto& json_record() {
    // This name is quoted in length errors, as in "expected struct variant Scope::Cohort with 1
    // element".
    static const auto r =
        common::json::record<Cohort>("Scope::Cohort", common::json::field("cohort_id", &Cohort::cohort_id));
    return r;
  }
};
struct Tenant {
  std::string tenant_id;
  Level level{};
  static const auto& json_record() {
    using namespace common::json;
    static const auto r =
        record<Tenant>("Scope::Tenant", field("tenant_id", &Tenant::tenant_id), field("level", &Tenant::level));
    return r;
  }
};
using Scope = std::variant<Public, Cohort, Tenant>;

// Puts tagged variants inside an array and an optional member, so that errors from inside a
// variant have an enclosing container to give them a position.
struct Holder {
  std::vector<Scope> scopes;
  std::optional<Scope> main;
  static const auto& json_record() {
    using namespace common::json;
    static const auto r = record<Holder>("Holder", field("scopes", &Holder::scopes), field("main", &Holder::main));
    return r;
  }
};

// A timestamp-like member converted through its string form.
struct Stamp {
  int seconds = 0;
};
// Turns "5s" into 5 by dropping the last character. At least two characters are needed, so "5" and
// a lone "s" are refused. The error text here becomes the JSON error, with the position added by
// the reader.
inline tl::expected<Stamp, std::string> parse_stamp(std::string_view s) {
  if (s.size() < 2 || s.back() != 's') return tl::unexpected(std::string("premature end of input"));
  return Stamp{std::stoi(std::string(s.substr(0, s.size() - 1)))};
}
// The inverse of parse_stamp: 5 gives "5s", so a stamp that was read is written in the same form.
inline std::string format_stamp(const Stamp& s) { return std::to_string(s.seconds) + "s"; }
// Used when the JSON value is no string at all: reading 5 reports "expected a stamp such as 5s".
inline constexpr std::string_view kStampForm = "a stamp such as 5s";
using StampCodec = common::json::StringCodec<Stamp, &parse_stamp, &format_stamp, kStampForm>;

struct Timed {
  Stamp at;
  std::optional<Stamp> until;
  static const auto& json_record() {
    using namespace common::json;
    // The codec is named explicitly because Stamp has no JSON form of its own. OptionalOf adds the
    // null handling, so a null reads as none and none is left out when written.
    static const auto r = record<Timed>("Timed", field<StampCodec>("at", &Timed::at),
                                        field<OptionalOf<StampCodec, Stamp>>("until", &Timed::until));
    return r;
  }
};

}  // namespace sample

// Tells the reader which member names the alternative and what to call the type in errors.
template <>
struct common::json::Tagged<sample::Scope> {
  static constexpr std::string_view name = "Scope";
  static constexpr std::string_view tag = "kind";
  // Names are matched to the alternatives of Scope by position, so this list and the variant must
  // keep the same order and length.
  static constexpr std::array<std::string_view, 3> variants{"public", "cohort", "tenant"};
};

namespace record_test {

using namespace common::json;
using sample::Sample;

// Folds both outcomes into one string, an error with its position or "ok " and the value written
// again. A single comparison therefore covers reading and writing.
template <class T>
std::string text_result(std::string_view text) {
  auto r = from_text<T>(text);
  if (!r) return r.error().to_string();
  return "ok " + to_text(*r);
}

// The same through an in-memory Value. A text that does not even parse gets its own prefix, so
// that a syntax error is not mistaken for an error of the record.
template <class T>
std::string value_result(std::string_view text) {
  auto v = parse(text);
  if (!v) return "unparsable: " + v.error().to_string();
  auto r = from_value<T>(*v);
  if (!r) return r.error().to_string();
  return "ok " + to_text(*r);
}

// An input with the results expected from the two ways of reading it.
struct Case {
  std::string input;
  std::string from_text;
  std::string from_value;  // "" when equal to from_text without its position
};

std::string without_position(const std::string& s) {
  auto at = s.find(" at line ");
  return at == std::string::npos ? s : s.substr(0, at);
}

// Runs each case both ways and prints its input on failure, since the cases of a table share the
// same two check lines.
template <class T>
void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(text_result<T>(c.input), c.from_text) << "text: " << c.input;
    // A Value has no line or column, so by default the same message without its position is
    // expected.
    const std::string expected_value = c.from_value.empty() ? without_position(c.from_text) : c.from_value;
    EXPECT_EQ(value_result<T>(c.input), expected_value) << "value: " << c.input;
  }
}

// What the smallest input is written as. The note is none and the scope is the default, so both
// are left out; values has a default but no omit rule, so the empty list stays; marker is written
// as null.
const std::string kMinimalWritten = R"(ok {"id":"a","small":1,"level":"generic","values":[],"marker":null})";

// Columns count from 1 and point at the last character read. In the input that starts with
// "small", the missing id is noticed at the closing brace, column 29. A repeated id is refused at
// the end of the second name, column 14, while the in-memory path only sees the last value because
// parsing has already merged the two.
TEST(Record, ReadingRulesFromTextAndFromValue) {
  // In the array form, the reported length is the index of the first element that is missing and
  // has no default. For ["a",null,1] the scope at index 3 has a default and the level at index 4
  // has none, so the message says 4, not 3. Too many elements give different messages: the text
  // reader stops at the first extra one, while the Value reader knows the whole length of 9.
  run<Sample>({
      // Minimal: defaults fill in, optionals none, marker written as null.
      {R"({"id":"a","small":1,"level":"generic"})", kMinimalWritten, ""},
      // Order does not matter; unknown members of any shape are skipped.
      {R"({"level":"generic","x":{"deep":[1,{"y":null}]},"small":1,"id":"a","y":"z"})", kMinimalWritten, ""},
      // Null optionals read as none.
      {R"({"id":"a","note":null,"marker":null,"small":1,"level":"generic"})", kMinimalWritten, ""},
      {R"({"id":"a","note":"n","small":1,"level":"full_traces","scope":"Federation","values":[-1,2]})",
       R"(ok {"id":"a","note":"n","small":1,"scope":"Federation","level":"full_traces","values":[-1,2],"marker":null})",
       ""},
      // The default value is left out when written.
      {R"({"id":"a","small":1,"level":"generic","scope":"federation"})", kMinimalWritten, ""},
      {R"({"small":1,"level":"generic"})", "missing field `id` at line 1 column 29", ""},
      {R"({"note":"x"})", "missing field `id` at line 1 column 12", ""},
      {R"({"id":"a","level":"generic"})", "missing field `small` at line 1 column 28", ""},
      {R"({"id":"a","id":"a","small":1,"level":"generic"})", "duplicate field `id` at line 1 column 14",
       kMinimalWritten},
      {R"({"id":"a","note":null,"note":"b","small":1,"level":"generic"})", "duplicate field `note` at line 1 column 28",
       R"(ok {"id":"a","note":"b","small":1,"level":"generic","values":[],"marker":null})"},
      {R"({"id":null,"small":1,"level":"generic"})", "invalid type: null, expected a string at line 1 column 10", ""},
      {R"({"id":"a","small":1,"level":"generic","scope":null})",
       "invalid type: null, expected a string at line 1 column 50", ""},
      {R"({"id":"a","small":300,"level":"generic"})", "invalid value: integer `300`, expected u8 at line 1 column 21",
       ""},
      {R"({"id":"a","small":-1,"level":"generic"})", "invalid value: integer `-1`, expected u8 at line 1 column 20",
       ""},
      {R"({"id":"a","small":1,"level":"Detailed"})",
       "unknown variant `Detailed`, expected one of `generic`, `detailed`, `full_traces` at line 1 column 38", ""},
      {R"({"id":"a","small":1,"level":{"detailed":null}})",
       R"(ok {"id":"a","small":1,"level":"detailed","values":[],"marker":null})", ""},
      {R"({"id":"a","small":1,"level":1})", "expected value at line 1 column 29",
       "invalid type: integer `1`, expected string or map"},
      {R"({"id":"a","small":1,"level":{"detailed":1}})", "invalid type: integer `1`, expected unit at line 1 column 41",
       ""},
      {R"({"id":"a","small":1,"level":{"detailed":null,"generic":null}})", "expected value at line 1 column 44",
       "invalid value: map, expected map with a single key"},
      {R"({"id":"a","small":1,"level":"generic","values":[1,"x"]})",
       "invalid type: string \"x\", expected i32 at line 1 column 53", ""},
      {R"({"id":"a","small":1,"level":"generic","values":{}})",
       "invalid type: map, expected a sequence at line 1 column 47", ""},
      {R"(5)", "invalid type: integer `5`, expected struct Sample at line 1 column 1", ""},
      {R"("x")", "invalid type: string \"x\", expected struct Sample at line 1 column 3", ""},
      // Array form: declaration order, trailing members with defaults may be missing.
      {R"(["a",null,1,"s","generic"])",
       R"(ok {"id":"a","small":1,"scope":"s","level":"generic","values":[],"marker":null})", ""},
      {R"(["a","n",2,"federation","detailed",[3],"m"])",
       R"(ok {"id":"a","note":"n","small":2,"level":"detailed","values":[3],"marker":"m"})", ""},
      {R"(["a",null,1])", "invalid length 4, expected struct Sample with 7 elements at line 1 column 12", ""},
      {R"([])", "invalid length 0, expected struct Sample with 7 elements at line 1 column 2", ""},
      {R"(["a",null,1,"s","generic",[],null,5,6])", "trailing characters at line 1 column 35",
       "invalid length 9, expected fewer elements in array"},
      {R"(["a",null,1,"s","generic",[],null,])", "trailing comma at line 1 column 35",
       "unparsable: trailing comma at line 1 column 35"},
      {R"(["a",null,"1"])", "invalid type: string \"1\", expected u8 at line 1 column 13", ""},
  });
}

// Whitespace may surround the record, but nothing else may follow it. The closing brace stands at
// column 38 and the stray x at 40, which is the column reported.
TEST(Record, DocumentRulesApplyAroundARecord) {
  EXPECT_EQ(text_result<Sample>(R"( {"id":"a","small":1,"level":"generic"} )"), kMinimalWritten);
  EXPECT_EQ(text_result<Sample>(R"({"id":"a","small":1,"level":"generic"} x)"),
            "trailing characters at line 1 column 40");
  // The comma is accepted first and the error falls on the brace after it, at column 39.
  EXPECT_EQ(text_result<Sample>(R"({"id":"a","small":1,"level":"generic",})"), "trailing comma at line 1 column 39");
  EXPECT_EQ(text_result<Sample>(R"({"id":"a","small":1)"), "EOF while parsing an object at line 1 column 19");
  // A malformed unknown member fails the record.
  EXPECT_EQ(text_result<Sample>(R"({"x":[1,},"id":"a","small":1,"level":"generic"})"),
            "expected value at line 1 column 9");
}

TEST(Record, UnknownMembersCountTowardsTheDepthLimit) {
  // The record's object is level 1: an unknown member may open 126 more levels.
  const std::string head = R"({"id":"a","small":1,"skip":)";
  // Nests empty arrays inside a member the record does not know, so the limit must be kept while
  // skipping as well.
  auto with_skipped = [&](std::size_t depth) {
    return head + std::string(depth, '[') + std::string(depth, ']') + R"(,"level":"generic"})";
  };
  // One level for the record and 126 for the arrays make 127, the deepest nesting that still
  // reads.
  EXPECT_EQ(text_result<Sample>(with_skipped(126)), kMinimalWritten);
  // Reading stops at the bracket that opens level 128, deep or far deeper.
  const std::string refused = "recursion limit exceeded at line 1 column " + std::to_string(head.size() + 127);
  // The 127th bracket opens level 128. It stands 127 characters after the head, which gives the
  // expected column.
  EXPECT_EQ(text_result<Sample>(with_skipped(127)), refused);
  // A million brackets report the same column, which shows that reading stops there and does not
  // descend through the rest.
  EXPECT_EQ(text_result<Sample>(with_skipped(1'000'000)), refused);
}

TEST(Record, KnownMembersCountTowardsTheDepthLimit) {
  // The record's object is level 1: 126 arrays inside it read, 127 are refused.
  EXPECT_TRUE(from_text<sample::Item>(R"({"step":"action","data":{},"extra":)" + std::string(126, '[') +
                                      std::string(126, ']') + "}"));
  // The arrays go into extra, a known member that is stored, so the limit holds for kept values as
  // it does for skipped ones.
  auto refused = from_text<sample::Item>(R"({"step":"action","data":{},"extra":)" + std::string(127, '[') +
                                         std::string(127, ']') + "}");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "recursion limit exceeded");
}

TEST(Record, LenientEnumMapAndRawMembers) {
  // In the default reading, a repeated name inside data keeps its last value, so k becomes 2, and
  // the members come out sorted by name. A weight of 2 is written as 2.0 because it is a double,
  // while 1.50 in extra keeps its spelling because raw values hold the number as it was written.
  // An enum may also be given as an object with one name and a null, as in {"action":null}.
  run<sample::Item>({
      {R"({"step":"Observation","data":{"b":1,"a":{"y":2,"x":1},"k":1,"k":2}})",
       R"(ok {"step":"unknown","data":{"a":{"x":1,"y":2},"b":1,"k":2},"weights":{},"extra":null})", ""},
      {R"({"step":{"action":null},"data":{},"weights":{"w":0.5,"v":2},"extra":[1.50,"x"]})",
       R"(ok {"step":"action","data":{},"weights":{"v":2.0,"w":0.5},"extra":[1.50,"x"]})", ""},
      {R"({"step":"","data":{}})", R"(ok {"step":"unknown","data":{},"weights":{},"extra":null})", ""},
      {R"({"step":3,"data":{}})", "expected value at line 1 column 9",
       "invalid type: integer `3`, expected string or map"},
      {R"({"step":"action","data":null})", "invalid type: null, expected a map at line 1 column 28", ""},
      {R"({"step":"action","data":[]})", "invalid type: sequence, expected a map at line 1 column 24", ""},
      {R"({"step":"action","data":{},"weights":{"w":"x"}})",
       "invalid type: string \"x\", expected f64 at line 1 column 45", ""},
      {R"({"step":"action"})", "missing field `data` at line 1 column 17", ""},
      {R"(["action",{"n":1}])", R"(ok {"step":"action","data":{"n":1},"weights":{},"extra":null})", ""},
  });
}

// A signed document means the same to every reader of its bytes: read with
// kSignedDocument, a name repeated anywhere is refused, where the default
// reading keeps the last value (and another reader might keep the first).
TEST(Record, SignedDocumentsRefuseRepeatedNamesAnywhere) {
  struct Repeated {
    const char* text;
    const char* error;  // start of the error with kSignedDocument
  };
  // The repeats sit in different places: directly in a raw object, deeper inside one, in an array,
  // in a typed map, and in an unknown member that is otherwise skipped.
  const Repeated cases[] = {
      {R"({"step":"action","data":{"note":"evil","note":"good"}})", "duplicate field `note` at line 1 column 45"},
      {R"({"step":"action","data":{"b":{"k":1,"a":0,"k":2}}})", "duplicate field `k`"},
      {R"({"step":"action","data":{},"extra":[{"x":1},{"y":1,"x":2,"y":3}]})", "duplicate field `y`"},
      {R"({"step":"action","data":{},"weights":{"w":1,"w":2}})", "duplicate field `w`"},
      {R"({"step":"action","data":{},"unknown":{"a":{"z":1,"z":1}}})", "duplicate field `z`"},
  };
  for (const Repeated& c : cases) {
    SCOPED_TRACE(c.text);
    // The same text must read without the option, which shows that the refusal comes from the
    // option alone.
    EXPECT_TRUE(common::json::from_text<sample::Item>(c.text));
    auto signed_read = common::json::from_text<sample::Item>(c.text, common::json::kSignedDocument);
    ASSERT_FALSE(signed_read);
    // Searching backwards from position 0 can only match at the start, so this is a prefix test
    // and the cases may leave out the position.
    EXPECT_EQ(signed_read.error().to_string().rfind(c.error, 0), 0u) << signed_read.error().to_string();
  }
  // Repeats in a tagged variant's members, wherever the tag stands.
  EXPECT_TRUE(common::json::from_text<sample::Holder>(
      R"({"scopes":[{"tenant_id":"a","kind":"tenant","level":"generic"}],"main":null})",
      common::json::kSignedDocument));
  // The level is also wrong as an enum, having two names that are not in its list, but the
  // repeated name is what must be reported.
  auto tagged = common::json::from_text<sample::Holder>(
      R"({"scopes":[{"kind":"tenant","tenant_id":"a","level":{"x":1,"x":2}}],"main":null})",
      common::json::kSignedDocument);
  ASSERT_FALSE(tagged);
  EXPECT_NE(tagged.error().to_string().find("duplicate field `x`"), std::string::npos) << tagged.error().to_string();
}

TEST(Record, TaggedVariantsReadTheTagWhereverItStands) {
  using sample::Scope;
  // The tag may come last, so the other members are buffered until the alternative is known and
  // then read from that buffer. Members the chosen alternative does not have are ignored, as with
  // cohort_id for public. In the array form the tag is not counted: ["public",1] has length 1
  // where 0 is expected, and ["cohort"] has length 0 where 1 is expected. An error in the tag
  // itself is found while reading the text and keeps its position, as with "Public", which ends at
  // column 16.
  run<Scope>({
      {R"({"cohort_id":"c-7","kind":"cohort"})", R"(ok {"kind":"cohort","cohort_id":"c-7"})", ""},
      {R"({"kind":"public","cohort_id":"c-7"})", R"(ok {"kind":"public"})", ""},
      {R"({"level":"detailed","kind":"tenant","tenant_id":"t"})",
       R"(ok {"kind":"tenant","tenant_id":"t","level":"detailed"})", ""},
      {R"({"kind":"Public"})",
       "unknown variant `Public`, expected one of `public`, `cohort`, `tenant` at line 1 column 16", ""},
      {R"("public")", "invalid type: string \"public\", expected internally tagged enum Scope at line 1 column 8", ""},
      {R"(null)", "invalid type: null, expected internally tagged enum Scope at line 1 column 4", ""},
      {R"({"kind":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 9", ""},
      {R"({"cohort_id":"c"})", "missing field `kind` at line 1 column 17", ""},
      {R"({"kind":"public","kind":"public"})", "duplicate field `kind` at line 1 column 23", R"(ok {"kind":"public"})"},
      // Errors of the buffered members carry no position of their own.
      {R"({"kind":"cohort"})", "missing field `cohort_id`", ""},
      {R"({"kind":"cohort","cohort_id":null})", "invalid type: null, expected a string", ""},
      {R"({"kind":"tenant","tenant_id":"a","tenant_id":"b","level":"generic"})", "duplicate field `tenant_id`",
       R"(ok {"kind":"tenant","tenant_id":"b","level":"generic"})"},
      // Enumerations inside buffered members follow the in-memory rules.
      {R"({"kind":"tenant","tenant_id":"a","level":2})", "invalid type: integer `2`, expected string or map", ""},
      {R"({"kind":"tenant","tenant_id":"a","level":{}})", "invalid value: map, expected map with a single key", ""},
      // An empty object stands for unit in buffered members only.
      {R"({"kind":"tenant","tenant_id":"a","level":{"generic":{}}})",
       R"(ok {"kind":"tenant","tenant_id":"a","level":"generic"})", "invalid type: map, expected unit"},
      // Array form: the tag first.
      {R"(["cohort","c-7"])", R"(ok {"kind":"cohort","cohort_id":"c-7"})", ""},
      {R"(["public"])", R"(ok {"kind":"public"})", ""},
      {R"(["public",1])", "invalid length 1, expected 0 elements in sequence", ""},
      {R"(["cohort"])", "invalid length 0, expected struct variant Scope::Cohort with 1 element", ""},
      {R"(["tenant","t"])", "invalid length 1, expected struct variant Scope::Tenant with 2 elements", ""},
      {R"([])", "missing field `kind` at line 1 column 2", ""},
  });
}

TEST(Record, BufferedErrorsArePlacedByTheEnclosingContainer) {
  // An error from buffered members gets its position from the container around the variant, so it
  // points behind the variant. In the first case the variant ends at column 28 and the error names
  // 29, the closing bracket of the array. In the third it ends at 37 and the error names 38, the
  // brace of the holder. A main that is null is left out when written.
  run<sample::Holder>({
      {R"({"scopes":[{"kind":"cohort"}]})", "missing field `cohort_id` at line 1 column 29", ""},
      {R"({"scopes":[{"kind":"cohort"}, {"kind":"public"}]})", "missing field `cohort_id` at line 1 column 30", ""},
      {R"({"scopes":[],"main":{"kind":"cohort"}})", "missing field `cohort_id` at line 1 column 38", ""},
      {R"({"scopes":[{"kind":"public"},["cohort","x"]],"main":null})",
       R"(ok {"scopes":[{"kind":"public"},{"kind":"cohort","cohort_id":"x"}]})", ""},
  });
  // Buffered members are read as values: the depth limit applies to them.
  std::string deep = R"({"scopes":[{"kind":"public","x":)" + std::string(200, '[') + std::string(200, ']') + "}]}";
  // The deep member is unknown to the public variant, yet it has to be buffered before that can be
  // known, so 200 levels are refused here too.
  auto r = from_text<sample::Holder>(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "recursion limit exceeded");
}

TEST(Record, StringCodecsConvertAndReportTheirOwnErrors) {
  // Two kinds of error meet here. A string that parse_stamp refuses carries that function's own
  // text, while a value that is not a string is a type error built from the described form.
  run<sample::Timed>({
      {R"({"at":"5s"})", R"(ok {"at":"5s"})", ""},
      {R"({"at":"5s","until":"9s"})", R"(ok {"at":"5s","until":"9s"})", ""},
      {R"({"at":"5s","until":null})", R"(ok {"at":"5s"})", ""},
      {R"({"at":"5"})", "premature end of input at line 1 column 9", ""},
      {R"({"at":5})", "invalid type: integer `5`, expected a stamp such as 5s at line 1 column 7", ""},
  });
}

TEST(Record, WritingAndRoundTrips) {
  Sample s;
  // The quote inside the id checks that writing escapes it and reading restores it.
  s.id = "t\"1";
  s.small = 7;
  // Set by hand because the default belongs to reading: a freshly built Sample has an empty scope,
  // which would be written.
  s.scope = "federation";
  s.level = sample::Level::detailed;
  s.values = {1, -2};
  EXPECT_EQ(to_text(s), R"({"id":"t\"1","small":7,"level":"detailed","values":[1,-2],"marker":null})");
  auto back = from_text<Sample>(to_text(s));
  ASSERT_TRUE(back);
  // The scope was left out of the text, so equality also shows that the default brings it back.
  EXPECT_EQ(*back, s);

  // The value form holds the same members, ordered by name.
  Value v = to_value(s);
  EXPECT_EQ(to_string(v), R"({"id":"t\"1","level":"detailed","marker":null,"small":7,"values":[1,-2]})");
  auto from_v = from_value<Sample>(v);
  ASSERT_TRUE(from_v);
  EXPECT_EQ(*from_v, s);

  // The text form writes the tag first and then the members in declared order. The Value form
  // sorts them all by name, so level comes before tenant_id below.
  sample::Scope scope = sample::Tenant{"t-1", sample::Level::generic};
  EXPECT_EQ(to_text(scope), R"({"kind":"tenant","tenant_id":"t-1","level":"generic"})");
  EXPECT_EQ(to_string(to_value(scope)), R"({"kind":"tenant","level":"generic","tenant_id":"t-1"})");
  auto scope_back = from_value<sample::Scope>(to_value(scope));
  ASSERT_TRUE(scope_back);
  EXPECT_EQ(std::get<sample::Tenant>(*scope_back).tenant_id, "t-1");
}

TEST(Record, StrictWritingRefusesNonFiniteNumbers) {
  sample::Item item;
  item.weights["w"] = std::numeric_limits<double>::infinity();
  // Ordinary writing has no JSON number for infinity and puts null in its place, so the original
  // value is lost without an error.
  EXPECT_EQ(to_text(item), R"({"step":"observation","data":{},"weights":{"w":null},"extra":null})");
  // The strict form returns an error instead of text that differs from the value.
  auto strict = to_text_strict(item);
  ASSERT_FALSE(strict);
  EXPECT_TRUE(strict.error().is<common::json::json_error::Custom>());
  EXPECT_EQ(common::to_string(strict.error()), "cannot write a NaN or infinite number");
}

TEST(RecordErrors, SerdeWordingOfTheVocabulary) {
  // The wording depends on how many names are possible: one alone, two joined by "or", three or
  // more as a list, and a separate phrase for none.
  EXPECT_EQ(unknown_variant("X", {"a"}).message(), "unknown variant `X`, expected `a`");
  EXPECT_EQ(unknown_variant("X", {"a", "b"}).message(), "unknown variant `X`, expected `a` or `b`");
  EXPECT_EQ(unknown_variant("X", {"a", "b", "c"}).message(), "unknown variant `X`, expected one of `a`, `b`, `c`");
  EXPECT_EQ(unknown_variant("X", {}).message(), "unknown variant `X`, there are no variants");
  EXPECT_EQ(invalid_length(3, "struct BatchEnvelope with 6 elements").message(),
            "invalid length 3, expected struct BatchEnvelope with 6 elements");
  EXPECT_EQ(invalid_type(Unexpected::string("a\nb\x01"), "u8").message(),
            "invalid type: string \"a\\nb\\u{1}\", expected u8");
  EXPECT_EQ(invalid_type(Unexpected::floating(1e300), "u8").message(),
            "invalid type: floating point `1e300`, expected u8");
  EXPECT_EQ(invalid_type(Unexpected::unit(), "a string").message(), "invalid type: unit value, expected a string");
  // The position is line first, then column. An error built without one prints its message alone,
  // as the next check shows.
  EXPECT_EQ(Error("m", 2, 5).to_string(), "m at line 2 column 5");
  EXPECT_EQ(fmt::format("{}", Error("m")), "m");
}

// What a refusal repeats of the value it refuses is bounded, and shows no
// control character raw, whatever the value and whichever text refuses it.
TEST(RecordErrors, RefusalsShowABoundedPrefixOfTheValueWithItsControlsEscaped) {
  const std::string huge(10'000'000, 'x');
  // The length is passed explicitly, because building from the literal alone would stop at the
  // zero byte.
  const std::string with_nul("a\0b", 3);
  constexpr std::string_view kNames[] = {"a"};
  auto sample_with_level = [](const std::string& level) {
    return R"({"id":"a","small":1,"level":")" + level + R"("})";
  };
  auto scope_of_kind = [](const std::string& kind) { return R"({"kind":")" + kind + R"("})"; };
  // Repeats a name inside a member Sample does not know, so these cases need the signed reading to
  // be refused.
  auto repeated = [](const std::string& name) {
    return R"({"id":"a","small":1,"level":"generic","extra":{")" + name + R"(":0,")" + name + R"(":1}})";
  };
  // An unexpected success yields "read", which matches none of the expected starts and so fails
  // the case instead of touching a missing error.
  auto text_error = [](auto read) { return read ? std::string("read") : read.error().message(); };
  struct Case {
    const char* what;
    std::string message;
    std::string starts;  // what the message starts with
  };
  // A cut value shows kEchoLimit characters, an ellipsis and the full size in bytes. For names in
  // backquotes that mark stands inside the quotes, and for a string shown as a wrong type it
  // follows the closing quote. The cases go through the different routes to a message: enum names,
  // tags, repeated names, type errors, and the error functions called directly.
  const Case cases[] = {
      {"an unknown variant of 10 MB", text_error(from_text<sample::Sample>(sample_with_level(huge))),
       "unknown variant `" + std::string(common::kEchoLimit, 'x') +
           "\u2026 (10000000 bytes)`, expected one of `generic`"},
      {"an unknown variant with a NUL", text_error(from_text<sample::Sample>(sample_with_level("a\\u0000b"))),
       "unknown variant `a\\0b`, expected one of"},
      {"an unknown tag of 10 MB", text_error(from_text<sample::Scope>(scope_of_kind(huge))),
       "unknown variant `" + std::string(common::kEchoLimit, 'x') +
           "\u2026 (10000000 bytes)`, expected one of `public`"},
      {"an unknown tag with controls", text_error(from_text<sample::Scope>(scope_of_kind("\\n\\u001b\\u0085"))),
       "unknown variant `\\n\\u{1b}\\u{85}`, expected"},
      {"a repeated name of 10 MB", text_error(from_text<sample::Sample>(repeated(huge), common::json::kSignedDocument)),
       "duplicate field `" + std::string(common::kEchoLimit, 'x') + "\u2026 (10000000 bytes)`"},
      {"a repeated name with a NUL",
       text_error(from_text<sample::Sample>(repeated("a\\u0000b"), common::json::kSignedDocument)),
       "duplicate field `a\\0b`"},
      {"a string of 10 MB where a number goes",
       text_error(from_text<sample::Sample>(R"({"id":"a","small":")" + huge + R"("})")),
       "invalid type: string \"" + std::string(common::kEchoLimit, 'x') + "\"\u2026 (10000000 bytes), expected u8"},
      {"an unknown field of 10 MB", unknown_field(huge, kNames).message(),
       "unknown field `" + std::string(common::kEchoLimit, 'x') + "\u2026 (10000000 bytes)`, expected `a`"},
      {"an unknown field with a NUL", unknown_field(with_nul, std::span<const std::string_view>()).message(),
       "unknown field `a\\0b`, there are no fields"},
      {"a missing field with a NUL", missing_field(with_nul).message(), "missing field `a\\0b`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Only the first 1000 characters are printed, so a failed limit does not put ten megabytes
    // into the test output.
    EXPECT_EQ(c.message.rfind(c.starts, 0), 0u) << c.message.substr(0, 1000);
    // The extra 150 bytes leave room for the fixed wording, the list of names and the size around
    // the echoed value.
    EXPECT_LE(c.message.size(), common::kEchoLimit + 150);
    // The cast matters because char may be signed: the bytes of the ellipsis are above 0x7f and
    // would otherwise be negative and count as controls.
    for (char ch : c.message) EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) << c.message;
  }
}

}  // namespace record_test

namespace record_test {

TEST(RecordWrite, WriteFunctionsDoNotCollide) {
  using namespace common::json;
  Value v = Object{{"a", 1}};
  std::string out;
  write(v, out);  // the value writer, not the record template
  EXPECT_EQ(out, R"({"a":1})");
  std::string rec;
  // Appends to the given string, so the text can be read from rec once the array is closed.
  Writer w(rec);
  w.begin_array();
  // The writer puts the comma between the two elements; the calls only hand over values.
  write(w, sample::Scope{sample::Cohort{"c"}});
  // Bytes are written as an array of numbers, not as a string.
  write(w, std::vector<std::uint8_t>{0, 255});
  w.end_array();
  EXPECT_EQ(rec, R"([{"kind":"cohort","cohort_id":"c"},[0,255]])");
  // An element out of range is reported at its last digit: in [0,256] that is column 6.
  EXPECT_EQ(from_text<std::vector<std::uint8_t>>("[0,256]").error().to_string(),
            "invalid value: integer `256`, expected u8 at line 1 column 6");
}

}  // namespace record_test

namespace record_test {

TEST(RecordCodecs, FixedSizeArrays) {
  using namespace common::json;
  using Key = std::array<std::uint8_t, 3>;
  EXPECT_EQ(to_text(*from_text<Key>("[1,2,255]")), "[1,2,255]");
  // Too few elements are noticed at the closing bracket, column 5.
  EXPECT_EQ(from_text<Key>("[1,2]").error().to_string(),
            "invalid length 2, expected an array of length 3 at line 1 column 5");
  // The text reader stops once three elements are read, so a fourth is a trailing character at
  // column 8. The Value reader below sees the whole array and reports its length of 4 instead.
  EXPECT_EQ(from_text<Key>("[1,2,3,4]").error().to_string(), "trailing characters at line 1 column 8");
  // A string is not accepted in place of the numbers.
  EXPECT_EQ(from_text<Key>("\"AQID\"").error().to_string(),
            "invalid type: string \"AQID\", expected an array of length 3 at line 1 column 6");
  EXPECT_EQ(from_value<Key>(*parse("[1,2,3,4]")).error().to_string(),
            "invalid length 4, expected fewer elements in array");
  EXPECT_EQ(from_value<Key>(*parse("[1]")).error().to_string(), "invalid length 1, expected an array of length 3");
}

}  // namespace record_test

namespace record_test {

TEST(RecordCodecs, OptionalMembersRequiredInTheArrayForm) {
  using namespace common::json;
  // An explicit null fills the place in the array and reads as none, and the note is then left out
  // of the object that is written.
  EXPECT_EQ(text_result<sample::Strict>(R"(["a",null])"), R"(ok {"id":"a"})");
  EXPECT_EQ(text_result<sample::Strict>(R"({"id":"a"})"), R"(ok {"id":"a"})");
  // The same missing note that the object form accepts is an error here, at the closing bracket.
  EXPECT_EQ(text_result<sample::Strict>(R"(["a"])"),
            "invalid length 1, expected struct Strict with 2 elements at line 1 column 5");
  EXPECT_EQ(value_result<sample::Strict>(R"(["a"])"), "invalid length 1, expected struct Strict with 2 elements");
}

}  // namespace record_test

namespace sample {

// Members two records share, declared once.
template <class T>
auto signer_members() {
  using namespace common::json;
  // Works for any record with members of these two names. The default is given as unsigned to
  // match the type of the count.
  return field_group(field("signer", &T::signer), field("signed_count", &T::signed_count).with_default(0u));
}

struct SignedNote {
  std::string id;
  std::string signer;
  std::uint32_t signed_count = 0;
  std::string text;
  static const auto& json_record() {
    using namespace common::json;
    // The group stands between id and text, which fixes its place in the written object and in the
    // array form: id, signer, signed_count, text.
    static const auto r = record<SignedNote>("SignedNote", field("id", &SignedNote::id), signer_members<SignedNote>(),
                                             field("text", &SignedNote::text));
    return r;
  }
};

struct SignedTag {
  std::string signer;
  std::uint32_t signed_count = 0;
  static const auto& json_record() {
    using namespace common::json;
    // This record consists of the group alone, and the shared members still come out directly in
    // its object, with no nesting.
    static const auto r = record_from_parts<SignedTag>("SignedTag", signer_members<SignedTag>());
    return r;
  }
};

}  // namespace sample

namespace record_test {

// A group's members are the record's own: flat, in place, counted in the
// array form and in the missing-field order.
TEST(RecordGroups, SplicedMembersBehaveAsTheRecordsOwn) {
  // Members of the group count one by one. In ["n","k"] the count at index 2 has a default and the
  // text at index 3 has none, so the length reported is 3 of 4. A count that was filled in is
  // still written as 0, because a default alone does not leave a member out.
  run<sample::SignedNote>({
      {R"({"id":"n","signer":"k","signed_count":2,"text":"t"})",
       R"(ok {"id":"n","signer":"k","signed_count":2,"text":"t"})", ""},
      {R"(["n","k",2,"t"])", R"(ok {"id":"n","signer":"k","signed_count":2,"text":"t"})", ""},
      {R"({"id":"n","text":"t"})", "missing field `signer` at line 1 column 21", ""},
      {R"({"id":"n","signer":"k","text":"t"})", R"(ok {"id":"n","signer":"k","signed_count":0,"text":"t"})", ""},
      {R"(["n","k"])", "invalid length 3, expected struct SignedNote with 4 elements at line 1 column 9", ""},
  });
  // Built from parts, the record follows the same rules: the default fills the count, and the
  // empty array fails on the signer at index 0.
  run<sample::SignedTag>({
      {R"({"signer":"k"})", R"(ok {"signer":"k","signed_count":0})", ""},
      {R"([])", "invalid length 0, expected struct SignedTag with 2 elements at line 1 column 2", ""},
  });
}

}  // namespace record_test
