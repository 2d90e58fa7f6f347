#include "daskor/scrub/walker.hpp"

#include <locale.h>
#include <wctype.h>

#include <cstdlib>
#include <stdexcept>

#include "common/utf8.hpp"
#include "daskor/scrub/patterns.hpp"

namespace daskor::scrub {

namespace {

using common::json::Value;

bool is_blank(std::string_view text) {
  for (std::size_t i = 0; i < text.size();)
    if (!common::utf8::is_white_space(common::utf8::decode_lossy(text, i))) return false;
  return true;
}

// What a text can hold at all, so patterns that cannot match are skipped.
// Placeholders only take characters away, so the answer for the original
// text stays true of every intermediate result.
struct TextTraits {
  bool ascii_digit = false;
  bool non_ascii = false;  // may hold a non-ASCII decimal digit
  bool at_sign = false;
  bool dot = false;
  bool hyphen = false;
  bool scheme_separator = false;  // "://"
};

TextTraits traits_of(std::string_view text) {
  TextTraits t;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= '0' && c <= '9')
      t.ascii_digit = true;
    else if (c >= 0x80)
      t.non_ascii = true;
    else if (c == '@')
      t.at_sign = true;
    else if (c == '.')
      t.dot = true;
    else if (c == '-')
      t.hyphen = true;
  }
  t.scheme_separator = text.find("://") != std::string_view::npos;
  return t;
}

bool may_match(std::size_t redaction, const TextTraits& t) {
  const bool any_digit = t.ascii_digit || t.non_ascii;
  switch (redaction) {
    case 0:  // identifier: an ASCII year
    case 1:  // year
    case 3:  // phone: ASCII digits only
      return t.ascii_digit;
    case 2: return t.at_sign;
    case 4: return any_digit && t.dot;
    case 5: return t.scheme_separator;
    case 6: return any_digit && t.hyphen;
    case 7: return any_digit;
    default: return true;
  }
}

// Redacts `text` where it stands; true when it changed. No match can equal
// its placeholder (a placeholder holds brackets, which no pattern takes
// before its first character), so a replacement always changes the text.
bool redact_in_place(std::string& text, std::uint64_t& regex_redactions) {
  bool changed = false;
  if (!common::utf8::is_valid(text)) {
    text = common::utf8::to_valid(text);
    changed = true;
  }
  const TextTraits traits = traits_of(text);
  for (std::size_t i = 0; i < regex::kRedactions.size(); ++i) {
    if (!may_match(i, traits)) continue;
    const auto& redaction = regex::kRedactions[i];
    const std::uint64_t n = redaction.pattern().replace_all(text, redaction.placeholder);
    regex_redactions += n;
    changed = changed || n > 0;
  }
  return changed;
}

tl::expected<void, ScrubStageError> walk_in_place(Value& value, ScrubStats& stats, std::uint64_t depth, WalkMode mode) {
  if (depth > kWalkerMaxDepth) return tl::unexpected(ScrubStageError::WalkerDepthExceeded{depth});
  if (depth > stats.walker_max_depth) stats.walker_max_depth = depth;
  switch (value.kind()) {
    case common::json::Kind::string: {
      std::string& text = value.as_string();
      if (is_blank(text)) return {};
      if (mode == WalkMode::with_named_entities) return tl::unexpected(ScrubStageError::NerNotConfigured{});
      if (redact_in_place(text, stats.regex_redactions)) ++stats.fields_modified;
      return {};
    }
    case common::json::Kind::array:
      for (Value& element : value.as_array())
        if (auto r = walk_in_place(element, stats, depth + 1, mode); !r) return r;
      return {};
    case common::json::Kind::object:
      for (auto& member : value.as_object())
        if (auto r = walk_in_place(member.value, stats, depth + 1, mode); !r) return r;
      return {};
    default: return {};
  }
}

// Calls `visit(text)` on every string value below `root`, member names
// excluded, without recursion; stops when it returns true.
template <class F>
bool any_string(const Value& root, F&& visit) {
  std::vector<const Value*> pending{&root};
  while (!pending.empty()) {
    const Value* v = pending.back();
    pending.pop_back();
    if (const std::string* s = v->if_string()) {
      if (visit(*s)) return true;
    } else if (const auto* a = v->if_array()) {
      for (auto it = a->rbegin(); it != a->rend(); ++it) pending.push_back(&*it);
    } else if (const auto* o = v->if_object()) {
      for (auto it = o->members().rbegin(); it != o->members().rend(); ++it) pending.push_back(&it->value);
    }
  }
  return false;
}

locale_t utf8_locale() {
  static const locale_t locale = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (l == static_cast<locale_t>(nullptr))
      throw std::logic_error("the C.UTF-8 locale is missing; cannot lower-case leak probes");
    return l;
  }();
  return locale;
}

// Simple lower-case mappings of the Basic Multilingual Plane, looked up once.
const std::vector<char16_t>& bmp_lowercase() {
  static const std::vector<char16_t> table = [] {
    const locale_t l = utf8_locale();
    std::vector<char16_t> t(0x10000);
    for (std::uint32_t c = 0; c < 0x10000; ++c) {
      const auto lower = static_cast<std::uint32_t>(towlower_l(static_cast<wint_t>(c), l));
      t[c] = static_cast<char16_t>(lower < 0x10000 ? lower : c);
    }
    return t;
  }();
  return table;
}

