/*
 * Checks a variant written as an object with a single member, whose key names the alternative and
 * whose value is its content. Accepted values go out and back through both text and a value tree.
 * Refusals are split into two tables because the routes word some errors differently: the text
 * reader stops at the first unexpected character, while the value reader can judge the whole map.
 */
#include "common/record_external.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace record_external_test {

struct Point {
  int x = 0;
  int y = 0;
  // Comparison is needed for the round-trip checks, which compare whole variants and so need each
  // alternative to be comparable.
  friend bool operator==(const Point&, const Point&) = default;
  static const auto& json_record() {
    using namespace common::json;
    static const auto r = record<Point>("Point", field("x", &Point::x), field("y", &Point::y));
    return r;
  }
};

using Shape = std::variant<std::string, Point>;

}  // namespace record_external_test

template <>
struct common::json::ExternallyTagged<record_external_test::Shape> {
  static constexpr std::string_view name = "Shape";
  // Keys pair with alternatives by position: "label" is the string, "point" is the record. The
  // order must follow the variant's.
  static constexpr std::array<std::string_view, 2> variants{"label", "point"};
};

namespace record_external_test {

using common::json::from_text;
using common::json::from_value;
using common::json::parse;
using ::testing::StartsWith;

TEST(ExternallyTaggedTest, RoundTripsEveryAlternative) {
  for (const Shape& shape : {Shape(std::string("a")), Shape(Point{1, -2})}) {
    const std::string text = common::json::to_text(shape);
    auto back = from_text<Shape>(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, shape);
    auto from_tree = from_value<Shape>(common::json::to_value(shape));
    ASSERT_TRUE(from_tree);
    EXPECT_EQ(*from_tree, shape);
  }
  EXPECT_EQ(common::json::to_text(Shape(Point{1, 2})), R"({"point":{"x":1,"y":2}})");
  // The content may use a record's array form, and whitespace around any token is allowed. Only
  // the object form is ever written.
  auto array_form = from_text<Shape>(R"( { "point" : [3,4] } )");
  ASSERT_TRUE(array_form);
  EXPECT_EQ(std::get<Point>(*array_form), (Point{3, 4}));
}

TEST(ExternallyTaggedTest, TextRefusals) {
  struct Row {
    const char* text;
    const char* error;
  };
  // With two members, the reader has finished "a" at column 12 and needs a closing brace, so the
  // comma is refused there. A bare string is looked up as a name first: "circle" is unknown, while
  // "label" is known but refused because its alternative carries content.
  const Row rows[] = {
      {R"({"label":"a","point":[1,2]})", "expected value at line 1 column 12"},
      {R"({"circle":1})", "unknown variant `circle`, expected `label` or `point` at line 1 column 9"},
      {R"("label")", "invalid type: unit variant, expected newtype variant"},
      {R"("circle")", "unknown variant `circle`, expected `label` or `point`"},
      {R"({"point":{"x":1}})", "missing field `y`"},
      {R"({})", "expected value"},
      {R"(7)", "expected value at line 1 column 1"},
      {R"({"label":"a"} x)", "trailing characters"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto r = from_text<Shape>(row.text);
    ASSERT_FALSE(r);
    // Comparing only the start lets a row leave out the position where it isn't of interest. Rows
    // that spell it out still have it checked.
    EXPECT_THAT(r.error().to_string(), StartsWith(row.error));
  }
}

TEST(ExternallyTaggedTest, ValueRefusals) {
  struct Row {
    const char* text;
    const char* error;
  };
  // Empty maps and maps with two members get the same message, since exactly one key is required.
  // The number 7 is described by its type here, where the text reader only says it expected a
  // value.
  const Row rows[] = {
      {R"({"label":"a","point":[1,2]})", "invalid value: map, expected map with a single key"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"circle":1})", "unknown variant `circle`, expected `label` or `point`"},
      {R"("point")", "invalid type: unit variant, expected newtype variant"},
      {R"(7)", "invalid type: integer `7`, expected string or map"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto value = parse(row.text);
    // Must stop the test on failure, because the value is dereferenced on the next line.
    ASSERT_TRUE(value);
    auto r = from_value<Shape>(*value);
    ASSERT_FALSE(r);
    // Compares the bare message in full, unlike the text table, as a parsed value has no position
    // to report.
    EXPECT_EQ(r.error().message(), row.error);
  }
}

}  // namespace record_external_test
