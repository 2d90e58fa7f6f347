/*
 * Fixes the exact behaviour of the JSON parser and of the pull reader, down to the text, line and
 * column of each refusal. The first half parses whole documents into values and checks number
 * texts, member order, repeated names and copying. The second half drives a Reader step by step: a
 * container is opened, next_key or next_element tells whether a member follows, and that member is
 * read, captured or skipped before the next step. Both halves keep to the same nesting limit of
 * 127 levels, counted from the top of the document.
 */
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/json_reader.hpp"

namespace json_reader_test {

using namespace common::json;

// Folds both outcomes into one string. If a text that should be refused is accepted, the failed
// comparison then shows "ok: " and the value that was read.
std::string parse_error(std::string_view text) {
  auto v = parse(text);
  if (v) return "ok: " + to_string(*v);
  return v.error().to_string();
}

// Shared by the tables below: an input and the full display of its error, position included.
struct ErrorCase {
  std::string text;
  std::string message;
};

// Messages and positions as serde_json reports them (column = bytes from the
// start of the line to the fault, the faulty byte counted).
TEST(JsonParse, SyntaxErrorsCarryMessageAndPosition) {
  const std::vector<ErrorCase> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"[1,\n2,\n x]", "expected value at line 3 column 2"},
      {"-", "invalid number at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "invalid number at line 1 column 2"},
      {"1e+", "invalid number at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 7"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 4"},      // overlong
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},  // surrogate
      {"1 x", "trailing characters at line 1 column 3"},
      {"{}\n\n  ]", "trailing characters at line 3 column 3"},
      {"[] []", "trailing characters at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.message) << "input: " << c.text;
}

TEST(JsonParse, BlanksAroundTheValueAreAllowed) {
  // The four blanks JSON knows are space, tab, carriage return and line feed. Each of them appears
  // here, and none survives in the written form.
  EXPECT_EQ(parse_error(" \t\r\n{\"a\" : [ 1 , 2 ] }\n\t "), "ok: {\"a\":[1,2]}");
  // A form feed is not a JSON blank.
  EXPECT_EQ(parse_error("\f1"), "expected value at line 1 column 1");
}

TEST(JsonParse, DepthOf127ReadsAnd128IsRefused) {
  // Builds text with the wanted number of levels around a single 1. An object level costs five
  // bytes, {"k":, against one for an array, which matters for the columns.
  auto nested = [](std::size_t depth, char open, char close) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += open == '[' ? "[" : "{\"k\":";
    s += "1";
    s += std::string(depth, close);
    return s;
  };
  EXPECT_TRUE(parse(nested(127, '[', ']')));
  EXPECT_TRUE(parse(nested(127, '{', '}')));
  // With arrays each level is one byte, so the bracket that opens level 128 stands at column 128.
  EXPECT_EQ(parse_error(nested(128, '[', ']')), "recursion limit exceeded at line 1 column 128");
  // Compares just the 24 characters of the message, leaving the position out.
  EXPECT_EQ(parse_error(nested(128, '{', '}')).substr(0, 24), "recursion limit exceeded");
  // Far deeper input fails the same way, without exhausting the stack.
  EXPECT_EQ(parse_error(std::string(1'000'000, '[')), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonParse, NumbersKeepTheirText) {
  // Spellings that a conversion to double would lose: a trailing zero, an exponent with a capital
  // E and a plus sign, a negative zero, more digits than a double holds and a value beyond its
  // range.
  auto v = parse(R"({"v":1.50,"w":1e3,"z":-0,"big":123456789012345678901234567890,"e":1E+2,"huge":1e400})");
  ASSERT_TRUE(v);
  EXPECT_EQ(to_string(*v), R"({"big":123456789012345678901234567890,"e":1E+2,"huge":1e400,"v":1.50,"w":1e3,"z":-0})");
  EXPECT_EQ(v->find("v")->number_text(), "1.50");
  EXPECT_EQ(v->find("v")->to_double(), 1.5);
  // A number written with a fraction is not an integer to this helper; it gives no value and does
  // not round.
  EXPECT_EQ(v->find("v")->to_int64(), std::nullopt);
  EXPECT_EQ(v->find("big")->to_uint64(), std::nullopt);
  // 1e400 is larger than the largest double, so the conversion gives nothing rather than infinity,
  // while the text stays available.
  EXPECT_EQ(v->find("huge")->to_double(), std::nullopt);
  // The negative zero converts to the integer 0 although its text "-0" is kept for writing.
  EXPECT_EQ(v->find("z")->to_int64(), 0);
  // Equality is by text: 1.0 and 1 differ.
  EXPECT_NE(*parse("1.0"), *parse("1"));
}

TEST(JsonValue, IntegerHelpersCheckRange) {
  // The largest value of 64 unsigned bits and, on the next line, one more: the range check has to
  // tell neighbours apart, which rules out going through a double.
  EXPECT_EQ(parse("18446744073709551615")->to_uint64(), UINT64_MAX);
  EXPECT_EQ(parse("18446744073709551616")->to_uint64(), std::nullopt);
  EXPECT_EQ(parse("-9223372036854775808")->to_int64(), INT64_MIN);
  EXPECT_EQ(parse("9223372036854775808")->to_int64(), std::nullopt);
  EXPECT_EQ(parse("-1")->to_uint64(), std::nullopt);
  // A string that holds digits is still a string and is not converted.
  EXPECT_EQ(parse("\"1\"")->to_int64(), std::nullopt);
}

TEST(JsonParse, ObjectsAreOrderedByNameAndTheLastRepeatWins) {
  // The later "a" replaces the earlier one as a whole: {"z":0} remains and nothing of x and y is
  // merged into it.
  auto v = parse(R"({"b":1,"a":{"y":2,"x":1},"k":1,"B":0,"k":2,"é":3,"a":{"z":0}})");
  ASSERT_TRUE(v);
  // Byte order: "B" < "a" < "b" < "k" < "é" (0xC3 0xA9).
  EXPECT_EQ(to_string(*v), R"({"B":0,"a":{"z":0},"b":1,"k":2,"é":3})");
  EXPECT_EQ(*v->find("k"), Value(2));
  // A missing name gives a null pointer, so a caller has to test the result before using it,
  // unless the name is known to be there.
  EXPECT_EQ(v->find("missing"), nullptr);
  EXPECT_EQ(to_string(*parse(R"({"k":1,"k":2,"k":3})")), R"({"k":3})");
}

TEST(JsonParse, SignedDocumentsRefuseRepeatedNames) {
  // A repeat directly after its namesake is reported at the closing quote of the second name: in
  // the first row that name fills columns 16 to 21. With other members between the two, the
  // position is the closing brace of the object: in the second row the last "k" ends at column 16,
  // but 19 is reported.
  const std::vector<ErrorCase> cases = {
      {R"({"note":"evil","note":"good"})", "duplicate field `note` at line 1 column 21"},
      {R"({"k":1,"a":2,"k":3})", "duplicate field `k` at line 1 column 19"},
      {R"([1,{"x":{"b":[{"y":1,"y":1}]}}])", "duplicate field `y` at line 1 column 24"},
      {R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"b":9})", "duplicate field `b` at line 1 column 55"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The same text is fine without the stricter option, where the last repeat wins. This shows
    // that the refusal below comes from the option and not from the syntax.
    EXPECT_TRUE(parse(c.text));
    auto refused = parse(c.text, kSignedDocument);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), c.message);
    // Capturing or skipping the value finds the same repeat.
    Reader capture(c.text, Reader::Mode::text, 128, true);
    EXPECT_FALSE(capture.capture_raw());
    Reader skip(c.text, Reader::Mode::text, 128, true);
    EXPECT_FALSE(skip.skip_value());
  }
  // Names are compared within one object only: the two inner "a" members and the outer one do not
  // clash.
  EXPECT_EQ(to_string(*parse(R"({"b":{"a":1},"a":{"a":2}})", kSignedDocument)), R"({"a":{"a":2},"b":{"a":1}})");
}

