// Canonical-form checks of signed fields and their violation texts.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "daskor/ingest/canonical_checks.hpp"
#include "printable_case.hpp"

namespace ingest_canonical_checks_test {

using namespace daskor::ingest;

// One timestamp and the reason expected for it. The reason is only the tail of the full message,
// which the test puts together from the input and this text.
struct ShapeCase {
  const char* input;
  const char* reason;  // nullptr when it passes
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.input; }

class TimestampShape : public ::testing::TestWithParam<ShapeCase> {};

// The checks run from cheap to costly: length, final 'Z', the '.' at index 19, the fractional
// digits, and last a real date parse. Only that last step catches 30 February, whose shape is
// fine. Positions count from 0, so in "00.1x3Z" the x stands at 21. A space in place of the 'T'
// passes, so the separator is not pinned by this check.
TEST_P(TimestampShape, FirstFailingReason) {
  const ShapeCase& c = GetParam();
  auto r = check_timestamp_shape(c.input);
  if (c.reason == nullptr) {
    EXPECT_TRUE(r) << r.error().message();
    return;
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CanonicalFormViolation::Kind::canonicalization_timestamp);
  EXPECT_EQ(r.error().kind_token(), "canonicalization_timestamp");
  EXPECT_EQ(r.error().as<CanonicalFormViolation::CanonicalizationTimestamp>().reason, c.reason);
  // Holds for inputs of up to 128 characters. Longer ones appear shortened in the message, as the
  // preview tests at the end show.
  EXPECT_EQ(r.error().message(), std::string("KVX §0.5 invalid datetime: ") + c.input + " — " + c.reason);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, TimestampShape,
    ::testing::Values(ShapeCase{"2025-03-01T12:00:00.123Z", nullptr},
                      ShapeCase{"2025-03-01T12:00:00Z", "length 20 != 24 (expected YYYY-MM-DDTHH:MM:SS.sssZ)"},
                      ShapeCase{"2025-03-01T12:00:00.123+00:00", "length 29 != 24 (expected YYYY-MM-DDTHH:MM:SS.sssZ)"},
                      ShapeCase{"2025-03-01T12:00:00.123z",
                                "trailing character is not literal uppercase 'Z' (KVX §0.5 forbids '+00:00' and 'z')"},
                      ShapeCase{"2025-03-01T12:00:00,123Z",
                                "expected '.' at position 19 (3 fractional digits required)"},
                      ShapeCase{"2025-03-01T12:00:00.1x3Z", "non-digit at fractional position 21"},
                      ShapeCase{"2025-02-30T12:00:00.123Z", "RFC3339 parse failed (invalid calendar values?)"},
                      ShapeCase{"2025-03-01 12:00:00.123Z", nullptr}));

// The expected size is in decoded bytes, not hex digits, and is ignored unless check_length is
// set: "abcd" passes with 32 when the flag is off and fails as 2 bytes when it is on.
struct HexCase {
  const char* input;
  bool check_length;
  std::size_t expected;
  const char* reason;
};

// Names the case in test listings: the input as escaped ASCII and the length
// it is held to, so that every case has its own plain name.
void PrintTo(const HexCase& c, std::ostream* os) {
  print_case_text(c.input, os);
  if (c.check_length)
    *os << " of " << c.expected << " bytes";
  else
    *os << " any length";
}

class LowerHex : public ::testing::TestWithParam<HexCase> {};

// Characters are examined before the length, so "0g1" is refused for its g and not for its odd
// count. The scan goes byte by byte: the é in "aé0" is C3 A9 in UTF-8, and the first byte alone is
// shown as 'Ã'. A newline is shown escaped. The empty string is valid and decodes to 0 bytes.
TEST_P(LowerHex, FirstFailingReason) {
  const HexCase& c = GetParam();
  auto r = check_lower_hex(c.input, c.check_length, c.expected);
  if (c.reason == nullptr) {
    EXPECT_TRUE(r) << r.error().message();
    return;
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind_token(), "canonicalization_hex");
  EXPECT_EQ(r.error().message(), std::string("KVX §0.6 invalid hex: ") + c.input + " — " + c.reason);
}

INSTANTIATE_TEST_SUITE_P(
    Hex, LowerHex,
    ::testing::Values(HexCase{"", true, 0, nullptr}, HexCase{"", false, 32, nullptr}, HexCase{"00ff", true, 2, nullptr},
                      HexCase{"00fF", false, 0, "uppercase digit 'F' at position 3 (KVX §0.6: hex MUST be lowercase)"},
                      HexCase{"0g1", false, 0, "non-hex character 'g' at position 1"},
                      HexCase{"aé0", false, 0, "non-hex character 'Ã' at position 1"},
                      HexCase{"0a g", false, 0, "non-hex character ' ' at position 2"},
                      HexCase{"0a\n", false, 0, "non-hex character '\\n' at position 2"},
                      HexCase{"0aF3", false, 0, "uppercase digit 'F' at position 2 (KVX §0.6: hex MUST be lowercase)"},
                      HexCase{"abc", false, 0, "odd hex length 3 (not a whole-byte sequence)"},
                      HexCase{"abcd", true, 32, "decoded length 2 bytes != expected 32 bytes"},
                      HexCase{"abcd", false, 32, nullptr}));

TEST(SignedAt, SkewBoundaryAndTexts) {
  const common::UtcTime now = *common::parse_rfc3339_utc("2025-03-01T12:00:00Z");
  // Exactly 300 seconds ahead is still allowed; only more than the permitted skew is refused.
  // These inputs have no fractional digits, which check_timestamp_shape would reject, so this
  // check parses more freely.
  EXPECT_TRUE(check_signed_at_not_future("2025-03-01T12:05:00Z", now, 300, 0));
  EXPECT_TRUE(check_signed_at_not_future("2020-01-01T00:00:00Z", now, 300, 0));
  auto r = check_signed_at_not_future("2025-03-01T12:05:00.5Z", now, 300, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CanonicalFormViolation::Kind::signed_at_in_future);
  // The value is 300.5 seconds ahead and the count drops the fraction. The text can thus name the
  // same number as the limit although the limit was exceeded.
  EXPECT_EQ(r.error().as<CanonicalFormViolation::SignedAtInFuture>().seconds_ahead, 300);
  EXPECT_EQ(r.error().message(), "KVX §0.7 signed_at in future: 2025-03-01T12:05:00.5Z (300s ahead of now)");
  // Far ahead: the whole seconds are exact, not clipped.
  r = check_signed_at_not_future("9999-12-31T23:59:59Z", now, 300, 0);
  ASSERT_FALSE(r);
  // Both numbers are Unix seconds, of the input and of now. Their difference, 251661470399, does
  // not fit in 32 bits, so a narrower counter would fail here.
  EXPECT_EQ(r.error().as<CanonicalFormViolation::SignedAtInFuture>().seconds_ahead, 253402300799 - 1740830400);
  // Text that cannot be parsed is reported as a timestamp violation, not as a time in the future,
  // so callers that branch on the kind see two different outcomes.
  r = check_signed_at_not_future("yesterday", now, 300, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind_token(), "canonicalization_timestamp");
  EXPECT_EQ(r.error().message(),
            "KVX §0.5 invalid datetime: yesterday — RFC3339 parse failed: input contains invalid characters");
}

TEST(ValuePreview, BoundedAtCharacterBoundaries) {
  EXPECT_EQ(value_preview(std::string(128, 'a')), std::string(128, 'a'));
  EXPECT_EQ(value_preview(std::string(200, 'a')), std::string(128, 'a') + "…");
  std::string wide;
  for (int i = 0; i < 50; ++i) wide += "€";  // 3 bytes each
  std::string cut;
  for (int i = 0; i < 42; ++i) cut += "€";
  // The 50 signs are fewer than 128 characters but take 150 bytes, so here the limit works on
  // bytes. A 43rd sign would end at byte 129, hence the cut after 42, at byte 126, and no
  // character is split.
  EXPECT_EQ(value_preview(wide), cut + "…");
  // More than 128 characters, some of them wide: the cut follows the 128th character.
  const std::string mixed = "é" + std::string(200, 'b');
  // With more than 128 characters the count of characters decides instead. The result keeps 129
  // bytes before the ellipsis, because é takes two.
  EXPECT_EQ(value_preview(mixed), "é" + std::string(127, 'b') + "…");
}

TEST(ValuePreview, MessagesCarryThePreview) {
  const std::string long_hex(300, 'G');
  auto r = check_lower_hex(long_hex, false, 0);
  ASSERT_FALSE(r);
  // The violation stores the shortened value, so the full input cannot be recovered from the
  // error.
  EXPECT_EQ(r.error().as<CanonicalFormViolation::CanonicalizationHex>().value, std::string(128, 'G') + "…");
  auto t = check_timestamp_shape(std::string(300, '1'));
  ASSERT_FALSE(t);
  // The reason still gives the true length of 300, since it is computed from the input and not
  // from the preview.
  EXPECT_EQ(t.error().message(), "KVX §0.5 invalid datetime: " + std::string(128, '1') +
                                     "… — length 300 != 24 (expected YYYY-MM-DDTHH:MM:SS.sssZ)");
}

}  // namespace ingest_canonical_checks_test
