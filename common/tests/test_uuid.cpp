/*
 * Checks that parse_uuid reads several spellings into one id, that to_string writes it back in a
 * single lowercase hyphenated form, and that a refusal carries both a kind and an exact message.
 * The JSON codec is then held to the same parser: its errors wrap the parser's text, and a
 * position is present only when the input was JSON text.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/record_uuid.hpp"
#include "common/uuid.hpp"

namespace uuid_test {

using common::parse_uuid;

constexpr std::string_view kLower = "0190b5a2-7c3e-7a1b-8c4d-112233445566";

TEST(Uuid, EveryAcceptedFormReadsTheSameId) {
  for (std::string_view text : {
           "0190b5a2-7c3e-7a1b-8c4d-112233445566",
           "0190B5A2-7C3E-7A1B-8C4D-112233445566",
           "0190b5a27c3e7a1b8c4d112233445566",
           "{0190b5a2-7c3e-7a1b-8c4d-112233445566}",
           "urn:uuid:0190B5A2-7c3e-7a1b-8c4d-112233445566",
       }) {
    auto id = parse_uuid(text);
    // Stops the test on failure, because the checks below dereference id.
    ASSERT_TRUE(id.has_value()) << text << ": " << id.error();
    EXPECT_EQ(common::to_string(*id), kLower) << text;
    // The version is the first digit of the third group, the 7 of 7a1b.
    EXPECT_EQ(id->version(), 7u);
  }
}

TEST(Uuid, RefusedTextsSayWhy) {
  struct Case {
    std::string_view text;
    std::string_view kind;
    std::string error;
  };
  // Length is judged first, so the other cases keep an accepted length to reach the later checks:
  // "urn:uid::" is nine characters like the real prefix, which keeps the total at 45. Character
  // positions count from 1 over the whole text, so the x in the braced case is at 37, opening
  // brace included. Groups count from 0.
  const std::vector<Case> cases = {
      {"", "uuid_invalid_length", "invalid length: expected 32, 36, 38 or 45 characters, found 0"},
      {"0190b5a2-7c3e-7a1b-8c4d-11223344556", "uuid_invalid_length",
       "invalid length: expected 32, 36, 38 or 45 characters, found 35"},
      {"0190b5a2-7c3e-7a1b-8c4d-11223344556g", "uuid_invalid_character",
       "invalid character: expected a hexadecimal digit or `-`, found 'g' at 36"},
      {"0190b5a27c3e7a1b8c4d11223344556x", "uuid_invalid_character",
       "invalid character: expected a hexadecimal digit or `-`, found 'x' at 32"},
      {"0190b5a2-7c3e7-a1b-8c4d-112233445566", "uuid_invalid_group_length",
       "invalid group length in group 1: expected 4, found more"},
      {"0190b5a-27c3e-7a1b-8c4d-112233445566", "uuid_invalid_group_length",
       "invalid group length in group 0: expected 8, found 7"},
      {"0190b5a2 7c3e 7a1b 8c4d 112233445566", "uuid_invalid_character",
       "invalid character: expected a hexadecimal digit or `-`, found ' ' at 9"},
      {"(0190b5a2-7c3e-7a1b-8c4d-112233445566)", "uuid_invalid_braces",
       "invalid braces: expected `{` and `}` around a hyphenated UUID"},
      {"urn:uid::0190b5a2-7c3e-7a1b-8c4d-112233445566", "uuid_invalid_prefix",
       "invalid prefix: expected `urn:uuid:` before a hyphenated UUID"},
      {"{0190b5a2-7c3e-7a1b-8c4d-11223344556x}", "uuid_invalid_character",
       "invalid character: expected a hexadecimal digit or `-`, found 'x' at 37"},
  };
  for (const Case& c : cases) {
    auto id = parse_uuid(c.text);
    ASSERT_FALSE(id.has_value()) << c.text;
    EXPECT_EQ(id.error().kind(), c.kind) << c.text;
    EXPECT_EQ(id.error().message(), c.error) << c.text;
  }
}

TEST(Uuid, WritesEveryByteInPlace) {
  common::Uuid id;
  // Sixteen distinct bytes, f0 to ff, so a swapped or dropped byte shows up in the text.
  for (std::size_t i = 0; i < id.bytes.size(); ++i) id.bytes[i] = static_cast<std::uint8_t>(0xf0 + i);
  EXPECT_EQ(common::to_string(id), "f0f1f2f3-f4f5-f6f7-f8f9-fafbfcfdfeff");
  EXPECT_EQ(*parse_uuid(common::to_string(id)), id);
}

TEST(UuidCodec, ReadsFromTextAndValue) {
  using common::json::from_text;
  using common::json::from_value;
  // Braces and capitals are accepted on input but not kept on output.
  auto t = from_text<common::Uuid>(R"("{0190B5A2-7C3E-7A1B-8C4D-112233445566}")");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(common::json::to_text(*t), "\"" + std::string(kLower) + "\"");

  // A non-string is refused for its type, so the message lacks the "UUID parsing failed" prefix
  // seen below.
  auto number = from_text<common::Uuid>("5");
  ASSERT_FALSE(number.has_value());
  EXPECT_EQ(number.error().message(), "invalid type: integer `5`, expected a formatted UUID string");
  // A Value already in memory has no source text, hence no position to report.
  auto bad = from_value<common::Uuid>(common::json::Value("nope"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "UUID parsing failed: invalid length: expected 32, 36, 38 or 45 characters, found 4");
  EXPECT_FALSE(bad.error().has_position());
  // The same bad string read from JSON text does carry one.
  auto bad_text = from_text<common::Uuid>(R"("nope")");
  ASSERT_FALSE(bad_text.has_value());
  EXPECT_TRUE(bad_text.error().has_position());
}

}  // namespace uuid_test
