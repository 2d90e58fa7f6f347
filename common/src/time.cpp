/*
 * Converts between RFC 3339 text, calendar fields and UTC instants, and reads the wall clock with
 * an adjustable offset. The parsers cut a string_view from its front with small scanners, gather
 * the fields in Collected and stop at the first fault; resolve then checks the date as a whole and
 * builds the instant. Writing goes the other way, through to_civil and fixed-width digits. A leap
 * second is kept as second 59 with a billion or more in nanos, and parsing, arithmetic and writing
 * rely on that. The clock offset, one atomic, is the only mutable shared state.
 */
#include "common/time.hpp"
#include "common/wall_clock.hpp"

#include <algorithm>
#include <atomic>
#include <limits>

#include "common/utf8.hpp"

namespace common {
namespace {

using E = TimeParseErrorKind;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so a leap day comes last and January and February belong to the
  // year before.
  y -= m <= 2 ? 1 : 0;
  // An era is 400 years, or 146097 days. The shift by 399 makes the division round down for
  // negative years, which keeps yoe within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 1970-01-01 has era 4, yoe 369 and doy 306, so doe is 135080 and 584388 + 135080 - 719468 gives
  // day 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct YearMonthDay {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// The inverse of days_from_civil, valid for days before 1970 too: era is rounded down, so doe
// stays within 0 to 146096.
constexpr YearMonthDay civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days passed so far before dividing by 365: doe 135080 gives (135080 - 92 +
  // 3) / 365 = 369.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp counts months from March as 0, so 10 and 11 are January and February of the next calendar
  // year, which the return line adds back.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

constexpr bool is_leap_year(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

constexpr unsigned days_in_month(std::int64_t y, unsigned m) {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap_year(y) ? 29 : kDays[m - 1];
}

constexpr std::int64_t kMinSeconds = days_from_civil(kMinYear, 1, 1) * kSecondsPerDay;
constexpr std::int64_t kMaxSeconds = days_from_civil(kMaxYear, 12, 31) * kSecondsPerDay + kSecondsPerDay - 1;
constexpr std::int64_t kFirstTextSecond = days_from_civil(kFirstTextYear, 1, 1) * kSecondsPerDay;
constexpr std::int64_t kLastTextSecond = days_from_civil(kLastTextYear, 12, 31) * kSecondsPerDay + kSecondsPerDay - 1;

// Rounds toward minus infinity where plain division rounds toward zero: -1 ms is in second -1, not
// 0.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// a - floor_div(a, b) * b for b > 0, without the product, which overflows for
// `a` near the smallest 64-bit value.
constexpr std::int64_t floor_mod(std::int64_t a, std::int64_t b) {
  const std::int64_t r = a % b;
  return r < 0 ? r + b : r;
}

// ---- scanning --------------------------------------------------------------
// Each scanner consumes from the front of `s` and reports the first fault with
// the same kind the date library reports for it.

using Fault = std::optional<E>;

// 1..max digits, at least `min` of them; stops at the first non-digit.
[[gnu::always_inline]] inline Fault scan_number(std::string_view& s, std::size_t min, std::size_t max,
                                                std::int64_t& out) {
  // Length comes before content: "x" with two digits required is TooShort, not Invalid. On a
  // fault, s and out stay as they were.
  if (s.size() < min) return E::TooShort;
  // Digits past max stay in s for the next scanner: an unsigned five-digit year leaves its last
  // digit where a dash is due, and fails there.
  const std::size_t limit = std::min(max, s.size());
  std::int64_t n = 0;
  std::size_t i = 0;
  for (; i < limit; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < '0' || c > '9') {
      if (i < min) return E::Invalid;
      break;
    }
    // Eighteen digits cannot overflow; only unbounded signed years get longer.
    if (i < 18) {
      n = n * 10 + (c - '0');
    } else if (__builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, c - '0', &n)) {
      return E::OutOfRange;
    }
  }
  s.remove_prefix(i);
  out = n;
  return std::nullopt;
}

[[gnu::always_inline]] inline Fault scan_char(std::string_view& s, char c) {
  if (s.empty()) return E::TooShort;
  if (s.front() != c) return E::Invalid;
  s.remove_prefix(1);
  return std::nullopt;
}

// A fraction after its point: up to nine digits count, the rest are skipped.
Fault scan_fraction(std::string_view& s, std::uint32_t& nanos) {
  static constexpr std::int64_t kScale[10] = {0,      100'000'000, 10'000'000, 1'000'000, 100'000,
                                              10'000, 1'000,       100,        10,        1};
  const std::size_t before = s.size();
  std::int64_t v = 0;
  if (auto f = scan_number(s, 1, 9, v)) return f;
  // Scales by how many digits were read: ".25" gives 25 * 10'000'000 = 250'000'000. Entry 0 is not
  // reached, since one digit is required.
  nanos = static_cast<std::uint32_t>(v * kScale[before - s.size()]);
  while (!s.empty() && s.front() >= '0' && s.front() <= '9') s.remove_prefix(1);
  return std::nullopt;
}

Fault scan_optional_fraction(std::string_view& s, std::uint32_t& nanos) {
  if (s.empty() || s.front() != '.') return std::nullopt;
  s.remove_prefix(1);
  return scan_fraction(s, nanos);
}

// "T", "t" or one blank between date and time.
Fault scan_date_time_separator(std::string_view& s) {
  if (s.empty()) return E::TooShort;
  if (s.front() != 'T' && s.front() != 't' && s.front() != ' ') return E::Invalid;
  s.remove_prefix(1);
  return std::nullopt;
}

// Length of the Unicode White_Space character at the front of s, or 0.
std::size_t whitespace_length(std::string_view s) {
  if (s.empty()) return 0;
  std::size_t n = 0;
  const char32_t cp = utf8::decode_lossy(s, n);
  return utf8::is_white_space(cp) ? n : 0;
}

void skip_whitespace(std::string_view& s) {
  while (std::size_t n = whitespace_length(s)) s.remove_prefix(n);
}

// Takes any run of the two, even none, so the relaxed parser reads +05:30, +05 : 30 and +0530
// alike.
void skip_colons_and_whitespace(std::string_view& s) {
  for (;;) {
    if (!s.empty() && s.front() == ':') {
      s.remove_prefix(1);
    } else if (std::size_t n = whitespace_length(s)) {
      s.remove_prefix(n);
    } else {
      return;
    }
  }
}

constexpr std::string_view kUnicodeMinus = "\xE2\x88\x92";  // U+2212

// "Z", "z" or a sign (also U+2212), two hour digits, the separator the caller
// allows, two minute digits. Hours may reach 99; callers check the range.
template <class ConsumeSeparator>
Fault scan_offset(std::string_view& s, ConsumeSeparator consume_separator, std::int32_t& offset) {
  if (!s.empty() && (s.front() == 'Z' || s.front() == 'z')) {
    s.remove_prefix(1);
    offset = 0;
    return std::nullopt;
  }
  bool negative = false;
  if (s.empty()) return E::TooShort;
  if (s.front() == '+') {
    s.remove_prefix(1);
  } else if (s.front() == '-') {
    negative = true;
    s.remove_prefix(1);
  } else if (s.starts_with(kUnicodeMinus)) {
    negative = true;
    s.remove_prefix(kUnicodeMinus.size());
  } else {
    return E::Invalid;
  }
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  if (s.size() < 2) return E::TooShort;
  if (!is_digit(s[0]) || !is_digit(s[1])) return E::Invalid;
  const int hours = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  if (auto f = consume_separator(s)) return f;
  if (s.size() < 2) return E::TooShort;
  if (s[0] >= '6' && s[0] <= '9' && is_digit(s[1])) return E::OutOfRange;
  if (s[0] < '0' || s[0] > '5' || !is_digit(s[1])) return E::Invalid;
  const int minutes = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  const std::int32_t seconds = hours * 3600 + minutes * 60;
  offset = negative ? -seconds : seconds;
  return std::nullopt;
}

// What a reading collected; the setters check each field's range at once.
struct Collected {
  std::int64_t year = 0;
  unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::uint32_t nanos = 0;
  std::int32_t offset = 0;
};

Fault set_year(Collected& c, std::int64_t v) {
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
    return E::OutOfRange;
  c.year = v;
  return std::nullopt;
}

Fault set_in_range(unsigned& field, std::int64_t v, std::int64_t lo, std::int64_t hi) {
  if (v < lo || v > hi) return E::OutOfRange;
  field = static_cast<unsigned>(v);
  return std::nullopt;
}

// A field of exactly two digits, range-checked at once.
Fault scan_two_digits(std::string_view& s, unsigned& field, std::int64_t lo, std::int64_t hi) {
  std::int64_t v = 0;
  if (auto f = scan_number(s, 2, 2, v)) return f;
  return set_in_range(field, v, lo, hi);
}

// Turns the collected fields into an instant: the date must exist, second 60
// becomes a leap second, the offset must be under a day and the result must
// stay within the representable years.
tl::expected<UtcTime, TimeParseError> resolve(const Collected& c) {
  // The scanners let day 31 through for any month, so 31 April or 29 February 2023 is caught here.
  // The month is already within 1 to 12, as days_in_month needs to index its table.
  if (c.year < kMinYear || c.year > kMaxYear || c.day > days_in_month(c.year, c.month))
    return tl::make_unexpected(TimeParseError::of(E::OutOfRange));
  // parse_strict has a tighter limit of its own; this one stops relaxed offsets such as +24:00,
  // which scan_offset lets through.
  if (c.offset <= -kSecondsPerDay || c.offset >= kSecondsPerDay)
    return tl::make_unexpected(TimeParseError::of(E::OutOfRange));
  const bool leap = c.second == 60;
  // Second 60 counts as 59 here and its extra billion goes into nanos: 23:59:60.5 becomes second
  // 59 with 1'500'000'000 nanos. Offsets are whole minutes, so the UTC second is still :59.
  const std::int64_t local =
      days_from_civil(c.year, c.month, c.day) * kSecondsPerDay + c.hour * 3600 + c.minute * 60 + (leap ? 59 : c.second);
  const std::int64_t utc = local - c.offset;
  // Checked after the offset is taken off, since that can push a time near either end out of
  // range.
  if (utc < kMinSeconds || utc > kMaxSeconds) return tl::make_unexpected(TimeParseError::of(E::OutOfRange));
  return UtcTime{utc, c.nanos + (leap ? static_cast<std::uint32_t>(kNanosPerSecond) : 0u)};
}

// Leaves the enclosing parser with the first fault a scanner reports, so that parser must return a
// tl::expected holding a TimeParseError. The do-while makes it one statement.
#define VISTREL_TRY_SCAN(expr)                                                          \
  do {                                                                                  \
    if (Fault fault_ = (expr)) return tl::make_unexpected(TimeParseError::of(*fault_)); \
  } while (0)

}  // namespace

namespace time_parse_error {
std::string OutOfRange::message() const { return "input is out of range"; }
std::string Impossible::message() const { return "no possible date and time matching input"; }
std::string NotEnough::message() const { return "input is not enough for unique date and time"; }
std::string Invalid::message() const { return "input contains invalid characters"; }
std::string TooShort::message() const { return "premature end of input"; }
std::string TooLong::message() const { return "trailing input"; }
std::string BadFormat::message() const { return "bad or unsupported format string"; }
}  // namespace time_parse_error

TimeParseError TimeParseError::of(TimeParseErrorKind kind) noexcept {
  switch (kind) {
    case E::OutOfRange: return OutOfRange{};
    case E::Impossible: return Impossible{};
    case E::NotEnough: return NotEnough{};
    case E::Invalid: return Invalid{};
    case E::TooShort: return TooShort{};
    case E::TooLong: return TooLong{};
    case E::BadFormat: break;
  }
  return BadFormat{};
}

std::string TimeParseError::message() const { return case_message(*this); }

namespace {

// Widths are fixed: four year digits and two for each other field, then a required zone. The first
// fault from the left decides the error, and only text that scans to its end reaches resolve, so
// 30 February followed by extra text is TooLong, not OutOfRange.
tl::expected<UtcTime, TimeParseError> parse_strict(std::string_view s) {
  Collected c;
  std::int64_t v = 0;
  VISTREL_TRY_SCAN(scan_number(s, 4, 4, v));
  VISTREL_TRY_SCAN(set_year(c, v));
  VISTREL_TRY_SCAN(scan_char(s, '-'));
  VISTREL_TRY_SCAN(scan_two_digits(s, c.month, 1, 12));
  VISTREL_TRY_SCAN(scan_char(s, '-'));
  VISTREL_TRY_SCAN(scan_two_digits(s, c.day, 1, 31));

  VISTREL_TRY_SCAN(scan_date_time_separator(s));

  VISTREL_TRY_SCAN(scan_two_digits(s, c.hour, 0, 23));
  VISTREL_TRY_SCAN(scan_char(s, ':'));
  VISTREL_TRY_SCAN(scan_two_digits(s, c.minute, 0, 59));
  VISTREL_TRY_SCAN(scan_char(s, ':'));
  VISTREL_TRY_SCAN(scan_two_digits(s, c.second, 0, 60));
  VISTREL_TRY_SCAN(scan_optional_fraction(s, c.nanos));

  // The colon is required here: +0530 is Invalid, though parse_relaxed takes it.
  auto colon = [](std::string_view& rest) { return scan_char(rest, ':'); };
  VISTREL_TRY_SCAN(scan_offset(s, colon, c.offset));
  constexpr std::int32_t kMaxOffset = (23 * 60 + 59) * 60;
  if (c.offset < -kMaxOffset || c.offset > kMaxOffset) return tl::make_unexpected(TimeParseError::of(E::OutOfRange));
  if (!s.empty()) return tl::make_unexpected(TimeParseError::of(E::TooLong));
  return resolve(c);
}

// Follows the field order of parse_strict but allows whitespace before the fields, one-digit
// fields, an offset without its colon and the word UTC in any case: "2024-5-1 7:03:09 utc" is
// 07:03:09 on 1 May 2024.
tl::expected<UtcTime, TimeParseError> parse_relaxed(std::string_view s) {
  Collected c;
  std::int64_t v = 0;

  // Year: an explicit sign allows any number of digits, else one to four.
  skip_whitespace(s);
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    const bool negative = s.front() == '-';
    s.remove_prefix(1);
    // The digit count is unbounded, so scan_number's overflow checks matter here; +10000 reads as
    // 10000, while without the sign only 1000 would be taken.
    VISTREL_TRY_SCAN(scan_number(s, 1, std::numeric_limits<std::size_t>::max(), v));
    // v is not negative before this, so the negation cannot overflow.
    if (negative) v = -v;
  } else {
    VISTREL_TRY_SCAN(scan_number(s, 1, 4, v));
  }
  VISTREL_TRY_SCAN(set_year(c, v));

