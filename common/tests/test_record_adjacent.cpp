/*
 * Checks how a variant is read and written as a tag member plus a content member, here "kind" and
 * "value". Each input in the main table goes through read twice, once straight from text and once
 * through a parsed value, because the two routes can refuse the same input in different words and
 * only the text route reports a position. Inputs that are accepted are written back, so a passing
 * row also fixes the written form. Further tests compare the two writers with each other and place
 * the variant inside a record.
 */
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "common/record.hpp"
#include "common/record_adjacent.hpp"

namespace record_adjacent_test {

// An alternative with no content: it is written as the tag alone, and on reading its content may
// be absent or null. The defaulted comparison is needed because comparing two variants requires
// every alternative to be comparable.
struct Blank {
  friend bool operator==(const Blank&, const Blank&) = default;
};
struct Named {
  std::string name;
  // Selects the member that stands directly as the content, so Named{"gpt"} is written with
  // "value":"gpt" and not with an object holding a name. Null content is refused as a wrong type,
  // while absent content is a missing field.
  static constexpr auto content = &Named::name;
  friend bool operator==(const Named&, const Named&) = default;
};
struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
  // The content is a record, so it reads from an object in either member order or from an array in
  // field order: [3,4] gives x 3 and y 4. Writing follows the order of the fields here, x first.
  static const auto& json_record() {
    using namespace common::json;
    static const auto r = record<Point>("Point", field("x", &Point::x), field("y", &Point::y));
    return r;
  }
  friend bool operator==(const Point&, const Point&) = default;
};

using Shape = std::variant<Blank, Named, Point>;

}  // namespace record_adjacent_test

// This specialization must come before the first read or write of Shape, which is why the test
// namespace is closed and opened again around it.
template <>
struct common::json::Adjacent<record_adjacent_test::Shape> {
  static constexpr std::string_view name = "Shape";
  static constexpr std::string_view tag = "kind";
  static constexpr std::string_view content = "value";
  // Names match alternatives by position, so this order must follow the variant's own. Swapping
  // two entries would still compile but give the alternatives each other's tags. Matching is
  // case-sensitive: "named" is refused.
  static constexpr std::array<std::string_view, 3> variants{"Blank", "Named", "Point"};
};

