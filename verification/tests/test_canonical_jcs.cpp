// RFC 8785 writer: the published vectors and the edge cases of the scheme.

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "canonical_corpus.hpp"
#include "common/json.hpp"
#include "verification/canonical.hpp"
#include "verification/jcs.hpp"

namespace canonical_jcs_test {

using common::json::Value;
using verification::canonicalize_jcs;

const std::string kJcsDir = std::string(VISTREL_VECTORS_DIR) + "/jcs";

// Binary mode keeps line endings as stored, since the vectors are compared byte for byte. A file
// that cannot be opened fails the test but still returns an empty string, because the fatal gtest
// assertions cannot be used in a function that returns a value.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Whitespace is skipped between pairs but must not split one, so "e2 82 ac" gives three bytes. A
// lone digit at the end is dropped.
std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ' || hex[i] == '\n' || hex[i] == '\r' || hex[i] == '\t') {
      ++i;
      continue;
    }
    unsigned v = 0;
    std::from_chars(hex.data() + i, hex.data() + i + 2, v, 16);
    out.push_back(static_cast<char>(v));
    i += 2;
  }
  return out;
}

// Canonical bytes of a JSON text, or the error's display text.
std::string jcs_of(std::string_view json) {
  auto v = common::json::parse(json);
  if (!v) return "parse error: " + v.error().to_string();
  auto bytes = canonicalize_jcs(*v);
  if (!bytes) return bytes.error().message();
  return *bytes;
}

// Folds success and failure into one string so that a table can list either outcome. Whatever was
// appended before a failure is discarded.
std::string jcs_number(std::string_view text) {
  std::string out;
  auto r = verification::append_jcs_number(out, text);
  return r ? out : "error: " + r.error().message();
}

double from_bits(std::uint64_t bits) { return std::bit_cast<double>(bits); }