  auto separator = [&](char sep) -> Fault {
    skip_whitespace(s);
    return scan_char(s, sep);
  };
  auto field = [&](unsigned& out, std::int64_t lo, std::int64_t hi) -> Fault {
    skip_whitespace(s);
    std::int64_t n = 0;
    if (auto f = scan_number(s, 1, 2, n)) return f;
    return set_in_range(out, n, lo, hi);
  };

  VISTREL_TRY_SCAN(separator('-'));
  VISTREL_TRY_SCAN(field(c.month, 1, 12));
  VISTREL_TRY_SCAN(separator('-'));
  VISTREL_TRY_SCAN(field(c.day, 1, 31));

  // No whitespace is skipped first, because a blank may itself be the separator; further blanks
  // are skipped by the hour field.
  VISTREL_TRY_SCAN(scan_date_time_separator(s));

  VISTREL_TRY_SCAN(field(c.hour, 0, 23));
  VISTREL_TRY_SCAN(separator(':'));
  VISTREL_TRY_SCAN(field(c.minute, 0, 59));
  VISTREL_TRY_SCAN(separator(':'));
  VISTREL_TRY_SCAN(field(c.second, 0, 60));
  VISTREL_TRY_SCAN(scan_optional_fraction(s, c.nanos));
  skip_whitespace(s);

