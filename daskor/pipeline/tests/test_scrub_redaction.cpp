// Identifier redaction: the eight patterns, their order and their counts.

#include <gtest/gtest.h>

#include <string>

#include "daskor/scrub/patterns.hpp"
#include "daskor/scrub/walker.hpp"
#include "printable_case.hpp"

namespace scrub_redaction_test {

using daskor::scrub::redact_identifiers;
namespace regex = daskor::scrub::regex;

struct RedactionCase {
  std::string input;
  std::string expected;
  // Counts replacements, not matching patterns: two years in one text give 2.
  std::uint64_t count;
};

// Cases are printed, and so named, by their input as escaped ASCII.
void PrintTo(const RedactionCase& c, std::ostream* os) { print_case_text(c.input, os); }

class RedactIdentifiers : public ::testing::TestWithParam<RedactionCase> {};

TEST_P(RedactIdentifiers, ReplacesMatchesInOrder) {
  const auto& c = GetParam();
  std::uint64_t count = 0;
  EXPECT_EQ(redact_identifiers(c.input, count), c.expected) << c.input;
  EXPECT_EQ(count, c.count) << c.input;
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, RedactIdentifiers,
    ::testing::Values(RedactionCase{"in 1989 the", "in [YEAR] the", 1}, RedactionCase{"born 1999", "born [YEAR]", 1},
                      RedactionCase{"v2023beta", "[IDENTIFIER]", 1}, RedactionCase{"user1999", "[IDENTIFIER]", 1},
                      RedactionCase{"1999_x", "[IDENTIFIER]", 1}, RedactionCase{"1989年的事件", "[IDENTIFIER]", 1},
                      RedactionCase{"1699, 2024, 19999", "1699, 2024, 19999", 0},
                      RedactionCase{"1700 and 2023", "[YEAR] and [YEAR]", 2},
                      // The hyphen ends the word, so only the bare year goes.
                      RedactionCase{"1989-06-04", "[YEAR]-06-04", 1},
                      RedactionCase{"2021-03-04T05:06:07.000Z", "[YEAR]-03-04T05:06:07.000Z", 1},
                      RedactionCase{"+1 555 123 4567", "[PHONE]", 1}, RedactionCase{"(555) 123-4567", "[PHONE]", 1},
                      RedactionCase{"call 555.123.4567 now", "call [PHONE] now", 1},
                      RedactionCase{"555-123-4567", "[PHONE]", 1},
                      // 3-2-4 groups do not fit the telephone pattern, which runs first.
                      RedactionCase{"123-45-6789", "[SSN]", 1}, RedactionCase{"999.999.999.999", "[IP_ADDRESS]", 1},
                      RedactionCase{"host 10.0.0.1 up", "host [IP_ADDRESS] up", 1},
                      RedactionCase{"4111 1111 1111 1111", "[CREDIT_CARD]", 1},
                      RedactionCase{"4111-1111-1111-1111", "[CREDIT_CARD]", 1},
                      RedactionCase{"write to a.b@example.org today", "write to [EMAIL] today", 1},
                      RedactionCase{"a@x.io and b@y.io", "[EMAIL] and [EMAIL]", 2},
                      RedactionCase{"see https://example.org/a?b=c <x>", "see [URL] <x>", 1},
                      RedactionCase{"plain words only", "plain words only", 0},
                      // A later pattern sees the placeholders of the earlier ones.
                      RedactionCase{"mail joe1999@example.org", "mail [IDENTIFIER]@example.org", 1},
                      // Unicode digits count for \d.
                      RedactionCase{"١٢٣.١٢٣.١٢٣.١٢٣", "[IP_ADDRESS]", 1}));

TEST(RedactIdentifiers, MalformedUtf8IsRepairedBeforeMatching) {
  std::uint64_t count = 0;
  // The literal is split because a hex escape takes every hex digit that follows: written
  // together, the e of "end" would join \xff. The expected text is split for the same reason.
  const std::string input = std::string("born 1999 \xff") + "end";
  // The invalid byte becomes U+FFFD, three bytes in UTF-8, and that repair is not counted as a
  // replacement.
  EXPECT_EQ(redact_identifiers(input, count),
            "born [YEAR] \xEF\xBF\xBD"
            "end");
  EXPECT_EQ(count, 1u);
}

TEST(ScrubPatterns, AllCompileAndTheFieldSetHoldsItsNames) {
  EXPECT_NO_THROW(regex::build_all());
  for (const auto& r : regex::kRedactions) EXPECT_EQ(r.pattern().count("nothing here"), 0u);
  const auto& fields = regex::free_text_fields();
  // The exact size makes any addition to or removal from the field set show up here. Lookup is
  // case-sensitive, as the last check shows.
  EXPECT_EQ(fields.size(), 42u);
  EXPECT_TRUE(fields.contains("reasoning"));
  EXPECT_TRUE(fields.contains("reasoning_state"));
  EXPECT_FALSE(fields.contains("Reasoning"));
}

TEST(ScrubPatterns, IdentifierRepetitionsAreBounded) {
  // 41 letters before the year exceed one \w{0,40} run plus the letter, but
  // two runs and the letter reach 81.
  const std::string word81 = std::string(81, 'a') + "1999";
  // Up to 40 + 1 + 40 = 81 letters can precede the year. The match must start at a word boundary,
  // and the only one before the year is the start of the word, so an 82nd letter cannot be skipped
  // and nothing matches.
  const std::string word82 = std::string(82, 'a') + "1999";
  EXPECT_EQ(regex::identifier_pattern().count(word81), 1u);
  EXPECT_EQ(regex::identifier_pattern().count(word82), 0u);
}

}  // namespace scrub_redaction_test