namespace record_adjacent_test {

// "ok <written>" or the error text, from text (with position) or from a parsed value.
std::string read(std::string_view text, bool from_value) {
  common::json::Result<Shape> r;
  if (from_value) {
    auto parsed = common::json::parse(text);
    // Malformed JSON gets its own prefix, so a typing mistake in a table row can't pass for a
    // decoding error.
    if (!parsed) return "unparsable: " + parsed.error().to_string();
    r = common::json::from_value<Shape>(*parsed);
  } else {
    r = common::json::from_text<Shape>(text);
  }
  if (!r) return r.error().to_string();
  return "ok " + common::json::to_text(*r);
}

// One input with the expected outcome of each route. A value result is spelled out only where the
// routes differ by more than the position.
struct Case {
  std::string input;
  std::string text_result;
  std::string value_result;  // empty: same as text_result without position
};

std::string strip_position(const std::string& s) {
  const auto at = s.find(" at line ");
  return at == std::string::npos ? s : s.substr(0, at);
}

// Positions depend on member order. With "kind" first, a string given to Blank is refused at its
// own end, column 27; with "value" first the tag is not yet known, so the refusal comes at the
// closing brace, column 28. Duplicate keys are an error only from text, since the parsed value no
// longer shows them: a repeated "kind" then reads as ok.
TEST(RecordAdjacent, ReadsObjectAndArrayForms) {
  const std::vector<Case> cases = {
      {R"({"kind":"Blank"})", R"(ok {"kind":"Blank"})", ""},
      {R"({"kind":"Blank","value":null})", R"(ok {"kind":"Blank"})", ""},
      {R"({"value":null,"kind":"Blank"})", R"(ok {"kind":"Blank"})", ""},
      {R"({"kind":{"Blank":null}})", R"(ok {"kind":"Blank"})", ""},
      {R"({"kind":"Named","value":"gpt"})", R"(ok {"kind":"Named","value":"gpt"})", ""},
      {R"({"value":"gpt","extra":[1,{"a":2}],"kind":"Named"})", R"(ok {"kind":"Named","value":"gpt"})", ""},
      {R"({"kind":"Point","value":{"y":2,"x":1}})", R"(ok {"kind":"Point","value":{"x":1,"y":2}})", ""},
      {R"({"value":[3,4],"kind":"Point"})", R"(ok {"kind":"Point","value":{"x":3,"y":4}})", ""},
      {R"(["Blank",null])", R"(ok {"kind":"Blank"})", ""},
      {R"(["Named","n"])", R"(ok {"kind":"Named","value":"n"})", ""},
      // Errors.
      {R"({})", "missing field `kind` at line 1 column 2", ""},
      {R"({"value":"x"})", "missing field `kind` at line 1 column 13", ""},
      {R"({"kind":"Named"})", "missing field `value` at line 1 column 16", ""},
      {R"({"kind":"named","value":"x"})",
       "unknown variant `named`, expected one of `Blank`, `Named`, `Point` at line 1 column 15", ""},
      {R"({"kind":"Blank","value":"x"})",
       R"(invalid type: string "x", expected unit variant Shape::Blank at line 1 column 27)", ""},
      {R"({"value":"x","kind":"Blank"})",
       R"(invalid type: string "x", expected unit variant Shape::Blank at line 1 column 28)", ""},
      {R"({"kind":"Named","value":null})", "invalid type: null, expected a string at line 1 column 28", ""},
      {R"({"kind":"Named","value":5})", "invalid type: integer `5`, expected a string at line 1 column 25", ""},
      {R"({"kind":"Blank","kind":"Blank"})", "duplicate field `kind` at line 1 column 22", R"(ok {"kind":"Blank"})"},
      {R"({"value":1,"value":2})", "duplicate field `value` at line 1 column 18", "missing field `kind`"},
      {R"({"kind":{"Blank":1}})", "invalid type: integer `1`, expected unit at line 1 column 18",
       "invalid type: integer `1`, expected unit"},
      {R"({"kind":5})", "expected value at line 1 column 9", "invalid type: integer `5`, expected string or map"},
      {R"({"kind":{}})", "expected value at line 1 column 10", "invalid value: map, expected map with a single key"},
      {R"([])", "invalid length 0, expected adjacently tagged enum Shape at line 1 column 2", ""},
      {R"(["Blank"])", "invalid length 1, expected adjacently tagged enum Shape at line 1 column 9", ""},
      {R"(["Blank",null,3])", "trailing characters at line 1 column 15",
       "invalid length 3, expected fewer elements in array"},
      {R"([{"Blank":null},null])", "invalid type: map, expected variant identifier at line 1 column 1",
       "invalid type: map, expected variant identifier"},
      {R"(["Blank","x"])", R"(invalid type: string "x", expected unit variant Shape::Blank at line 1 column 12)", ""},
      {R"("Blank")", R"(invalid type: string "Blank", expected adjacently tagged enum Shape at line 1 column 7)", ""},
      {R"(null)", "invalid type: null, expected adjacently tagged enum Shape at line 1 column 4", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read(c.input, false), c.text_result) << c.input;
    const std::string want_value = c.value_result.empty() ? strip_position(c.text_result) : c.value_result;
    EXPECT_EQ(read(c.input, true), want_value) << c.input;
  }
}

TEST(RecordAdjacent, WritesTextAndValueAlike) {
  // One value for each alternative, with a quote in the name to exercise escaping and a negative
  // coordinate.
  const Shape shapes[] = {Blank{}, Named{"a\"b"}, Point{-1, 7}};
  for (const Shape& s : shapes) {
    const std::string text = common::json::to_text(s);
    const common::json::Value value = common::json::to_value(s);
    // Serializing the value tree must give the same bytes as writing directly, including the
    // member order.
    EXPECT_EQ(common::json::to_string(value), text);
    EXPECT_EQ(common::json::from_text<Shape>(text), s);
    EXPECT_EQ(common::json::from_value<Shape>(value), s);
  }
  EXPECT_EQ(common::json::to_text(Shape{Blank{}}), R"({"kind":"Blank"})");
}

// Inside a record the variant is an ordinary member.
struct Holder {
  Shape shape;
  std::string note;
  static const auto& json_record() {
    using namespace common::json;
    static const auto r = record<Holder>("Holder", field("shape", &Holder::shape), field("note", &Holder::note));
    return r;
  }
};

TEST(RecordAdjacent, AsRecordMember) {
  // Both levels arrive out of order: note before shape, and content before tag. The written text
  // below returns to declared order.
  auto h = common::json::from_text<Holder>(R"({"note":"n","shape":{"value":"m","kind":"Named"}})");
  ASSERT_TRUE(h.has_value()) << h.error().to_string();
  EXPECT_EQ(std::get<Named>(h->shape).name, "m");
  EXPECT_EQ(common::json::to_text(*h), R"({"shape":{"kind":"Named","value":"m"},"note":"n"})");
  auto bad = common::json::from_text<Holder>(R"({"shape":{"kind":"Named"},"note":"n"})");
  ASSERT_FALSE(bad.has_value());
  // Column 25 is the closing brace of the inner object, so the error is raised where the variant
  // ends and not at the end of the holder.
  EXPECT_EQ(bad.error().to_string(), "missing field `value` at line 1 column 25");
}

}  // namespace record_adjacent_test
