#pragma once

// A pull reader over JSON text: one forward pass, no tree built unless asked.
// The record mapping (record.hpp) reads every record through it.
//
//   Reader r(text);
//   if (auto t = r.peek(); !t || *t != Token::object) ...
//   r.begin_object();
//   std::string_view key;
//   while (*r.next_key(key)) {          // false: the '}' has been read
//     if (key == "name") name = *r.read_string();
//     else r.skip_value();
//   }
//   r.finish();                         // only blanks may follow
//
// Errors carry the position of the fault as serde_json counts it. Semantic
// errors made by callers (missing field ...) get their position from fix().
//
// Depth: begin_object / begin_array / read_value / capture_raw / skip_value
// count nesting and refuse 128 levels ("recursion limit exceeded"), counted
// from the top of the document. skip_value() does so without recursion, so a
// skipped unknown member obeys the same limit as a read one.
// capture_raw_any_depth() is the one exception: it validates without
// recursion and without a limit inside the value it captures.
//
// Repeated names. By default an object read into memory keeps the last value
// of a name given twice (record members and map keys are refused as
// "duplicate field `x`" anyway). A reader made with refuse_duplicate_names
// refuses a repeated name in any object it reads, captures or skips: a signed
// document must mean the same to every reader of its bytes, and readers
// differ on which of two values a name has. Capturing and skipping keep 4
// bytes per name of the objects open (a keyed 31-bit hash of the name, not
// the name) and 4 or 8 per open object; only names of equal hash are read
// again from the text, to tell a repeat from a collision, keeping where the
// first name of each such hash starts (not the name) and stopping at the
// first repeat. So checking a text costs less than 2 bytes of heap per byte
// of it whatever its names, repeats and nesting
// (common/tests/test_json_reader_memory.cpp).
//
// A reader made with Mode::buffered reads text that was captured earlier from
// a larger document (members of a tagged object): its errors carry no
// position, so the enclosing reader places them, and enumerations follow the
// in-memory rules (see record.hpp).
//
// Ownership: the reader borrows the text, which must outlive it; every
// string_view it hands out (keys, strings, number texts, captured values)
// points into that text. Thread-safety: a reader is used by one thread at a
// time; several readers may share one text.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/export.hpp"
#include "common/json.hpp"
#include "common/json_error.hpp"

namespace common::json {

enum class Token : std::uint8_t {
  end,  // end of input
  null,
  boolean,  // t or f
  number,   // - or digit
  string,
  array,
  object,
  other,  // anything that cannot start a value (including ']' '}' ',')
};

class VISTREL_EXPORT Reader {
 public:
  enum class Mode : std::uint8_t { text, buffered };

  explicit Reader(std::string_view text, Mode mode = Mode::text, std::size_t max_depth = 128,
                  bool refuse_duplicate_names = false) noexcept;

  Mode mode() const noexcept { return mode_; }
  bool buffered() const noexcept { return mode_ == Mode::buffered; }
  std::size_t max_depth() const noexcept { return max_depth_; }
  bool refuses_duplicate_names() const noexcept { return refuse_duplicate_names_; }

  // Kind of the next value (skips blanks, and the ':' after a key).
  Result<Token> peek();

  // Containers. begin_* expect the opening bracket next (peek() said so).
  Result<void> begin_object();
  // Next member: true with its name in `key` (valid until the next call on the
  // reader), false when the object ended (the '}' has been read).
  Result<bool> next_key(std::string_view& key);
  Result<void> begin_array();
  // True when another element follows; false when the array ended (']' read).
  Result<bool> next_element();

  // Scalars. A value of another kind gives an invalid-type error with
  // `expected` (the value is consumed first, as serde_json does).
  // The view points into the input when the string has no escapes, else into
  // a scratch buffer valid until the next call on the reader.
  Result<std::string_view> read_string(std::string_view expected = "a string");
  Result<std::string_view> read_number_text(std::string_view expected);
  Result<bool> read_bool(std::string_view expected = "a boolean");
  Result<void> read_null(std::string_view expected = "unit");
  // Typed numbers: the reading rules and texts of serde_json for u8..u64,
  // i8..i64 (`name` is the Rust type name used in "expected ...").
  Result<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view name);
  Result<std::int64_t> read_signed(std::int64_t min, std::int64_t max, std::string_view name);
  Result<double> read_double(std::string_view name = "f64");
  // If the next value is null, reads it and returns true.
  Result<bool> read_null_if_present();

