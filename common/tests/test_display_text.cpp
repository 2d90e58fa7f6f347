#include "common/display_text.hpp"

#include <gtest/gtest.h>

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
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clipped_echo(c.text), c.clipped) << c.what;
    EXPECT_LE(debug_quoted(c.text).size(), kEchoLimit + 40) << c.what;
  }
  EXPECT_EQ(debug_quoted(std::string(1000, 'x')), "\"" + std::string(kEchoLimit, 'x') + "\"\u2026 (1000 bytes)");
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
