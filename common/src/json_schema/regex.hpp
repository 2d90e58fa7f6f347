#pragma once

// Regular expressions of the ECMA-262 dialect, matched with PCRE2. The
// pattern is first rewritten into PCRE2 syntax with the same meaning:
//  - \d \w \b and their negations stay ASCII (PCRE2 without UCP agrees);
//  - \s and \S become explicit classes of ECMA-262's white space and line
//    terminators (PCRE2's \s is ASCII only);
//  - "." matches anything but \n, \r, U+2028 and U+2029;
//  - "$" matches at the very end only, "[^]" anything, "[]" nothing;
//  - \v is U+000B, \0 is U+0000, \uXXXX (surrogate pairs joined) and \u{X}
//    are code points, \cX a control character, \p{...} a Unicode property;
//  - matching is by code point (the strings are UTF-8).
// What PCRE2 would read differently and ECMA-262 cannot express the same way
// (\S inside a class, unknown letter escapes, legacy octal, possessive
// quantifiers, inline flags and other "(?" groups than the ECMA ones) is
// refused with a message instead of being given another meaning.
//
// A compiled Regex is immutable and may be used by many threads at once.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace common::json_schema::detail {

// The PCRE2 form of an ECMA-262 pattern, or why there is none.
tl::expected<std::string, std::string> translate_ecma_pattern(std::string_view pattern);

class Regex {
 public:
  // `over_limit`: the match gave up after `match_limit` steps of PCRE2's
  // backtracking count; `failed`: the text is not valid UTF-8 (or PCRE2
  // failed otherwise).
  enum class Match { found, not_found, over_limit, failed };

  static tl::expected<std::shared_ptr<const Regex>, std::string> compile(std::string_view pattern);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Searches `text` anywhere (patterns are not anchored), spending at most
  // `match_limit` steps.
  Match search(std::string_view text, std::uint32_t match_limit) const;
  const std::string& source() const noexcept { return source_; }

 private:
  Regex(void* code, std::string source) : code_(code), source_(std::move(source)) {}
  void* code_;  // pcre2_code_8
  std::string source_;
};

}  // namespace common::json_schema::detail