  // OR with 0x20 folds ASCII capitals to lower case. Only the first three characters are looked
  // at; anything but whitespace after them is caught as TooLong below.
  auto is_utc = [](std::string_view t) {
    return t.size() >= 3 && (t[0] | 0x20) == 'u' && (t[1] | 0x20) == 't' && (t[2] | 0x20) == 'c';
  };
  if (is_utc(s)) {
    s.remove_prefix(3);
    c.offset = 0;
  } else {
    auto colons = [](std::string_view& rest) -> Fault {
      skip_colons_and_whitespace(rest);
      return std::nullopt;
    };
    VISTREL_TRY_SCAN(scan_offset(s, colons, c.offset));
  }
  skip_whitespace(s);
  if (!s.empty()) return tl::make_unexpected(TimeParseError::of(E::TooLong));
  return resolve(c);
}

#undef VISTREL_TRY_SCAN

// Passes a fault on as it is. The range is tested on the UTC instant, so a local year inside the
// limits can still be refused once its offset is applied.
tl::expected<UtcTime, TimeParseError> within_text_years(tl::expected<UtcTime, TimeParseError> t) {
  if (t && !is_within_text_years(*t)) return tl::make_unexpected(TimeParseError::of(E::OutOfRange));
  return t;
}

}  // namespace

