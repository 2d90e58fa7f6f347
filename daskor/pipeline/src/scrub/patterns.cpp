#define PCRE2_CODE_UNIT_WIDTH 8
#include "daskor/scrub/patterns.hpp"

#include <pcre2.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

namespace daskor::scrub::regex {

namespace {

pcre2_code* code_of(void* code) { return static_cast<pcre2_code*>(code); }

// One match block per thread, shared by all patterns: they have no capture
// groups, so one offset pair is all a match needs.
pcre2_match_data* thread_match_data() {
  struct Deleter {
    void operator()(pcre2_match_data* md) const { pcre2_match_data_free(md); }
  };
  thread_local std::unique_ptr<pcre2_match_data, Deleter> data(pcre2_match_data_create(1, nullptr));
  if (!data) throw std::bad_alloc();
  return data.get();
}

pcre2_match_context* thread_match_context() {
  struct Deleter {
    void operator()(pcre2_match_context* mc) const { pcre2_match_context_free(mc); }
  };
  thread_local std::unique_ptr<pcre2_match_context, Deleter> context(pcre2_match_context_create(nullptr));
  if (!context) throw std::bad_alloc();
  return context.get();
}

[[noreturn]] void match_failed(int rc) {
  PCRE2_UCHAR message[256];
  pcre2_get_error_message(rc, message, sizeof message);
  throw std::runtime_error(fmt::format("pattern match failed: {}", reinterpret_cast<const char*>(message)));
}

// One match attempt from `offset`; with a context, no match may start past
// its offset limit.
bool match_from(const pcre2_code* code, std::string_view text, PCRE2_SIZE offset, pcre2_match_context* context,
                PCRE2_SIZE& start, PCRE2_SIZE& end) {
  pcre2_match_data* md = thread_match_data();
  const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), offset, PCRE2_NO_UTF_CHECK,
                             md, context);
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  if (rc < 0) match_failed(rc);
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(md);
  start = ovector[0];
  end = ovector[1];
  return true;
}

bool is_ascii_word_byte(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

// The earliest offset, at most `chars` code points before `offset`, from
// which a run of word characters could reach `offset`: every ASCII byte but
// a letter, digit or underscore ends such a run, and a non-ASCII character
// may be a word character.
PCRE2_SIZE word_run_start_bound(std::string_view text, PCRE2_SIZE offset, std::size_t chars) {
  while (offset > 0 && chars > 0) {
    const auto c = static_cast<unsigned char>(text[offset - 1]);
    if (c < 0x80 && !is_ascii_word_byte(c)) break;
    --offset;
    if ((c & 0xC0) != 0x80) --chars;
  }
  return offset;
}

PCRE2_SIZE next_code_point(std::string_view text, PCRE2_SIZE offset) {
  ++offset;
  while (offset < text.size() && (static_cast<unsigned char>(text[offset]) & 0xC0) == 0x80) ++offset;
  return offset;
}

}  // namespace

// Calls `on_match(start, end)` for each non-overlapping match from the left.
template <class F>
std::uint64_t Pattern::for_each_match(std::string_view text, F&& on_match) const {
  const auto* code = static_cast<const pcre2_code*>(code_);
  std::uint64_t matches = 0;
  PCRE2_SIZE offset = 0;
  PCRE2_SIZE start = 0;
  PCRE2_SIZE end = 0;
  while (offset <= text.size()) {
    if (anchor_ != nullptr) {
      // Every match is a run of word characters holding an anchor no more
      // than max_lead_chars_ code points after its start, so the first anchor
      // at or after `offset` bounds where the next match can begin.
      PCRE2_SIZE anchor = 0;
      PCRE2_SIZE anchor_end = 0;
      if (!match_from(static_cast<const pcre2_code*>(anchor_->code_), text, offset, nullptr, anchor, anchor_end)) break;
      pcre2_match_context* context = thread_match_context();
      pcre2_set_offset_limit(context, anchor);
      const PCRE2_SIZE from = std::max(offset, word_run_start_bound(text, anchor, max_lead_chars_));
      if (!match_from(code, text, from, context, start, end)) {
        offset = next_code_point(text, anchor);
        continue;
      }
    } else if (!match_from(code, text, offset, nullptr, start, end)) {
      break;
    }
    ++matches;
    on_match(start, end);
    // None of the patterns matches the empty text; step past one anyway.
    if (end == start) {
      if (end >= text.size()) break;
      end = next_code_point(text, end);
    }
    offset = end;
  }
  return matches;
}

