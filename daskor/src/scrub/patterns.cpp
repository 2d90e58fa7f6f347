// Finds, counts and replaces personal data in text with PCRE2, and checks that text is UTF-8. Each
// pattern is compiled once, on the first call of its accessor, and kRedactions pairs the accessors
// with placeholders. Counting and replacing share one matching loop, which skips PCRE2's own UTF
// check, so text must be valid UTF-8 before it gets there; is_valid_utf8 tests for that. The code
// unit width has to be defined before pcre2.h is included.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "daskor/scrub/patterns.hpp"

#include <pcre2.h>

#include <memory>
#include <stdexcept>

#include <fmt/format.h>

namespace daskor::pipeline::scrub::regex {

namespace {

pcre2_code* code_of(void* code) { return static_cast<pcre2_code*>(code); }

// One match block per thread, shared by all patterns: they have no capture
// groups, so one offset pair is all a match needs.
pcre2_match_data* thread_match_data() {
  struct Deleter {
    void operator()(pcre2_match_data* md) const { pcre2_match_data_free(md); }
  };
  // Created on a thread's first match and freed when the thread ends. Two threads can therefore
  // match with the same compiled pattern, which matching only reads.
  thread_local std::unique_ptr<pcre2_match_data, Deleter> data(pcre2_match_data_create(1, nullptr));
  if (!data) throw std::bad_alloc();
  return data.get();
}

// Calls `on_match(start, end)` for each non-overlapping match from the left.
template <class F>
std::uint64_t for_each_match(const pcre2_code* code, std::string_view text, F&& on_match) {
  pcre2_match_data* md = thread_match_data();
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  std::uint64_t matches = 0;
  PCRE2_SIZE offset = 0;
  // The bound includes text.size(), so a last search may start at the very end, where only an
  // empty match is possible.
  while (offset <= text.size()) {
    // The whole text is passed with an offset instead of a shortened text, so \b still sees the
    // character before the offset. On malformed UTF-8 the behaviour with PCRE2_NO_UTF_CHECK is
    // undefined.
    const int rc = pcre2_match(code, subject, text.size(), offset, PCRE2_NO_UTF_CHECK, md, nullptr);
    if (rc == PCRE2_ERROR_NOMATCH) break;
    // Negative codes other than "no match" are real failures, such as a match limit being reached.
    if (rc < 0) {
      PCRE2_UCHAR message[256];
      pcre2_get_error_message(rc, message, sizeof message);
      throw std::runtime_error(
          fmt::format("pattern match failed: {}", reinterpret_cast<const char*>(message)));
    }
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(md);
    // The offsets are copied out of the shared block before the callback runs, so the loop does
    // not depend on the block afterwards.
    const PCRE2_SIZE start = ovector[0];
    PCRE2_SIZE end = ovector[1];
    ++matches;
    on_match(start, end);
    // None of the patterns matches the empty text; step past one anyway.
    if (end == start) {
      if (end >= text.size()) break;
      // Moves past one whole character: continuation bytes have the form 10xxxxxx, so before a
      // three-byte character at offset 4 the next search starts at 7.
      ++end;
      while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    }
    offset = end;
  }
  return matches;
}

}  // namespace

Pattern::Pattern(std::string_view source) {
  int error = 0;
  PCRE2_SIZE error_offset = 0;
  // PCRE2_UCP makes \w, \d, \s and \b follow Unicode, so \d also takes the digits of other
  // scripts, while [0-9] does not.
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                                   PCRE2_UTF | PCRE2_UCP, &error, &error_offset, nullptr);
  if (code == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    throw std::logic_error(fmt::format("scrub pattern does not compile at offset {}: {}",
                                       error_offset, reinterpret_cast<const char*>(message)));
  }
  // Without JIT (no executable memory) the interpreter gives the same matches.
  (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  code_ = code;
}

Pattern::~Pattern() { pcre2_code_free(code_of(code_)); }

// Uses the same walk as replace_all, so for the same text both give the same number.
std::uint64_t Pattern::count(std::string_view text) const {
  return for_each_match(code_of(code_), text, [](PCRE2_SIZE, PCRE2_SIZE) {});
}

// Builds the result in a second string: "in 1999 at" becomes "in ", then the placeholder, then "
// at". Placeholders are not searched again in this pass, and if matching throws, text is
// unchanged.
std::uint64_t Pattern::replace_all(std::string& text, std::string_view placeholder) const {
  std::string out;
  std::size_t copied = 0;
  const std::uint64_t n = for_each_match(code_of(code_), text, [&](PCRE2_SIZE start, PCRE2_SIZE end) {
    if (out.empty()) out.reserve(text.size());
    out.append(text, copied, start - copied);
    out.append(placeholder);
    copied = end;
  });
  if (n == 0) return 0;
  out.append(text, copied, std::string::npos);
  // Only now may text change, since the matcher was reading its buffer until the loop ended.
  text = std::move(out);
  return n;
}

// "report2019" matches through the first branch and "2019report" through the second; a bare "2019"
// has no letter and is left to year_pattern. The limits of 40 bound the backtracking in long
// words.
const Pattern& identifier_pattern() {
  static const Pattern p(R"((?x)
    # A year from 1700 to 2023 in the same word as at least one letter or
    # underscore, on its left or on its right. \p{L} covers every script, so
    # "1989年的事件" collapses as a whole.
    \b
    (?:
        \w{0,40}[\p{L}_]\w{0,40}
        (?:1[7-9]\d{2}|20[0-1]\d|202[0-3])
        \w{0,40}
      |
        \w{0,40}
        (?:1[7-9]\d{2}|20[0-1]\d|202[0-3])
        \w{0,40}[\p{L}_]\w{0,40}
    )
    \b
  )");
  return p;
}

// The three branches cover 1700-1999, 2000-2019 and 2020-2023, as whole words only.
const Pattern& year_pattern() {
  static const Pattern p(R"(\b(?:1[7-9]\d{2}|20[0-1]\d|202[0-3])\b)");
  return p;
}

const Pattern& email_pattern() {
  static const Pattern p(R"([A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,})");
  return p;
}

// Three forms: +1 with a separator after it, an area code in brackets, and plain digits. The plain
// form demands separators, so ten digits in a row do not match.
const Pattern& phone_pattern() {
  static const Pattern p(R"((?x)
    \+1[-.\s]+\(?[0-9]{3}\)?[-.\s]*[0-9]{3}[-.\s]*[0-9]{4}
    | \([0-9]{3}\)[-.\s]*[0-9]{3}[-.\s]*[0-9]{4}
    | \b[0-9]{3}[-.\s]+[0-9]{3}[-.\s]+[0-9]{4}\b
  )");
  return p;
}

const Pattern& ip_address_pattern() {
  static const Pattern p(R"(\b(?:\d{1,3}\.){3}\d{1,3}\b)");
  return p;
}

// Runs to the next white space or angle bracket, so a full stop right after the link is replaced
// with it.
const Pattern& url_pattern() {
  static const Pattern p(R"(https?://[^\s<>]+)");
  return p;
}

const Pattern& ssn_pattern() {
  static const Pattern p(R"(\b\d{3}-\d{2}-\d{4}\b)");
  return p;
}

// Sixteen digits in groups of four, with or without separators; no checksum is computed.
const Pattern& credit_card_pattern() {
  static const Pattern p(R"(\b(?:\d{4}[-\s]?){3}\d{4}\b)");
  return p;
}

// Holds accessors, not patterns, so the table itself compiles nothing. No placeholder contains a
// digit, an @ or "://", so no pattern can match inside one.
const std::array<Redaction, 8> kRedactions = {{
    {&identifier_pattern, "[IDENTIFIER]"},
    {&year_pattern, "[YEAR]"},
    {&email_pattern, "[EMAIL]"},
    {&phone_pattern, "[PHONE]"},
    {&ip_address_pattern, "[IP_ADDRESS]"},
    {&url_pattern, "[URL]"},
    {&ssn_pattern, "[SSN]"},
    {&credit_card_pattern, "[CREDIT_CARD]"},
}};

// The views point at string literals, which live as long as the program. Look-ups are exact and
// case-sensitive.
const std::unordered_set<std::string_view>& free_text_fields() {
  static const std::unordered_set<std::string_view> fields = {
      "task_description",
      "initial_context",
      "thought_content",
      "system_snapshot",
      "gathered_context",
      "relevant_memories",
      "conversation_history",
      "current_thought_summary",
      "reasoning",
      "prompt_used",
      "combined_analysis",
      "flags",
      "alignment_check",
      "conflicts",
      "stakeholders",
      "action_rationale",
      "reasoning_summary",
      "action_parameters",
      "aspdma_prompt",
      "questions",
      "completion_reason",
      "conscience_override_reason",
      "epistemic_data",
      "updated_status_content",
      "entropy_reason",
      "coherence_reason",
      "optimization_veto_justification",
      "epistemic_humility_justification",
      "epistemic_humility_uncertainties",
      "execution_error",
      "intervention_recommendation",
      "next_best_recovery_step",
      "correlation_factors",
      "top_correlation_factors",
      "common_cause_flags",
      "sources_identified",
      "source_ids",
      "source_clusters",
      "source_types",
      "source_type_counts",
      "pairwise_correlation_summary",
      "reasoning_state",
  };
  return fields;
}

// Empty text is valid. A continuation byte in the lead position falls through to the final else
// and is refused.
bool is_valid_utf8(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    // C0 and C1 are left out because they could only begin overlong forms, so two-byte sequences
    // need no range check below.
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
      return false;
    }
    // Must come before the loop, which would otherwise read past the end of a cut-off sequence.
    if (static_cast<std::size_t>(end - p) < len) return false;
    for (std::size_t i = 1; i < len; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      // Each byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
      cp = (cp << 6) | (p[i] & 0x3Fu);
    }
    // Overlong forms, surrogates and code points past U+10FFFF.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    p += len;
  }
  return true;
}

}  // namespace daskor::pipeline::scrub::regex