bool is_within_text_years(const UtcTime& t) {
  // A leap second at the very end reads as the first second of year 10000
  // wherever leap seconds are folded forward (PostgreSQL), so it is out too.
  return t >= UtcTime{kFirstTextSecond, 0} && t <= UtcTime{kLastTextSecond, 999'999'999};
}

tl::expected<UtcTime, TimeParseError> parse_rfc3339_utc(std::string_view text) {
  return within_text_years(parse_strict(text));
}
tl::expected<UtcTime, TimeParseError> parse_rfc3339_relaxed_utc(std::string_view text) {
  return within_text_years(parse_relaxed(text));
}
// The stored variants skip the text-year limit and accept whatever resolve accepts, kMinYear to
// kMaxYear.
tl::expected<UtcTime, TimeParseError> parse_stored_rfc3339_utc(std::string_view text) { return parse_strict(text); }
tl::expected<UtcTime, TimeParseError> parse_stored_rfc3339_relaxed_utc(std::string_view text) {
  return parse_relaxed(text);
}

// ---- instants ----------------------------------------------------------------

UtcTime UtcTime::from_unix_millis(std::int64_t ms) {
  // Nanos count forward from the second even before 1970: -1 ms becomes second -1 with 999'000'000
  // nanos.
  return UtcTime{floor_div(ms, 1000), static_cast<std::uint32_t>(floor_mod(ms, 1000) * 1'000'000)};
}