namespace scrub_redaction_test {

// The redactions as plainly written, without the search shortcuts of the
// shared patterns; both must replace exactly the same spans.
struct PlainRedaction {
  const char* source;
  // Holds the accessor, not the pattern, so the shared object is fetched at the time of
  // comparison.
  const regex::Pattern& (*shared)();
};

// The email and URL patterns have no entry here. The telephone source uses [0-9] and so takes
// ASCII digits only, while \d elsewhere also takes digits such as ٣; a shortcut has to respect
// that difference.
const PlainRedaction kPlain[] = {
    {R"(\b(?:\w{0,40}[\p{L}_]\w{0,40}(?:1[7-9]\d{2}|20[0-1]\d|202[0-3])\w{0,40})"
     R"(|\w{0,40}(?:1[7-9]\d{2}|20[0-1]\d|202[0-3])\w{0,40}[\p{L}_]\w{0,40})\b)",
     &regex::identifier_pattern},
    {R"(\b(?:1[7-9]\d{2}|20[0-1]\d|202[0-3])\b)", &regex::year_pattern},
    {R"(\+1[-.\s]+\(?[0-9]{3}\)?[-.\s]*[0-9]{3}[-.\s]*[0-9]{4})"
     R"(|\([0-9]{3}\)[-.\s]*[0-9]{3}[-.\s]*[0-9]{4}|\b[0-9]{3}[-.\s]+[0-9]{3}[-.\s]+[0-9]{4}\b)",
     &regex::phone_pattern},
    {R"(\b(?:\d{1,3}\.){3}\d{1,3}\b)", &regex::ip_address_pattern},
    {R"(\b\d{3}-\d{2}-\d{4}\b)", &regex::ssn_pattern},
    {R"(\b(?:\d{4}[-\s]?){3}\d{4}\b)", &regex::credit_card_pattern},
};

TEST(ScrubPatterns, ShortcutsReplaceWhatThePlainPatternsReplace) {
  // Pieces that make words, years, digit groups and boundaries collide.
  const std::vector<std::string> pieces = {
      "1999", "2023", "2024", "1700", "17", "20",     "0",  "12", "123",
      "4567", "a",    "x_",   "_",    "é",  "年",     "٣",  " ",  "-",
      ".",    "(",    ")",    "+1",   "  ", "\u00a0", "ab", "Ω",  std::string(38, 'w'),
      "@",    "z9"};
  // A fixed seed gives the same texts on every run, so a mismatch can be reproduced. It must not
  // be zero, because the shifts and XORs below would then yield zero forever.
  std::uint64_t seed = 0x9E3779B97F4A7C15ull;
  auto next = [&seed] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    const std::size_t n = 1 + next() % 24;
    // Joining pieces without separators is what creates the collisions. For example, the run of 38
    // letters followed by "123" and "1999" puts 41 word characters before the year, just past one
    // 40-character run.
    for (std::size_t i = 0; i < n; ++i) text += pieces[next() % pieces.size()];
    for (const auto& plain : kPlain) {
      const regex::Pattern reference(plain.source);
      // Replacement edits its argument in place, so each pattern gets fresh copies of the same
      // text. The patterns are therefore compared one by one, not as the chain that redaction
      // applies.
      std::string expected = text;
      std::string actual = text;
      // No piece contains "#", so every one in the result marks a replaced span and cannot be
      // mistaken for input.
      const auto expected_n = reference.replace_all(expected, "#");
      const auto actual_n = plain.shared().replace_all(actual, "#");
      ASSERT_EQ(actual, expected) << plain.source << " on " << text;
      // Equal texts do not prove the returned counts right, and callers rely on those, so they are
      // compared separately.
      ASSERT_EQ(actual_n, expected_n) << plain.source << " on " << text;
    }
  }
}

}  // namespace scrub_redaction_test