TEST(JsonParse, StringsDecodeEscapesAndKeepUtf8) {
  // A raw literal, so the backslashes reach the parser and it is the parser that decodes them, not
  // the compiler.
  auto v = parse(R"(["\"\\\/\b\f\n\r\t", "\u00e9\u20ac", "\ud83d\ude00", "é€😀", "\u0000"])");
  ASSERT_TRUE(v);
  const Array& a = v->as_array();
  EXPECT_EQ(a[0].as_string(), "\"\\/\b\f\n\r\t");
  EXPECT_EQ(a[1].as_string(), "\xc3\xa9\xe2\x82\xac");
  // The pair joins as 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which takes four bytes in UTF-8.
  // Encoding each half by itself would give six bytes of invalid text.
  EXPECT_EQ(a[2].as_string(), "\xf0\x9f\x98\x80");
  EXPECT_EQ(a[3].as_string(), a[1].as_string() + a[2].as_string());
  // Built by count, because a literal "\0" turned into a std::string would be empty.
  EXPECT_EQ(a[4].as_string(), std::string(1, '\0'));
}

TEST(JsonValue, BuiltInCodeCompareAndCopy) {
  // "n" is given twice: building in code follows the rule of parsing, so the last one, -4, stays.
  Value v = Object{{"name", "x"}, {"n", 3}, {"tags", Array{true, nullptr, 1.5, "two"}}, {"n", -4}};
  EXPECT_EQ(to_string(v), R"({"n":-4,"name":"x","tags":[true,null,1.5,"two"]})");
  Value copy = v;
  EXPECT_EQ(copy, v);
  // Changes the copy through a reference. The original must not change with it, so the two may not
  // share the object.
  copy.as_object()["name"] = "y";
  EXPECT_NE(copy, v);
  EXPECT_TRUE(copy.as_object().erase("tags"));
  EXPECT_EQ(to_string(copy), R"({"n":-4,"name":"y"})");
  // Assigning a value from inside itself.
  Value nested = Object{{"inner", Object{{"x", 1}}}};
  // The source lives inside the value being overwritten, so it has to be taken out before the old
  // content is released.
  nested = *nested.find("inner");
  EXPECT_EQ(to_string(nested), R"({"x":1})");
  // JSON has no way to write NaN, so it is written as null.
  EXPECT_EQ(to_string(Value(std::numeric_limits<double>::quiet_NaN())), "null");
}