UtcTime UtcTime::from_unix_nanos(std::int64_t ns) {
  return UtcTime{floor_div(ns, kNanosPerSecond), static_cast<std::uint32_t>(floor_mod(ns, kNanosPerSecond))};
}

UtcTime UtcTime::from_system_clock(std::chrono::system_clock::time_point tp) {
  return from_unix_nanos(std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count());
}

namespace {
__extension__ typedef __int128 Int128;

// A leap second has nanos of a billion or more, so 23:59:60 totals the same as the 00:00:00 after
// it; sums and differences treat the two as one instant.
Int128 total_nanos(const UtcTime& t) { return static_cast<Int128>(t.seconds) * kNanosPerSecond + t.nanos; }

constexpr Int128 kInt64Min = std::numeric_limits<std::int64_t>::min();
constexpr Int128 kInt64Max = std::numeric_limits<std::int64_t>::max();
}  // namespace

// Both sums are taken in 128 bits: the whole seconds of the smallest 64-bit
// count overflow on their own, though the count with its fraction fits.
std::int64_t UtcTime::unix_millis() const {
  const Int128 ms = static_cast<Int128>(seconds) * 1000 + nanos / 1'000'000;
  return static_cast<std::int64_t>(std::clamp(ms, kInt64Min, kInt64Max));
}

