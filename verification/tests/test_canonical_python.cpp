// The engine's Python-compatible canonical form: its escape and order rules,
// and a byte-for-byte comparison with Python's own json.dumps.

#include <string>

#include <gtest/gtest.h>

#include "canonical_corpus.hpp"
#include "common/json.hpp"
#include "verification/canonical.hpp"
#include "verification/python_canonical.hpp"

namespace canonical_python_test {

using common::json::Array;
using common::json::Object;
using common::json::Value;
using verification::canonicalize_envelope_for_signing;
using verification::to_canonical_bytes;

Value parsed(std::string_view text) {
  auto v = common::json::parse(text);
  EXPECT_TRUE(v) << text << ": " << (v ? "" : v.error().to_string());
  return v ? *v : Value();
}

TEST(PythonCanonical, EdgeCases) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"b":1,"a":[true,null,"\u00e9/\u0001"]})", R"({"a":[true,null,"\u00e9/\u0001"],"b":1})"},
      {R"({"b":1,"a":2,"B":3,"é":4})", R"({"B":3,"a":2,"b":1,"\u00e9":4})"},
      {R"(["\u007f","\ud83d\ude00","\t","/"])", R"(["\u007f","\ud83d\ude00","\t","/"])"},
      {R"([1.50,-0,1E+2,1e400,18446744073709551616])", R"([1.50,-0,1E+2,1e400,18446744073709551616])"},
      {"{}", "{}"},
      {"[]", "[]"},
      {R"("")", R"("")"},
      {R"("\b\f\n\r\"\\\u0000\u001f ~")", R"("\b\f\n\r\"\\\u0000\u001f ~")"},
      // U+FFFF and U+10000: byte order puts the supplementary character last.
      {"{\"\\ud800\\udc00\":1,\"\\uffff\":2,\"\\ufb33\":3}", R"({"\ufb33":3,"\uffff":2,"\ud800\udc00":1})"},
      {R"({"a":{"d":[{"z":0,"y":1}],"c":false}})", R"({"a":{"c":false,"d":[{"y":1,"z":0}]}})"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(to_canonical_bytes(parsed(in)), out);
  }
  EXPECT_EQ(to_canonical_bytes(parsed(R"({"b":1,"a":[true,null,"\u00e9/\u0001"]})")).size(), 39u);
}

TEST(PythonCanonical, OutputIsAscii) {
  const std::string out = to_canonical_bytes(parsed("[\"\xC3\xA9\xE2\x82\xAC\xF4\x8F\xBF\xBF\x7F\"]"));
  EXPECT_EQ(out, R"(["\u00e9\u20ac\udbff\udfff\u007f"])");
  for (char c : out) EXPECT_LT(static_cast<unsigned char>(c), 0x80);
}

TEST(PythonCanonical, MalformedUtf8BecomesReplacementCharacter) {
  // A value built in code may hold bytes that are not UTF-8; each bad byte is
  // written as U+FFFD rather than copied into ASCII-only output.
  const Value v = std::string(
      "a\xFF"
      "b\xC3");
  EXPECT_EQ(to_canonical_bytes(v), R"("a\ufffdb\ufffd")");
  const Value overlong = std::string("\xC0\x80\xED\xA0\x80");  // overlong NUL, encoded surrogate
  EXPECT_EQ(to_canonical_bytes(overlong), R"("\ufffd\ufffd\ufffd\ufffd\ufffd")");
}

