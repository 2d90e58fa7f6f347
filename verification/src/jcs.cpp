#include "verification/jcs.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <system_error>

#include "canonical_walk.hpp"
#include "common/json.hpp"

namespace verification {

namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// For a decimal text whose double is out of range: true when it is too large
// (infinity), false when too small (zero). The text has a non-zero digit.
bool too_large(std::string_view t) noexcept {
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
  // Decimal exponent of the first significant digit, as 0.d... x 10^lead.
  std::int64_t lead = 0;
  bool found = false;
  std::int64_t int_digits = 0;
  for (; i < t.size() && is_digit(t[i]); ++i) {
    if (!found && t[i] != '0') found = true;
    if (found) ++int_digits;
  }
  lead = int_digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    for (; i < t.size() && is_digit(t[i]); ++i) {
      if (found) continue;
      if (t[i] != '0')
        found = true;
      else
        --lead;
    }
  }
  std::int64_t exponent = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) negative = t[i++] == '-';
    for (; i < t.size() && is_digit(t[i]); ++i)
      if (exponent < 1'000'000'000'000) exponent = exponent * 10 + (t[i] - '0');
    if (negative) exponent = -exponent;
  }
  return lead + exponent > 0;
}

// Integers of at most 15 digits are exact doubles printed as themselves.
bool is_short_integer(std::string_view t) noexcept {
  std::size_t i = t.size() > 0 && t[0] == '-' ? 1 : 0;
  const std::size_t digits = t.size() - i;
  if (digits == 0 || digits > 15) return false;
  if (t[i] == '0') return digits == 1;
  for (; i < t.size(); ++i)
    if (!is_digit(t[i])) return false;
  return true;
}

}  // namespace

bool utf16_name_less(std::string_view a, std::string_view b) noexcept {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  std::size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  if (i == n) return a.size() < b.size();
  const auto x = static_cast<unsigned char>(a[i]);
  const auto y = static_cast<unsigned char>(b[i]);
  // Both differ at a character start (the bytes before are equal). UTF-8
  // byte order is code-point order, which UTF-16 order follows except that
  // characters above U+FFFF (lead bytes F0-F4, high surrogates D800-DBFF)
  // come before U+E000-U+FFFF (lead bytes EE, EF).
  if (x >= 0xEE && y >= 0xEE) {
    const bool x_supplementary = x >= 0xF0;
    const bool y_supplementary = y >= 0xF0;
    if (x_supplementary != y_supplementary) return x_supplementary;
  }
  return x < y;
}

namespace {

// ECMAScript Number::toString layout of the value 0.d1..dk x 10^n (k >= 1,
// d1 != 0, dk != 0), that is 10^(n-1) <= value < 10^n.
template <class Out>
void append_es6_digits(Out& out, const char* digits, int k, int n) {
  if (k <= n && n <= 21) {
    out.append(digits, static_cast<std::size_t>(k));
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out.append(digits, static_cast<std::size_t>(n));
    out.push_back('.');
    out.append(digits + n, static_cast<std::size_t>(k - n));
  } else if (-6 < n && n <= 0) {
    out.append("0.", 2);
    out.append(static_cast<std::size_t>(-n), '0');
    out.append(digits, static_cast<std::size_t>(k));
  } else {
    out.push_back(digits[0]);
    if (k > 1) {
      out.push_back('.');
      out.append(digits + 1, static_cast<std::size_t>(k - 1));
    }
    out.push_back('e');
    out.push_back(n - 1 >= 0 ? '+' : '-');
    char exp_buf[8];
    const auto er = std::to_chars(exp_buf, exp_buf + sizeof exp_buf, n - 1 >= 0 ? n - 1 : 1 - n);
    out.append(exp_buf, static_cast<std::size_t>(er.ptr - exp_buf));
  }
}

// A decimal text with at most 15 significant digits well inside the normal
// range denotes a double whose shortest round-trip digits are exactly those
// digits (any two such decimals are distinct doubles), so it is formatted
// without a binary conversion. False when the text does not qualify.
template <class Out>
bool append_short_decimal(Out& out, std::string_view t) {
  constexpr int kMaxDigits = 15;
  std::size_t i = 0;
  const bool negative = i < t.size() && t[i] == '-';
  if (negative) ++i;
  char digits[kMaxDigits];
  int k = 0;              // significant digits kept
  int pending_zeros = 0;  // zeros after the last non-zero digit
  int n = 0;              // decimal exponent so far
  bool seen_nonzero = false;
  const std::size_t int_start = i;
  for (; i < t.size() && is_digit(t[i]); ++i) {
    if (t[i] == '0') {
      if (seen_nonzero) ++pending_zeros, ++n;
      continue;
    }
    if (!seen_nonzero) seen_nonzero = true;
    if (k + pending_zeros + 1 > kMaxDigits) return false;
    for (; pending_zeros > 0; --pending_zeros) digits[k++] = '0';
    digits[k++] = t[i];
    ++n;
  }
  if (i == int_start) return false;
  if (i < t.size() && t[i] == '.') {
    ++i;
    const std::size_t frac_start = i;
    for (; i < t.size() && is_digit(t[i]); ++i) {
      if (t[i] == '0') {
        if (seen_nonzero)
          ++pending_zeros;
        else
          --n;
        continue;
      }
      seen_nonzero = true;
      if (k + pending_zeros + 1 > kMaxDigits) return false;
      for (; pending_zeros > 0; --pending_zeros) digits[k++] = '0';
      digits[k++] = t[i];
    }
    if (i == frac_start) return false;
  }
  int exponent = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) exp_negative = t[i++] == '-';
    const std::size_t exp_start = i;
    for (; i < t.size() && is_digit(t[i]); ++i) {
      if (i - exp_start >= 4) return false;
      exponent = exponent * 10 + (t[i] - '0');
    }
    if (i == exp_start) return false;
    if (exp_negative) exponent = -exponent;
  }
  if (i != t.size()) return false;
  if (!seen_nonzero) {
    out.push_back('0');
    return true;
  }
  n += exponent;
  if (n < -290 || n > 300) return false;
  if (negative) out.push_back('-');
  append_es6_digits(out, digits, k, n);
  return true;
}

