/*
 * Checks the text of timestamps, hex strings and signing times, and turns a failure into a
 * CanonicalFormViolation that carries the value and a reason. Each check returns at its first
 * failure and yields an empty expected on success; the checks share no state. Input of unknown
 * length is quoted through value_preview, so that a huge value cannot swell an error message.
 */
#include "daskor/ingest/canonical_checks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "common/encoding.hpp"

namespace daskor::ingest {

// Values of up to kValuePreviewBytes bytes come back whole; longer ones are cut between UTF-8
// characters and get an ellipsis. 200 ASCII letters keep their first 128. 50 three-byte characters
// (150 bytes) run to the text's end in the loop, so the cut steps back from byte 128 to 126 and
// keeps 42 of them.
std::string value_preview(std::string_view value) {
  if (value.size() <= kValuePreviewBytes) return std::string(value);
  auto is_continuation = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
  // Where the 128th character ends, or the text's end when it has fewer.
  std::size_t end = 0;
  std::size_t characters = 0;
  while (end < value.size() && characters < kValuePreviewBytes) {
    ++end;
    while (end < value.size() && is_continuation(value[end])) ++end;
    ++characters;
  }
  if (end >= value.size()) {
    // At most 128 characters in more than 128 bytes: cut at the last
    // character boundary at or before byte 128.
    end = kValuePreviewBytes;
    while (end > 0 && is_continuation(value[end])) --end;
  }
  return std::string(value.substr(0, end)) + "\u2026";
}

std::string_view CanonicalFormViolation::kind_token() const noexcept {
  return visit([](const auto& c) { return c.token; });
}

std::string CanonicalFormViolation::message() const { return common::case_message(*this); }

std::string CanonicalFormViolationCases::CanonicalizationTimestamp::message() const {
  return fmt::format("KVX §0.5 invalid datetime: {} — {}", value, reason);
}

std::string CanonicalFormViolationCases::CanonicalizationHex::message() const {
  return fmt::format("KVX §0.6 invalid hex: {} — {}", value, reason);
}

std::string CanonicalFormViolationCases::SignedAtInFuture::message() const {
  return fmt::format("KVX §0.7 signed_at in future: {} ({}s ahead of now)", value, seconds_ahead);
}

namespace {

// A signed 64-bit count of nanoseconds runs out about 292 years from its zero, well within
// four-digit years, so the sums and differences are made in 128 bits.
__extension__ typedef __int128 Int128;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// A leap second's nanos run past one second, which counts it as the next one.
Int128 total_nanos(const common::UtcTime& t) noexcept {
  return static_cast<Int128>(t.seconds) * kNanosPerSecond + t.nanos;
}

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

}  // namespace

tl::expected<void, CanonicalFormViolation> check_timestamp_shape(std::string_view text) {
  auto fail = [&](std::string reason) {
    return tl::make_unexpected(CanonicalFormViolation::CanonicalizationTimestamp{std::string(text), std::move(reason)});
  };
  // The length comes first because the fixed indexes below are in range only for 24 bytes; it also
  // lets fail copy the text whole.
  if (text.size() != 24) {
    return tl::make_unexpected(CanonicalFormViolation::CanonicalizationTimestamp{
        value_preview(text), fmt::format("length {} != 24 (expected YYYY-MM-DDTHH:MM:SS.sssZ)", text.size())});
  }
  if (text.back() != 'Z') {
    return fail("trailing character is not literal uppercase 'Z' (KVX §0.5 forbids '+00:00' and 'z')");
  }
  if (text[19] != '.') {
    return fail("expected '.' at position 19 (3 fractional digits required)");
  }
  for (std::size_t i = 20; i <= 22; ++i) {
    if (!is_digit(text[i])) return fail(fmt::format("non-digit at fractional position {}", i));
  }
  // The tests above cover only the length, the ending and the fraction; the date, the time and
  // their separators are left to the parser.
  if (!common::parse_rfc3339_utc(text)) {
    return fail("RFC3339 parse failed (invalid calendar values?)");
  }
  return {};
}

// Characters are judged before lengths, so a bad digit in a text of odd length is reported as the
// bad digit. Empty text passes unless check_length is set with a nonzero expected_bytes.
tl::expected<void, CanonicalFormViolation> check_lower_hex(std::string_view text, bool check_length,
                                                           std::size_t expected_bytes) {
  auto fail = [&](std::string reason) {
    return tl::make_unexpected(CanonicalFormViolation::CanonicalizationHex{value_preview(text), std::move(reason)});
  };
  // Positions are byte indexes; the offending byte is shown as the character
  // of the same code point, quoted and escaped.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (is_digit(c) || (c >= 'a' && c <= 'f')) continue;
    const std::string shown = common::quoted_char(static_cast<unsigned char>(c));
    if (c >= 'A' && c <= 'F') {
      return fail(fmt::format("uppercase digit {} at position {} (KVX §0.6: hex MUST be lowercase)", shown, i));
    }
    return fail(fmt::format("non-hex character {} at position {}", shown, i));
  }
  // This has to precede the halving below: 65 digits divide down to 32 and would pass as 32 bytes.
  if (text.size() % 2 != 0) {
    return fail(fmt::format("odd hex length {} (not a whole-byte sequence)", text.size()));
  }
  if (check_length && text.size() / 2 != expected_bytes) {
    return fail(fmt::format("decoded length {} bytes != expected {} bytes", text.size() / 2, expected_bytes));
  }
  return {};
}

tl::expected<void, CanonicalFormViolation> check_signed_at_not_future(std::string_view text, const common::UtcTime& now,
                                                                      std::int64_t skew_seconds,
                                                                      std::uint32_t skew_nanos) {
  auto parsed = common::parse_rfc3339_utc(text);
  if (!parsed) {
    return tl::make_unexpected(CanonicalFormViolation::CanonicalizationTimestamp{
        value_preview(text), fmt::format("RFC3339 parse failed: {}", parsed.error())});
  }
  // Exact arithmetic: a far-future year must not saturate the reported seconds.
  const Int128 ahead = total_nanos(*parsed) - total_nanos(now);
  const Int128 skew = static_cast<Int128>(skew_seconds) * kNanosPerSecond + skew_nanos;
  // A lead equal to the tolerance still passes. With 300 s allowed, a lead of 300.5 s is refused
  // and reported as 300: the division drops the fraction, and the figure counts from now, not from
  // the end of the tolerance.
  if (ahead > skew) {
    const auto whole = static_cast<std::int64_t>(ahead / kNanosPerSecond);
    return tl::make_unexpected(CanonicalFormViolation::SignedAtInFuture{value_preview(text), whole});
  }
  return {};
}

}  // namespace daskor::ingest
