/*
 * Decodes, encodes, checks and trims UTF-8 text held in byte strings. The decoding functions take
 * ASCII bytes on a short path and pass other bytes to one strict sequence decoder, whose result of
 * 0 means malformed. Callers differ in what they do with that 0: the validity check fails, while
 * the lossy decoder yields a replacement and steps on, which the repair and trim loops build on.
 */
#include "common/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace common::utf8 {

namespace {

// Length of the well-formed sequence at text[i] (a byte >= 0x80) and its code
// point, or 0 when malformed.
std::size_t decode_sequence(std::string_view text, std::size_t i, char32_t& cp) noexcept {
  const auto c = static_cast<unsigned char>(text[i]);
  std::size_t len = 0;
  // C0 and C1 could only start overlong forms, and F5 and above would exceed 0x10FFFF, so they
  // fall to the last branch along with stray continuation bytes.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1Fu;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0Fu;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07u;
  } else {
    return 0;
  }
  if (text.size() - i < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3Fu);
  }
  // A two-byte form needs no check, since C2 already gives at least 0x80. E0 80 80 decodes to 0
  // and is refused as overlong; ED A0 80 gives 0xD800, a surrogate.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return len;
}

}  // namespace

std::size_t decode_at(std::string_view text, std::size_t i, char32_t& cp) noexcept {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  return decode_sequence(text, i, cp);
}

char32_t decode_lossy(std::string_view text, std::size_t& i) noexcept {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  char32_t cp = 0;
  const std::size_t len = decode_sequence(text, i, cp);
  if (len == 0) {
    // Stepping one byte guarantees progress and lets decoding resume at the next byte: a text
    // ending in the cut-off E2 82 yields two replacements.
    ++i;
    return kReplacement;
  }
  i += len;
  return cp;
}

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_valid(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    // Eight ASCII bytes at a time.
    if (text.size() - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, sizeof word);
      // The mask tests the top bit of each byte, so the machine's byte order does not matter.
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t len = decode_sequence(text, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string to_valid(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) append(out, decode_lossy(text, i));
  return out;
}

std::string_view trim_white_space(std::string_view text) noexcept {
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    if (!is_white_space(decode_lossy(text, i))) {
      // `begin` equal to the text's size means nothing but white space so far. For "  a b " the
      // loop ends with begin 2 and end 5, giving "a b".
      if (begin == text.size()) begin = start;
      end = i;
    }
  }
  return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

}  // namespace common::utf8