  // Any value into memory (object members sorted, last name wins).
  Result<Value> read_value();
  // Validates the next value (depth counted) and returns its exact text.
  Result<std::string_view> capture_raw();
  // The same without recursion and with no nesting limit inside the value:
  // for a member kept as text whose nesting is limited on its own when it is
  // read into memory (an envelope's body). Repeated names in its objects are
  // refused when the reader refuses them.
  Result<std::string_view> capture_raw_any_depth();
  // Skips the next value without recursion and without building it; its
  // nesting counts towards the depth limit.
  Result<void> skip_value();
  // The length of the next value's text, found by a reader of its own
  // (nothing is read here, nothing checked but its brackets and strings);
  // 0 when it is cut short.
  std::size_t next_value_length() const;

  // After the top value: only blanks may follow ("trailing characters").
  Result<void> finish();

  // Error helpers for callers.
  // Consumes the value found where `expected` was wanted and describes it.
  Error invalid_type_here(std::string_view expected);
  // Positions an error that has none at the last byte read (no-op in buffered mode).
  Error fix(Error e) const;
  // After an error inside an object / array: read the closing bracket if it is
  // next (and for arrays a comma), then fix the error's position there.
  Error fail_in_object(Error e);
  Error fail_in_array(Error e);

  // Ends an array whose reader took all the elements it wanted: the ']' must
  // come next; another element is "trailing characters" (a lone comma before
  // the ']' is "trailing comma").
  Result<void> end_array();

  // After the member of a one-member object holding an enumeration's name:
  // the '}' must follow ("expected value" otherwise).
  Result<void> close_variant_object();
  // A syntax error placed at the next unread byte.
  Error error_next(Syntax code) const;

  // Byte offset of the next unread byte.
  std::size_t offset() const noexcept { return pos_; }
  std::string_view text() const noexcept { return text_; }
  std::size_t depth() const noexcept { return depth_; }

  // Position (line, column) of the fault whose index is `index`, as
  // serde_json counts: column = index - start of the line.
  void position_of(std::size_t index, std::size_t& line, std::size_t& column) const noexcept;

 private:
  template <bool Build>
  friend class Parser;
  int skip_blanks() noexcept;  // next byte (not read) or -1 at the end
  Result<int> value_start();   // skip_blanks, after reading a pending ':'
  Error error_at(Syntax code, std::size_t index) const;
  Error error_here(Syntax code) const;  // at the last byte read
  Error error_peek(Syntax code) const;  // at the byte peeked
  Result<void> enter();                 // at '[' or '{': depth check, read it
  // Reads the next value without recursion; `bounded`: its brackets count
  // towards the nesting limit; `keep_names`: a name repeated in one of its
  // objects is refused; `decode_strings`: its strings are decoded, so that
  // one read_value() would refuse is refused.
  VISTREL_LOCAL Result<void> skip_iteratively(bool bounded, bool keep_names, bool decode_strings);
  // The refusal of the first name repeated in the object whose '{' is at
  // `open_at` (already read and well formed), among the names whose hash is
  // in `hashes` (sorted); none when equal hashes came from distinct names.
  VISTREL_LOCAL std::optional<Error> repeated_name_in(std::size_t open_at, std::span<const std::uint32_t> hashes) const;
  friend class ObjectNames;
  // Moves to the next entry of the innermost container: the byte starting it,
  // or kClosed once the closing bracket has been read.
  static constexpr int kClosed = -2;
  Result<int> advance(char close, Syntax eof, Syntax expected_comma);
  // After the opening quote: the string's text, a view into the input when
  // it has no escapes, else decoded into scratch_, sized once for the whole
  // string (so a long string is never held twice while the buffer grows).
  Result<std::string_view> scan_string();
  // The same checks without the decoded text: for a value only validated
  // (capture_raw, skip_value's checked strings), which needs no copy.
  Result<void> check_string();
  template <bool Decode>
  Result<std::string_view> scan_string_as();
  // After the backslash; the decoded character goes to `out` unless null.
  Result<void> parse_escape(std::string* out);
  // The length of the rest of a string's decoded text, from `i` (inside it,
  // at the start of a character or an escape) to its closing quote.
  std::size_t decoded_rest_of_string(std::size_t i) const noexcept;
  Result<std::uint16_t> decode_hex_escape();
  Result<void> skip_string();              // after the opening quote
  Result<std::string_view> scan_number();  // at '-' or a digit
  Result<void> parse_ident(std::string_view rest);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  std::size_t max_depth_;
  Mode mode_;
  bool refuse_duplicate_names_;
  bool colon_pending_ = false;
  bool first_ = false;  // no member / element read yet in the innermost container
  std::string scratch_;
  // The value parser's stacks of collected elements and members, kept across
  // read_value() calls so that reading many small values does not allocate them anew.
  std::vector<Value> element_stack_;
  std::vector<Member> member_stack_;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> sort_order_;  // name prefix, member index
};

namespace detail {
// The keyed 31-bit hash the repeated-name check holds for `name`, under this
// process's key: for tests that need two distinct names of one hash.
VISTREL_EXPORT std::uint32_t name_hash(std::string_view name);
}  // namespace detail

}  // namespace common::json