std::optional<std::int64_t> UtcTime::unix_nanos() const {
  const Int128 ns = total_nanos(*this);
  // 64-bit nanoseconds reach only from about 1677 to 2262, so an ordinary valid date can give
  // nullopt.
  if (ns < kInt64Min || ns > kInt64Max) return std::nullopt;
  return static_cast<std::int64_t>(ns);
}

std::optional<UtcTime> UtcTime::plus(std::chrono::nanoseconds d) const {
  const Int128 total = total_nanos(*this) + d.count();
  Int128 s = total / kNanosPerSecond;
  Int128 rem = total % kNanosPerSecond;
  // Division truncates toward zero, so a total of -1 gives s 0 and rem -1; this turns it into
  // second -1 with 999'999'999 nanos. A leap second comes out folded: adding zero to 23:59:60
  // yields 00:00:00.
  if (rem < 0) {
    rem += kNanosPerSecond;
    s -= 1;
  }
  if (s < kMinSeconds || s > kMaxSeconds) return std::nullopt;
  return UtcTime{static_cast<std::int64_t>(s), static_cast<std::uint32_t>(rem)};
}

std::chrono::nanoseconds operator-(const UtcTime& a, const UtcTime& b) {
  // 64 bits hold about 292 years of nanoseconds; a longer gap is clamped to the nearest limit,
  // with its sign kept.
  const Int128 diff = total_nanos(a) - total_nanos(b);
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  if (diff > kMax) return std::chrono::nanoseconds(kMax);
  if (diff < kMin) return std::chrono::nanoseconds(kMin);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(diff));
}

namespace {

// Relaxed: an offset orders nothing else; a reader sees the old or the new one.
std::atomic<std::int64_t> wall_clock_offset_ns{0};

}  // namespace

UtcTime utc_now() {
  const auto offset = std::chrono::nanoseconds(wall_clock_offset_ns.load(std::memory_order_relaxed));
  // The offset is cast to the clock's own tick, which may be coarser than a nanosecond; what is
  // below one tick is cut off.
  return UtcTime::from_system_clock(std::chrono::system_clock::now() +
                                    std::chrono::duration_cast<std::chrono::system_clock::duration>(offset));
}

void set_wall_clock_offset(std::chrono::nanoseconds offset) noexcept {
  // Replaces the former offset rather than adding to it, so storing zero brings utc_now back to
  // the plain system clock.
  wall_clock_offset_ns.store(offset.count(), std::memory_order_relaxed);
}

std::chrono::nanoseconds wall_clock_offset() noexcept {
  return std::chrono::nanoseconds(wall_clock_offset_ns.load(std::memory_order_relaxed));
}

CivilTime to_civil(const UtcTime& t) {
  // Floored, so second -1 falls on day -1 with secs 86399: 1969-12-31T23:59:59.
  const std::int64_t days = floor_div(t.seconds, kSecondsPerDay);
  const auto secs = static_cast<std::uint32_t>(t.seconds - days * kSecondsPerDay);
  const YearMonthDay ymd = civil_from_days(days);
  CivilTime c;
  c.year = static_cast<std::int32_t>(ymd.year);
  c.month = ymd.month;
  c.day = ymd.day;
  c.hour = secs / 3600;
  c.minute = secs / 60 % 60;
  c.second = secs % 60;
  c.nanos = t.nanos;
  if (t.nanos >= kNanosPerSecond) {
    c.second += 1;  // only :59 carries a leap second
    c.nanos -= static_cast<std::uint32_t>(kNanosPerSecond);
  }
  return c;
}

std::optional<UtcTime> from_civil(const CivilTime& c) {
  // The inverse of to_civil, second 60 included. The month test stands before days_in_month, which
  // would otherwise read outside its table.
  if (c.year < kMinYear || c.year > kMaxYear || c.month < 1 || c.month > 12 || c.day < 1 ||
      c.day > days_in_month(c.year, c.month) || c.hour > 23 || c.minute > 59 || c.second > 60 ||
      c.nanos >= kNanosPerSecond)
    return std::nullopt;
  const bool leap = c.second == 60;
  const std::int64_t s =
      days_from_civil(c.year, c.month, c.day) * kSecondsPerDay + c.hour * 3600 + c.minute * 60 + (leap ? 59 : c.second);
  return UtcTime{s, c.nanos + (leap ? static_cast<std::uint32_t>(kNanosPerSecond) : 0u)};
}

