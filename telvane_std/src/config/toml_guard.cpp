#include "config/toml_guard.hpp"

#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "common/utf8.hpp"

namespace telvane_std::config::detail {

namespace {

bool is_bare_key_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}
bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_ascii(char c) { return static_cast<unsigned char>(c) < 0x80; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether `t` starts with a run of digits of `is` each, apart by single
// underscores; the run is taken off.
template <class Is>
bool take_digits(std::string_view& t, Is is) {
  if (t.empty() || !is(t.front())) return false;
  t.remove_prefix(1);
  while (!t.empty()) {
    if (is(t.front())) {
      t.remove_prefix(1);
    } else if (t.front() == '_' && t.size() > 1 && is(t[1])) {
      t.remove_prefix(2);
    } else {
      break;
    }
  }
  return true;
}
bool take(std::string_view& t, char c) {
  if (t.empty() || t.front() != c) return false;
  t.remove_prefix(1);
  return true;
}
bool take_fixed_digits(std::string_view& t, std::size_t n) {
  if (t.size() < n) return false;
  for (std::size_t k = 0; k < n; ++k)
    if (!is_digit(t[k])) return false;
  t.remove_prefix(n);
  return true;
}

// HH:MM:SS with an optional fraction.
bool take_time(std::string_view& t) {
  if (!take_fixed_digits(t, 2) || !take(t, ':') || !take_fixed_digits(t, 2) || !take(t, ':') ||
      !take_fixed_digits(t, 2))
    return false;
  if (take(t, '.') && !take_fixed_digits(t, 1)) return false;
  while (!t.empty() && is_digit(t.front())) t.remove_prefix(1);
  return true;
}

// The shapes a number, a boolean or a date-time has in TOML.
bool is_scalar(std::string_view t) {
  if (t == "true" || t == "false") return true;
  std::string_view u = t;
  const bool signed_ = take(u, '+') || take(u, '-');
  if (u == "inf" || u == "nan") return true;
  if (!signed_ && u.size() > 2 && u[0] == '0' && (u[1] == 'x' || u[1] == 'o' || u[1] == 'b')) {
    const char base = u[1];
    u.remove_prefix(2);
    const auto hex = [](char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
    const auto oct = [](char c) { return c >= '0' && c <= '7'; };
    const auto bin = [](char c) { return c == '0' || c == '1'; };
    const bool digits = base == 'x' ? take_digits(u, hex) : base == 'o' ? take_digits(u, oct) : take_digits(u, bin);
    return digits && u.empty();
  }
  // A date, then maybe a time and an offset; or a time alone.
  if (!signed_ && t.size() >= 8 && is_digit(t[0]) && is_digit(t[1]) && (t[2] == ':' || t.size() >= 10)) {
    std::string_view d = t;
    if (d[2] == ':') return take_time(d) && d.empty();
    if (take_fixed_digits(d, 4) && take(d, '-') && take_fixed_digits(d, 2) && take(d, '-') && take_fixed_digits(d, 2)) {
      if (d.empty()) return true;
      if (!(take(d, 'T') || take(d, 't') || take(d, ' ')) || !take_time(d)) return false;
      if (d.empty() || take(d, 'Z') || take(d, 'z')) return d.empty();
      if (!(take(d, '+') || take(d, '-'))) return false;
      return take_fixed_digits(d, 2) && take(d, ':') && take_fixed_digits(d, 2) && d.empty();
    }
  }
  // An integer or a float: no leading zero before more digits.
  if (u.size() > 1 && u[0] == '0' && is_digit(u[1])) return false;
  if (!take_digits(u, is_digit)) return false;
  if (take(u, '.') && !take_digits(u, is_digit)) return false;
  if (take(u, 'e') || take(u, 'E')) {
    (void)(take(u, '+') || take(u, '-'));
    if (!take_digits(u, is_digit)) return false;
  }
  return u.empty();
}

void append_escape(std::string& out, char32_t cp) {
  out += cp <= 0xFFFF ? fmt::format("\\u{:04X}", static_cast<std::uint32_t>(cp))
                      : fmt::format("\\U{:08X}", static_cast<std::uint32_t>(cp));
}

class Guard {
 public:
  explicit Guard(std::string_view text) : in_(text) { out_.reserve(text.size()); }

  tl::expected<std::string, ConfigError> run() {
    if (!common::utf8::is_valid(in_))
      return tl::unexpected(ConfigError(config_error::Toml{"TOML parse error: stream did not contain valid UTF-8"}));
    // A byte-order mark may open the text; it is no part of the document.
    if (in_.starts_with("\xEF\xBB\xBF")) in_.remove_prefix(3);
    while (i_ < in_.size()) {
      if (auto step = code(); !step) return tl::unexpected(std::move(step.error()));
    }
    return std::move(out_);
  }

 private:
  using Step = tl::expected<void, ConfigError>;

  // Line and column (in characters, from 1) of the byte at `at`.
  tl::unexpected<ConfigError> refuse(std::size_t at, std::string_view what) const {
    std::size_t line = 1, column = 1;
    for (std::size_t k = 0; k < at; ++k) {
      if (in_[k] == '\n') {
        ++line;
        column = 1;
      } else if ((static_cast<unsigned char>(in_[k]) & 0xC0) != 0x80) {
        ++column;
      }
    }
    return tl::unexpected(
        ConfigError(config_error::Toml{fmt::format("TOML parse error at line {}, column {}: {}", line, column, what)}));
  }
  // The character at `at`, as the text has it, for messages.
  std::string character_at(std::size_t at) const {
    std::size_t end = at;
    (void)common::utf8::decode_lossy(in_, end);
    return std::string(in_.substr(at, end - at));
  }

  void copy(std::size_t n) {
    out_.append(in_.substr(i_, n));
    i_ += n;
  }
  bool at(std::string_view s) const { return in_.substr(i_).starts_with(s); }
  // The non-ASCII character at i_, as its escape.
  void escape() { append_escape(out_, common::utf8::decode_lossy(in_, i_)); }

  // Outside strings and comments: one character, or one whole string or
  // comment.
  Step code() {
    const char c = in_[i_];
    if (c == '\n') {
      line_start_ = true;
      in_header_ = false;
      copy(1);
      return {};
    }
    if (is_blank(c) || c == '\r') {
      copy(1);
      return {};
    }
    const bool was_line_start = line_start_;
    line_start_ = false;
    if (!is_ascii(c)) return refuse(i_, fmt::format("unexpected character '{}'", character_at(i_)));
    if (c == '#') return comment();
    const bool value_here = expect_value_ && !in_header_;
    expect_value_ = false;
    if (value_here && c != '"' && c != '\'' && c != '[' && c != '{' && c != ']' && c != '}' && c != ',')
      return bare_value();
    switch (c) {
      case '"': return at("\"\"\"") ? multi_line_basic() : single_line_basic();
      case '\'': return literal(at("'''"));
      case '=': expect_value_ = !in_header_; break;
      case ',': expect_value_ = !in_header_ && !open_.empty() && open_.back() == '['; break;
      case '[':
        if (in_header_) break;
        if (was_line_start && open_.empty()) return header();
        open_.push_back('[');
        expect_value_ = true;
        break;
      case '{':
        if (!in_header_) open_.push_back('{');
        break;
      case ']':
        if (!in_header_ && !open_.empty() && open_.back() == '[') open_.pop_back();
        break;
      case '}':
        if (in_header_ || open_.empty()) break;
        if (open_.back() == '[') return refuse(i_, "expected a value or ']' in an array, saw '}'");
        open_.pop_back();
        break;
      default: break;
    }
    copy(1);
    return {};
  }

  // A value that is not a string, an array or an inline table: a number, a
  // boolean or a date-time, whose characters toml++ takes up to the next
  // blank, line break, comma, bracket, brace or comment and classifies by
  // the kinds of character it met. Only characters such a value can hold
  // may stand there (a date and its time may be apart by one blank).
  Step bare_value() {
    const auto ends_value = [](char c) {
      return is_blank(c) || c == '\n' || c == '\r' || c == ',' || c == ']' || c == '}' || c == '#';
    };
    std::size_t end = i_;
    while (end < in_.size() && !ends_value(in_[end])) {
      const char c = in_[end];
      if (!is_bare_key_character(c) && c != '+' && c != '.' && c != ':') {
        if (c > 0x20 && c < 0x7f) return refuse(end, fmt::format("unexpected character '{}' in a value", c));
        return refuse(end, "unexpected character in a value");
      }
      ++end;
      // "1979-05-27 07:32:00": a date, a blank and a digit go on as one value.
      if (end - i_ == 10 && end + 1 < in_.size() && in_[end] == ' ' && is_digit(in_[end + 1]) && in_[i_ + 4] == '-' &&
          in_[i_ + 7] == '-')
        ++end;
    }
    if (!is_scalar(in_.substr(i_, end - i_)))
      return refuse(i_, fmt::format("invalid value '{}'", in_.substr(i_, end - i_)));
    copy(end - i_);
    return {};
  }

  // A table header: "[" or "[[", blanks, then a key (bare or quoted) or the
  // "]" toml++ refuses by itself. The rest of the line is the header's.
  Step header() {
    std::size_t k = i_ + 1;
    while (k < in_.size() && is_blank(in_[k])) ++k;
    if (k < in_.size() && in_[k] == '[') {
      ++k;
      while (k < in_.size() && is_blank(in_[k])) ++k;
    }
    if (k < in_.size()) {
      const char next = in_[k];
      if (!is_bare_key_character(next) && next != '"' && next != '\'' && next != ']')
        return refuse(k, "expected a key in the table header");
    }
    in_header_ = true;
    copy(1);
    return {};
  }

  // Up to the end of the line, which code() then takes; a non-ASCII
  // character stands as '?' (a comment means nothing to the reader).
  Step comment() {
    while (i_ < in_.size() && in_[i_] != '\n') {
      if (is_ascii(in_[i_])) {
        copy(1);
      } else {
        (void)common::utf8::decode_lossy(in_, i_);
        out_ += '?';
      }
    }
    return {};
  }

  // A backslash and what it escapes. No escape starts with a non-ASCII
  // character.
  Step basic_escape() {
    if (i_ + 1 < in_.size() && !is_ascii(in_[i_ + 1]))
      return refuse(i_, fmt::format("invalid escape sequence '\\{}'", character_at(i_ + 1)));
    copy(i_ + 1 < in_.size() ? 2 : 1);
    return {};
  }

  // One character of a basic string, or one escape. A backslash ending a
  // line escapes the line break only in a multi-line string.
  Step basic_character(bool multi_line) {
    const char c = in_[i_];
    if (c == '\\' && (multi_line || (i_ + 1 < in_.size() && in_[i_ + 1] != '\n'))) return basic_escape();
    if (is_ascii(c)) {
      copy(1);
    } else {
      escape();
    }
    return {};
  }

  // Up to the closing quote, or to the end of the line, where toml++
  // refuses the string.
  Step single_line_basic() {
    copy(1);
    while (i_ < in_.size() && in_[i_] != '\n') {
      if (in_[i_] == '"') {
        copy(1);
        return {};
      }
      if (auto step = basic_character(false); !step) return step;
    }
    return {};
  }

  Step multi_line_basic() {
    copy(3);
    while (i_ < in_.size()) {
      if (at("\"\"\"")) {
        // Three to five quotes close the string (those beyond three belong
        // to it); a longer run is toml++'s to refuse.
        while (i_ < in_.size() && in_[i_] == '"') copy(1);
        return {};
      }
      if (auto step = basic_character(true); !step) return step;
    }
    return {};
  }

  // A literal string is handed over as it is when it is all ASCII, else as
  // the basic string of the same characters.
  Step literal(bool multi_line) {
    const std::size_t open = multi_line ? 3 : 1;
    std::size_t end = i_ + open;  // just past the string (or the end of the line or text)
    bool ascii = true;
    std::size_t closing = 0;  // quotes that close it
    while (end < in_.size()) {
      if (in_[end] == '\'' && (!multi_line || in_.substr(end).starts_with("'''"))) {
        closing = 1;
        if (multi_line)
          while (end + closing < in_.size() && in_[end + closing] == '\'') ++closing;
        break;
      }
      if (!multi_line && in_[end] == '\n') break;
      ascii = ascii && is_ascii(in_[end]);
      ++end;
    }
    if (ascii) {
      copy(end + closing - i_);
      return {};
    }
    if (closing > 5) return refuse(end, "too many quotes close the literal string");
    // Written right after a string's closing quote, the basic string's
    // opening quote would join it into the opener of a multi-line string,
    // and toml++ would read the lines after it otherwise than the guard did.
    // A string that follows another directly is malformed anyway.
    if (!out_.empty() && out_.back() == '"') return refuse(i_, "expected a comment or whitespace, saw '''");
    const std::string_view quotes = multi_line ? "\"\"\"" : "\"";
    out_ += quotes;
    i_ += open;
    while (i_ < end) {
      const char c = in_[i_];
      if (c == '\\' || c == '"') {
        out_ += '\\';
        copy(1);
      } else if (!is_ascii(c)) {
        escape();
      } else {
        copy(1);
      }
    }
    if (closing == 0) return {};
    // Of a multi-line string's closing run, all but the last three quotes
    // belong to it.
    for (std::size_t extra = closing - (multi_line ? 3 : 1); extra > 0; --extra) out_ += '\'';
    out_ += quotes;
    i_ += closing;
    // The same hazard after it: a '"' right after the basic string's closing
    // quotes would join their run, so toml++ would read a string that ends
    // elsewhere than the one the guard went through (toml++ then asserts on
    // what follows). A string followed directly by a quote is malformed.
    if (i_ < in_.size() && (in_[i_] == '"' || in_[i_] == '\'')) return refuse(i_, fmt::format("expected a comment or whitespace, saw '{}'", in_[i_]));
    return {};
  }

  std::string_view in_;
  std::string out_;
  std::size_t i_ = 0;
  bool line_start_ = true;     // only blanks since the last line break
  bool in_header_ = false;     // a table header's line
  bool expect_value_ = false;  // after "=", or where an array's next element goes
  std::vector<char> open_;     // the arrays and inline tables open around here
};

}  // namespace

tl::expected<std::string, ConfigError> guard_toml(std::string_view text) { return Guard(text).run(); }

}  // namespace telvane_std::config::detail
