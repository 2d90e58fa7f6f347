// Rewrites ECMA-262 regular expressions into PCRE2 syntax, compiles them and searches text under a
// step limit. Regex::compile sends the pattern through translate_ecma_pattern, which checks the
// UTF-8 and runs a Translator over it, then hands the result to PCRE2. Constructs that the
// translator refuses come back as an error string with a byte offset. Regex::search borrows match
// data and a match context that belong to the calling thread, so the Regex objects used on one
// thread share them.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "json_schema/regex.hpp"

#include <fmt/format.h>
#include <pcre2.h>

#include <array>
#include <cstdint>
#include <new>
#include <optional>
#include <utility>

#include "common/utf8.hpp"

namespace common::json_schema::detail {

namespace {

// ECMA-262 WhiteSpace and LineTerminator code points, as class members.
constexpr std::string_view kSpaceMembers =
    "\\t\\n\\x{0b}\\f\\r \\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}\\x{202f}\\x{205f}"
    "\\x{3000}\\x{feff}";

// Long Unicode general category names ECMA-262 accepts, by PCRE2's short ones.
constexpr std::array<std::pair<std::string_view, std::string_view>, 38> kCategoryNames{{
    {"Letter", "L"},
    {"Cased_Letter", "L&"},
    {"Uppercase_Letter", "Lu"},
    {"Lowercase_Letter", "Ll"},
    {"Titlecase_Letter", "Lt"},
    {"Modifier_Letter", "Lm"},
    {"Other_Letter", "Lo"},
    {"Mark", "M"},
    {"Combining_Mark", "M"},
    {"Nonspacing_Mark", "Mn"},
    {"Spacing_Mark", "Mc"},
    {"Enclosing_Mark", "Me"},
    {"Number", "N"},
    {"Decimal_Number", "Nd"},
    {"digit", "Nd"},
    {"Letter_Number", "Nl"},
    {"Other_Number", "No"},
    {"Punctuation", "P"},
    {"punct", "P"},
    {"Connector_Punctuation", "Pc"},
    {"Dash_Punctuation", "Pd"},
    {"Open_Punctuation", "Ps"},
    {"Close_Punctuation", "Pe"},
    {"Initial_Punctuation", "Pi"},
    {"Final_Punctuation", "Pf"},
    {"Other_Punctuation", "Po"},
    {"Symbol", "S"},
    {"Math_Symbol", "Sm"},
    {"Currency_Symbol", "Sc"},
    {"Modifier_Symbol", "Sk"},
    {"Other_Symbol", "So"},
    {"Separator", "Z"},
    {"Space_Separator", "Zs"},
    {"Line_Separator", "Zl"},
    {"Paragraph_Separator", "Zp"},
    {"Other", "C"},
    {"Control", "Cc"},
    {"Format", "Cf"},
}};

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A single pass over the pattern: i_ is the read position, out_ collects the PCRE2 text, and
// in_class_ picks the rules for the next character. Each step either moves i_ forward or fails,
// which is what ends the loop in run(). An object serves one run, since run() moves out_ away.
class Translator {
 public:
  explicit Translator(std::string_view p) : p_(p) {}

  tl::expected<std::string, std::string> run() {
    while (i_ < p_.size()) {
      if (auto r = in_class_ ? class_char() : plain_char(); !r) return tl::make_unexpected(r.error());
    }
    if (in_class_) return fail("unterminated character class");
    return std::move(out_);
  }

 private:
  using Step = tl::expected<void, std::string>;

  // The offset is where reading stood, not always where the bad construct starts. escape() steps
  // over two bytes first, so the pattern "\q" is reported at offset 2.
  tl::unexpected<std::string> fail(std::string why) const {
    return tl::make_unexpected(fmt::format("{} at offset {}", why, i_));
  }

  void code_point(char32_t cp) { out_ += fmt::format("\\x{{{:x}}}", static_cast<std::uint32_t>(cp)); }

