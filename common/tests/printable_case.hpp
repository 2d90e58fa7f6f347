// A table case's text as GoogleTest prints it, and so as CTest names the case:
// quoted, printable ASCII as is, every other byte, the blank, quote and
// backslash escaped, so that each name is one word of plain ASCII on every
// run (CTest's record of test costs splits its lines at blanks).
#pragma once

#include <ostream>
#include <string_view>

inline void print_case_text(std::string_view text, std::ostream* os) {
  static constexpr char kHex[] = "0123456789abcdef";
  *os << '"';
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\')
      *os << '\\' << ch;
    else if (c > 0x20 && c < 0x7F)
      *os << ch;
    else
      *os << "\\x" << kHex[c >> 4] << kHex[c & 15];
  }
  *os << '"';
}
