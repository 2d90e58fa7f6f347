// A record read from an array with more elements than it has fields: "trailing
// characters" from text, "invalid length N, expected fewer elements in array"
// from a parsed value, wherever the record stands.
#include <array>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "common/record.hpp"

namespace record_array_length_test {

struct Pair {
  std::string name;
  std::uint32_t count = 0;

  static const auto& json_record() {
    using namespace common::json;
    static const auto r = record<Pair>("Pair", field("name", &Pair::name), field("count", &Pair::count));
    return r;
  }
};

struct Holder {
  Pair pair;
  std::optional<Pair> maybe;
  std::vector<Pair> list;
  std::map<std::string, Pair> by_name;

  static const auto& json_record() {
    using namespace common::json;
    static const auto r = record<Holder>("Holder", field("pair", &Holder::pair), field("maybe", &Holder::maybe),
                                         field("list", &Holder::list).with_default({}),
                                         field("by_name", &Holder::by_name).with_default({}));
    return r;
  }
};

using Shape = std::variant<Pair, Holder>;

}  // namespace record_array_length_test

template <>
struct common::json::Tagged<record_array_length_test::Shape> {
  static constexpr std::string_view name = "Shape";
  static constexpr std::string_view tag = "kind";
  static constexpr std::array<std::string_view, 2> variants{"pair", "holder"};
};

namespace record_array_length_test {

template <class T>
std::string text_error(std::string_view text) {
  auto r = common::json::from_text<T>(text);
  return r ? "ok" : r.error().to_string();
}

template <class T>
std::string value_error(std::string_view text) {
  auto v = common::json::parse(text);
  EXPECT_TRUE(v) << text;
  if (!v) return "unparsable";
  auto r = common::json::from_value<T>(*v);
  return r ? "ok" : r.error().to_string();
}

TEST(RecordArrayForm, ExtraElementsAreRefusedByTheRuleOfTheSource) {
  struct Case {
    const char* text;
    const char* from_text;
    std::size_t length;  // of the over-long array, in the value's message
  };
  const Case holder_cases[] = {
      {R"({"pair":["a",1,2],"maybe":null})", "trailing characters at line 1 column 16", 3},
      {R"({"pair":["a",1],"maybe":["b",2,3]})", "trailing characters at line 1 column 32", 3},
      {R"({"pair":["a",1],"maybe":null,"list":[["b",2],["c",3,4]]})", "trailing characters at line 1 column 53", 3},
      {R"({"pair":["a",1],"maybe":null,"by_name":{"k":["b",2,null]}})", "trailing characters at line 1 column 52", 3},
  };
  for (const Case& c : holder_cases) {
    EXPECT_EQ(text_error<Holder>(c.text), c.from_text) << c.text;
    EXPECT_EQ(value_error<Holder>(c.text),
              "invalid length " + std::to_string(c.length) + ", expected fewer elements in array")
        << c.text;
  }
  EXPECT_EQ(text_error<Pair>(R"(["a",1,2])"), "trailing characters at line 1 column 8");
  EXPECT_EQ(value_error<Pair>(R"(["a",1,2])"), "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(text_error<Pair>(R"(["a",1,"x","y"])"), "trailing characters at line 1 column 8");
  EXPECT_EQ(value_error<Pair>(R"(["a",1,"x","y"])"), "invalid length 4, expected fewer elements in array");
  // The exact length reads from both.
  EXPECT_EQ(text_error<Pair>(R"(["a",1])"), "ok");
  EXPECT_EQ(value_error<Pair>(R"(["a",1])"), "ok");
}

// An alternative of an internally tagged enumeration is read from buffered
// content, which counts its elements from text as from a value (no position).
TEST(RecordArrayForm, TaggedAlternativesCountElementsInSequence) {
  const char* text = R"(["pair","a",1,2])";
  EXPECT_EQ(text_error<Shape>(text), "invalid length 3, expected 2 elements in sequence");
  EXPECT_EQ(value_error<Shape>(text), "invalid length 3, expected 2 elements in sequence");
  EXPECT_EQ(text_error<Shape>(R"(["pair","a",1])"), "ok");
}

}  // namespace record_array_length_test
