// UTC instants at nanosecond resolution, their civil form, and the RFC 3339
// readers and writers whose texts the wire formats fix.
//
// Values: UtcTime, CivilTime and TimeParseError are plain values; the readers
// borrow their text for the call, the writers return or append new text. Safe
// from any thread like any value; utc_now reads the system clock.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include "common/error_cases.hpp"
#include "common/export.hpp"

#include <fmt/format.h>
#include <tl/expected.hpp>

namespace common {

// An instant in UTC with nanosecond resolution.
//
// `seconds` counts from 1970-01-01T00:00:00Z ignoring leap seconds. A leap
// second (read as second 60) is held as second :59 with `nanos` in
// [1'000'000'000, 2'000'000'000); it sorts after every instant of :59 and
// before the next :00, and it is written back as second 60. Outside a leap
// second `nanos` is below one second.
//
// Years -262144 to 262143 are representable, like the date library whose
// wire forms we read and write.
struct UtcTime {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;

  friend constexpr auto operator<=>(const UtcTime&, const UtcTime&) = default;
  friend constexpr bool operator==(const UtcTime&, const UtcTime&) = default;

  constexpr bool is_leap_second() const { return nanos >= 1'000'000'000u; }

  static constexpr UtcTime from_unix_seconds(std::int64_t s) { return UtcTime{s, 0}; }
  // Exact for every 64-bit count, the smallest included (rounded down to the
  // second, the rest in `nanos`).
  static UtcTime from_unix_millis(std::int64_t ms);
  static UtcTime from_unix_nanos(std::int64_t ns);
  static UtcTime from_system_clock(std::chrono::system_clock::time_point tp);

  // Whole seconds, rounded down; a leap second counts as its :59.
  constexpr std::int64_t unix_seconds() const { return seconds; }
  // Milliseconds since the epoch, rounded down (a leap second reads as the
  // next second's milliseconds, as the date library counts them). Cannot
  // overflow for the representable years; saturates beyond them.
  std::int64_t unix_millis() const;
  // Nanoseconds since the epoch; nullopt outside the years 1677..2262.
  std::optional<std::int64_t> unix_nanos() const;
  // Sub-second part with the leap second folded away (0..999'999'999).
  constexpr std::uint32_t subsec_nanos() const { return nanos % 1'000'000'000u; }

  // Shifts by a signed duration; a leap second is folded into the following
  // second first. nullopt when the result leaves the representable years.
  std::optional<UtcTime> plus(std::chrono::nanoseconds d) const;
};

// Difference a - b; leap seconds counted as the following second.
std::chrono::nanoseconds operator-(const UtcTime& a, const UtcTime& b);

// The current wall-clock time.
UtcTime utc_now();

// Calendar fields of an instant in UTC (proleptic Gregorian; year 0 exists).
struct CivilTime {
  std::int32_t year = 1970;
  std::uint32_t month = 1;   // 1..12
  std::uint32_t day = 1;     // 1..31
  std::uint32_t hour = 0;    // 0..23
  std::uint32_t minute = 0;  // 0..59
  std::uint32_t second = 0;  // 0..60 (60 only for a leap second)
  std::uint32_t nanos = 0;   // 0..999'999'999
};

CivilTime to_civil(const UtcTime& t);
// nullopt when a field is out of range or the date does not exist; second 60
// is accepted as a leap second.
std::optional<UtcTime> from_civil(const CivilTime& c);

inline constexpr std::int32_t kMinYear = -262144;
inline constexpr std::int32_t kMaxYear = 262143;

// The years a time text from outside may name once its offset is applied:
// 0001-01-01T00:00:00Z to 9999-12-31T23:59:59.999999999Z. They are the years
// every store we write to and every reader of our texts holds; an instant
// beyond them would be stored and then fail to read back.
inline constexpr std::int32_t kFirstTextYear = 1;
inline constexpr std::int32_t kLastTextYear = 9999;
// Whether `t` lies in those years (a leap second after the last one does not).
bool is_within_text_years(const UtcTime& t);

// Faults of date-time text, one per kind, with the date library's texts.
// Why a time text was refused. The texts are the ones the date library our
// stored records were first written with reports, so callers and logs that
// quote them keep reading the same words.
enum class TimeParseErrorKind : std::uint8_t {
  OutOfRange,  // "input is out of range"
  Impossible,  // "no possible date and time matching input"
  NotEnough,   // "input is not enough for unique date and time"
  Invalid,     // "input contains invalid characters"
  TooShort,    // "premature end of input"
  TooLong,     // "trailing input"
  BadFormat,   // "bad or unsupported format string"
};

namespace time_parse_error {
#define VISTREL_TIME_PARSE_CASE(Name)                                    \
  struct Name {                                                          \
    static constexpr TimeParseErrorKind kind = TimeParseErrorKind::Name; \
    VISTREL_EXPORT std::string message() const;                          \
  };
VISTREL_TIME_PARSE_CASE(OutOfRange)
VISTREL_TIME_PARSE_CASE(Impossible)
VISTREL_TIME_PARSE_CASE(NotEnough)
VISTREL_TIME_PARSE_CASE(Invalid)
VISTREL_TIME_PARSE_CASE(TooShort)
VISTREL_TIME_PARSE_CASE(TooLong)
VISTREL_TIME_PARSE_CASE(BadFormat)
#undef VISTREL_TIME_PARSE_CASE
}  // namespace time_parse_error

class TimeParseError
    : public ErrorCases<time_parse_error::OutOfRange, time_parse_error::Impossible, time_parse_error::NotEnough,
                        time_parse_error::Invalid, time_parse_error::TooShort, time_parse_error::TooLong,
                        time_parse_error::BadFormat> {
 public:
  using ErrorCases::ErrorCases;
  using OutOfRange = time_parse_error::OutOfRange;
  using Impossible = time_parse_error::Impossible;
  using NotEnough = time_parse_error::NotEnough;
  using Invalid = time_parse_error::Invalid;
  using TooShort = time_parse_error::TooShort;
  using TooLong = time_parse_error::TooLong;
  using BadFormat = time_parse_error::BadFormat;

  // The case of a kind: the scanners track bare kinds on their hot path.
  static TimeParseError of(TimeParseErrorKind kind) noexcept;
  VISTREL_EXPORT std::string message() const;
};

// Strict RFC 3339: "YYYY-MM-DD", then "T", "t" or one blank, "HH:MM:SS",
// an optional fraction of one or more digits (digits past the ninth are read
// and ignored), then "Z", "z" or +hh:mm / -hh:mm (at most 23:59). Second 60 is
// a leap second. The offset is applied and dropped; an instant outside the
// text years (is_within_text_years) is out of range.
VISTREL_EXPORT tl::expected<UtcTime, TimeParseError> parse_rfc3339_utc(std::string_view text);

// The lenient reading our JSON records use: like the strict form, but blanks
// may stand around the fields, numbers may be shorter (and a year signed and
// longer), the zone may also be "UTC" in any case, the colon of the offset is
// optional, and trailing blanks are ignored. An offset of a whole day or more
// is out of range, and so is an instant outside the text years.
VISTREL_EXPORT tl::expected<UtcTime, TimeParseError> parse_rfc3339_relaxed_utc(std::string_view text);

// The two readings above for text this system stored itself: every
// representable year is read, so that a row written before the text years
// were enforced still reads back.
tl::expected<UtcTime, TimeParseError> parse_stored_rfc3339_utc(std::string_view text);
tl::expected<UtcTime, TimeParseError> parse_stored_rfc3339_relaxed_utc(std::string_view text);

enum class ZoneSuffix {
  Z,         // "...Z"
  PlusZero,  // "...+00:00"
};

// "YYYY-MM-DDTHH:MM:SS", a fraction only when the sub-second part is not zero
// (3, 6 or 9 digits, the fewest that hold it exactly), then the zone. Years
// outside 0..9999 carry a sign ("-0001", "+10000"); a leap second is second 60.
VISTREL_EXPORT std::string format_rfc3339(const UtcTime& t, ZoneSuffix zone = ZoneSuffix::Z);
void append_rfc3339(std::string& out, const UtcTime& t, ZoneSuffix zone = ZoneSuffix::Z);

// The format_rfc3339 text held in place, for a writer that copies it at once
// (a JSON text, a bound SQL value): a time member written that way costs no
// string of its own. Its longest text (a year of -2147483648, nine fraction
// digits, "+00:00") is 42 characters.
class Rfc3339Text {
 public:
  operator std::string_view() const { return {chars_, size_}; }
  std::string_view view() const { return *this; }

  void append(const char* chars, std::size_t count) {
    std::memcpy(chars_ + size_, chars, count);
    size_ += static_cast<std::uint8_t>(count);
  }
  Rfc3339Text& operator+=(std::string_view more) {
    append(more.data(), more.size());
    return *this;
  }

 private:
  char chars_[48];
  std::uint8_t size_ = 0;
};
VISTREL_EXPORT Rfc3339Text rfc3339_text(const UtcTime& t, ZoneSuffix zone = ZoneSuffix::Z);

// The fixed form of signed records: "YYYY-MM-DDTHH:MM:SS.sssZ", 24 characters
// for years 0..9999; sub-millisecond digits are cut, not rounded.
std::string format_rfc3339_millis(const UtcTime& t);
void append_rfc3339_millis(std::string& out, const UtcTime& t);

}  // namespace common

// Writes the format_rfc3339 form ("Z" suffix).
template <>
struct fmt::formatter<common::UtcTime> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const common::UtcTime& t, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(common::format_rfc3339(t), ctx);
  }
};
