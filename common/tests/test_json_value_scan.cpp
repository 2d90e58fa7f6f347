// The value parser's fast paths: strings scanned many bytes at a time must
// stop at exactly the right byte wherever it falls, and objects ordered by
// name prefixes must come out in byte order with the last of a repeated name.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/json_reader.hpp"

namespace json_value_scan_test {

using namespace common::json;

std::string outcome(const std::string& text) {
  auto v = parse(text);
  if (!v) return v.error().to_string();
  return v->is_string() ? "ok: " + v->as_string() : "ok, not a string";
}

// A string of `length` plain bytes with `special` placed at `offset`: every
// offset against the 8- and 16-byte steps, and the end of the input close by.
TEST(JsonValueScan, StringsStopAtTheRightByteAtEveryOffset) {
  struct Special {
    std::string raw;      // as written inside the quotes
    std::string decoded;  // value read, or empty when an error is expected
    std::string message;  // error text before " at line 1 column N"
  };
  const std::vector<Special> specials = {
      {"\\n", "\n", ""},
      {"\\\"", "\"", ""},
      {"\\u00e9", "\xc3\xa9", ""},
      {"\xc3\xa9", "\xc3\xa9", ""},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", ""},
      {"\x1f", "", "control character (\\u0000-\\u001F) found while parsing a string"},
      {std::string(1, '\0'), "", "control character (\\u0000-\\u001F) found while parsing a string"},
      {"\xff", "", "invalid unicode code point"},
  };
  for (std::size_t length = 0; length <= 40; ++length) {
    const std::string plain(length, 'a');
    EXPECT_EQ(outcome("\"" + plain + "\""), "ok: " + plain) << length;
    for (std::size_t offset = 0; offset <= length; ++offset) {
      for (const Special& s : specials) {
        const std::string body = plain.substr(0, offset) + s.raw + plain.substr(offset);
        const std::string got = outcome("\"" + body + "\"");
        if (s.message.empty()) {
          EXPECT_EQ(got, "ok: " + plain.substr(0, offset) + s.decoded + plain.substr(offset))
              << "length " << length << " offset " << offset;
        } else {
          // Controls are reported at themselves, bad UTF-8 at the closing quote.
          const std::size_t column = s.raw[0] == '\xff' ? body.size() + 2 : offset + 2;
          EXPECT_EQ(got, s.message + " at line 1 column " + std::to_string(column))
              << "length " << length << " offset " << offset;
        }
      }
    }
    // Unterminated: the scan must not read past the end.
    EXPECT_EQ(outcome("\"" + plain), "EOF while parsing a string at line 1 column " + std::to_string(length + 1));
  }
}

struct Rng {
  std::uint64_t s = 0x9E3779B97F4A7C15ULL;
  std::uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
};

// Names of 0..11 bytes over a few letters, NUL and a high byte, so that many
// share their first 8 bytes or differ only in length or past the eighth byte.
std::string random_name(Rng& rng) {
  static const std::string letters = std::string("ab", 2) + std::string(1, '\0') + "\xc3\xa9";
  std::string name;
  const std::size_t length = rng.below(12);
  while (name.size() < length) {
    const std::size_t k = rng.below(4);
    name += k == 3 ? std::string("\xc3\xa9") : std::string(1, letters[k]);
  }
  return name;
}

TEST(JsonValueScan, ObjectsComeOutInByteOrderWithTheLastOfARepeatedName) {
  Rng rng;
  for (int round = 0; round < 400; ++round) {
    // Up to 70 members: both the small-object and the large-object sort.
    const std::size_t count = rng.below(71);
    std::map<std::string, std::int64_t> expected;
    std::string text = "{";
    for (std::size_t i = 0; i < count; ++i) {
      const std::string name = random_name(rng);
      if (i != 0) text += ',';
      write_string(text, name);
      text += ':' + std::to_string(i);
      expected[name] = static_cast<std::int64_t>(i);
    }
    text += '}';
    auto v = parse(text);
    ASSERT_TRUE(v) << v.error().to_string();
    const Object& o = v->as_object();
    ASSERT_EQ(o.size(), expected.size()) << text;
    auto want = expected.begin();
    for (const Member& m : o) {
      EXPECT_EQ(m.name, want->first) << text;
      EXPECT_EQ(m.value.to_int64(), want->second) << text;
      ++want;
    }
  }
}

// One reader keeps its collecting stacks from value to value: each value, and
// each container nested in it, gets exactly its own members and elements.
TEST(JsonValueScan, ValuesReadOneAfterAnotherStayApart) {
  Reader r(R"([{"b":[1,2],"a":{"y":1,"x":2}},{"c":3},[4,[5]],{"b":1,"a":2}])");
  ASSERT_TRUE(r.begin_array());
  std::vector<std::string> texts;
  while (true) {
    auto more = r.next_element();
    ASSERT_TRUE(more);
    if (!*more) break;
    auto v = r.read_value();
    ASSERT_TRUE(v) << v.error().to_string();
    texts.push_back(to_string(*v));
  }
  EXPECT_EQ(texts, (std::vector<std::string>{R"({"a":{"x":2,"y":1},"b":[1,2]})", R"({"c":3})", "[4,[5]]",
                                             R"({"a":2,"b":1})"}));
}

// The strings of one document share the reader's room for decoded text: one
// that fits what an earlier one left, one longer than any before (made room
// for at an escape, or only at its closing quote when its escapes come
// first), each must read back whole, and bad UTF-8 before the point where
// the room is made must still be refused.
TEST(JsonValueScan, EscapedStringsOfOneDocumentReadBackWhateverRoomTheyFind) {
  struct Case {
    std::string raw;
    std::string decoded;
  };
  const std::vector<Case> cases = {
      {"ab\\ncd", "ab\ncd"},
      {std::string(40, 'x') + "\\n" + std::string(40, 'y'), std::string(40, 'x') + "\n" + std::string(40, 'y')},
      {"\\t" + std::string(10, 'z'), "\t" + std::string(10, 'z')},
      {"\\n" + std::string(200, 'w'), "\n" + std::string(200, 'w')},
      {std::string(300, 'q') + "\\ud83d\\ude00", std::string(300, 'q') + "\xf0\x9f\x98\x80"},
      {std::string(150, 'a') + "\\\"" + std::string(400, 'b') + "\\u00e9", std::string(150, 'a') + "\"" + std::string(400, 'b') + "\xc3\xa9"},
      {"\\/", "/"},
  };
  std::string text = "[";
  for (const Case& c : cases) text += (text.size() > 1 ? ",\"" : "\"") + c.raw + "\"";
  auto v = parse(text + "]");
  ASSERT_TRUE(v) << v.error().to_string();
  const Array& got = v->as_array();
  ASSERT_EQ(got.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(got[i].as_string(), cases[i].decoded) << i;

  EXPECT_EQ(outcome("\"\xff" + std::string(30, 'a') + "\\n\""), "invalid unicode code point at line 1 column 35");
}

}  // namespace json_value_scan_test
