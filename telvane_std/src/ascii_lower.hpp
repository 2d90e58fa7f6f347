#pragma once
// Lower-casing of configuration words and device answers: ASCII letters
// only, whatever the process's locale, so that a word reads the same on
// every host. Private to the library's sources.

#include <string>
#include <string_view>

namespace telvane_std::detail {

inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace telvane_std::detail