TEST(PythonCanonical, SigningFormDropsTopLevelSignaturesOnly) {
  const Value only = parsed(R"({"signature":"x"})");
  EXPECT_EQ(canonicalize_envelope_for_signing(only), "{}");
  const Value envelope = parsed(
      R"({"signature_pqc":"p","body":{"signature":"keep","n":1},"signature":"s","list":[{"signature":1}],"z":"\u00e9"})");
  EXPECT_EQ(canonicalize_envelope_for_signing(envelope),
            R"({"body":{"n":1,"signature":"keep"},"list":[{"signature":1}],"z":"\u00e9"})");
  EXPECT_NE(envelope.find("signature"), nullptr);  // the caller's value is untouched
  EXPECT_EQ(canonicalize_envelope_for_signing(parsed(R"(["signature"])")), R"(["signature"])");
  EXPECT_EQ(canonicalize_envelope_for_signing(parsed(R"("signature")")), R"("signature")");
  EXPECT_EQ(canonicalize_envelope_for_signing(parsed(R"({"signatures":1})")), R"({"signatures":1})");
}

TEST(PythonCanonical, CanonicalizersDifferWhereTheFormsDo) {
  const Value v = parsed(R"({"\ufb33":"é","\ud83d\ude00":1.0})");
  auto python = verification::python_canonicalizer().canonicalize(v);
  auto jcs = verification::jcs_canonicalizer().canonicalize(v);
  ASSERT_TRUE(python && jcs);
  EXPECT_EQ(*python, R"({"\ufb33":"\u00e9","\ud83d\ude00":1.0})");
  EXPECT_EQ(*jcs, "{\"\xF0\x9F\x98\x80\":1,\"\xEF\xAC\xB3\":\"\xC3\xA9\"}");
  // Plain ASCII with numbers already in RFC 8785 form: the same bytes.
  const Value plain = parsed(R"({"b":[1,2.5,"x"],"a":null})");
  EXPECT_EQ(*verification::python_canonicalizer().canonicalize(plain),
            *verification::jcs_canonicalizer().canonicalize(plain));
  // The Python form never fails, even where RFC 8785 does.
  EXPECT_TRUE(verification::python_canonicalizer().canonicalize(parsed("1e400")));
  EXPECT_FALSE(verification::jcs_canonicalizer().canonicalize(parsed("1e400")));
}

TEST(PythonCanonical, DeepNesting) {
  Value v = Value::number("0");
  for (int i = 0; i < 100000; ++i) {
    Object wrap;
    wrap.insert_or_assign("k", std::move(v));
    v = Value(std::move(wrap));
  }
  const std::string out = to_canonical_bytes(v);
  EXPECT_EQ(out.size(), 100000u * 6 + 1);
  while (v.is_object()) {
    Value inner = std::move(*v.find("k"));
    v = std::move(inner);
  }
}

// The form made from the text gives the value's bytes, and fails exactly
// where reading the text as a signed document does, with its message.
TEST(PythonCanonical, TheFormFromTextIsTheValuesForm) {
  const std::string deepest = std::string(127, '[') + std::string(127, ']');
  const std::string too_deep = std::string(128, '[') + std::string(128, ']');
  const std::string cases[] = {
      R"( {"b" : [1, {"y":"\u00e9","x":null}], "a":true, "":false} )",
      "[\"\xC3\xA9\xF4\x8F\xBF\xBF\\ud83d\\ude00\",1.50,-0,1E+2,{}]",
      deepest,
      R"({"k":{"k":{"k":[{"b":1,"a":2}]}}})",
      // Names out of order whose escapes order differently from what they
      // stand for, and names that are prefixes of others.
      R"({"a\"":1,"a#":2,"a":3,"a\\":4,"a[":5,"\u0001":6,"\n":7,"\u001f":8," ":9,"a\u0000":10,"\u00e9":11,"e":12})",
      "{\"\xc3\xa9\xc3\xa9\":[{\"\xf0\x9f\x98\x80\":1,\"\xef\xbf\xbf\":2}],\"\\u00e9\":{\"b\":\"\x7f\",\"a\":"
      "\"\\u007f\"}}",
      R"({"z":[{"y":{"x":{"b":1,"a":2},"w":0}}],"a":0})",
      // Refused, each as the value reader refuses it.
      too_deep,
      R"({"a":1,"a":2})",
      R"({"b":1,"a":2,"b":3})",
      // One name written two ways: at once, and once the object has closed.
      R"({"\u0041":1,"A":2})",
      R"({"\u0041":1,"B":0,"A":2})",
      R"({"\"":1,"a":0,"\u0022":2})",
      R"({"c":0,"b":1,"a":2,"b":3,"a":4})",
      R"([{"x":{"q":1,"p":2,"q":3}}])",
      "[1,2",
      "[1,]",
      "{\"a\" 1}",
      "nul",
      "[tru]",
      "\"\\x\"",
      "[01]",
      "[1] x",
      "",
      "]",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    auto value = common::json::parse(text, common::json::kSignedDocument);
    auto from_text = verification::canonical_bytes_of_text(text);
    ASSERT_EQ(from_text.has_value(), value.has_value()) << (value ? "" : value.error().to_string());
    if (value)
      EXPECT_EQ(*from_text, to_canonical_bytes(*value));
    else
      EXPECT_EQ(from_text.error().to_string(), value.error().to_string());
  }
}