  Step plain_char() {
    const char c = p_[i_];
    switch (c) {
      case '\\': return escape(false);
      case '.':
        ++i_;
        // Spelled out because the dot in PCRE2 excludes only its configured newline, while
        // ECMA-262 excludes these four line terminators.
        out_ += "[^\\n\\r\\x{2028}\\x{2029}]";
        after_atom();
        return {};
      case '[': return open_class();
      case '(': return open_group();
      case '*':
      case '+':
      case '?':
        ++i_;
        out_.push_back(c);
        return after_quantifier();
      case '{': {
        // A quantifier {n}, {n,}, {n,m}; otherwise a literal brace.
        std::size_t j = i_ + 1;
        while (j < p_.size() && is_digit(p_[j])) ++j;
        // At least one digit must follow the brace. "a{,3}" has none, so it is taken as literal
        // text and comes out as "a\{,3\}".
        bool quantifier = j > i_ + 1;
        if (quantifier && j < p_.size() && p_[j] == ',') {
          ++j;
          while (j < p_.size() && is_digit(p_[j])) ++j;
        }
        quantifier = quantifier && j < p_.size() && p_[j] == '}';
        if (!quantifier) {
          ++i_;
          out_ += "\\{";
          return {};
        }
        // Copies the whole quantifier from "{" to "}", as j stands on the closing brace.
        out_.append(p_.substr(i_, j + 1 - i_));
        i_ = j + 1;
        return after_quantifier();
      }
      case '}':
        ++i_;
        out_ += "\\}";
        return {};
      case ']':
        ++i_;
        out_ += "\\]";
        return {};
      case '#':
        ++i_;
        out_ += "\\#";
        return {};
      default: copy_code_point(); return {};
    }
  }

  // A lazy marker is fine; a possessive "+" is PCRE2-only.
  Step after_quantifier() {
    if (i_ < p_.size() && p_[i_] == '?') {
      out_.push_back('?');
      ++i_;
    } else if (i_ < p_.size() && p_[i_] == '+') {
      return fail("possessive quantifier");
    }
    return {};
  }
  void after_atom() {}

  // Copies the lead byte and its continuation bytes together, so i_ lands on a character boundary;
  // for a two-byte character it moves by 2. This relies on the UTF-8 check in
  // translate_ecma_pattern.
  void copy_code_point() {
    std::size_t j = i_ + 1;
    while (j < p_.size() && (static_cast<unsigned char>(p_[j]) & 0xC0) == 0x80) ++j;
    out_.append(p_.substr(i_, j - i_));
    i_ = j;
  }

  // After "(?" only the ECMA-262 forms pass: non-capturing, lookahead, lookbehind and named
  // groups. Others, such as "(?i)" or "(?>", end in the last error. The group's content and its
  // ")" go through plain_char() as usual.
  Step open_group() {
    ++i_;
    if (i_ < p_.size() && p_[i_] == '?') {
      const std::string_view rest = p_.substr(i_ + 1);
      if (rest.starts_with(":") || rest.starts_with("=") || rest.starts_with("!")) {
        out_ += "(?";
        out_.push_back(rest[0]);
        i_ += 2;
        return {};
      }
      // Must come before the named group test, because a lookbehind also starts with "<".
      if (rest.starts_with("<=") || rest.starts_with("<!")) {
        out_ += "(?<";
        out_.push_back(rest[1]);
        i_ += 3;
        return {};
      }
      if (rest.starts_with("<")) {
        std::size_t j = 1;
        while (j < rest.size() && rest[j] != '>') ++j;
        // j equal to the size means that no ">" was found; j of 1 means an empty name, "<>".
        if (j == rest.size() || j == 1) return fail("malformed group name");
        for (std::size_t k = 1; k < j; ++k)
          if (!(is_ascii_letter(rest[k]) || is_digit(rest[k]) || rest[k] == '_' || rest[k] == '$'))
            return fail("unsupported group name");
        out_ += "(?<";
        out_.append(rest.substr(1, j - 1));
        out_ += ">";
        // i_ stands on the "?": one for it, j for "<" and the name, one for ">". In "(?<ab>" j is
        // 3, so i_ goes from 1 to 6, just past the ">".
        i_ += 1 + j + 1;
        return {};
      }
      return fail("unsupported group syntax \"(?\"");
    }
    out_.push_back('(');
    return {};
  }

  // The two empty classes are handled before "[" is written, because PCRE2 by default takes a "]"
  // in first place as a literal member, while in ECMA-262 it closes the class.
  Step open_class() {
    ++i_;
    if (p_.substr(i_).starts_with("]")) {
      ++i_;
      out_ += "(?!)";  // matches nothing
      return {};
    }
    if (p_.substr(i_).starts_with("^]")) {
      i_ += 2;
      out_ += "[\\s\\S]";  // matches anything
      return {};
    }
    out_.push_back('[');
    if (i_ < p_.size() && p_[i_] == '^') {
      out_.push_back('^');
      ++i_;
    }
    // From here run() sends characters to class_char() until the closing "]" clears the flag.
    in_class_ = true;
    return {};
  }

