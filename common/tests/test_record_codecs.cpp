/*
 * Checks time and byte-string members of records, read from text and from a parsed value and then
 * written back in normalized form. Two records with the same members run through one table of
 * cases: the first names a codec for each member, the second leaves the time codecs to be chosen
 * from the member types. Equal results for both show that the default choice matches the explicit
 * one.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/record.hpp"
#include "common/record_codecs.hpp"

namespace record_codecs_test {

struct Stamped {
  common::UtcTime at;
  std::optional<common::UtcTime> until;
  std::vector<std::uint8_t> bytes;

  static const auto& json_record() {
    using namespace common::json;
    // The optional codec treats an absent "until" and a null one alike: both leave the member
    // empty, and an empty member is left out when written. A null "at" is refused.
    static const auto r = record<Stamped>("Stamped", field<Rfc3339Codec>("at", &Stamped::at),
                                          field<OptionalRfc3339Codec>("until", &Stamped::until),
                                          field<Base64BytesCodec>("bytes", &Stamped::bytes));
    return r;
  }
};

// The same members with the codecs a time member takes when it names none.
struct StampedByDefault {
  common::UtcTime at;
  std::optional<common::UtcTime> until;
  std::vector<std::uint8_t> bytes;

  static const auto& json_record() {
    using namespace common::json;
    using S = StampedByDefault;
    // Only the two time members rely on the default. As bytes still names its codec, a difference
    // between the two records in the table points to the time handling.
    static const auto r = record<S>("Stamped", field("at", &S::at), field("until", &S::until),
                                    field<Base64BytesCodec>("bytes", &S::bytes));
    return r;
  }
};

// "ok <written>" or the error, read from text (with its position) and from a value.
template <class T = Stamped>
std::string read(std::string_view text, bool from_value = false) {
  // The parse result is dereferenced without a check, so each input must be well-formed JSON even
  // when its members are meant to be refused.
  auto r = from_value ? common::json::from_value<T>(*common::json::parse(text)) : common::json::from_text<T>(text);
  if (!r) return r.error().to_string();
  return "ok " + common::json::to_text(*r);
}

TEST(RecordCodecs, TimestampsAndBase64Bytes) {
  struct Case {
    std::string input;
    std::string text_result;
    std::string value_result;
  };
  // Times are written in UTC: 12:00:00+02:00 becomes 10:00:00Z, and a fraction of .5 becomes .500.
  // A space instead of T, a lowercase "utc" and the offset -0000 are accepted, and a leap second
  // stays at :60. A time without an offset ends too early, reported at its closing quote, column
  // 27. Base64 needs its padding and the standard alphabet, so "-_8=" fails on symbol 45, the
  // character code of the dash.
  const std::vector<Case> cases = {
      {R"({"at":"2024-03-01T12:00:00+02:00","bytes":"+/8="})", R"(ok {"at":"2024-03-01T10:00:00Z","bytes":"+/8="})",
       R"(ok {"at":"2024-03-01T10:00:00Z","bytes":"+/8="})"},
      {R"({"at":"2024-03-01 10:00:00.5utc","until":null,"bytes":""})",
       R"(ok {"at":"2024-03-01T10:00:00.500Z","bytes":""})", R"(ok {"at":"2024-03-01T10:00:00.500Z","bytes":""})"},
      {R"({"at":"2016-12-31T23:59:60Z","until":"2017-01-01T00:00:00-0000","bytes":"AA=="})",
       R"(ok {"at":"2016-12-31T23:59:60Z","until":"2017-01-01T00:00:00Z","bytes":"AA=="})",
       R"(ok {"at":"2016-12-31T23:59:60Z","until":"2017-01-01T00:00:00Z","bytes":"AA=="})"},
      {R"({"at":0,"bytes":""})",
       "invalid type: integer `0`, expected an RFC 3339 formatted date and time string at line 1 column 7",
       "invalid type: integer `0`, expected an RFC 3339 formatted date and time string"},
      {R"({"at":null,"bytes":""})",
       "invalid type: null, expected an RFC 3339 formatted date and time string at line 1 column 10",
       "invalid type: null, expected an RFC 3339 formatted date and time string"},
      {R"({"at":"2024-03-01T10:00:00","bytes":""})", "premature end of input at line 1 column 27",
       "premature end of input"},
      {R"({"at":"2024-03-01T10:00:00Z","until":"2024-13-01T00:00:00Z","bytes":""})",
       "input is out of range at line 1 column 59", "input is out of range"},
      {R"({"at":"2024-03-01T10:00:00Z","bytes":"AA"})", "Invalid padding at line 1 column 41", "Invalid padding"},
      {R"({"at":"2024-03-01T10:00:00Z","bytes":"-_8="})", "Invalid symbol 45, offset 0. at line 1 column 43",
       "Invalid symbol 45, offset 0."},
      {R"({"at":"2024-03-01T10:00:00Z","bytes":[1]})", "invalid type: sequence, expected a string at line 1 column 37",
       "invalid type: sequence, expected a string"},
  };
  // Four reads for each row: both records, each from text and from a value. The input is printed
  // on failure because the assertions share these lines.
  for (const Case& c : cases) {
    EXPECT_EQ(read(c.input), c.text_result) << c.input;
    EXPECT_EQ(read(c.input, true), c.value_result) << c.input;
    EXPECT_EQ(read<StampedByDefault>(c.input), c.text_result) << c.input;
    EXPECT_EQ(read<StampedByDefault>(c.input, true), c.value_result) << c.input;
  }
}

}  // namespace record_codecs_test