Pattern::Pattern(std::string_view source, const Pattern* anchor, std::size_t max_lead_chars)
    : anchor_(anchor), max_lead_chars_(max_lead_chars) {
  int error = 0;
  PCRE2_SIZE error_offset = 0;
  const std::uint32_t options = PCRE2_UTF | PCRE2_UCP | (anchor != nullptr ? PCRE2_USE_OFFSET_LIMIT : 0u);
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(), options, &error,
                                   &error_offset, nullptr);
  if (code == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    throw std::logic_error(fmt::format("scrub pattern does not compile at offset {}: {}", error_offset,
                                       reinterpret_cast<const char*>(message)));
  }
  // Without JIT (no executable memory) the interpreter gives the same matches.
  (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  code_ = code;
}

Pattern::~Pattern() { pcre2_code_free(code_of(code_)); }

std::uint64_t Pattern::count(std::string_view text) const {
  return for_each_match(text, [](std::size_t, std::size_t) {});
}

std::vector<std::pair<std::size_t, std::size_t>> Pattern::match_spans(std::string_view text) const {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for_each_match(text, [&](std::size_t start, std::size_t end) { spans.emplace_back(start, end); });
  return spans;
}

std::uint64_t Pattern::replace_all(std::string& text, std::string_view placeholder) const {
  std::string out;
  std::size_t copied = 0;
  const std::uint64_t n = for_each_match(text, [&](std::size_t start, std::size_t end) {
    if (out.empty()) out.reserve(text.size());
    out.append(text, copied, start - copied);
    out.append(placeholder);
    copied = end;
  });
  if (n == 0) return 0;
  out.append(text, copied, std::string::npos);
  text = std::move(out);
  return n;
}

namespace {

// A year from 1700 to 2023 anywhere, word boundaries aside.
const Pattern& bare_year_pattern() {
  static const Pattern p(R"((?:1[7-9]\d{2}|20[0-1]\d|202[0-3]))");
  return p;
}

// The identifier's year stands at most 81 code points (40 + letter + 40)
// after the start of its match.
constexpr std::size_t kIdentifierLeadChars = 81;

}  // namespace

const Pattern& identifier_pattern() {
  static const Pattern p(R"((?x)
    # A year from 1700 to 2023 in the same word as at least one letter or
    # underscore, on its left or on its right. \p{L} covers every script, so
    # "1989年的事件" collapses as a whole.
    \b
    # Skips words without a year in linear time; implied by what follows.
    (?=\w*?(?:1[7-9]\d{2}|20[0-1]\d|202[0-3]))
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
  )",
                         &bare_year_pattern(), kIdentifierLeadChars);
  return p;
}

const Pattern& year_pattern() {
  static const Pattern p(R"(\b(?:1[7-9]\d{2}|20[0-1]\d|202[0-3])\b)");
  return p;
}

const Pattern& email_pattern() {
  static const Pattern p(R"([A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,})");
  return p;
}

const Pattern& phone_pattern() {
  static const Pattern p(R"((?x)
    \+1[-.\s]+\(?[0-9]{3}\)?[-.\s]*[0-9]{3}[-.\s]*[0-9]{4}
    | \([0-9]{3}\)[-.\s]*[0-9]{3}[-.\s]*[0-9]{4}
    | \b[0-9]{3}[-.\s]+[0-9]{3}[-.\s]+[0-9]{4}\b
  )");
  return p;
}

// The patterns below that open with a digit at a word boundary spell
// "\b\d" as "(?=\d)(?<!\w)": the same positions (a digit is a word
// character), but the engine can then skip straight to digits instead of
// testing a boundary at every position.

const Pattern& ip_address_pattern() {
  static const Pattern p(R"((?=\d)(?<!\w)(?:\d{1,3}\.){3}\d{1,3}\b)");
  return p;
}

const Pattern& url_pattern() {
  static const Pattern p(R"(https?://[^\s<>]+)");
  return p;
}

const Pattern& ssn_pattern() {
  static const Pattern p(R"((?=\d)(?<!\w)\d{3}-\d{2}-\d{4}\b)");
  return p;
}

const Pattern& credit_card_pattern() {
  static const Pattern p(R"((?=\d)(?<!\w)(?:\d{4}[-\s]?){3}\d{4}\b)");
  return p;
}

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

void build_all() {
  for (const Redaction& redaction : kRedactions) (void)redaction.pattern();
  (void)free_text_fields();
}

}  // namespace daskor::scrub::regex
