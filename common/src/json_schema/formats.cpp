/*
 * Maps the name of a JSON Schema format to a function that tests a whole string for it.
 * format_check looks the name up in kChecks and hands back a plain function pointer. The checks
 * keep no state and build on each other: is_date_time splits its text for is_date and is_time, and
 * is_email passes address literals to the IP checks. Those that walk the text with a shared index
 * also demand that it ends at the end of the string, so trailing characters fail.
 */
#include "json_schema/formats.hpp"

#include <array>
#include <cstdint>
#include <utility>

#include "common/utf8.hpp"
#include "json_schema/regex.hpp"

namespace common::json_schema::detail {

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }
bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool hexdig(char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Reads exactly n digits at s[i] as a number.
bool read_digits(std::string_view s, std::size_t& i, std::size_t n, int& out) {
  // Leaves i alone on failure and moves it by n only after all digits are read. A longer run of
  // digits is no error here; the caller meets the extra digit when it looks for the next
  // separator.
  if (i + n > s.size()) return false;
  out = 0;
  for (std::size_t k = 0; k < n; ++k) {
    if (!digit(s[i + k])) return false;
    out = out * 10 + (s[i + k] - '0');
  }
  i += n;
  return true;
}

bool leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// RFC 3339 full-date.
bool is_date(std::string_view s) {
  std::size_t i = 0;
  int y = 0, m = 0, d = 0;
  // The bounds test before each s[i++] keeps the read inside the string, and the final i !=
  // s.size() rejects trailing text.
  if (!read_digits(s, i, 4, y) || i >= s.size() || s[i++] != '-' || !read_digits(s, i, 2, m) || i >= s.size() ||
      s[i++] != '-' || !read_digits(s, i, 2, d) || i != s.size())
    return false;
  // February is listed with 29 days, so 2023-02-29 passes the table and is turned down by the
  // leap-year test in the return, while 2024-02-29 passes both.
  static constexpr std::array<int, 12> kDays{31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1 || d > kDays[static_cast<std::size_t>(m - 1)]) return false;
  return !(m == 2 && d == 29 && !leap_year(y));
}

// RFC 3339 full-time (a leap second only at 23:59:60 UTC).
bool is_time(std::string_view s) {
  std::size_t i = 0;
  int h = 0, mi = 0, se = 0;
  if (!read_digits(s, i, 2, h) || i >= s.size() || s[i++] != ':' || !read_digits(s, i, 2, mi) || i >= s.size() ||
      s[i++] != ':' || !read_digits(s, i, 2, se))
    return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    // At least one digit has to follow the dot, so 12:00:00.Z fails.
    const std::size_t start = i;
    while (i < s.size() && digit(s[i])) ++i;
    if (i == start) return false;
  }
  // The offset is mandatory: a bare 12:00:00 fails here.
  if (i >= s.size()) return false;
  int oh = 0, om = 0, sign = 0;
  if (s[i] == 'z' || s[i] == 'Z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    sign = s[i] == '+' ? 1 : -1;
    ++i;
    if (!read_digits(s, i, 2, oh) || i >= s.size() || s[i++] != ':' || !read_digits(s, i, 2, om)) return false;
    if (oh > 23 || om > 59) return false;
  } else {
    return false;
  }
  // Second 60 gets through here at any valid hour and minute; the block below settles whether it
  // is a leap second.
  if (i != s.size() || h > 23 || mi > 59 || se > 60) return false;
  if (se == 60) {
    // The UTC time of a leap second is 23:59:60.
    int minutes = h * 60 + mi - sign * (oh * 60 + om);
    // C++ % keeps the sign of a negative dividend, hence the added 1440. 15:59:60-08:00 gives 959
    // + 480 = 1439 and passes; 00:29:60+00:30 gives -1, which wraps to 1439 and passes too.
    minutes = ((minutes % 1440) + 1440) % 1440;
    return minutes == 23 * 60 + 59;
  }
  return true;
}

bool is_date_time(std::string_view s) {
  // is_date needs exactly ten characters, so the T can only sit at index 10. A space in its place
  // fails.
  const auto t = s.find_first_of("Tt");
  return t != std::string_view::npos && is_date(s.substr(0, t)) && is_time(s.substr(t + 1));
}