template <class Out>
void append_double(Out& out, double value) {
  if (value == 0) {
    out.push_back('0');
    return;
  }
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e(+|-)xx.
  char buf[40];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const char* p = buf;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  char digits[24];
  int k = 0;
  digits[k++] = *p++;
  if (*p == '.') {
    ++p;
    while (*p != 'e') digits[k++] = *p++;
  }
  ++p;  // 'e'
  const bool negative_exponent = *p == '-';
  ++p;  // sign
  int e = 0;
  for (; p < res.ptr; ++p) e = e * 10 + (*p - '0');
  if (negative_exponent) e = -e;
  append_es6_digits(out, digits, k, e + 1);
}

template <class Out>
tl::expected<void, JcsNumberError> append_number(Out& out, std::string_view text) {
  if (is_short_integer(text)) {
    if (text == "-0")
      out.push_back('0');
    else
      out.append(text.data(), text.size());
    return {};
  }
  if (append_short_decimal(out, text)) return {};
  double value = 0;
  const char* first = text.data();
  const char* last = first + text.size();
  const auto res = std::from_chars(first, last, value);
  if (res.ptr != last || (res.ec != std::errc() && res.ec != std::errc::result_out_of_range))
    return tl::unexpected(JcsNumberError::InvalidLiteral{});
  if (res.ec == std::errc::result_out_of_range) {
    if (too_large(text)) return tl::unexpected(JcsNumberError::InvalidValue{});
    value = 0;  // below the smallest subnormal
  }
  if (!std::isfinite(value)) return tl::unexpected(JcsNumberError::InvalidValue{});
  append_double(out, value);
  return {};
}

// Room for the longest number form, whatever the text's length: at most a
// sign, 21 digits and a point, or 17 digits with "0.00000" or an exponent.
struct NumberBuffer {
  char data[64];
  std::size_t size = 0;
  void push_back(char c) { data[size++] = c; }
  void append(const char* p, std::size_t n) {
    std::memcpy(data + size, p, n);
    size += n;
  }
  void append(std::size_t n, char c) {
    std::memset(data + size, c, n);
    size += n;
  }
};

struct JcsForm {
  std::optional<JcsNumberError> error;

  static bool name_less(std::string_view a, std::string_view b) noexcept { return utf16_name_less(a, b); }
  void string(detail::Sink& out, std::string_view s) { detail::write_json_string<false>(out, s); }
  bool number(detail::Sink& out, std::string_view text) {
    NumberBuffer buf;
    auto r = append_number(buf, text);
    if (!r) return error = r.error(), false;
    out.append(buf.data, buf.size);
    return true;
  }
};

}  // namespace

void append_es6_number(std::string& out, double value) { append_double(out, value); }

std::string JcsNumberErrorCases::InvalidValue::message() const { return "invalid float value"; }
std::string JcsNumberErrorCases::InvalidLiteral::message() const { return "invalid float literal"; }
std::string JcsNumberError::message() const { return common::case_message(*this); }

tl::expected<void, JcsNumberError> append_jcs_number(std::string& out, std::string_view text) {
  return append_number(out, text);
}

CheckResult<std::string> canonicalize_jcs(const common::json::Value& value) {
  std::string out;
  out.reserve(128);
  JcsForm form;
  bool ok;
  {
    detail::Sink sink(out);
    detail::CanonicalWalk<JcsForm> walk(form);
    ok = walk.write(sink, value);
  }
  if (!ok) return integrity_failure("JCS canonicalization failed: " + form.error->message());
  return out;
}

}  // namespace verification