bool is_cased(char32_t c, locale_t l) {
  const auto w = static_cast<wint_t>(c);
  return iswupper_l(w, l) || iswlower_l(w, l) || towlower_l(w, l) != w || towupper_l(w, l) != w;
}

// Characters skipped when deciding whether a capital sigma ends a word.
bool is_case_ignorable(char32_t c) {
  return c == '\'' || c == '.' || c == ':' || c == '^' || c == '`' || c == 0xAD || c == 0xB7 || c == 0x2019 ||
         (c >= 0x300 && c <= 0x36F);
}

}  // namespace

std::string redact_identifiers(std::string_view input, std::uint64_t& regex_redactions) {
  std::string text(input);
  redact_in_place(text, regex_redactions);
  return text;
}

tl::expected<Value, ScrubStageError> walk(Value value, ScrubStats& stats, std::uint64_t depth, WalkMode mode) {
  if (auto r = walk_in_place(value, stats, depth, mode); !r) return tl::unexpected(std::move(r.error()));
  return value;
}

tl::expected<Value, ScrubStageError> walk_trace(Value trace, ScrubStats& stats, WalkMode mode) {
  return walk(std::move(trace), stats, 0, mode);
}

tl::expected<std::vector<Value>, ScrubStageError> walk_traces(std::vector<Value> traces, ScrubStats& stats,
                                                              WalkMode mode) {
  for (Value& trace : traces)
    if (auto r = walk_in_place(trace, stats, 0, mode); !r) return tl::unexpected(std::move(r.error()));
  return traces;
}

namespace {

// A year that starts where a placeholder ends is the scrub's own making, not
// residue: the redaction before it ended inside a longer run of digits (the
// phone redaction takes "+1 555 555 5555" out of "+1 555 555 55551999" and
// leaves "[PHONE]1999"). Those digits never stood alone in the input, or the
// year redaction, which runs before every redaction that can leave such a
// tail, would have taken them.
bool starts_after_placeholder(std::string_view text, std::size_t start) {
  const std::string_view before = text.substr(0, start);
  for (const auto& redaction : regex::kRedactions)
    if (before.ends_with(redaction.placeholder)) return true;
  return false;
}

std::uint64_t year_residue_in(std::string_view text) {
  const regex::Pattern& year = regex::year_pattern();
  if (text.find(']') == std::string_view::npos) return year.count(text);
  std::uint64_t residue = 0;
  for (const auto& span : year.match_spans(text))
    if (!starts_after_placeholder(text, span.first)) ++residue;
  return residue;
}

}  // namespace

void count_year_residue(const Value& value, std::uint64_t& count) {
  any_string(value, [&](const std::string& s) {
    if (common::utf8::is_valid(s))
      count += year_residue_in(s);
    else
      count += year_residue_in(common::utf8::to_valid(s));
    return false;
  });
}

std::string unicode_lowercase(std::string_view text) {
  const locale_t l = utf8_locale();
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  char32_t previous_cased_context = 0;  // last code point that was not case-ignorable
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      out.push_back(static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte + ('a' - 'A') : byte));
      ++i;
      if (!is_case_ignorable(byte)) previous_cased_context = byte;
      continue;
    }
    const char32_t c = common::utf8::decode_lossy(text, i);
    if (c == 0x130) {
      out += "i\u0307";  // the one unconditional multi-character lower-case mapping
    } else if (c == 0x3A3) {
      // Final sigma: after a cased letter and not before one.
      bool before_cased = false;
      for (std::size_t j = i; j < text.size();) {
        const char32_t n = common::utf8::decode_lossy(text, j);
        if (is_case_ignorable(n)) continue;
        before_cased = is_cased(n, l);
        break;
      }
      const bool after_cased = previous_cased_context != 0 && is_cased(previous_cased_context, l);
      common::utf8::append(out, after_cased && !before_cased ? char32_t{0x3C2} : char32_t{0x3C3});
    } else if (c < 0x10000) {
      common::utf8::append(out, bmp_lowercase()[c]);
    } else {
      common::utf8::append(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), l)));
    }
    if (!is_case_ignorable(c)) previous_cased_context = c;
  }
  return out;
}

std::vector<std::string> parse_leak_probes(std::string_view variable) {
  std::vector<std::string> probes;
  while (true) {
    const std::size_t lf = variable.find('\n');
    const std::string_view line = variable.substr(0, lf);
    if (!is_blank(line)) probes.push_back(unicode_lowercase(line));
    if (lf == std::string_view::npos) break;
    variable.remove_prefix(lf + 1);
  }
  return probes;
}

bool leak_probe_matched(const Value& value, const std::vector<std::string>& probes) {
  if (probes.empty()) return false;
  return any_string(value, [&](const std::string& s) {
    const std::string lowered = unicode_lowercase(s);
    for (const std::string& probe : probes)
      if (lowered.find(probe) != std::string::npos) return true;
    return false;
  });
}

bool leak_probe_matched(const Value& value) {
  const char* variable = std::getenv("VISTREL_LEAK_PROBES");
  if (variable == nullptr) return false;
  const std::string_view text(variable);
  if (text.empty() || !common::utf8::is_valid(text)) return false;
  return leak_probe_matched(value, parse_leak_probes(text));
}

}  // namespace daskor::scrub
