#include "common/display_text.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace common {
namespace {

// Length of the UTF-8 sequence starting with `lead`, or 0 when `lead` cannot
// start one.
std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 0;
}

}  // namespace

std::string_view echo_prefix(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t cut = limit;
  // Back to the start of the character the cut would split.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

std::string clipped_echo(std::string_view text, std::size_t limit) {
  const std::string_view kept = echo_prefix(text, limit);
  if (kept.size() == text.size()) return std::string(text);
  return fmt::format("{}… ({} bytes)", kept, text.size());
}

namespace {

// Appends the prefix of `text` that an error shows, its control characters
// (C0, DEL, C1) escaped; with `escape_quotes`, '"' and '\\' too.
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
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
      ++i;
      continue;
    }
    // C1 controls arrive as the two bytes C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        out += fmt::format("\\u{{{:x}}}", next);
        i += 2;
        continue;
      }
    }
    const std::size_t n = std::max<std::size_t>(1, utf8_length(c));
    out.append(text.substr(i, n));
    i += n;
  }
}

}  // namespace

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