// Shortest text that reads back as `d`, as a number reader would see it.
std::string shortest_text(double d) {
  // The shortest form of a double takes at most 24 characters, as in -1.7976931348623157e+308, so
  // to_chars cannot run out of room here.
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

TEST(JcsVectors, CyberphoneDocuments) {
  for (const char* name : {"arrays", "french", "structures", "unicode", "values", "weird"}) {
    SCOPED_TRACE(name);
    const std::string input = read_file(kJcsDir + "/cyberphone/input/" + name + ".json");
    const std::string expected = read_file(kJcsDir + "/cyberphone/output/" + name + ".json");
    EXPECT_EQ(jcs_of(input), expected);
    const std::string hex = read_file(kJcsDir + "/cyberphone/outhex/" + name + ".txt");
    // Checks the expected file against its hex dump, so a vector changed by an editor or a
    // line-ending conversion shows up apart from a writer fault.
    EXPECT_EQ(expected, from_hex(hex));
  }
}

TEST(JcsVectors, Rfc8785Examples) {
  const auto doc = nlohmann::json::parse(read_file(kJcsDir + "/rfc8785_examples.json"));
  std::size_t rows = 0;
  for (const auto& t : doc["appendixB_numbers"]["tests"]) {
    const auto bits = std::stoull(t["ieee754"].get<std::string>(), nullptr, 16);
    const double d = from_bits(bits);
    SCOPED_TRACE(t["ieee754"].get<std::string>());
    if (t.value("error", false)) {
      // NaN and infinities reach the writer only as texts it reads as such.
      ASSERT_FALSE(std::isfinite(d));
      // NaN has to be tested first: d > 0 is false for it, and it would be taken for -Infinity.
      const std::string text = std::isnan(d) ? "NaN" : (d > 0 ? "Infinity" : "-Infinity");
      EXPECT_EQ(jcs_number(text), "error: invalid float value");
    } else {
      std::string direct;
      verification::append_es6_number(direct, d);
      // The same double goes through both entry points, directly and as text, and both must give
      // the listed form.
      EXPECT_EQ(direct, t["expected"].get<std::string>());
      EXPECT_EQ(jcs_number(shortest_text(d)), t["expected"].get<std::string>());
    }
    ++rows;
  }
  // Guards against a shortened table, which the loop alone would pass.
  EXPECT_EQ(rows, 26u);
  for (const auto& ex : doc["examples"]) {
    EXPECT_EQ(jcs_of(ex["input"].get<std::string>()), from_hex(ex["expectedUtf8Hex"].get<std::string>()));
  }
}

TEST(JcsVectors, Es6NumberFile) {
  std::ifstream in(kJcsDir + "/es6_numbers_100k.txt");
  ASSERT_TRUE(in.good());
  std::string line;
  std::size_t lines = 0, failures = 0;
  std::string out;
  while (std::getline(in, line)) {
    const auto comma = line.find(',');
    ASSERT_NE(comma, std::string::npos);
    std::uint64_t bits = 0;
    // The first column is the bit pattern of the double in hex without a prefix, so it is read as
    // an integer and not as a number text.
    std::from_chars(line.data(), line.data() + comma, bits, 16);
    const std::string_view expected(line.data() + comma + 1, line.size() - comma - 1);
    const double d = from_bits(bits);
    out.clear();
    verification::append_es6_number(out, d);
    std::string via_text;
    auto r = verification::append_jcs_number(via_text, shortest_text(d));
    if (out != expected || !r || via_text != expected) {
      // Counts each failing line but prints the first ten only, so a broad regression does not
      // flood the log.
      if (++failures <= 10) ADD_FAILURE() << line << " gave " << out << " / " << via_text;
    }
    ++lines;
  }
  EXPECT_EQ(lines, 100000u);
  EXPECT_EQ(failures, 0u);
}

// The rows sit on the borders of the format. 1e20 is written out while 1e21 keeps its exponent,
// and 0.000001 stays plain while 1e-7 does not. 9007199254740993 is 2^53 + 1, halfway between two
// doubles, and rounds to the even one. Range depends on the value and not on the exponent alone:
// 0.00000001e316 is 1e308 and fits, while the same digits with e317 overflow. Results too small
// for a double become 0 without an error.
TEST(JcsNumbers, TextInBytesOut) {
  const std::pair<const char*, const char*> cases[] = {
      {"1.0", "1"},
      {"-0", "0"},
      {"-0.0", "0"},
      {"0", "0"},
      {"4.50", "4.5"},
      {"2e-3", "0.002"},
      {"1E30", "1e+30"},
      {"1e21", "1e+21"},
      {"1e20", "100000000000000000000"},
      {"0.000001", "0.000001"},
      {"1e-7", "1e-7"},
      {"1e-27", "1e-27"},
      {"123.456e3", "123456"},
      {"333333333.33333329", "333333333.3333333"},
      {"9007199254740993", "9007199254740992"},
      {"9007199254740992", "9007199254740992"},
      {"-9007199254740993", "-9007199254740992"},
      {"18446744073709551615", "18446744073709552000"},
      {"123456789012345", "123456789012345"},
      {"1234567890123456", "1234567890123456"},
      {"-5", "-5"},
      {"1.5e+300", "1.5e+300"},
      {"1e-400", "0"},
      {"-1e-400", "0"},
      {"0.0000000000000000000000000000001e-400", "0"},
      {"1e400", "error: invalid float value"},
      {"-1e400", "error: invalid float value"},
      {"100000000000000000000000000000000000e300", "error: invalid float value"},
      {"0.00000001e317", "error: invalid float value"},
      {"0.00000001e316", "1e+308"},
      {"12345678901234567890e-330", "1.2345678901233e-311"},
      {"5e-324", "5e-324"},
      {"2.4703282292062328e-324", "5e-324"},
      {"2.4703282292062327e-324", "0"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"1.7976931348623159e308", "error: invalid float value"},
      {"1e99999999999999999999", "error: invalid float value"},
      {"1e-99999999999999999999", "0"},
      {"0e999999", "0"},
      {"-0.000e-5", "0"},
      {"100e-2", "1"},
      {"0.1e1", "1"},
      {"abc", "error: invalid float literal"},
      {"-", "error: invalid float literal"},
      {"NaN", "error: invalid float value"},
      {"1.2.3", "error: invalid float literal"},
      {"", "error: invalid float literal"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(jcs_number(in), out);
  }
}

// Decimal texts of up to 17 significant digits in every notation: the text
// path must agree with converting to a double and printing that.
TEST(JcsNumbers, TextPathAgreesWithDoublePath) {
  // A fixed seed gives the same texts on each run. The multiplication wraps modulo 2^64 by design,
  // and the shift keeps the upper 31 bits because the low bits of such a generator repeat quickly.
  std::uint64_t state = 12345;
  auto next = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return state >> 33;
  };
  std::size_t mismatches = 0;
  for (int i = 0; i < 200000; ++i) {
    std::string digits;
    const int count = 1 + static_cast<int>(next() % 17);
    for (int d = 0; d < count; ++d) digits.push_back(static_cast<char>('0' + next() % 10));
    std::string text = next() % 4 == 0 ? "-" : "";
    // The point may fall anywhere from before the first digit to after the last. Digits 123 give
    // 0.123 for point 0, 1.23 for point 1 and plain 123 for point 3. Leading zeros are possible
    // too, as in 00.7.
    const std::size_t point = next() % (digits.size() + 1);
    text += point == 0 ? "0" : digits.substr(0, point);
    if (point < digits.size()) {
      text += '.';
      text.append(digits, point);
    }
    if (next() % 2 == 0) {
      text += next() % 2 ? 'e' : 'E';
      // Exponents run from -320 to 319, which reaches past both ends of the double range.
      text += std::to_string(static_cast<int>(next() % 640) - 320);
    }
    double d = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), d);
    std::string expected;
    // from_chars reports both directions with the same code and leaves d unchanged, so the
    // exponent's sign decides. That is enough for at most 17 digits: a negative exponent cannot
    // overflow, and without one the smallest nonzero value is 1e-17, far from underflow.
    if (r.ec == std::errc::result_out_of_range) {
      // Overflow is an error; underflow is zero.
      const bool overflow = text.find("e-") == std::string::npos && text.find("E-") == std::string::npos;
      expected = overflow ? "error: invalid float value" : "0";
    } else {
      verification::append_es6_number(expected, d);
    }
    const std::string got = jcs_number(text);
    if (got != expected && ++mismatches <= 10) ADD_FAILURE() << text << " gave " << got << ", expected " << expected;
  }
  EXPECT_EQ(mismatches, 0u);
}

