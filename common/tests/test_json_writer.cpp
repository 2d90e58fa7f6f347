/*
 * Checks JSON output from single strings and doubles up to whole documents, mostly by comparing
 * the produced text byte for byte. String tests go through the escaping functions directly, while
 * number and structure tests drive a Writer that appends to a caller's string, or a ValueWriter
 * that takes the same kind of calls and hands back a Value. Some tests parse the output again to
 * show that nothing was lost. The tests share no state.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/json_escape.hpp"
#include "common/json_writer.hpp"

namespace json_writer_test {

using namespace common::json;

// The result includes the surrounding quotes, so expected texts must have them too.
std::string escaped(std::string_view s) {
  std::string out;
  write_string(out, s);
  return out;
}

TEST(JsonWrite, StringEscaping) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      {"/ \x7f", "\"/ \x7f\""},                                                              // solidus and DEL stay raw
      {"\xc3\xa9\xe2\x80\xa8\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x80\xa8\xf0\x9f\x98\x80\""},  // UTF-8 raw
      {"", R"("")"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(escaped(in), out);
}

TEST(JsonWrite, EscapedTextReadsBackUnchanged) {
  std::string all;
  for (int c = 0; c < 128; ++c) all.push_back(static_cast<char>(c));
  all += "\xc3\xa9\xf0\x9f\x98\x80";
  auto back = parse(escaped(all));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->as_string(), all);
}

// Every byte that needs an escape (and some that need none), alone and in
// pairs, at every place of a text long enough that it falls in a 16-byte
// step, an 8-byte step and the byte-wise tail of the scan, and at its ends:
// the text around it comes out as it went in, the byte as its escape. Both
// forms: the compact writer's (UTF-8 kept) and the ASCII-only one.
TEST(JsonWrite, EscapesAreFoundAtEveryPlaceOfALongText) {
  struct Case {
    std::string in;
    std::string utf8_form;
    std::string ascii_form;
  };
  const std::vector<Case> cases = {
      {"\"", "\\\"", "\\\""},
      {"\\", "\\\\", "\\\\"},
      {std::string(1, '\0'), "\\u0000", "\\u0000"},
      {"\n", "\\n", "\\n"},
      {"\x1f", "\\u001f", "\\u001f"},
      {" ", " ", " "},  // the first byte that needs none
      {"\x7f", "\x7f", "\\u007f"},
      {"\xc3\xa9", "\xc3\xa9", "\\u00e9"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", "\\ud83d\\ude00"},
      {"\x80", "\x80", "\\ufffd"},  // a stray continuation byte
      {"\xff", "\xff", "\\ufffd"},
      {"\"\x01", "\\\"\\u0001", "\\\"\\u0001"},
  };
  const std::string filler = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";  // base64's symbols
  for (const Case& c : cases) {
    // The lengths cover the bare case, a text below one 8-byte step, exactly one step, 16 plus a
    // tail byte, and two 16-byte steps plus 8.
    for (std::size_t total : {c.in.size(), std::size_t{7}, std::size_t{8}, std::size_t{17}, std::size_t{40}}) {
      // Keeps the unsigned subtraction below from wrapping for a case longer than the text.
      if (total < c.in.size()) continue;
      for (std::size_t at = 0; at + c.in.size() <= total; ++at) {
        const std::string before = filler.substr(0, at);
        // The filler continues where it broke off, so a lost, doubled or moved byte shows. With
        // length 8, place 3 and a one-byte case the text is ABC, the case, then DEFG.
        const std::string after = filler.substr(at, total - at - c.in.size());
        const std::string text = before + c.in + after;
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases.data()) << ", length " << total << ", at " << at);
        std::string utf8_out;
        common::json::append_escaped(utf8_out, text);
        EXPECT_EQ(utf8_out, before + c.utf8_form + after);
        std::string ascii_out;
        {
          // The block ends the sink's life before ascii_out is read, so the check does not depend
          // on when the sink hands over its text.
          common::json::StringSink sink(ascii_out);
          common::json::append_escaped_to<true>(sink, text);
        }
        EXPECT_EQ(ascii_out, before + c.ascii_form + after);
      }
    }
  }
}

// Long texts: one with nothing to escape comes out whole; one with a byte to
// escape every few bytes keeps every byte in order.
TEST(JsonWrite, LongTextsEscapeWhole) {
  std::string plain;
  for (int i = 0; i < 4500; ++i) plain.push_back(static_cast<char>('A' + i % 26));
  EXPECT_EQ(escaped(plain), "\"" + plain + "\"");

  std::string dense, expected = "\"";
  // Run lengths cycle from 0 to 18, which shifts the tabs against the scan steps and, at each
  // restart, puts two tabs side by side.
  for (int i = 0; i < 1000; ++i) {
    const std::string run(static_cast<std::size_t>(i % 19), 'x');
    dense += run + "\t";
    expected += run + "\\t";
  }
  EXPECT_EQ(escaped(dense), expected + "\"");
}

TEST(JsonWrite, DoublesUseTheShortestTextInRustLayout) {
  // The pairs pin where the layout changes: 1e15 is written out but 1e16 is not, 1e-5 is but 1e-6
  // is not. Whole numbers keep ".0" and negative zero its sign.
  const std::vector<std::pair<double, std::string>> cases = {
      {1.0, "1.0"},         {0.1, "0.1"},       {-2.5, "-2.5"},    {1e15, "1000000000000000.0"},
      {1e16, "1e16"},       {1.5e-7, "1.5e-7"}, {1e-5, "0.00001"}, {1e-6, "1e-6"},
      {123.456, "123.456"}, {-0.0, "-0.0"},     {0.0, "0.0"},      {1.7976931348623157e308, "1.7976931348623157e308"},
  };
  for (const auto& [d, text] : cases) {
    std::string out;
    Writer w(out);
    w.floating(d);
    EXPECT_EQ(out, text);
  }
}

TEST(JsonWrite, NonFiniteIsNullOrAFailureByOption) {
  std::string out;
  Writer lenient(out);
  lenient.begin_array();
  lenient.floating(std::numeric_limits<double>::infinity());
  lenient.floating(std::nan(""));
  lenient.end_array();
  EXPECT_EQ(out, "[null,null]");
  EXPECT_FALSE(lenient.failed());

  std::string strict_out;
  // With this option an infinity sets failed() and an error text instead of passing as null.
  Writer strict(strict_out, WriteOptions{NonFinite::fail});
  strict.floating(-std::numeric_limits<double>::infinity());
  EXPECT_TRUE(strict.failed());
  EXPECT_FALSE(strict.error().empty());
}

// Keys written by calls keep their call order, z before a, while the Object passed to value()
// comes out sorted by name.
TEST(JsonWrite, StreamingWriterPlacesCommas) {
  std::string out;
  Writer w(out);
  w.begin_object();
  w.key("z");
  w.string("first in declaration order");
  w.key("a");
  w.begin_array();
  w.integer(-1);
  // The largest 64-bit unsigned number, which no signed 64-bit integer can hold.
  w.unsigned_integer(18446744073709551615u);
  w.begin_object();
  w.end_object();
  w.begin_array();
  w.end_array();
  w.null();
  w.boolean(false);
  w.number_text("1.50");
  w.end_array();
  w.key("v");
  w.value(Value(Object{{"b", 1}, {"a", 2}}));
  w.key("r");
  w.raw(R"({"raw":true})");
  w.end_object();
  EXPECT_EQ(out, R"({"z":"first in declaration order","a":[-1,18446744073709551615,{},[],null,false,1.50],)"
                 R"("v":{"a":2,"b":1},"r":{"raw":true}})");
  EXPECT_TRUE(parse(out));
}

// Unlike the streamed text, the built value lists its names in order, so z moves last; the number
// text 1e3 keeps its spelling.
TEST(JsonWrite, ValueWriterBuildsTheSameValue) {
  ValueWriter w;
  w.begin_object();
  w.key("z");
  w.begin_array();
  w.integer(3);
  w.string("s");
  w.floating(0.5);
  w.end_array();
  w.key("a");
  w.boolean(true);
  w.key("n");
  w.number_text("1e3");
  w.end_object();
  Value v = w.take();
  EXPECT_EQ(to_string(v), R"({"a":true,"n":1e3,"z":[3,"s",0.5]})");
}

TEST(JsonWrite, ParseWriteRoundTripIsStable) {
  const char* text = R"({"b":[1,2.50,-0,1E+2,{"y":null,"x":"\u00e9\n"}],"a":{},"c":[],"d":"\ud83d\ude00","e":false})";
  auto v = parse(text);
  ASSERT_TRUE(v);
  const std::string once = to_string(*v);
  EXPECT_EQ(once,
            "{\"a\":{},\"b\":[1,2.50,-0,1E+2,{\"x\":\"\xc3\xa9\\n\",\"y\":null}],\"c\":[],"
            "\"d\":\"\xf0\x9f\x98\x80\",\"e\":false}");
  auto again = parse(once);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *v);
  // From then on the text is a fixed point: parsing and writing it again changes nothing.
  EXPECT_EQ(to_string(*again), once);
}

}  // namespace json_writer_test