// ISO 8601 duration as RFC 3339 appendix A writes it.
bool is_duration(std::string_view s) {
  if (s.size() < 2 || s[0] != 'P') return false;
  std::size_t i = 1;
  // Reads pairs of a number and a unit. next_unit is one past the last unit found, which forces
  // the order and forbids repeats: in P1M1Y the M sets it to 2, and Y at position 0 fails. With no
  // digits at all it returns true and leaves any unset, so the caller has to test that flag.
  auto unit_run = [&](std::string_view units, bool& any) {
    std::size_t next_unit = 0;
    while (i < s.size() && digit(s[i])) {
      while (i < s.size() && digit(s[i])) ++i;
      if (i >= s.size()) return false;
      const auto pos = units.find(s[i]);
      if (pos == std::string_view::npos || pos < next_unit) return false;
      next_unit = pos + 1;
      ++i;
      any = true;
    }
    return true;
  };
  bool any_date = false;
  bool any_time = false;
  if (!unit_run("YMWD", any_date)) return false;
  if (i < s.size() && s[i] == 'T') {
    ++i;
    // A T promises at least one time unit, so P1DT fails.
    if (!unit_run("HMS", any_time) || !any_time) return false;
  }
  if (i != s.size() || (!any_date && !any_time)) return false;
  // Weeks do not combine with other units.
  if (s.find('W') != std::string_view::npos && (s.size() != s.find('W') + 1 || any_time)) return false;
  // The test above leaves W as the last character with no time part; demanding plain digits before
  // it lets P2W through and stops P1Y2W.
  if (s.find('W') != std::string_view::npos) {
    for (char c : s.substr(1, s.size() - 2))
      if (!digit(c)) return false;
  }
  return true;
}

bool is_ipv4(std::string_view s) {
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    const std::size_t start = i;
    int v = 0;
    while (i < s.size() && digit(s[i]) && i - start < 3) v = v * 10 + (s[i++] - '0');
    // Covers an empty part, a value over 255 and a leading zero: 0 passes, 01 does not. Reading
    // stops after three digits, so a fourth one fails the dot test below.
    if (i == start || v > 255 || (i - start > 1 && s[start] == '0')) return false;
    ++parts;
    if (i == s.size()) break;
    if (s[i] != '.' || parts == 4) return false;
    ++i;
  }
  return parts == 4;
}

bool is_ipv6(std::string_view s) {
  if (s.empty()) return false;
  int groups = 0;
  bool compressed = false;
  std::size_t i = 0;
  if (s.starts_with("::")) {
    compressed = true;
    i = 2;
    if (i == s.size()) return true;
  } else if (s[0] == ':') {
    return false;
  }
  while (i < s.size()) {
    // Up to five hex digits are taken, so that an overlong group shows up as a length above 4.
    const std::size_t start = i;
    while (i < s.size() && hexdig(s[i]) && i - start < 5) ++i;
    if (i < s.size() && s[i] == '.') {
      // A trailing dotted IPv4 part counts as two groups.
      if (!is_ipv4(s.substr(start))) return false;
      groups += 2;
      i = s.size();
      break;
    }
    if (i == start || i - start > 4) return false;
    ++groups;
    if (i == s.size()) break;
    if (s[i] != ':') return false;
    ++i;
    // A second colon makes the one permitted ::, which may also end the text; a single colon at
    // the end fails.
    if (i < s.size() && s[i] == ':') {
      if (compressed) return false;
      compressed = true;
      ++i;
      if (i == s.size()) break;
    } else if (i == s.size()) {
      return false;
    }
  }
  return compressed ? groups < 8 : groups == 8;
}

// RFC 1123 host name: dot-separated labels of letters, digits and inner hyphens.
bool is_hostname(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  std::size_t start = 0;
  while (true) {
    const auto dot = s.find('.', start);
    const std::string_view label = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    // The empty test covers leading, trailing and doubled dots, and has to come before front() and
    // back().
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!(alpha(c) || digit(c) || c == '-')) return false;
    if (label.size() >= 4 && label[2] == '-' && label[3] == '-' && !label.starts_with("xn")) return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

// RFC 5321 mailbox: a dot-atom or quoted local part, then a host name or an
// address literal.
bool is_email(std::string_view s) {
  // Splits at the last @, so a quoted local part may hold one itself. The test below also makes
  // both halves non-empty, which front() and back() rely on.
  const auto at = s.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == s.size()) return false;
  const std::string_view local = s.substr(0, at);
  const std::string_view domain = s.substr(at + 1);
  if (local.size() >= 2 && local.front() == '"' && local.back() == '"') {
    for (std::size_t i = 1; i + 1 < local.size(); ++i) {
      if (local[i] == '\\') {
        ++i;
        continue;
      }
      if (local[i] == '"') return false;
    }
  } else {
    if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos) return false;
    for (char c : local)
      if (!(alpha(c) || digit(c) || std::string_view("!#$%&'*+-/=?^_`{|}~.").find(c) != std::string_view::npos))
        return false;
  }
  if (domain.front() == '[' && domain.back() == ']') {
    const std::string_view literal = domain.substr(1, domain.size() - 2);
    if (literal.starts_with("IPv6:")) return is_ipv6(literal.substr(5));
    return is_ipv4(literal);
  }
  return is_hostname(domain);
}