// Strings of random bytes (controls, quotes, backslashes, UTF-8 and stray
// high bytes at every offset of the 8-byte scan) escape as the common JSON
// writer escapes them, which follows the same rules.
TEST(JcsStrings, EscapingMatchesTheJsonWriter) {
  std::uint64_t state = 99;
  auto next = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<unsigned>(state >> 33);
  };
  const unsigned char specials[] = {0x00, 0x08, 0x09, 0x0A, 0x0C, 0x0D, 0x1F, 0x20,
                                    '"',  '\\', '/',  0x7F, 0x80, 0xC3, 0xFF};
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    // Lengths from 0 to 39 cover the empty string, tails shorter than 8 bytes and several full
    // blocks.
    const unsigned length = next() % 40;
    for (unsigned j = 0; j < length; ++j)
      text.push_back(static_cast<char>(next() % 3 ? 'a' + next() % 26 : specials[next() % sizeof specials]));
    std::string expected;
    common::json::write_string(expected, text);
    // The value is built directly and not parsed, so stray high bytes that are not valid UTF-8
    // reach the writer as well.
    auto got = canonicalize_jcs(Value(text));
    ASSERT_TRUE(got);
    ASSERT_EQ(*got, expected) << i;
  }
}

// Members are sorted at each depth while array elements keep their order. The last row parses
// without trouble and fails in the writer, since the parsed value still carries 1e400 as a number.
TEST(JcsDocuments, EdgeCases) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"b":1,"a":[3,{"d":0,"c":true}]})", R"({"a":[3,{"c":true,"d":0}],"b":1})"},
      {R"({"ab":1,"a":2,"B":3})", R"({"B":3,"a":2,"ab":1})"},
      // U+20AC, U+1F600, U+FB33: the high surrogate D83D sorts before FB33.
      {"{\"\\ufb33\":3,\"\\ud83d\\ude00\":2,\"\\u20ac\":1}",
       "{\"\xE2\x82\xAC\":1,\"\xF0\x9F\x98\x80\":2,\"\xEF\xAC\xB3\":3}"},
      {R"("\u001f\u007f/\u00e9")", "\"\\u001f\x7f/\xC3\xA9\""},
      {R"("\b\t\n\f\r\"\\\u0000\u0001")", R"("\b\t\n\f\r\"\\\u0000\u0001")"},
      {"{}", "{}"},
      {"[]", "[]"},
      {R"({"a":{},"b":[]})", R"({"a":{},"b":[]})"},
      {R"("abc")", R"("abc")"},
      {"true", "true"},
      {"null", "null"},
      {"  1.0E0  ", "1"},
      {R"([1,1.0,1e0,10e-1])", "[1,1,1,1]"},
      {"{ \"x\" : [ 1 , 2 ] ,\n \"a\" : null }", R"({"a":null,"x":[1,2]})"},
      {R"({"a":[{"n":1e400}]})", "Integrity check error: JCS canonicalization failed: invalid float value"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(jcs_of(in), out);
  }
}

