/*
 * Turns a raw query string into decoded key/value pairs, and those pairs into a JSON object whose
 * values are all strings. The helpers in query_detail convert single field texts, such as times
 * and page sizes, to typed values and back. A query that cannot be read ends up as the plain-text
 * body built by query_rejection_body.
 */
#include "daskor/read/detection_query.hpp"

#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "common/json_writer.hpp"

namespace daskor::read {

// The tests compare these three texts word for word inside the rejection body.
std::string PageSizeErrorCases::Empty::message() const { return "cannot parse integer from empty string"; }
std::string PageSizeErrorCases::InvalidDigit::message() const { return "invalid digit found in string"; }
std::string PageSizeErrorCases::TooLarge::message() const { return "number too large to fit in target type"; }
std::string PageSizeError::message() const { return common::case_message(*this); }

namespace query_detail {

tl::expected<common::UtcTime, common::TimeParseError> parse_query_time(std::string_view text) {
  return common::parse_rfc3339_utc(text);
}

std::string format_query_time(const common::UtcTime& t) { return common::format_rfc3339(t); }

tl::expected<std::uint32_t, PageSizeError> parse_page_size(std::string_view text) {
  using Refused = tl::unexpected<PageSizeError>;
  std::string_view digits = text;
  // std::from_chars takes no leading plus, so one is dropped here; in "++5" the second plus is
  // then an invalid digit.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return Refused(PageSizeError::Empty{});
  // Checking every character first leaves overflow as the one way the conversion below can fail:
  // 4294967295 passes and 4294967296 is TooLarge.
  for (char c : digits) {
    if (c < '0' || c > '9') return Refused(PageSizeError::InvalidDigit{});
  }
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range || end != digits.data() + digits.size())
    return Refused(PageSizeError::TooLarge{});
  return value;
}

std::string format_page_size(const std::uint32_t& n) { return std::to_string(n); }

}  // namespace query_detail

namespace {

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      // Both digits were checked above, so hex_value cannot give -1 here: "%41" is 4 * 16 + 1 =
      // 65, an "A". An incomplete or non-hex escape is kept as written, so "100%" stays "100%".
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

QueryPairs decode_query_string(std::string_view query) {
  QueryPairs pairs;
  while (!query.empty()) {
    // Splitting comes before decoding, so an escaped separator stays inside its value:
    // "cursor=a%26b%3Dc" gives the value "a&b=c".
    const std::size_t amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.empty()) continue;
    // Only the first "=" splits: "a=b=c" is the key "a" with the value "b=c".
    const std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      pairs.emplace_back(form_decode(part), std::string());
    } else {
      pairs.emplace_back(form_decode(part.substr(0, eq)), form_decode(part.substr(eq + 1)));
    }
  }
  return pairs;
}

std::string query_pairs_to_json(std::span<const std::pair<std::string, std::string>> pairs) {
  std::string out;
  common::json::Writer w(out);
  w.begin_object();
  // Repeated keys are written repeatedly, not merged, so a reader of the JSON can still notice a
  // duplicate.
  for (const auto& [key, value] : pairs) {
    w.key(key);
    w.string(value);
  }
  w.end_object();
  return out;
}

std::string query_rejection_body(const common::json::Error& error) {
  return fmt::format("Failed to deserialize query string: {}", error.message());
}

}  // namespace daskor::read
