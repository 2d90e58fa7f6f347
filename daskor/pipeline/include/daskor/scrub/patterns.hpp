// The personal-data patterns of the trace scrub and the names of the trace
// members that hold free text. Each is built once per process on first use
// and then shared read-only by every thread.
//
// Patterns are PCRE2 with Unicode classes (\w, \d, \s, \b and \p{L} over
// all scripts; bracket ranges stay ASCII), compiled with JIT when the
// platform allows it. A pattern that does not compile is a program fault:
// its first use throws std::logic_error, so a scrub can never pass silently.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/export.hpp"

namespace daskor::scrub::regex {

class Pattern {
 public:
  // Throws std::logic_error with PCRE2's reason when `source` does not compile.
  explicit Pattern(std::string_view source) : Pattern(source, nullptr, 0) {}
  // A pattern each of whose matches is a run of word characters holding a
  // match of `anchor` that starts at most `max_lead_chars` code points after
  // the match's own start: the search then runs only near the anchor's
  // matches, which are cheap to find.
  Pattern(std::string_view source, const Pattern* anchor, std::size_t max_lead_chars);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // Number of non-overlapping matches, scanning from the left. `text` must be
  // valid UTF-8.
  std::uint64_t count(std::string_view text) const;
  // Byte offsets [start, end) of the same matches. `text` must be valid UTF-8.
  std::vector<std::pair<std::size_t, std::size_t>> match_spans(std::string_view text) const;
  // Replaces every non-overlapping match with `placeholder` (inserted as
  // plain text) and returns how many there were. `text` must be valid UTF-8.
  std::uint64_t replace_all(std::string& text, std::string_view placeholder) const;

 private:
  template <class F>
  std::uint64_t for_each_match(std::string_view text, F&& on_match) const;

  void* code_;  // pcre2_code_8
  const Pattern* anchor_;
  std::size_t max_lead_chars_;
};

// The eight redactions in the order they are applied.
struct Redaction {
  const Pattern& (*pattern)();
  std::string_view placeholder;
};

const Pattern& identifier_pattern();   // "[IDENTIFIER]": a word holding a year and a letter
const Pattern& year_pattern();         // "[YEAR]": a whole-word year 1700..2023
const Pattern& email_pattern();        // "[EMAIL]"
const Pattern& phone_pattern();        // "[PHONE]": North American numbers
const Pattern& ip_address_pattern();   // "[IP_ADDRESS]"
const Pattern& url_pattern();          // "[URL]"
const Pattern& ssn_pattern();          // "[SSN]"
const Pattern& credit_card_pattern();  // "[CREDIT_CARD]"

extern const std::array<Redaction, 8> kRedactions;

// The 42 trace member names whose values are free text.
const std::unordered_set<std::string_view>& free_text_fields();

// Builds every pattern now, so that a host can fail at start-up rather than
// at its first scrub. Throws std::logic_error like the first use would.
VISTREL_EXPORT void build_all();

}  // namespace daskor::scrub::regex
