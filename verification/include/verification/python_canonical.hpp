// The storage engine's canonical JSON: the bytes Python's
//   json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=True)
// gives for the value, with every number written as its own text.
//
// Members are sorted by the UTF-8 bytes of their names (code-point order);
// every character from U+007F up is a \u escape (characters above U+FFFF as
// a surrogate pair), so the output is pure ASCII. Nothing fails.
//
// Pure: reads the value for the call and returns new text the caller owns. Safe
// from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/json_error.hpp"

namespace verification {

// Appends the canonical form of `value` to `out`.
void write_canonical_json(std::string& out, const common::json::Value& value);

// The canonical form in a new buffer.
std::string to_canonical_bytes(const common::json::Value& value);

// The canonical form of `value` without its top-level "signature" and
// "signature_pqc" members (nested ones stay); `value` is not changed.
std::string canonicalize_envelope_for_signing(const common::json::Value& value);

// The canonical form of the JSON text `text`, read as a signed document is
// (common::json::kSignedDocument: 127 levels at most, a repeated name
// refused), without building its value: the bytes of
// to_canonical_bytes(*parse(text, kSignedDocument)), and the same failures
// with the reader's message. Reading the value costs up to 40 bytes of heap
// per byte of text (common/json.hpp); this costs at most 5 bytes per byte of
// the text, whatever its shape (wendril/model/tests/test_envelope_memory.cpp
// measures it): the form before its ASCII escapes (never longer than the
// text, with room for an eighth more, where a few escapes fit); for each
// object whose members come out of name order, a copy of its text and 8
// bytes a member (at least 5 bytes of text each) while it is put in order;
// and, for a text whose escapes do not fit, the escaped form (at most 3
// times the text: 6 bytes for a character of 2, 12 for one of 4) beside the
// form it is made from. A compact text with its names in order and no
// character from U+007F up costs its own bytes and that eighth.
common::json::Result<std::string> canonical_bytes_of_text(std::string_view text);

// What canonical_bytes_of_text gives before its \u escapes (characters from
// U+007F up left as UTF-8), appended to `out`, which keeps what it held
// before (nothing is appended on failure); never longer than the text. For a
// caller that makes one form of several texts and escapes it once.
common::json::Result<void> append_canonical_form_of_text(std::string& out, std::string_view text);

// Writes the characters from U+007F up in `out` from `from` on (canonical
// JSON text whose strings are UTF-8) as \u escapes: in place when `out` has
// room for them and for `room_after` bytes, which the caller appends next;
// otherwise `out` moves to a buffer of exactly that size.
void escape_to_ascii(std::string& out, std::size_t from, std::size_t room_after);

}  // namespace verification
