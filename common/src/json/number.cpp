/*
 * Turns JSON number texts into typed values and prints numbers back. Each conversion to a target
 * type first runs classify_number, then switches on the kind: a kind the target accepts is
 * range-checked or cast, another becomes an error, and out_of_range falls out of the switch to one
 * shared syntax error. Printing appends to the caller's string and shares no state with parsing.
 */
#include "json/number.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace common::json::detail {

namespace {

double parse_double(std::string_view text, bool& overflow) noexcept {
  overflow = false;
  double d = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  (void)ptr;
  if (ec == std::errc::result_out_of_range) {
    // from_chars reports underflow and overflow alike; strtod tells them apart.
    std::string copy(text);
    // from_chars leaves `d` unset on a range error, and strtod needs a terminated string, hence
    // the copy. "1e400" comes back infinite and sets `overflow`; "1e-400" comes back as zero and
    // does not.
    d = std::strtod(copy.c_str(), nullptr);
    overflow = std::isinf(d);
  }
  return d;
}

}  // namespace

NumberClass classify_number(std::string_view text) noexcept {
  NumberClass n{NumberClass::floating};
  const bool integer = text.find_first_of(".eE") == std::string_view::npos;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (integer) {
    // Reads the first character unchecked, so the text must not be empty.
    if (text[0] == '-') {
      std::int64_t i = 0;
      auto [ptr, ec] = std::from_chars(first, last, i);
      if (ec == std::errc() && ptr == last) {
        // An integer cannot hold negative zero, so "-0" keeps the floating kind and its sign.
        if (i == 0) {
          n.d = -0.0;
          return n;
        }
        n.kind = NumberClass::signed_integer;
        n.i = i;
        return n;
      }
    } else {
      std::uint64_t u = 0;
      auto [ptr, ec] = std::from_chars(first, last, u);
      if (ec == std::errc() && ptr == last) {
        n.kind = NumberClass::unsigned_integer;
        n.u = u;
        return n;
      }
    }
  }
  // Integers too wide for 64 bits also arrive here: 18446744073709551616, one above the unsigned
  // maximum, becomes a double.
  bool overflow = false;
  n.d = parse_double(text, overflow);
  if (overflow) n.kind = NumberClass::out_of_range;
  return n;
}

Result<std::uint64_t> number_to_unsigned(std::string_view text, std::uint64_t max, std::string_view name) {
  const NumberClass n = classify_number(text);
  switch (n.kind) {
    case NumberClass::unsigned_integer:
      if (n.u <= max) return n.u;
      return tl::unexpected(invalid_value(Unexpected::unsigned_integer(n.u), name));
    case NumberClass::signed_integer: return tl::unexpected(invalid_value(Unexpected::signed_integer(n.i), name));
    case NumberClass::floating: return tl::unexpected(invalid_type(Unexpected::floating(n.d), name));
    case NumberClass::out_of_range: break;
  }
  return tl::unexpected(syntax_error(Syntax::number_out_of_range));
}

Result<std::int64_t> number_to_signed(std::string_view text, std::int64_t min, std::int64_t max,
                                      std::string_view name) {
  const NumberClass n = classify_number(text);
  switch (n.kind) {
    case NumberClass::unsigned_integer:
      // `max` must not be negative, or the cast would turn it into a huge bound. Passing the check
      // also makes the cast of `n.u` lossless.
      if (n.u <= static_cast<std::uint64_t>(max)) return static_cast<std::int64_t>(n.u);
      return tl::unexpected(invalid_value(Unexpected::unsigned_integer(n.u), name));
    case NumberClass::signed_integer:
      if (n.i >= min && n.i <= max) return n.i;
      return tl::unexpected(invalid_value(Unexpected::signed_integer(n.i), name));
    case NumberClass::floating: return tl::unexpected(invalid_type(Unexpected::floating(n.d), name));
    case NumberClass::out_of_range: break;
  }
  return tl::unexpected(syntax_error(Syntax::number_out_of_range));
}

Result<double> number_to_double(std::string_view text) {
  const NumberClass n = classify_number(text);
  switch (n.kind) {
    // Integers above 2^53 may be rounded here.
    case NumberClass::unsigned_integer: return static_cast<double>(n.u);
    case NumberClass::signed_integer: return static_cast<double>(n.i);
    case NumberClass::floating: return n.d;
    case NumberClass::out_of_range: break;
  }
  return tl::unexpected(syntax_error(Syntax::number_out_of_range));
}

void append_double(std::string& out, double v) {
  if (v == 0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  // Shortest round-trip digits, then laid out as Rust's ryu does.
  char buf[32];
  // The longest output, such as -1.7976931348623157e+308, takes 24 characters, so the buffer
  // suffices.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  (void)ec;
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e_at = sci.find('e');
  std::string digits;
  digits.reserve(17);
  for (char c : sci.substr(0, e_at))
    if (c != '.') digits.push_back(c);
  int exp10 = 0;
  std::string_view exp_text = sci.substr(e_at + 1);
  // from_chars does not accept a leading plus sign.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);

  const int length = static_cast<int>(digits.size());
  // The value equals `digits` times 10^k. For 12.5 the digits are "125" and exp10 is 1, so k is -1
  // and kk is 2, the count of digits before the point.
  const int k = exp10 - length + 1;
  const int kk = length + k;  // 10^(kk-1) <= v < 10^kk
  // 1e15 has kk 16 and prints as 1000000000000000.0; 1e16 has kk 17 and takes the exponent form.
  if (0 <= k && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(kk - length), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    // 1e-5 has kk -4, so four zeros precede the digit: 0.00001. 1e-6 has kk -5 and prints as 1e-6.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    append_int64(out, kk - 1);
  }
}

// The digits go in by pointer and count: append(first, last) over them is a
// general replace at the end, several times the instructions of an append.
void append_int64(std::string& out, std::int64_t v) {
  // The longest value, -9223372036854775808, needs 20 characters.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, static_cast<std::size_t>(end - buf));
}

void append_uint64(std::string& out, std::uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, static_cast<std::size_t>(end - buf));
}

}  // namespace common::json::detail