// ---------------------------------------------------------------------------
// Pull reader

TEST(JsonReader, WalksMembersWithoutBuildingValues) {
  Reader r(R"( {"name":"plain","esc":"a\nb","skip":{"x":[1,{"y":"z"}]},"n":-12.5e1,"t":true,"z":null} )");
  // Peeking passes the leading blank and names the next token without consuming it, so
  // begin_object still finds its brace.
  ASSERT_EQ(*r.peek(), Token::object);
  ASSERT_TRUE(r.begin_object());
  std::string_view key;
  std::vector<std::string> seen;
  // The loop ends when next_key gives false at the closing brace. Dereferencing without a test is
  // fine for this fixed, well-formed text; other input could give an error here.
  while (*r.next_key(key)) {
    // Copies the name, because the view is overwritten in the next round.
    seen.emplace_back(key);
    if (key == "name") {
      auto s = r.read_string();
      ASSERT_TRUE(s);
      EXPECT_EQ(*s, "plain");
      // No escapes: the view points into the input.
      EXPECT_GE(s->data(), r.text().data());
      // Together with the line above this proves that no copy was made, which also means that the
      // view lives no longer than the input.
      EXPECT_LT(s->data(), r.text().data() + r.text().size());
    } else if (key == "esc") {
      // An escape has to be decoded, so this result cannot be a plain slice of the input.
      EXPECT_EQ(*r.read_string(), "a\nb");
    } else if (key == "n") {
      EXPECT_EQ(*r.read_number_text("f64"), "-12.5e1");
    } else if (key == "t") {
      EXPECT_EQ(*r.read_bool(), true);
    } else if (key == "z") {
      EXPECT_TRUE(r.read_null());
    } else {
      // Each value has to be consumed before the next name is asked for, wanted or not. Here that
      // is the nested "skip" member.
      ASSERT_TRUE(r.skip_value());
    }
  }
  EXPECT_TRUE(r.finish());
  // The names come in document order; sorting happens only when a value is built.
  EXPECT_EQ(seen, (std::vector<std::string>{"name", "esc", "skip", "n", "t", "z"}));
}

TEST(JsonReader, SkipValueCountsDepthFromTheTopWithoutRecursion) {
  // The outer array is level 1: a skipped element may open 126 more levels.
  struct Case {
    std::string name;
    // Counts the levels inside the outer array and not those of the whole document, so 126 here is
    // 127 in total.
    std::size_t depth;
    char open;
    char close;
    bool read;
  };
  const std::vector<Case> cases = {
      {"arrays at the limit", 126, '[', ']', true},     {"objects at the limit", 126, '{', '}', true},
      {"arrays one past", 127, '[', ']', false},        {"objects one past", 127, '{', '}', false},
      {"a million arrays", 1'000'000, '[', ']', false}, {"a million objects", 1'000'000, '{', '}', false},
  };
  for (const auto& c : cases) {
    std::string skipped;
    for (std::size_t i = 0; i < c.depth; ++i) skipped += c.open == '[' ? "[" : "{\"k\":";
    skipped += '1';
    skipped.append(c.depth, c.close);
    // The second element is there to show that after a skip the reader stands exactly behind the
    // skipped value and can go on.
    const std::string text = "[" + skipped + ",{\"a\":[{}]}]";
    Reader r(text);
    ASSERT_TRUE(r.begin_array());
    ASSERT_TRUE(*r.next_element());
    auto s = r.skip_value();
    if (!c.read) {
      ASSERT_FALSE(s) << c.name;
      // Reading stops at the bracket that opens level 128, as when reading values:
      // the outer '[' and 126 skipped openers come before it.
      const std::size_t opener_width = c.open == '[' ? 1 : std::string_view("{\"k\":").size();
      // For arrays 1 + 126 * 1 + 1 = 128; for objects, whose opener is five bytes wide, 1 + 126 *
      // 5 + 1 = 632.
      const std::size_t column = 1 + 126 * opener_width + 1;
      EXPECT_EQ(s.error().to_string(), "recursion limit exceeded at line 1 column " + std::to_string(column)) << c.name;
      continue;
    }
    ASSERT_TRUE(s) << c.name << ": " << s.error().to_string();
    ASSERT_TRUE(*r.next_element());
    ASSERT_TRUE(r.skip_value());
    EXPECT_FALSE(*r.next_element());
    EXPECT_TRUE(r.finish()) << c.name;
  }
  // At the top of a document the skipped value is level 1 itself.
  EXPECT_TRUE(Reader(std::string(127, '[') + std::string(127, ']')).skip_value());
  // The text and the reader are temporaries that end with this statement, so the error looked at
  // below has to own what it reports.
  auto refused = Reader(std::string(128, '[') + std::string(128, ']')).skip_value();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonReader, SkipValueStillRefusesMalformedInput) {
  // Skipping words one fault differently from parsing: for {"a":1,} it says that the key must be a
  // string, where parse reports a trailing comma, both at column 8.
  const std::vector<ErrorCase> cases = {
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1,}", "key must be a string at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[}", "expected value at line 1 column 2"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"[tru]", "expected ident at line 1 column 5"},
  };
  for (const auto& c : cases) {
    Reader r(c.text);
    auto s = r.skip_value();
    ASSERT_FALSE(s) << c.text;
    EXPECT_EQ(s.error().to_string(), c.message) << c.text;
  }
}