// Looks at the layout alone: 32 hex digits with dashes at four fixed places. Version and variant
// digits are not examined.
bool is_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !hexdig(s[i])) return false;
  }
  return true;
}

bool is_json_pointer(std::string_view s) {
  if (s.empty()) return true;
  if (s[0] != '/') return false;
  // A ~ may appear only as ~0 or ~1, so one at the very end fails.
  for (std::size_t i = 0; i < s.size(); ++i)
    if (s[i] == '~' && (i + 1 >= s.size() || (s[i + 1] != '0' && s[i + 1] != '1'))) return false;
  return true;
}

bool is_relative_json_pointer(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && digit(s[i])) ++i;
  if (i == 0 || (i > 1 && s[0] == '0')) return false;
  // An optional index shift such as +1 or -2 may follow the level count, with the same ban on
  // leading zeros.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    const std::size_t start = ++i;
    while (i < s.size() && digit(s[i])) ++i;
    if (i == start || (i - start > 1 && s[start] == '0')) return false;
  }
  const std::string_view rest = s.substr(i);
  return rest == "#" || is_json_pointer(rest);
}

// On a percent escape i moves to its second hex digit, and the caller's ++i then steps past it.
// Bytes from 0x80 up fail, so non-ASCII text has to be percent-encoded.
bool uri_char_ok(std::string_view s, std::size_t& i) {
  const char c = s[i];
  if (c == '%') {
    if (i + 2 >= s.size() || !hexdig(s[i + 1]) || !hexdig(s[i + 2])) return false;
    i += 2;
    return true;
  }
  if (static_cast<unsigned char>(c) >= 0x80) return false;
  return alpha(c) || digit(c) || std::string_view("-._~:/?#[]@!$&'()*+,;=").find(c) != std::string_view::npos;
}

// Checks the characters and allows at most one #; it does not split the text into components.
bool is_uri_reference(std::string_view s) {
  const auto hash = s.find('#');
  if (hash != std::string_view::npos && s.find('#', hash + 1) != std::string_view::npos) return false;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (!uri_char_ok(s, i)) return false;
  return true;
}

bool is_uri(std::string_view s) {
  const auto colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0 || !alpha(s[0])) return false;
  for (std::size_t i = 1; i < colon; ++i)
    if (!(alpha(s[i]) || digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) return false;
  if (!is_uri_reference(s)) return false;
  // A bracket may only enclose an IP literal host.
  const std::string_view rest = s.substr(colon + 1);
  if (rest.starts_with("//")) {
    // For //u@h:1/p the authority is u@h:1 and the host part h:1, port included.
    const auto end = rest.find_first_of("/?#", 2);
    const std::string_view authority = rest.substr(2, end == std::string_view::npos ? rest.npos : end - 2);
    const std::string_view host =
        authority.substr(authority.find('@') == std::string_view::npos ? 0 : authority.find('@') + 1);
    if (host.find('[') != std::string_view::npos && !host.starts_with("[")) return false;
  }
  return rest.find_first_of("[]") == std::string_view::npos || rest.starts_with("//[");
}

// Valid here means that the Regex class can compile the pattern, so its dialect decides.
bool is_regex(std::string_view s) { return Regex::compile(s).has_value(); }

// The size is written by hand and has to grow with the list. Names match exactly, case included.
constexpr std::array<std::pair<std::string_view, FormatCheck>, 14> kChecks{{
    {"date-time", is_date_time},
    {"date", is_date},
    {"time", is_time},
    {"duration", is_duration},
    {"email", is_email},
    {"hostname", is_hostname},
    {"ipv4", is_ipv4},
    {"ipv6", is_ipv6},
    {"uri", is_uri},
    {"uri-reference", is_uri_reference},
    {"uuid", is_uuid},
    {"json-pointer", is_json_pointer},
    {"relative-json-pointer", is_relative_json_pointer},
    {"regex", is_regex},
}};

}  // namespace

FormatCheck format_check(std::string_view name) noexcept {
  for (const auto& [known, check] : kChecks)
    if (known == name) return check;
  return nullptr;
}

}  // namespace common::json_schema::detail
