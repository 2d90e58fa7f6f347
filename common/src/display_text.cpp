#include "common/display_text.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "common/utf8.hpp"

namespace common {

std::string_view echo_prefix(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // The cut goes back to the start of a well-formed character that the limit
  // would split, which starts at most three bytes before it. A byte at the
  // limit that belongs to no such character (a stray continuation byte)
  // splits nothing, and the cut stays, so the character before it is kept.
  for (std::size_t back = 1; back <= 3 && back <= limit; ++back) {
    char32_t cp = 0;
    const std::size_t n = utf8::decode_at(text, limit - back, cp);
    if (n > back) return text.substr(0, limit - back);
    if (n != 0) break;  // a whole character ends at or before the limit
  }
  return text.substr(0, limit);
}

std::string clipped_echo(std::string_view text, std::size_t limit) {
  const std::string_view kept = echo_prefix(text, limit);
  if (kept.size() == text.size()) return std::string(text);
  return fmt::format("{}… ({} bytes)", kept, text.size());
}

namespace {

// Appends `text` as an error shows it: its control characters (C0, DEL, C1)
// escaped, and each byte that starts no well-formed UTF-8 sequence written
// \x{hex} (a lead byte whose continuation is missing among them, so the
// byte after it is judged on its own); with `escape_quotes`, '"' and '\\'
// too. What it appends is UTF-8 whatever `text` holds.
void append_shown(std::string& out, std::string_view text, bool escape_quotes) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const char* escape = nullptr;
    switch (c) {
      case '"': escape = escape_quotes ? "\\\"" : nullptr; break;
      case '\\': escape = escape_quotes ? "\\\\" : nullptr; break;
      case '\n': escape = "\\n"; break;
      case '\r': escape = "\\r"; break;
      case '\t': escape = "\\t"; break;
      case '\0': escape = "\\0"; break;
      default: break;
    }
    if (escape != nullptr) {
      out += escape;
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t n = utf8::decode_at(text, i, cp);
    if (n == 0) {
      out += fmt::format("\\x{{{:x}}}", c);
      ++i;
      continue;
    }
    // C0, DEL and the C1 controls (two bytes, C2 80 to C2 9F).
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
}

}  // namespace

std::string shown_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_shown(out, text, false);
  return out;
}

std::string shown_echo(std::string_view text) {
  const std::string_view kept = echo_prefix(text, kEchoLimit);
  std::string out;
  out.reserve(kept.size());
  append_shown(out, kept, false);
  if (kept.size() != text.size()) out += fmt::format("… ({} bytes)", text.size());
  return out;
}

std::string debug_quoted(std::string_view text) {
  const std::string_view kept = echo_prefix(text, kEchoLimit);
  std::string out;
  out.reserve(kept.size() + 2);
  out += '"';
  append_shown(out, kept, true);
  out += '"';
  if (kept.size() != text.size()) out += fmt::format("… ({} bytes)", text.size());
  return out;
}

std::string debug_quoted_list(std::span<const std::string> items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ", ";
    out += debug_quoted(items[i]);
  }
  out += ']';
  return out;
}

std::string debug_quoted_optional(const std::optional<std::string>& text) {
  return text ? "Some(" + debug_quoted(*text) + ")" : std::string("None");
}

std::string display_decimal(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Fixed notation of the shortest round-trip digits: at most 309 integer
  // digits plus 1074 fraction digits for subnormals.
  std::array<char, 1100> buffer{};
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", value);
  return std::string(buffer.data(), end);
}

std::string display_utc(const UtcTime& t) {
  std::string text = format_rfc3339(t);
  // format_rfc3339 ends in "Z" and separates date and time with the only "T".
  const auto t_pos = text.find('T');
  if (t_pos != std::string::npos) text[t_pos] = ' ';
  if (!text.empty() && text.back() == 'Z') text.pop_back();
  text += " UTC";
  return text;
}

}  // namespace common