  // Quantifier, group and dot characters have no special meaning inside a class, so they are
  // copied unchanged.
  Step class_char() {
    const char c = p_[i_];
    switch (c) {
      case ']':
        ++i_;
        out_.push_back(']');
        in_class_ = false;
        return {};
      case '\\': return escape(true);
      case '[':
        ++i_;
        out_ += "\\[";  // never a POSIX class
        return {};
      default: copy_code_point(); return {};
    }
  }

  // Reads four hex digits at i_ (after "\u").
  std::optional<char32_t> hex4(std::size_t at) const {
    if (at + 4 > p_.size()) return std::nullopt;
    char32_t v = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
      // This test also keeps std::stoi from throwing, since it then sees one valid hex digit.
      if (!is_hex(p_[k])) return std::nullopt;
      v = v * 16 + static_cast<char32_t>(std::stoi(std::string(1, p_[k]), nullptr, 16));
    }
    return v;
  }

  // Moves i_ past the backslash and the character after it before the switch, so the cases below
  // read their operands at i_.
  Step escape(bool in_class) {
    if (i_ + 1 >= p_.size()) return fail("pattern ends with a backslash");
    const char e = p_[i_ + 1];
    i_ += 2;
    switch (e) {
      case 'd':
      case 'D':
      case 'w':
      case 'W':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        // Copied as they are: without PCRE2_UCP, PCRE2 keeps \d and \w to ASCII, as ECMA-262 does.
        // Adding that flag in Regex::compile would widen both.
        out_.push_back('\\');
        out_.push_back(e);
        return {};
      case 'b':
        if (in_class) {
          // Inside a class \b is a backspace, not a word boundary.
          out_ += "\\x{8}";
        } else {
          out_ += "\\b";
        }
        return {};
      case 'B':
        if (in_class) return fail("\\B inside a class");
        out_ += "\\B";
        return {};
      case 's':
        if (in_class) {
          // No brackets here, since the members join the class that is already open: "[\sx]"
          // becomes one class with the spaces and x.
          out_ += kSpaceMembers;
        } else {
          out_ += "[";
          out_ += kSpaceMembers;
          out_ += "]";
        }
        return {};
      case 'S':
        // A negated set cannot be spliced into an open class as a member list, the way \s is.
        if (in_class) return fail("\\S inside a class cannot be translated");
        out_ += "[^";
        out_ += kSpaceMembers;
        out_ += "]";
        return {};
      // PCRE2 reads \v as any vertical white space; ECMA-262 means U+000B alone.
      case 'v': out_ += "\\x{b}"; return {};
      case 'c':
        if (i_ < p_.size() && is_ascii_letter(p_[i_])) {
          // The low five bits give the control code in either case: "J" is 74 and "j" is 106, and
          // both leave 10, a line feed.
          code_point(static_cast<char32_t>(p_[i_] % 32));
          ++i_;
          return {};
        }
        return fail("\\c without a control letter");
      case '0':
        if (i_ < p_.size() && is_digit(p_[i_])) return fail("legacy octal escape");
        out_ += "\\x{0}";
        return {};
      case 'x':
        if (i_ + 2 <= p_.size() && is_hex(p_[i_]) && is_hex(p_[i_ + 1])) {
          out_ += "\\x{";
          out_.append(p_.substr(i_, 2));
          out_ += "}";
          i_ += 2;
          return {};
        }
        return fail("malformed \\x escape");
      case 'u': return unicode_escape();
      case 'p':
      case 'P': return property(e);
      case 'k':
        if (in_class) return fail("\\k inside a class");
        if (i_ < p_.size() && p_[i_] == '<') {
          const auto close = p_.find('>', i_);
          if (close == std::string_view::npos) return fail("malformed \\k escape");
          out_ += "\\k<";
          // The name is not looked up here; a reference to a group that does not exist shows up
          // when PCRE2 compiles the result.
          out_.append(p_.substr(i_ + 1, close - i_ - 1));
          out_ += ">";
          i_ = close + 1;
          return {};
        }
        return fail("malformed \\k escape");
      default: break;
    }
    if (is_digit(e)) {
      // e is 1 to 9 here, as "0" has returned above. Outside a class the digits form a group
      // number: "\12" becomes "\g{12}", which PCRE2 cannot take for an octal escape.
      if (in_class) return fail("legacy octal escape");
      std::size_t j = i_;
      while (j < p_.size() && is_digit(p_[j])) ++j;
      // \g{N} keeps a following literal digit apart from the group number.
      out_ += "\\g{";
      out_.push_back(e);
      out_.append(p_.substr(i_, j - i_));
      out_ += "}";
      i_ = j;
      return {};
    }
    // Refused rather than passed on, because PCRE2 gives letters such as \A, \K and \Q meanings of
    // its own.
    if (is_ascii_letter(e)) return fail(fmt::format("unsupported escape \\{}", e));
    if (static_cast<unsigned char>(e) < 0x80) {
      // Identity escape of punctuation: PCRE2 reads it the same way.
      out_.push_back('\\');
      out_.push_back(e);
      return {};
    }
    // An escaped non-ASCII character is that character.
    --i_;
    // i_ is back on the lead byte, so the whole character is copied without its backslash.
    copy_code_point();
    return {};
  }

