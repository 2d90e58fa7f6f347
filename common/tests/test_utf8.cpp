/*
 * Checks UTF-8 validation, lossy decoding and encoding against hand-written bytes, so the helpers
 * are not merely compared with each other.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/utf8.hpp"

namespace utf8_test {

namespace utf8 = common::utf8;

TEST(Utf8, ValidAndMalformedSequences) {
  EXPECT_TRUE(utf8::is_valid(""));
  EXPECT_TRUE(utf8::is_valid("plain ascii text longer than eight bytes"));
  EXPECT_TRUE(utf8::is_valid("\xC2\x80 \xE2\x80\x94 \xEF\xBF\xBF \xF0\x90\x80\x80 \xF4\x8F\xBF\xBF"));
  // Overlong forms such as C0 AF, the surrogate ED A0 80 (U+D800), values past U+10FFFF and
  // cut-off sequences are refused; the last entry puts its fault behind eight ASCII bytes.
  for (const char* bad : {"\x80", "\xC0\xAF", "\xC1\xBF", "\xE0\x9F\xBF", "\xED\xA0\x80", "\xF0\x8F\xBF\xBF",
                          "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xE2\x80", "abcdefgh\xE2\x28\xA1"})
    EXPECT_FALSE(utf8::is_valid(bad)) << bad;
}

TEST(Utf8, LossyDecodingReplacesOneByteAtATime) {
  const std::string text = "a\xE2\x80\x94\xFF\xE2\x80z\xF0\x9F\x98\x80";
  std::vector<char32_t> seen;
  // decode_lossy must advance i itself, or this loop never ends.
  for (std::size_t i = 0; i < text.size();) seen.push_back(utf8::decode_lossy(text, i));
  // FF gives one U+FFFD, the cut-off E2 80 gives two, and the z after it survives.
  EXPECT_EQ(seen, (std::vector<char32_t>{'a', 0x2014, 0xFFFD, 0xFFFD, 0xFFFD, 'z', 0x1F600}));
  EXPECT_EQ(utf8::to_valid(text), "a\xE2\x80\x94\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz\xF0\x9F\x98\x80");
}

TEST(Utf8, AppendEncodesEveryLength) {
  std::string out;
  for (char32_t cp : {char32_t{0x24}, char32_t{0xA2}, char32_t{0x20AC}, char32_t{0x10348}}) utf8::append(out, cp);
  EXPECT_EQ(out, "$\xC2\xA2\xE2\x82\xAC\xF0\x90\x8D\x88");
  EXPECT_TRUE(utf8::is_valid(out));
}

}  // namespace utf8_test