TEST(JsonReader, CaptureRawReturnsTheExactTextAndCountsDepth) {
  Reader r(R"([ {"b" : 1.50, "a":[ ]} , "x"])");
  ASSERT_TRUE(r.begin_array());
  ASSERT_TRUE(*r.next_element());
  auto raw = r.capture_raw();
  ASSERT_TRUE(raw);
  // The blanks inside the braces and the spelling 1.50 are kept, while the blanks around the
  // element are not part of the capture.
  EXPECT_EQ(*raw, R"({"b" : 1.50, "a":[ ]})");
  ASSERT_TRUE(*r.next_element());
  EXPECT_EQ(*r.capture_raw(), "\"x\"");

  // begin_array takes the first of the 128 brackets, so the captured element has 127 levels of its
  // own. It is refused because the levels already open count as well.
  std::string deep = std::string(128, '[') + std::string(128, ']');
  Reader d(deep);
  ASSERT_TRUE(d.begin_array());
  ASSERT_TRUE(*d.next_element());
  auto refused = d.capture_raw();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonReader, TypedReadsDescribeWhatTheyFound) {
  // "invalid value" means an integer out of range, "invalid type" anything else that was found. A
  // scalar is read to its end before it is refused, so 4294967296 gives column 10. An array or
  // object is refused before its bracket is consumed, hence column 0, or 1 after a blank.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\"x\\\"y\"", "invalid type: string \"x\\\"y\", expected u32 at line 1 column 6"},
      // Control characters, C1 ones (U+0085 here) included, are escaped as Rust's Debug does.
      {"\"\\t\\u0001\xc2\x85\xc3\xa9\"",
       "invalid type: string \"\\t\\u{1}\\u{85}\xc3\xa9\", expected u32 at line 1 column 14"},
      {"-1", "invalid value: integer `-1`, expected u32 at line 1 column 2"},
      {"4294967296", "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {"1.5", "invalid type: floating point `1.5`, expected u32 at line 1 column 3"},
      {"1e3", "invalid type: floating point `1000.0`, expected u32 at line 1 column 3"},
      {"-0", "invalid type: floating point `-0.0`, expected u32 at line 1 column 2"},
      {"true", "invalid type: boolean `true`, expected u32 at line 1 column 4"},
      {"null", "invalid type: null, expected u32 at line 1 column 4"},
      {"[1]", "invalid type: sequence, expected u32 at line 1 column 0"},
      {" {}", "invalid type: map, expected u32 at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"1e400", "number out of range at line 1 column 5"},
  };
  for (const auto& [text, message] : cases) {
    Reader r(text);
    // The first argument is the largest value allowed, the second the name used in the "expected"
    // part of the message.
    auto v = r.read_unsigned(UINT32_MAX, "u32");
    ASSERT_FALSE(v) << text;
    EXPECT_EQ(v.error().to_string(), message) << text;
  }
  Reader ok(" 4294967295 ");
  // The limit itself is accepted, and 4294967296 in the table above is the first value refused.
  EXPECT_EQ(*ok.read_unsigned(UINT32_MAX, "u32"), 4294967295u);
  Reader neg("-128");
  EXPECT_EQ(*neg.read_signed(-128, 127, "i8"), -128);
  Reader over("128");
  // message() leaves the position out, unlike to_string() in the table.
  EXPECT_EQ(over.read_signed(-128, 127, "i8").error().message(), "invalid value: integer `128`, expected i8");
}

}  // namespace json_reader_test