  Step unicode_escape() {
    if (i_ < p_.size() && p_[i_] == '{') {
      const auto close = p_.find('}', i_);
      if (close == std::string_view::npos || close == i_ + 1) return fail("malformed \\u{...} escape");
      char32_t v = 0;
      for (std::size_t k = i_ + 1; k < close; ++k) {
        // Testing v before each multiplication keeps it from wrapping however many digits follow,
        // while leading zeros remain allowed. The last digit can still push v over the top, so the
        // range is checked again after the loop.
        if (!is_hex(p_[k]) || v > 0x10FFFF) return fail("malformed \\u{...} escape");
        v = v * 16 + static_cast<char32_t>(std::stoi(std::string(1, p_[k]), nullptr, 16));
      }
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return fail("\\u{...} is not a character");
      code_point(v);
      i_ = close + 1;
      return {};
    }
    const auto v = hex4(i_);
    if (!v) return fail("malformed \\u escape");
    i_ += 4;
    char32_t cp = *v;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (p_.substr(i_).starts_with("\\u")) {
        if (const auto low = hex4(i_ + 2); low && *low >= 0xDC00 && *low <= 0xDFFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
          // Six is the length of the second escape, from its backslash to the last digit.
          i_ += 6;
          code_point(cp);
          return {};
        }
      }
      return fail("lone surrogate escape");
    }
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone surrogate escape");
    code_point(cp);
    return {};
  }

  // Reduces the ECMA-262 spellings to a bare name: "\p{gc=Letter}" becomes "\p{L}" and
  // "\p{Script=Greek}" becomes "\p{Greek}". A name that is not in the table goes through
  // unchanged, for PCRE2 to accept or refuse.
  Step property(char e) {
    if (i_ >= p_.size() || p_[i_] != '{') return fail("malformed property escape");
    const auto close = p_.find('}', i_);
    if (close == std::string_view::npos) return fail("malformed property escape");
    std::string_view name = p_.substr(i_ + 1, close - i_ - 1);
    i_ = close + 1;
    for (std::string_view prefix : {"General_Category=", "gc=", "Script=", "sc=", "Script_Extensions=", "scx="}) {
      if (name.starts_with(prefix)) {
        name.remove_prefix(prefix.size());
        break;
      }
    }
    for (const auto& [long_name, short_name] : kCategoryNames) {
      if (name == long_name) {
        name = short_name;
        break;
      }
    }
    // Catches "\p{}" as well as a prefix with nothing after it, such as "\p{gc=}".
    if (name.empty()) return fail("empty property name");
    // Among others this stops "^", which PCRE2 would read as a negation inside the braces. "&" has
    // to pass because Cased_Letter maps to "L&".
    for (char c : name)
      if (!(is_ascii_letter(c) || is_digit(c) || c == '_' || c == '&')) return fail("unsupported property name");
    out_.push_back('\\');
    out_.push_back(e);
    out_.push_back('{');
    out_.append(name);
    out_.push_back('}');
    return {};
  }

  // A view, so the pattern must outlive the translator.
  std::string_view p_;
  std::size_t i_ = 0;
  bool in_class_ = false;
  std::string out_;
};

