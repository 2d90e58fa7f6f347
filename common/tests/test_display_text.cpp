#include "common/display_text.hpp"

#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

namespace common {
namespace display_text_test {

TEST(DisplayTextTest, QuotedEscapesControlsAndKeepsOtherText) {
  EXPECT_EQ(debug_quoted(""), "\"\"");
  EXPECT_EQ(debug_quoted("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(debug_quoted(std::string("\n\r\t\0\x1b\x7f", 6)), "\"\\n\\r\\t\\0\\u{1b}\\u{7f}\"");
  EXPECT_EQ(debug_quoted("\xc2\x85"), "\"\\u{85}\"");  // a C1 control
  EXPECT_EQ(debug_quoted("caf\xc3\xa9 \xe2\x88\x88"), "\"caf\xc3\xa9 \xe2\x88\x88\"");
  const std::vector<std::string> items{"tpm", "android"};
  EXPECT_EQ(debug_quoted_list(items), "[\"tpm\", \"android\"]");
  EXPECT_EQ(debug_quoted_list({}), "[]");
}

// Whatever bytes a peer sends, what an error shows of them is UTF-8 and
// holds no control character: a byte that starts no sequence is written
// \x{hex}, and one that starts a sequence its next bytes do not continue
// takes none of them with it.
TEST(DisplayTextTest, ShownTextIsUtf8WithoutControlsWhateverTheBytes) {
  const struct {
    const char* what;
    std::string bytes;
    std::string shown;
  } cases[] = {
      {"an ISO-8859-1 page's byte", "caf\xe9 \xff", "caf\\x{e9} \\x{ff}"},
      {"a lead byte before an escape sequence",
       "\xc3\x1b"
       "[31mred",
       "\\x{c3}\\u{1b}[31mred"},
      {"a lead byte before a C1 control", "\xe2\xc2\x9b", "\\x{e2}\\u{9b}"},
      {"a lead byte at the end", "ok\xf0\x9f", "ok\\x{f0}\\x{9f}"},
      {"a stray continuation byte",
       "\x80"
       "a",
       "\\x{80}a"},
      {"an overlong form of '/'", "\xc0\xaf", "\\x{c0}\\x{af}"},
      {"a surrogate", "\xed\xa0\x80", "\\x{ed}\\x{a0}\\x{80}"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\\x{f4}\\x{90}\\x{80}\\x{80}"},
      {"well-formed text of every length", "\xc3\xa9\xe2\x88\x88\xf0\x9f\x98\x80",
       "\xc3\xa9\xe2\x88\x88\xf0\x9f\x98\x80"},
      {"controls", std::string("a\nb\0\x7f\xc2\x85", 7), "a\\nb\\0\\u{7f}\\u{85}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown_echo(c.bytes), c.shown) << c.what;
    EXPECT_EQ(shown_text(c.bytes), c.shown) << c.what;
    EXPECT_TRUE(utf8::is_valid(shown_echo(c.bytes))) << c.what;
    EXPECT_EQ(shown_text(c.shown), c.shown) << c.what << ": shown again, unchanged";
    EXPECT_EQ(debug_quoted(c.bytes), "\"" + c.shown + "\"") << c.what;
  }
  // Cut to the echo's bound however the bytes run, never whole: a megabyte
  // of stray continuation bytes shows its first ones.
  const std::string stray(1 << 20, '\x80');
  const std::string shown = shown_echo(stray);
  EXPECT_TRUE(shown.starts_with("\\x{80}\\x{80}")) << shown.substr(0, 40);
  EXPECT_TRUE(shown.ends_with("\u2026 (1048576 bytes)")) << shown.substr(shown.size() - 40);
  EXPECT_EQ(shown_text(std::string(1000, 'x')).size(), 1000u);
}

TEST(DisplayTextTest, EchoedValuesAreCutAtACharacterBoundary) {
  const struct {
    const char* what;
    std::string text;
    std::string clipped;
  } cases[] = {
      {"short", "abc", "abc"},
      {"exactly the limit", std::string(kEchoLimit, 'a'), std::string(kEchoLimit, 'a')},
      {"a megabyte", std::string(1 << 20, 'a'), std::string(kEchoLimit, 'a') + "\u2026 (1048576 bytes)"},
      // The limit falls inside the last "é": the whole character goes.
      {"multi-byte at the cut", std::string(kEchoLimit - 1, 'a') + "\xc3\xa9",
       std::string(kEchoLimit - 1, 'a') + "\u2026 (257 bytes)"},
      // A stray continuation byte at the limit splits nothing: the four-byte
      // character before it stays whole rather than losing its last bytes.
      {"a stray continuation byte after a whole character at the cut",
       std::string(kEchoLimit - 4, 'a') + "\xf0\x9f\x98\x80\x80",
       std::string(kEchoLimit - 4, 'a') + "\xf0\x9f\x98\x80\u2026 (257 bytes)"},
      {"the limit inside a four-byte character", std::string(kEchoLimit - 3, 'a') + "\xf0\x9f\x98\x80",
       std::string(kEchoLimit - 3, 'a') + "\u2026 (257 bytes)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clipped_echo(c.text), c.clipped) << c.what;
    EXPECT_LE(debug_quoted(c.text).size(), kEchoLimit + 40) << c.what;
  }
  EXPECT_EQ(debug_quoted(std::string(1000, 'x')), "\"" + std::string(kEchoLimit, 'x') + "\"\u2026 (1000 bytes)");
  // Every limit over characters of each length, with stray bytes among them:
  // the prefix ends where a character ends, never inside one.
  const std::string mixed = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x80\x80" "b\xf0\x9f\x98\x80";
  const std::size_t ends[] = {0, 1, 3, 6, 10, 11, 12, 13, 17};
  for (std::size_t limit = 0; limit < mixed.size(); ++limit) {
    const std::size_t kept = echo_prefix(mixed, limit).size();
    EXPECT_TRUE(std::find(std::begin(ends), std::end(ends), kept) != std::end(ends)) << limit << " kept " << kept;
    EXPECT_LE(kept, limit);
    EXPECT_GE(kept + 3, limit) << limit;
  }
}

TEST(DisplayTextTest, DecimalsAndTimes) {
  EXPECT_EQ(display_decimal(0.5), "0.5");
  EXPECT_EQ(display_decimal(-3.0), "-3");
  EXPECT_EQ(display_decimal(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(display_decimal(-std::numeric_limits<double>::infinity()), "-inf");
  EXPECT_EQ(display_decimal(5e-324).size(), 326u);  // "0." then 323 zeros and a 5
  EXPECT_EQ(display_utc(UtcTime{0, 0}), "1970-01-01 00:00:00 UTC");
  EXPECT_EQ(display_utc(UtcTime{0, 120000}), "1970-01-01 00:00:00.000120 UTC");
  EXPECT_EQ(display_utc(UtcTime{0, 1}), "1970-01-01 00:00:00.000000001 UTC");
}

}  // namespace display_text_test
}  // namespace common
