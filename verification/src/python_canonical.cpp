#include "verification/python_canonical.hpp"

#include <array>
#include <cstdint>
#include <string_view>

#include "canonical_walk.hpp"

namespace verification {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// 0: copied as is; otherwise the letter after the backslash ('u' for a \u
// escape, which every byte from 0x7F up also takes).
constexpr auto make_escape_table() {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  for (int c = 0x7F; c < 0x100; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}
constexpr auto kEscape = make_escape_table();

void append_u_escape(std::string& out, std::uint32_t unit) {
  const char e[6] = {'\\', 'u', kHex[(unit >> 12) & 0xF], kHex[(unit >> 8) & 0xF],
                     kHex[(unit >> 4) & 0xF], kHex[unit & 0xF]};
  out.append(e, 6);
}

// Decodes the UTF-8 sequence at s[i] (a byte >= 0x80, or 0x7F); advances i.
// A malformed sequence gives U+FFFD for its first byte.
std::uint32_t decode_non_ascii(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len;
  std::uint32_t cp;
  std::uint32_t min;
  if (b0 < 0x80) {
    ++i;
    return b0;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return 0xFFFD;
  }
  if (i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  for (std::size_t j = 1; j < len; ++j) {
    const auto b = static_cast<unsigned char>(s[i + j]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return cp;
}

void write_ascii_string(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    const char e = kEscape[c];
    if (e == 0) {
      ++i;
      continue;
    }
    out.append(s.data() + run, i - run);
    if (e != 'u') {
      out.push_back('\\');
      out.push_back(e);
      ++i;
    } else {
      const std::uint32_t cp = decode_non_ascii(s, i);
      if (cp >= 0x10000) {
        append_u_escape(out, 0xD800 + ((cp - 0x10000) >> 10));
        append_u_escape(out, 0xDC00 + (cp & 0x3FF));
      } else {
        append_u_escape(out, cp);
      }
    }
    run = i;
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

struct PythonForm {
  static bool name_less(std::string_view a, std::string_view b) noexcept { return a < b; }
  void string(std::string& out, std::string_view s) { write_ascii_string(out, s); }
  bool number(std::string& out, std::string_view text) {
    out.append(text);
    return true;
  }
};

constexpr std::array<std::string_view, 2> kSignatureMembers{"signature", "signature_pqc"};

}  // namespace

void write_canonical_json(std::string& out, const common::json::Value& value) {
  PythonForm form;
  detail::CanonicalWalk<PythonForm> walk(form);
  walk.write(out, value);
}

std::string to_canonical_bytes(const common::json::Value& value) {
  std::string out;
  out.reserve(256);
  write_canonical_json(out, value);
  return out;
}

std::string canonicalize_envelope_for_signing(const common::json::Value& value) {
  std::string out;
  out.reserve(256);
  PythonForm form;
  detail::CanonicalWalk<PythonForm> walk(form);
  walk.write(out, value, kSignatureMembers);
  return out;
}

}  // namespace verification