// One offset pair is enough, since search() looks only at the return code. The block belongs to
// the thread and is freed when it ends; callers must not free it.
pcre2_match_data* thread_match_data() {
  struct Deleter {
    void operator()(pcre2_match_data* md) const { pcre2_match_data_free(md); }
  };
  thread_local std::unique_ptr<pcre2_match_data, Deleter> data(pcre2_match_data_create(1, nullptr));
  if (!data) throw std::bad_alloc();
  return data.get();
}

// Bounds the backtracking depth; the step limit is set for each match by the
// caller, who keeps the total of a validation bounded.
pcre2_match_context* thread_match_context() {
  struct State {
    pcre2_match_context* context = nullptr;
    pcre2_jit_stack* stack = nullptr;
    State() {
      context = pcre2_match_context_create(nullptr);
      // JIT-compiled code ignores the depth limit, so for it the 1 MiB ceiling of this stack is
      // the bound. If the allocation fails, matching goes on with PCRE2's default stack.
      stack = pcre2_jit_stack_create(32 * 1024, 1024 * 1024, nullptr);
      if (context == nullptr) throw std::bad_alloc();
      pcre2_set_depth_limit(context, 100'000);
      if (stack != nullptr) pcre2_jit_stack_assign(context, nullptr, stack);
    }
    ~State() {
      pcre2_match_context_free(context);
      if (stack != nullptr) pcre2_jit_stack_free(stack);
    }
  };
  // One per thread, because two matches must not use the same JIT stack at once.
  thread_local State state;
  return state.context;
}

}  // namespace

// The UTF-8 check comes first, since the translator finds character boundaries from the byte
// patterns alone.
tl::expected<std::string, std::string> translate_ecma_pattern(std::string_view pattern) {
  if (!utf8::is_valid(pattern)) return tl::make_unexpected(std::string("pattern is not valid UTF-8"));
  return Translator(pattern).run();
}

tl::expected<std::shared_ptr<const Regex>, std::string> Regex::compile(std::string_view pattern) {
  auto translated = translate_ecma_pattern(pattern);
  if (!translated) return tl::make_unexpected(translated.error());
  int error = 0;
  // Counts in the translated text, not in the caller's pattern, and is not part of the returned
  // message.
  PCRE2_SIZE offset = 0;
  // PCRE2_DOLLAR_ENDONLY keeps "$" from also matching before a final newline, as ECMA-262
  // requires. PCRE2_NEVER_BACKSLASH_C forbids \C, which could match part of a character.
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated->data()), translated->size(),
                    PCRE2_UTF | PCRE2_DOLLAR_ENDONLY | PCRE2_NEVER_BACKSLASH_C, &error, &offset, nullptr);
  if (code == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    return tl::make_unexpected(std::string(reinterpret_cast<const char*>(message)));
  }
  // Without JIT (no executable memory) the interpreter gives the same matches.
  (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  // The new Regex takes over the compiled code, which its destructor frees, and is given the
  // caller's pattern rather than the translated one.
  return std::shared_ptr<const Regex>(new Regex(code, std::string(pattern)));
}

Regex::~Regex() { pcre2_code_free(static_cast<pcre2_code*>(code_)); }

// Looks for a match anywhere in the text, not just at its start. Text that is not valid UTF-8
// makes pcre2_match return an error, which comes out as Match::failed.
Regex::Match Regex::search(std::string_view text, std::uint32_t match_limit) const {
  pcre2_match_context* context = thread_match_context();
  // Set on every call, because the context still holds the limit of the thread's previous search,
  // perhaps for another Regex.
  pcre2_set_match_limit(context, match_limit);
  const int rc = pcre2_match(static_cast<const pcre2_code*>(code_), reinterpret_cast<PCRE2_SPTR>(text.data()),
                             text.size(), 0, 0, thread_match_data(), context);
  // Zero also means a match: PCRE2 returns it when the pattern captured more groups than the
  // single offset pair can hold.
  if (rc >= 0) return Match::found;
  if (rc == PCRE2_ERROR_NOMATCH) return Match::not_found;
  if (rc == PCRE2_ERROR_MATCHLIMIT) return Match::over_limit;
  // Reaching the depth limit or running out of JIT stack ends up here, so this result does not
  // mean that the text does not match.
  return Match::failed;
}

}  // namespace common::json_schema::detail