TEST(JcsDocuments, EquivalentTextsGiveEqualBytes) {
  const char* forms[] = {
      R"({"name":"é","n":[1,2.50],"z":{"b":true,"a":null}})",
      R"({ "z" : { "a" : null , "b" : true } , "n" : [ 1.0 , 25e-1 ] , "name" : "\u00e9" })",
      R"({"n":[1e0,2.5],"name":"\u00E9","z":{"b":true,"a":null}})",
  };
  const std::string first = jcs_of(forms[0]);
  for (const char* f : forms) EXPECT_EQ(jcs_of(f), first);
}

TEST(JcsDocuments, FailureLeavesNoOutputAndNamesTheReason) {
  // Member a is valid and sorts before b, so the failure comes after part of the object could
  // already have been written. The result still holds an error and no partial text.
  const Value bad = common::json::Object{{"a", Value::number("1")}, {"b", Value::number("1e999")}};
  auto r = canonicalize_jcs(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail, "JCS canonicalization failed: invalid float value");
  const Value garbage = common::json::Array{Value::number("12x")};
  EXPECT_EQ(canonicalize_jcs(garbage).error().detail, "JCS canonicalization failed: invalid float literal");
}

TEST(JcsDocuments, DeepNestingDoesNotRecurse) {
  // Far deeper than any reader admits: the writer must not use the stack per level.
  Value v = Value::number("1");
  for (int i = 0; i < 200000; ++i) {
    common::json::Array wrap;
    wrap.push_back(std::move(v));
    // Moves the nest into its new wrapper; copying it would cost more with each level and recurse
    // through the depth this test builds.
    v = Value(std::move(wrap));
  }
  auto r = canonicalize_jcs(v);
  ASSERT_TRUE(r);
  // 200000 opening brackets, one digit and 200000 closing brackets make 400001 bytes. The digit is
  // at offset 200000, so the five bytes from 199998 show the innermost two levels.
  EXPECT_EQ(r->size(), 400001u);
  EXPECT_EQ(r->substr(199998, 5), "[[1]]");
  // Release iteratively too: the value's own destructor recurses.
  while (v.is_array() && !v.as_array().empty()) {
    // The child must leave the array before v is overwritten, because it lives inside v. The old
    // outer array then holds just a moved-from element, and destroying it does not descend.
    Value inner = std::move(v.as_array().front());
    v = std::move(inner);
  }
}