// ---- writing -------------------------------------------------------------------

namespace {

// Fills from the right with leading zeros and no terminator: 7 in width 2 is "07". Digits beyond
// width are dropped, so v must fit.
void put_digits(char* out, std::uint32_t v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

// "YYYY-MM-DDTHH:MM:SS"; years outside 0..9999 get a sign and at least four
// digits. Out is a std::string or an Rfc3339Text.
template <class Out>
void append_date_time(Out& out, const CivilTime& c) {
  if (c.year >= 0 && c.year <= 9999) {
    char buf[4];
    put_digits(buf, static_cast<std::uint32_t>(c.year), 4);
    out.append(buf, 4);
  } else {
    char buf[16];
    // The sign counts toward the width of 5: -1 becomes -0001 and 10000 becomes +10000. A 32-bit
    // year takes at most 11 characters, so buf does not cut it.
    const auto end = fmt::format_to_n(buf, sizeof buf, "{:+05}", c.year);
    out.append(buf, static_cast<std::size_t>(end.out - buf));
  }
  char buf[15];
  buf[0] = '-';
  put_digits(buf + 1, c.month, 2);
  buf[3] = '-';
  put_digits(buf + 4, c.day, 2);
  buf[6] = 'T';
  put_digits(buf + 7, c.hour, 2);
  buf[9] = ':';
  put_digits(buf + 10, c.minute, 2);
  buf[12] = ':';
  put_digits(buf + 13, c.second, 2);
  out.append(buf, 15);
}

template <class Out>
void append_rfc3339_to(Out& out, const UtcTime& t, ZoneSuffix zone) {
  const CivilTime c = to_civil(t);
  append_date_time(out, c);
  if (c.nanos != 0) {
    char buf[10];
    buf[0] = '.';
    // Picks the shortest of 3, 6 or 9 digits that loses nothing: 250'000'000 gives .250 and
    // 1'500'000 gives .001500. The coarser test must come first, as multiples of a million also
    // pass the second.
    if (c.nanos % 1'000'000 == 0) {
      put_digits(buf + 1, c.nanos / 1'000'000, 3);
      out.append(buf, 4);
    } else if (c.nanos % 1'000 == 0) {
      put_digits(buf + 1, c.nanos / 1'000, 6);
      out.append(buf, 7);
    } else {
      put_digits(buf + 1, c.nanos, 9);
      out.append(buf, 10);
    }
  }
  out += zone == ZoneSuffix::Z ? std::string_view("Z") : std::string_view("+00:00");
}

}  // namespace

void append_rfc3339(std::string& out, const UtcTime& t, ZoneSuffix zone) { append_rfc3339_to(out, t, zone); }

Rfc3339Text rfc3339_text(const UtcTime& t, ZoneSuffix zone) {
  Rfc3339Text text;
  append_rfc3339_to(text, t, zone);
  return text;
}

std::string format_rfc3339(const UtcTime& t, ZoneSuffix zone) {
  std::string out;
  // A four-digit year needs at most 19 + 10 + 6 = 35 characters, so the string need not grow.
  out.reserve(36);
  append_rfc3339(out, t, zone);
  return out;
}

void append_rfc3339_millis(std::string& out, const UtcTime& t) {
  const CivilTime c = to_civil(t);
  append_date_time(out, c);
  char buf[5];
  buf[0] = '.';
  // Cut, not rounded: 999'999'999 nanos gives .999, so the second never has to carry.
  put_digits(buf + 1, c.nanos / 1'000'000, 3);
  buf[4] = 'Z';
  out.append(buf, 5);
}

std::string format_rfc3339_millis(const UtcTime& t) {
  std::string out;
  out.reserve(24);
  append_rfc3339_millis(out, t);
  return out;
}

}  // namespace common