// Runs Python on a generated corpus: each line is a JSON text written by
// Python (unsorted, with blanks, raw UTF-8 or escapes) and the bytes of
// json.dumps(sort_keys=True, separators=(",", ":"), ensure_ascii=True).
TEST(PythonCanonical, MatchesPythonJsonDumps) {
  std::size_t cases = 0, mismatches = 0;
  for (const auto& [source, expected] : corpus_cases("python_dumps_corpus.py", "20261216 3000")) {
    auto value = common::json::parse(source);
    ASSERT_TRUE(value) << source << ": " << value.error().to_string();
    const std::string got = to_canonical_bytes(*value);
    if (got != expected && ++mismatches <= 5)
      ADD_FAILURE() << "source:   " << source << "\nexpected: " << expected << "\ngot:      " << got;
    // The form made from the text, without the value, is the same.
    auto from_text = verification::canonical_bytes_of_text(source);
    if ((!from_text || *from_text != expected) && ++mismatches <= 5)
      ADD_FAILURE() << "source:   " << source << "\nexpected: " << expected
                    << "\nfrom text: " << (from_text ? *from_text : from_text.error().to_string());
    ++cases;
  }
  EXPECT_EQ(cases, 3000u);
  EXPECT_EQ(mismatches, 0u);
}

// The room a text's escapes may add, counted from its bytes: 5 for U+007F
// (a byte written as six), 2 for each byte of a longer character (written as
// six bytes for two or three, twelve for four); the count holds over words
// of many such bytes.
TEST(PythonCanonical, EscapeRoomCountsWhatTheEscapesMayAdd) {
  const std::pair<std::string, std::size_t> cases[] = {
      {"", 0},
      {"plain ascii text, 32 bytes long!", 0},
      {"\x7f", 5},
      {"\xc3\xa9", 4},
      {"\xe2\x82\xac", 6},
      {"\xf0\x9f\x98\x80", 8},
      {"\\u007f\\u00e9", 0},  // escaped in the text already: no longer than the form's
      {std::string(1000, '\x7f'), 5000},
      {std::string(4096, '\x7f') + "x", 5 * 4096},
      {[] {
         std::string s;
         for (int i = 0; i < 1000; ++i) s += "\xc3\xa9";
         return s;
       }(),
       4000},
      {[] {
         std::string s;
         for (int i = 0; i < 700; ++i) s += "a\x7f\xc3\xa9z";
         return s;
       }(),
       700 * 9},
  };
  for (const auto& [text, room] : cases) {
    SCOPED_TRACE(text.substr(0, 16));
    EXPECT_EQ(verification::escape_room(text), room);
    // Never less than what the escapes of a string of it add.
    auto form = verification::canonical_bytes_of_text("\"" + text + "\"");
    ASSERT_TRUE(form);
    EXPECT_LE(form->size(), text.size() + 2 + room);
  }
}

}  // namespace canonical_python_test