// Runs Python on a generated corpus whose expected RFC 8785 bytes are built
// independently there (UTF-16 member order, ECMAScript numbers from Python's
// shortest digits); inputs write numbers in other notations.
TEST(JcsDocuments, MatchesAnIndependentPythonModel) {
  std::size_t cases = 0, mismatches = 0;
  for (const auto& [source, expected_hex] : corpus_cases("jcs_corpus.py", "8785 3000")) {
    const std::string got = jcs_of(source);
    const std::string expected = from_hex(expected_hex);
    if (got != expected && ++mismatches <= 5)
      ADD_FAILURE() << "source:   " << source << "\nexpected: " << expected << "\ngot:      " << got;
    ++cases;
  }
  // Equals the second script argument, so a corpus that ends short fails even when the compared
  // cases agree.
  EXPECT_EQ(cases, 3000u);
  EXPECT_EQ(mismatches, 0u);
}

// UTF-16 order departs from byte order where supplementary characters meet U+E000 to U+FFFF. In
// UTF-8, U+1F600 starts with F0 and sorts after the EF of U+FB33, but its first UTF-16 unit D83D
// is below FB33. A plain string comparison would fail these checks.
TEST(JcsOrder, Utf16NameOrder) {
  using verification::utf16_name_less;
  EXPECT_TRUE(utf16_name_less("a", "ab"));
  EXPECT_FALSE(utf16_name_less("ab", "a"));
  EXPECT_TRUE(utf16_name_less("B", "a"));
  // A name is not less than itself, which sorting requires of its comparison.
  EXPECT_FALSE(utf16_name_less("a", "a"));
  // U+1F600 (D83D DE00) before U+FB33 and U+E000; after U+D7FF and U+20AC.
  EXPECT_TRUE(utf16_name_less("\xF0\x9F\x98\x80", "\xEF\xAC\xB3"));
  EXPECT_TRUE(utf16_name_less("\xF0\x9F\x98\x80", "\xEE\x80\x80"));
  EXPECT_FALSE(utf16_name_less("\xEE\x80\x80", "\xF0\x9F\x98\x80"));
  EXPECT_TRUE(utf16_name_less("\xE2\x82\xAC", "\xF0\x9F\x98\x80"));
  EXPECT_TRUE(utf16_name_less("\xED\x9F\xBF", "\xF0\x9F\x98\x80"));
  // Two supplementary characters keep code-point order.
  EXPECT_TRUE(utf16_name_less("\xF0\x9F\x98\x80", "\xF0\x9F\x98\x81"));
  // The lowest and highest supplementary characters, U+10000 and U+10FFFF, are D800 DC00 and DBFF
  // DFFF in UTF-16.
  EXPECT_TRUE(utf16_name_less("\xF0\x90\x80\x80", "\xF4\x8F\xBF\xBF"));
}

TEST(JcsCanonicalizer, WrapsFailuresForTheEngine) {
  auto v = common::json::parse(R"({"n":1e400})");
  ASSERT_TRUE(v);
  auto r = verification::jcs_canonicalizer().canonicalize(*v);
  ASSERT_FALSE(r);
  // Three layers show in the text: the canonicalizer's name and rule, the integrity error's own
  // prefix, and the writer's reason.
  EXPECT_EQ(r.error().message(),
            "canonicalization byte-equivalence violated: jcs (rfc 8785): Integrity check error: "
            "JCS canonicalization failed: invalid float value");
  // The direct call gives the bytes without the canonicalizer wrapper; 1.0 shortens to 1 and the
  // escaped é comes out as raw UTF-8.
  auto ok = verification::to_jcs_bytes(*common::json::parse(R"({"b":"\u00e9","a":1.0})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "{\"a\":1,\"b\":\"\xC3\xA9\"}");
}

}  // namespace canonical_jcs_test
