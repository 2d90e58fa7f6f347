#include "verification/jcs.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

#include "canonical_walk.hpp"
#include "common/json.hpp"

namespace verification {

namespace {

constexpr std::string_view kInvalidFloatValue = "invalid float value";
constexpr std::string_view kInvalidFloatLiteral = "invalid float literal";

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
      if (t[i] != '0') found = true;
      else --lead;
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

struct JcsForm {
  std::string error;

  static bool name_less(std::string_view a, std::string_view b) noexcept { return utf16_name_less(a, b); }
  void string(std::string& out, std::string_view s) { common::json::write_string(out, s); }
  bool number(std::string& out, std::string_view text) {
    auto r = append_jcs_number(out, text);
    if (r) return true;
    error = std::move(r.error());
    return false;
  }
};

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

void append_es6_number(std::string& out, double value) {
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
  const int n = e + 1;  // 10^(n-1) <= |value| < 10^n

  if (k <= n && n <= 21) {
    out.append(digits, static_cast<std::size_t>(k));
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out.append(digits, static_cast<std::size_t>(n));
    out.push_back('.');
    out.append(digits + n, static_cast<std::size_t>(k - n));
  } else if (-6 < n && n <= 0) {
    out.append("0.");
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
    out.append(exp_buf, er.ptr);
  }
}

tl::expected<void, std::string> append_jcs_number(std::string& out, std::string_view text) {
  if (is_short_integer(text)) {
    if (text == "-0")
      out.push_back('0');
    else
      out.append(text);
    return {};
  }
  double value = 0;
  const char* first = text.data();
  const char* last = first + text.size();
  const auto res = std::from_chars(first, last, value);
  if (res.ptr != last || (res.ec != std::errc() && res.ec != std::errc::result_out_of_range))
    return tl::unexpected(std::string(kInvalidFloatLiteral));
  if (res.ec == std::errc::result_out_of_range) {
    if (too_large(text)) return tl::unexpected(std::string(kInvalidFloatValue));
    value = 0;  // below the smallest subnormal
  }
  if (!std::isfinite(value)) return tl::unexpected(std::string(kInvalidFloatValue));
  append_es6_number(out, value);
  return {};
}

CheckResult<std::string> canonicalize_jcs(const common::json::Value& value) {
  std::string out;
  out.reserve(128);
  JcsForm form;
  detail::CanonicalWalk<JcsForm> walk(form);
  if (!walk.write(out, value)) return integrity_failure("JCS canonicalization failed: " + form.error);
  return out;
}

}  // namespace verification
