/*
 * Checks the time code by passing RFC 3339 text through the strict, relaxed and stored readers to
 * a UtcTime and back out through the writers. Parameterized tables pair an input either with the
 * UTC text it must come back as or with the error kind it must give. The plain tests below them
 * build instants from seconds and nanoseconds, Unix counts or civil fields, and look at fraction
 * width, leap seconds, rounding below the epoch and the limits of 64-bit counts. The tests share
 * no mutable state, so they can run in any order; many build their base instant with the strict
 * reader, so a fault there shows up in the writing and arithmetic tests too.
 */
#include "common/time.hpp"

#include <gtest/gtest.h>

#include "printable_case.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

namespace time_test {

using common::format_rfc3339;
using common::format_rfc3339_millis;
using common::parse_rfc3339_relaxed_utc;
using common::parse_rfc3339_utc;
using common::TimeParseError;
using common::UtcTime;

// One row for a reader that must succeed, used by both the strict and the relaxed suite. The two
// strings differ when reading normalizes something: an offset is applied, a lower-case letter or
// blank is replaced, or a fraction is padded or cut.
struct Accepts {
  std::string input;
  std::string written;  // format_rfc3339 of the instant read
};

// One row for a reader that must fail, again used by both suites. The error is the expected kind
// alone; the row does not say at which character the reader should stop.
struct Refuses {
  std::string input;
  TimeParseError error;
};

// GoogleTest finds PrintTo by argument-dependent lookup, so these overloads must stay in the
// namespace of the row types. Without them a failing row would be shown as raw bytes instead of
// its input text.
void PrintTo(const Accepts& c, std::ostream* os) { print_case_text(c.input, os); }
void PrintTo(const Refuses& c, std::ostream* os) { print_case_text(c.input, os); }

// ---- strict reader -------------------------------------------------------------

class StrictAccepts : public testing::TestWithParam<Accepts> {};

// Goes through the reader and the writer in one step, so a row fails if either is wrong. The
// ASSERT has to come before the dereference, because a refused input leaves no instant to format.
TEST_P(StrictAccepts, ReadsAndWritesBackInUtc) {
  auto t = parse_rfc3339_utc(GetParam().input);
  ASSERT_TRUE(t) << common::to_string(t.error());
  EXPECT_EQ(format_rfc3339(*t), GetParam().written);
}

// An offset is subtracted to reach UTC and may move the date: 00:30 at +01:00 becomes 23:30 on the
// day before, which is 29 February in 2024, and 12:00 at -23:59 becomes 35:59, so 11:59 on the
// next day. Written fractions have no, three, six or nine digits, so .5 returns as .500, .0015 as
// .001500 and .000 disappears.
INSTANTIATE_TEST_SUITE_P(Table, StrictAccepts,
                         testing::Values(Accepts{"2024-03-01T12:00:00Z", "2024-03-01T12:00:00Z"},
                                         Accepts{"2024-03-01t12:00:00z", "2024-03-01T12:00:00Z"},
                                         Accepts{"2024-03-01 12:00:00+02:00", "2024-03-01T10:00:00Z"},
                                         Accepts{"2024-03-01T00:30:00+01:00", "2024-02-29T23:30:00Z"},
                                         Accepts{"2024-03-01T12:00:00.5-01:30", "2024-03-01T13:30:00.500Z"},
                                         Accepts{"2024-03-01T12:00:00.0015Z", "2024-03-01T12:00:00.001500Z"},
                                         Accepts{"2024-03-01T12:00:00.000000001Z", "2024-03-01T12:00:00.000000001Z"},
                                         Accepts{"2024-03-01T12:00:00.000Z", "2024-03-01T12:00:00Z"},
                                         // Digits past the ninth are read and ignored, not rounded.
                                         Accepts{"2024-03-01T12:00:00.1234567899999Z",
                                                 "2024-03-01T12:00:00.123456789Z"},
                                         Accepts{"2024-03-01T12:00:00-23:59", "2024-03-02T11:59:00Z"},
                                         Accepts{"2024-03-01T12:00:00+23:59", "2024-02-29T12:01:00Z"},
                                         Accepts{"2024-03-01T12:00:00\xE2\x88\x92"
                                                 "01:00",
                                                 "2024-03-01T13:00:00Z"},  // U+2212 minus
                                         Accepts{"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
                                         Accepts{"2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
                                         // The text years' ends.
                                         Accepts{"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
                                         Accepts{"0001-01-01T00:00:00-00:01", "0001-01-01T00:01:00Z"},
                                         Accepts{"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
                                         Accepts{"9999-12-31T23:59:59+01:00", "9999-12-31T22:59:59Z"},
                                         // Second 60 is a leap second and is written back as such.
                                         Accepts{"2016-12-31T23:59:60Z", "2016-12-31T23:59:60Z"},
                                         Accepts{"2016-12-31T23:59:60.25Z", "2016-12-31T23:59:60.250Z"},
                                         Accepts{"2017-01-01T00:59:60+01:00", "2016-12-31T23:59:60Z"}));

// Separate from the accepting fixture because a parameterized suite has one row type, and refusals
// carry an error instead of a text.
class StrictRefuses : public testing::TestWithParam<Refuses> {};

// If an input is wrongly accepted, the message shows the instant it was read as. The kinds are
// compared through their texts, which are distinct for each kind, so equal texts mean equal kinds
// and a mismatch prints readably.
TEST_P(StrictRefuses, WithTheDateLibraryKind) {
  auto t = parse_rfc3339_utc(GetParam().input);
  ASSERT_FALSE(t) << format_rfc3339(*t);
  EXPECT_EQ(common::to_string(t.error()), common::to_string(GetParam().error));
}

// The kind depends on where reading stops. Text that ends while something is still due is
// TooShort, a character that cannot stand at its place is Invalid, a well-formed number beyond its
// limit is OutOfRange, and characters left over after a complete zone are TooLong. So +02 is
// TooShort, +0200 is Invalid because a colon is due after the hours, and +01:00:00 is TooLong.
// 1900 has no 29 February, being divisible by 100 but not by 400.
INSTANTIATE_TEST_SUITE_P(Table, StrictRefuses,
                         testing::Values(
                             // Calendar and clock ranges.
                             Refuses{"2024-13-01T00:00:00Z", TimeParseError::OutOfRange{}},
                             Refuses{"2024-00-01T00:00:00Z", TimeParseError::OutOfRange{}},
                             Refuses{"2024-01-00T00:00:00Z", TimeParseError::OutOfRange{}},
                             Refuses{"2024-01-32T00:00:00Z", TimeParseError::OutOfRange{}},
                             Refuses{"2024-02-30T00:00:00Z", TimeParseError::OutOfRange{}},
                             Refuses{"2023-02-29T00:00:00Z", TimeParseError::OutOfRange{}},
                             Refuses{"1900-02-29T00:00:00Z", TimeParseError::OutOfRange{}},
                             Refuses{"2024-04-31T00:00:00Z", TimeParseError::OutOfRange{}},
                             Refuses{"2024-01-01T24:00:00Z", TimeParseError::OutOfRange{}},
                             Refuses{"2024-01-01T23:60:00Z", TimeParseError::OutOfRange{}},
                             Refuses{"2024-01-01T23:59:61Z", TimeParseError::OutOfRange{}},
                             // Outside years 1 to 9999, also once the offset is applied or a
                             // leap second is folded forward.
                             Refuses{"0000-01-01T00:00:00Z", TimeParseError::OutOfRange{}},
                             Refuses{"0000-12-31T23:59:59.999999999Z", TimeParseError::OutOfRange{}},
                             Refuses{"0001-01-01T00:00:00+00:01", TimeParseError::OutOfRange{}},
                             Refuses{"9999-12-31T23:59:59-01:00", TimeParseError::OutOfRange{}},
                             Refuses{"9999-12-31T23:59:59-23:59", TimeParseError::OutOfRange{}},
                             Refuses{"9999-12-31T23:59:60Z", TimeParseError::OutOfRange{}},
                             // A field is range-checked as soon as it is read.
                             Refuses{"2024-13-01", TimeParseError::OutOfRange{}},
                             // Offsets: at most 23:59, minutes below 60.
                             Refuses{"2024-01-01T00:00:00+24:00", TimeParseError::OutOfRange{}},
                             Refuses{"2024-01-01T00:00:00-24:00", TimeParseError::OutOfRange{}},
                             Refuses{"2024-01-01T00:00:00+00:60", TimeParseError::OutOfRange{}},
                             Refuses{"2024-01-01T00:00:00+0a:00", TimeParseError::Invalid{}},
                             Refuses{"2024-01-01T00:00:00+00:5x", TimeParseError::Invalid{}},
                             Refuses{"2024-01-01T00:00:00+0200", TimeParseError::Invalid{}},
                             Refuses{"2024-01-01T00:00:00+02", TimeParseError::TooShort{}},
                             Refuses{"2024-01-01T00:00:00+02:0", TimeParseError::TooShort{}},
                             Refuses{"2024-01-01T00:00:00+", TimeParseError::TooShort{}},
                             Refuses{"2024-01-01T00:00:00UTC", TimeParseError::Invalid{}},
                             Refuses{"2024-01-01T00:00:00 Z", TimeParseError::Invalid{}},
                             // Missing pieces.
                             Refuses{"", TimeParseError::TooShort{}}, Refuses{"2024", TimeParseError::TooShort{}},
                             Refuses{"2024-01-01", TimeParseError::TooShort{}},
                             Refuses{"2024-01-0", TimeParseError::TooShort{}},
                             Refuses{"2024-01-01T00:00:00", TimeParseError::TooShort{}},
                             Refuses{"2024-01-01T00:00:00.", TimeParseError::TooShort{}},
                             // Wrong characters.
                             Refuses{"2024-01-01X00:00:00Z", TimeParseError::Invalid{}},
                             Refuses{"2024-01-01  00:00:00Z", TimeParseError::Invalid{}},
                             Refuses{" 2024-01-01T00:00:00Z", TimeParseError::Invalid{}},
                             Refuses{"24-01-01T00:00:00Z", TimeParseError::Invalid{}},
                             Refuses{"2024-1-01T00:00:00Z", TimeParseError::Invalid{}},
                             Refuses{"2024/01/01T00:00:00Z", TimeParseError::Invalid{}},
                             Refuses{"2024-01-01T00:00:00.Z", TimeParseError::Invalid{}},
                             Refuses{"2024-01-01T00:00:00,5Z", TimeParseError::Invalid{}},
                             Refuses{"+2024-01-01T00:00:00Z", TimeParseError::Invalid{}},
                             // Anything after the zone.
                             Refuses{"2024-01-01T00:00:00ZZ", TimeParseError::TooLong{}},
                             Refuses{"2024-01-01T00:00:00Z ", TimeParseError::TooLong{}},
                             Refuses{"2024-01-01T00:00:00+01:00:00", TimeParseError::TooLong{}}));

TEST(TimeParseErrorText, EveryKindHasTheDateLibraryText) {
  using Kind = common::TimeParseErrorKind;
  // The wording is part of what is checked: the refusal tests compare errors by these texts, so
  // two kinds must not share one.
  const struct {
    Kind kind;
    std::string_view text;
  } cases[] = {
      {Kind::OutOfRange, "input is out of range"},
      {Kind::Impossible, "no possible date and time matching input"},
      {Kind::NotEnough, "input is not enough for unique date and time"},
      {Kind::Invalid, "input contains invalid characters"},
      {Kind::TooShort, "premature end of input"},
      {Kind::TooLong, "trailing input"},
      {Kind::BadFormat, "bad or unsupported format string"},
  };
  // Ties the table to the number of error kinds. Adding a kind stops the build here until the
  // table gets a row for it.
  static_assert(std::size(cases) == TimeParseError::case_count);
  for (const auto& c : cases) {
    // Builds the error from its enum value and reads the kind back, so both directions of the
    // mapping are covered for each row.
    const TimeParseError error = TimeParseError::of(c.kind);
    EXPECT_EQ(error.kind(), c.kind) << c.text;
    EXPECT_EQ(common::to_string(error), c.text);
  }
  // Formatting an error with fmt must give the same text as to_string, with nothing added around
  // it.
  EXPECT_EQ(fmt::format("since: {}", TimeParseError(TimeParseError::TooLong{})), "since: trailing input");
}

// ---- relaxed reader ------------------------------------------------------------

class RelaxedAccepts : public testing::TestWithParam<Accepts> {};

// The same round trip as in the strict suite, through the relaxed reader. Output is still the one
// canonical form, however loose the input was.
TEST_P(RelaxedAccepts, ReadsAndWritesBackInUtc) {
  auto t = parse_rfc3339_relaxed_utc(GetParam().input);
  ASSERT_TRUE(t) << common::to_string(t.error());
  EXPECT_EQ(format_rfc3339(*t), GetParam().written);
}

// Shows what this reader takes beyond the strict one: UTC in any letter case, blanks around and
// between fields, one-digit fields, a signed year, and an offset whose colon is missing or
// replaced by a blank. Values are still computed exactly: 10:00 at -23:59 is 33:59, so 09:59 on
// the next day.
INSTANTIATE_TEST_SUITE_P(Table, RelaxedAccepts,
                         testing::Values(Accepts{"2024-03-05T10:00:00Z", "2024-03-05T10:00:00Z"},
                                         Accepts{"2024-03-05 12:00:00+02:00", "2024-03-05T10:00:00Z"},
                                         Accepts{"2024-03-05t10:00:00z", "2024-03-05T10:00:00Z"},
                                         Accepts{"2024-03-05T10:00:00UTC", "2024-03-05T10:00:00Z"},
                                         Accepts{"2024-03-05T10:00:00utc", "2024-03-05T10:00:00Z"},
                                         Accepts{"2024-03-05T10:00:00 uTc", "2024-03-05T10:00:00Z"},
                                         Accepts{"2024-03-05T10:00:00.250 Z", "2024-03-05T10:00:00.250Z"},
                                         Accepts{"2024-03-05T10:00:00+0200", "2024-03-05T08:00:00Z"},
                                         Accepts{"2024-03-05T10:00:00+02 00", "2024-03-05T08:00:00Z"},
                                         Accepts{"2024-03-05T10:00:00-23:59", "2024-03-06T09:59:00Z"},
                                         Accepts{"  2024-03-05T10:00:00Z  ", "2024-03-05T10:00:00Z"},
                                         // Unicode White_Space counts as a blank (U+0085, U+00A0, U+2009, U+3000).
                                         Accepts{"\xc2\x85\xc2\xa0"
                                                 "2024-03-05T10:00:00Z\xe2\x80\x89\xe3\x80\x80",
                                                 "2024-03-05T10:00:00Z"},
                                         Accepts{"2024 - 03 - 05T 10 : 00 : 00Z", "2024-03-05T10:00:00Z"},
                                         Accepts{"2024-3-5T1:2:3Z", "2024-03-05T01:02:03Z"},
                                         Accepts{"2024-03-05T10:00:00.0015Z", "2024-03-05T10:00:00.001500Z"},
                                         Accepts{"2024-03-05T10:00:00.1234567891Z", "2024-03-05T10:00:00.123456789Z"},
                                         Accepts{"2016-12-31T23:59:60.5Z", "2016-12-31T23:59:60.500Z"},
                                         Accepts{"+9999-03-05T10:00:00Z", "9999-03-05T10:00:00Z"},
                                         Accepts{"1-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
                                         Accepts{"9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z"}));

// Looser syntax does not mean looser ranges, so this suite repeats many of the strict limits for
// the relaxed reader.
class RelaxedRefuses : public testing::TestWithParam<Refuses> {};

// Prints the wrongly read instant on failure, and compares kinds by text as the strict suite does.
TEST_P(RelaxedRefuses, WithTheDateLibraryKind) {
  auto t = parse_rfc3339_relaxed_utc(GetParam().input);
  ASSERT_FALSE(t) << format_rfc3339(*t);
  EXPECT_EQ(common::to_string(t.error()), common::to_string(GetParam().error));
}

// A year of more than four digits needs a sign. +12024 is therefore read as a year and refused as
// OutOfRange, while 12345 without a sign is Invalid. The very long years must end in OutOfRange
// too, although the longest does not fit in 64 bits. UTC+1 is TooLong because UTC already
// completes the zone, and +02 is TooShort because the offset's minutes are still required.
INSTANTIATE_TEST_SUITE_P(Table, RelaxedRefuses,
                         testing::Values(
                             // An offset of a whole day or more.
                             Refuses{"2024-03-05T10:00:00+24:00", TimeParseError::OutOfRange{}},
                             Refuses{"2024-03-05T10:00:00-24:00", TimeParseError::OutOfRange{}},
                             Refuses{"2024-03-05T10:00:00+99:00", TimeParseError::OutOfRange{}},
                             Refuses{"2024-03-05T10:00:00+00:60", TimeParseError::OutOfRange{}},
                             Refuses{"2024-13-05T10:00:00Z", TimeParseError::OutOfRange{}},
                             Refuses{"2024-02-30T10:00:00Z", TimeParseError::OutOfRange{}},
                             Refuses{"2024-03-05T24:00:00Z", TimeParseError::OutOfRange{}},
                             // Outside years 1 to 9999.
                             Refuses{"+10000-01-01T00:00:00Z", TimeParseError::OutOfRange{}},
                             Refuses{"+12024-03-05T10:00:00Z", TimeParseError::OutOfRange{}},
                             Refuses{"-0001-12-31T23:59:00Z", TimeParseError::OutOfRange{}},
                             Refuses{"0000-01-01T00:00:00Z", TimeParseError::OutOfRange{}},
                             Refuses{"9999-12-31T23:59:59-00:01", TimeParseError::OutOfRange{}},
                             Refuses{"+262144-01-01T00:00:00Z", TimeParseError::OutOfRange{}},
                             Refuses{"+99999999999-01-01T00:00:00Z", TimeParseError::OutOfRange{}},
                             Refuses{"+99999999999999999999-01-01T00:00:00Z", TimeParseError::OutOfRange{}},
                             // U+200B is no blank; nor is a malformed sequence.
                             Refuses{"2024-03-05T10:00:00Z\xe2\x80\x8b", TimeParseError::TooLong{}},
                             Refuses{"2024-03-05T10:00:00Z\xe3\x80", TimeParseError::TooLong{}},
                             Refuses{"2024-03-05T10:00:00", TimeParseError::TooShort{}},
                             Refuses{"2024-03-05T10:00:00+02", TimeParseError::TooShort{}},
                             Refuses{"2024-03-05", TimeParseError::TooShort{}},
                             Refuses{"2024-03", TimeParseError::TooShort{}}, Refuses{"", TimeParseError::TooShort{}},
                             Refuses{"2024-03-05T10:00:00UT", TimeParseError::Invalid{}},
                             Refuses{"2024-03-05T10:00:00GMT", TimeParseError::Invalid{}},
                             Refuses{"2024-03-05X10:00:00Z", TimeParseError::Invalid{}},
                             Refuses{"12345-03-05T10:00:00Z", TimeParseError::Invalid{}},
                             Refuses{"2024-03-05T10:00:00Zjunk", TimeParseError::TooLong{}},
                             Refuses{"2024-03-05T10:00:00UTC+1", TimeParseError::TooLong{}}));

// ---- stored text ---------------------------------------------------------------

// What this system wrote itself reads back in every representable year.
TEST(StoredReaders, ReadEveryRepresentableYear) {
  // Each text is tried on both readers to pin the difference between them. The last one looks like
  // year 9999, but its offset moves it to 00:59:59 on 1 January 10000, outside the strict reader's
  // years.
  for (const char* text : {"0000-01-01T00:00:00Z", "9999-12-31T23:59:60Z", "9999-12-31T23:59:59-01:00"}) {
    EXPECT_TRUE(common::parse_stored_rfc3339_utc(text)) << text;
    EXPECT_FALSE(parse_rfc3339_utc(text)) << text;
  }
  // The signed years need the relaxed syntax, so they are tried on the relaxed pair of readers.
  // The last text lies in the final year that can be read back.
  for (const char* text : {"+10000-01-01T00:00:00Z", "-0001-12-31T23:59:00Z", "+262143-12-31T23:59:59Z"}) {
    EXPECT_TRUE(common::parse_stored_rfc3339_relaxed_utc(text)) << text;
    EXPECT_FALSE(parse_rfc3339_relaxed_utc(text)) << text;
  }
  // The stored reader has an end as well: one year past 262143 is refused and must not wrap round.
  EXPECT_FALSE(common::parse_stored_rfc3339_relaxed_utc("+262144-01-01T00:00:00Z"));
}

// ---- writing -------------------------------------------------------------------

TEST(FormatRfc3339, FractionUsesTheFewestOfThreeSixOrNineDigits) {
  // Only the whole seconds of this instant are used below; each row supplies its own nanoseconds.
  const UtcTime base = *parse_rfc3339_utc("2024-03-05T10:00:00Z");
  struct Case {
    std::uint32_t nanos;
    const char* written;
  } cases[] = {
      {0, "2024-03-05T10:00:00Z"},
      {250'000'000, "2024-03-05T10:00:00.250Z"},
      {1'500'000, "2024-03-05T10:00:00.001500Z"},
      {1'000, "2024-03-05T10:00:00.000001Z"},
      {1, "2024-03-05T10:00:00.000000001Z"},
      {999'999'999, "2024-03-05T10:00:00.999999999Z"},
  };
  // The shortest width that loses nothing wins: 250,000,000 ns fits in three digits, 1,500,000 ns
  // needs six (.001500), and 1 ns needs all nine.
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339(UtcTime{base.seconds, c.nanos}), c.written);
  }
  // The suffix choice changes the zone text alone; the fraction follows the same width rule.
  EXPECT_EQ(format_rfc3339(UtcTime{base.seconds, 250'000'000}, common::ZoneSuffix::PlusZero),
            "2024-03-05T10:00:00.250+00:00");
  // The fmt formatter writes the default form, with Z.
  EXPECT_EQ(fmt::format("{}", base), "2024-03-05T10:00:00Z");
}

// Years 0 to 9999 are written as four plain digits. Outside them a sign is added, so that the
// relaxed stored reader can tell where a longer year begins, and short negative years are still
// padded: -1 becomes -0001.
TEST(FormatRfc3339, YearsOutsideFourDigitsCarryASign) {
  using common::CivilTime;
  EXPECT_EQ(format_rfc3339(*common::from_civil(CivilTime{-1, 12, 31, 23, 59, 0, 0})), "-0001-12-31T23:59:00Z");
  EXPECT_EQ(format_rfc3339(*common::from_civil(CivilTime{10000, 1, 1, 0, 0, 0, 0})), "+10000-01-01T00:00:00Z");
  // The instant is built from civil fields because no reader is needed to reach this year; the
  // writer must cope with six year digits and a minus sign.
  EXPECT_EQ(format_rfc3339(*common::from_civil(CivilTime{-262144, 1, 1, 0, 0, 0, 0})), "-262144-01-01T00:00:00Z");
  EXPECT_EQ(format_rfc3339(*common::from_civil(CivilTime{0, 1, 1, 0, 0, 0, 0})), "0000-01-01T00:00:00Z");
}

// The text held in place is the written form, for the longest texts too
// (every year a time's seconds can name, nine fraction digits, "+00:00").
TEST(FormatRfc3339, TheTextHeldInPlaceIsTheWrittenForm) {
  using common::CivilTime;
  using common::ZoneSuffix;
  const UtcTime base = *parse_rfc3339_utc("2024-03-05T10:00:00Z");
  // Mixes ordinary times with extremes: no, three and nine fraction digits, a leap second, a
  // negative year, the first and last civil years, and the smallest and largest 64-bit seconds.
  // The last two give the longest year texts, so they would show a buffer that is too small.
  const UtcTime times[] = {
      base,
      UtcTime{base.seconds, 250'000'000},
      UtcTime{base.seconds, 1},
      *parse_rfc3339_utc("2016-12-31T23:59:60.5Z"),
      *common::from_civil(CivilTime{-1, 12, 31, 23, 59, 0, 0}),
      *common::from_civil(CivilTime{common::kMinYear, 1, 1, 0, 0, 0, 999'999'999}),
      *common::from_civil(CivilTime{common::kMaxYear, 12, 31, 23, 59, 59, 123'456'789}),
      UtcTime{std::numeric_limits<std::int64_t>::min(), 999'999'999},
      UtcTime{std::numeric_limits<std::int64_t>::max(), 999'999'999},
  };
  for (const auto& t : times) {
    for (const auto zone : {ZoneSuffix::Z, ZoneSuffix::PlusZero}) {
      // The view is taken from a temporary, which lives until the end of the full expression. It
      // must be compared here and not kept for later.
      EXPECT_EQ(common::rfc3339_text(t, zone).view(), format_rfc3339(t, zone));
    }
  }
}

// The fixed width comes from the 20 characters of a time without fraction plus a point and three
// digits. Digits below a millisecond are dropped, not rounded: 1,999,999 ns gives .001, and
// 999,999,999 ns stays .999 and does not carry into the next second.
TEST(FormatRfc3339Millis, AlwaysTwentyFourCharactersWithCutMilliseconds) {
  const UtcTime base = *parse_rfc3339_utc("2024-03-05T10:00:00Z");
  EXPECT_EQ(format_rfc3339_millis(base), "2024-03-05T10:00:00.000Z");
  EXPECT_EQ(format_rfc3339_millis(UtcTime{base.seconds, 1'999'999}), "2024-03-05T10:00:00.001Z");
  EXPECT_EQ(format_rfc3339_millis(UtcTime{base.seconds, 999'999'999}), "2024-03-05T10:00:00.999Z");
  // A leap second keeps its 60 in this form too.
  EXPECT_EQ(format_rfc3339_millis(*parse_rfc3339_utc("2016-12-31T23:59:60.5Z")), "2016-12-31T23:59:60.500Z");
  EXPECT_EQ(format_rfc3339_millis(*common::parse_stored_rfc3339_utc("0000-01-01T00:00:00Z")),
            "0000-01-01T00:00:00.000Z");
  EXPECT_EQ(format_rfc3339_millis(base).size(), 24u);
}

// Each instant must survive both readers unchanged, compared as a value and not as text, so a lost
// nanosecond would show.
TEST(FormatRfc3339, WrittenFormReadsBackToTheSameInstant) {
  // Steps through the years in irregular strides, with varying fractions.
  std::int64_t s = common::from_civil({1, 1, 1, 0, 0, 0, 0})->seconds;
  // The range is limited to years 1 to 9999, since both readers refuse anything outside it.
  const std::int64_t end = common::from_civil({9999, 12, 31, 23, 59, 59, 0})->seconds;
  std::uint32_t nanos = 0;
  for (int i = 0; s < end; ++i) {
    const UtcTime t{s, nanos};
    auto strict = parse_rfc3339_utc(format_rfc3339(t));
    ASSERT_TRUE(strict) << format_rfc3339(t);
    EXPECT_EQ(*strict, t);
    auto relaxed = parse_rfc3339_relaxed_utc(format_rfc3339(t));
    ASSERT_TRUE(relaxed);
    EXPECT_EQ(*relaxed, t);
    // Advances 37 days and 11 seconds plus up to 28 times 3,607 seconds, so month, day and time of
    // day all vary. The first step leads from 0001-01-01T00:00:00Z to 0001-02-07T00:00:11Z, and
    // the whole walk takes roughly 97,000 steps.
    s += 86'400 * 37 + 3'607 * (i % 29) + 11;
    // The modulus keeps the fraction below one second, and the sum before it fits easily in 32
    // bits. The first values are 0, 123,457,000 and 246,914,001, which are written with no, six
    // and nine digits.
    nanos = (nanos + 123'457'000u + static_cast<std::uint32_t>(i)) % 1'000'000'000u;
  }
}

// ---- instants and the calendar -------------------------------------------------

TEST(UtcTime, LeapSecondSitsBetweenFiftyNineAndTheNextMinute) {
  // Three neighbouring instants, the middle one inside the leap second, so that ordering can be
  // checked on both sides of it.
  const UtcTime before = *parse_rfc3339_utc("2016-12-31T23:59:59.999Z");
  const UtcTime leap = *parse_rfc3339_utc("2016-12-31T23:59:60Z");
  const UtcTime after = *parse_rfc3339_utc("2017-01-01T00:00:00Z");
  EXPECT_TRUE(leap.is_leap_second());
  EXPECT_FALSE(after.is_leap_second());
  EXPECT_LT(before, leap);
  EXPECT_LT(leap, after);
  // The whole-second count stays at that of second 59, one less than midnight's 1,483,228,800.
  // Code that combines unix_seconds() with subsec_nanos() therefore gets a different instant from
  // unix_millis() during a leap second.
  EXPECT_EQ(leap.unix_seconds(), 1'483'228'799);
  EXPECT_EQ(leap.subsec_nanos(), 0u);
  // Counted as the following second, as the date library does.
  EXPECT_EQ(leap.unix_millis(), 1'483'228'800'000);
  EXPECT_EQ(leap.unix_nanos(), 1'483'228'800'000'000'000);
  // Civil fields show the leap second as second 60 with an ordinary fraction, not as 59 with an
  // oversized one.
  const auto civil = common::to_civil(leap);
  EXPECT_EQ(civil.second, 60u);
  EXPECT_EQ(civil.nanos, 0u);
  // Moving off a leap second folds it into the next second.
  EXPECT_EQ(format_rfc3339(*leap.plus(std::chrono::milliseconds(500))), "2017-01-01T00:00:00.500Z");
}

// The fraction is unsigned, so a negative count must round towards the past and add a positive
// remainder. -1 ms becomes second -1 plus 999,000,000 ns; rounding towards zero would need a
// negative fraction.
TEST(UtcTime, UnixConversionsRoundDownBeforeTheEpoch) {
  EXPECT_EQ(format_rfc3339(UtcTime::from_unix_millis(-1)), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(format_rfc3339(UtcTime::from_unix_nanos(-1)), "1969-12-31T23:59:59.999999999Z");
  EXPECT_EQ(format_rfc3339(UtcTime::from_unix_seconds(0)), "1970-01-01T00:00:00Z");
  EXPECT_EQ(UtcTime::from_unix_millis(-1).unix_millis(), -1);
  // Splits into second -2 and 499,999,999 ns, which add up to -1,500,000,001 again.
  EXPECT_EQ(UtcTime::from_unix_nanos(-1'500'000'001).unix_nanos(), -1'500'000'001);
  EXPECT_EQ(UtcTime::from_unix_millis(1'709'632'800'123).unix_millis(), 1'709'632'800'123);
  EXPECT_EQ(parse_rfc3339_utc("2024-03-05T10:00:00.123Z")->unix_millis(), 1'709'632'800'123);
}

// Conversion must be exact in both directions at the limits, where a simple multiplication of the
// seconds would already overflow.
TEST(UtcTime, UnixCountsAtTheEndsOfTheirRangeConvertExactly) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // The smallest count ends in 775,808 ms, so it rounds down to a second ending in 776 plus 192
  // ms. Adding 808 reaches an exact second with no fraction, and the rows after it check that the
  // remainder starts again from there.
  const struct {
    std::int64_t count;
    std::int64_t seconds;
    std::uint32_t nanos;
  } millis[] = {
      {kMin, -9'223'372'036'854'776, 192'000'000},
      {kMin + 1, -9'223'372'036'854'776, 193'000'000},
      {kMin + 808, -9'223'372'036'854'775, 0},
      {kMin + 999, -9'223'372'036'854'775, 191'000'000},
      {kMin + 1000, -9'223'372'036'854'775, 192'000'000},
      {kMax, 9'223'372'036'854'775, 807'000'000},
  };
  for (const auto& c : millis) {
    EXPECT_EQ(UtcTime::from_unix_millis(c.count), (UtcTime{c.seconds, c.nanos})) << c.count;
    // For the smallest count, seconds times 1,000 lies below the 64-bit range, and only adding the
    // 192 ms brings it back inside. The way back must not overflow at that step.
    EXPECT_EQ(UtcTime::from_unix_millis(c.count).unix_millis(), c.count) << c.count;
  }
  // The same split by 1,000,000,000. The smallest count becomes second -9,223,372,037 plus
  // 145,224,192 ns, and the texts tie both ends to calendar dates in 1677 and 2262.
  const struct {
    std::int64_t count;
    std::int64_t seconds;
    std::uint32_t nanos;
    const char* text;
  } nanos[] = {
      {kMin, -9'223'372'037, 145'224'192, "1677-09-21T00:12:43.145224192Z"},
      {kMin + 1, -9'223'372'037, 145'224'193, "1677-09-21T00:12:43.145224193Z"},
      {kMin + 999'999'999, -9'223'372'036, 145'224'191, "1677-09-21T00:12:44.145224191Z"},
      {kMax, 9'223'372'036, 854'775'807, "2262-04-11T23:47:16.854775807Z"},
  };
  for (const auto& c : nanos) {
    const UtcTime t = UtcTime::from_unix_nanos(c.count);
    EXPECT_EQ(t, (UtcTime{c.seconds, c.nanos})) << c.count;
    EXPECT_EQ(format_rfc3339(t), c.text);
    EXPECT_EQ(t.unix_nanos(), c.count) << c.count;
  }
  // Past the 64-bit range in whole milliseconds the count saturates.
  EXPECT_EQ((UtcTime{-9'223'372'036'854'776, 191'000'000}).unix_millis(), kMin);
  // 808 ms is one more than the largest count can hold, just as 191 ms above is one less than the
  // smallest. Both stop at the limit and do not wrap.
  EXPECT_EQ((UtcTime{9'223'372'036'854'775, 808'000'000}).unix_millis(), kMax);
}

// Unlike the millisecond count, which stops at its limits, the nanosecond count is empty when it
// does not fit, so callers must check it. The first two lines lie one nanosecond apart on either
// side of the upper limit, and the last lies one nanosecond below the lower limit.
TEST(UtcTime, NanosecondsSinceTheEpochOnlyWithinTheirRange) {
  EXPECT_TRUE(parse_rfc3339_utc("2262-04-11T23:47:16.854775807Z")->unix_nanos().has_value());
  EXPECT_FALSE(parse_rfc3339_utc("2262-04-11T23:47:16.854775808Z")->unix_nanos().has_value());
  EXPECT_FALSE(parse_rfc3339_utc("9999-12-31T23:59:59Z")->unix_nanos().has_value());
  EXPECT_FALSE(parse_rfc3339_utc("1677-09-21T00:12:43.145224191Z")->unix_nanos().has_value());
}

TEST(UtcTime, ArithmeticAndDifference) {
  const UtcTime t = *parse_rfc3339_utc("2024-03-05T10:00:00.750Z");
  EXPECT_EQ(format_rfc3339(*t.plus(std::chrono::seconds(300))), "2024-03-05T10:05:00.750Z");
  // Takes away 16 minutes and 40.751 seconds. The fraction .750 is smaller than .751, so a second
  // must be borrowed, giving .999.
  EXPECT_EQ(format_rfc3339(*t.plus(-std::chrono::milliseconds(1'000'751))), "2024-03-05T09:43:19.999Z");
  EXPECT_EQ(*t.plus(std::chrono::seconds(301)) - t, std::chrono::seconds(301));
  // Differences are signed: subtracting a later time from an earlier one gives a negative
  // duration.
  EXPECT_EQ(t - *t.plus(std::chrono::nanoseconds(5)), std::chrono::nanoseconds(-5));
  // One second past the last supported year gives no result, so the value returned by plus() must
  // be checked before use.
  EXPECT_FALSE(common::parse_stored_rfc3339_relaxed_utc("+262143-12-31T23:59:59Z")->plus(std::chrono::seconds(1)));
}

// Uses std::chrono as an independent calendar, so an error made alike in to_civil and from_civil
// cannot hide behind a round trip.
TEST(Civil, AgreesWithTheStandardCalendarOverManyDays) {
  using namespace std::chrono;
  // Runs from before year 0 to beyond year 10000 in about 3,800 samples. The stride is no multiple
  // of a week, month or year, so the samples fall on varied dates.
  for (int d = -800'000; d <= 3'000'000; d += 997) {
    const year_month_day ymd{sys_days{days{d}}};
    // 3,723 seconds is 01:02:03, which makes the expected clock fields constant. For days before
    // 1970 the total is negative and must still land on the same day. The day is widened to 64
    // bits before multiplying, since the product goes far beyond 32 bits.
    const auto c = common::to_civil(UtcTime::from_unix_seconds(std::int64_t{d} * 86'400 + 3'723));
    ASSERT_EQ(c.year, static_cast<int>(ymd.year()));
    ASSERT_EQ(c.month, static_cast<unsigned>(ymd.month()));
    ASSERT_EQ(c.day, static_cast<unsigned>(ymd.day()));
    ASSERT_EQ(c.hour, 1u);
    ASSERT_EQ(c.minute, 2u);
    ASSERT_EQ(c.second, 3u);
    // Turns the fields back into seconds, so both directions are checked on the same sample.
    ASSERT_EQ(common::from_civil(c)->seconds, std::int64_t{d} * 86'400 + 3'723);
  }
}

// Each refused case breaks one field: a day missing from that year, month 13, hour 24, and a
// fraction of a full second. The accepted ones show that 29 February in a leap year and second 60
// at the end of June remain valid.
TEST(Civil, RefusesDatesThatDoNotExist) {
  EXPECT_FALSE(common::from_civil({2023, 2, 29, 0, 0, 0, 0}));
  EXPECT_FALSE(common::from_civil({2024, 13, 1, 0, 0, 0, 0}));
  EXPECT_FALSE(common::from_civil({2024, 1, 1, 24, 0, 0, 0}));
  EXPECT_FALSE(common::from_civil({2024, 1, 1, 0, 0, 0, 1'000'000'000}));
  EXPECT_TRUE(common::from_civil({2024, 2, 29, 0, 0, 0, 0}));
  EXPECT_TRUE(common::from_civil({2024, 6, 30, 23, 59, 60, 0})->is_leap_second());
}

TEST(UtcNow, IsAPlausibleWallClockTime) {
  const UtcTime a = common::utc_now();
  const UtcTime b = common::utc_now();
  // Two readings in quick succession may be equal, so the check allows that.
  EXPECT_LE(a, b);
  EXPECT_GT(a, *parse_rfc3339_utc("2024-01-01T00:00:00Z"));
  EXPECT_LT(a, *parse_rfc3339_utc("2100-01-01T00:00:00Z"));
  // A clock reading must have a fraction of less than one full second.
  EXPECT_LT(a.nanos, 1'000'000'000u);
}

}  // namespace time_test
