/*
 * Converts between raw names and the escaped tokens of a JSON pointer, and reads a token as an
 * array index.
 */
#include "json_schema/pointer.hpp"

namespace common::json_schema::detail {

void append_pointer_token(std::string& out, std::string_view token) {
  for (char c : token) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out.push_back(c);
    }
  }
}

std::string escape_pointer_token(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  append_pointer_token(out, token);
  return out;
}

std::vector<std::string> split_pointer(std::string_view pointer) {
  std::vector<std::string> tokens;
  if (pointer.empty()) return tokens;
  std::size_t i = 1;  // skip the leading '/'
  while (true) {
    const auto slash = pointer.find('/', i);
    const std::string_view raw = pointer.substr(i, slash == std::string_view::npos ? pointer.npos : slash - i);
    std::string token;
    for (std::size_t k = 0; k < raw.size(); ++k) {
      // One left-to-right pass, so "~01" gives "~1" and not "/". A "~" before anything but 0 or 1
      // stays as it is.
      if (raw[k] == '~' && k + 1 < raw.size() && (raw[k + 1] == '0' || raw[k + 1] == '1')) {
        token.push_back(raw[k + 1] == '0' ? '~' : '/');
        ++k;
      } else {
        token.push_back(raw[k]);
      }
    }
    tokens.push_back(std::move(token));
    if (slash == std::string_view::npos) break;
    // After a trailing slash i equals the size, so "/a/" gives "a" and then an empty token.
    i = slash + 1;
  }
  return tokens;
}

std::optional<std::size_t> array_index(std::string_view token) noexcept {
  // Eighteen digits stay below 10^18, so the sum cannot overflow a 64-bit size_t. "0" passes, "01"
  // does not.
  if (token.empty() || token.size() > 18 || (token.size() > 1 && token[0] == '0')) return std::nullopt;
  std::size_t n = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  return n;
}

}  // namespace common::json_schema::detail
