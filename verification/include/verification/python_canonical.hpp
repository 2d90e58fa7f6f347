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
// per byte of text (common/json.hpp); this costs at most 6 bytes per byte of
// the text, the form it returns included, whatever its characters and its
// shape, beside the allocator's rounding of a block
// (verification/tests/test_canonical_memory.cpp measures each
// character that is escaped). That is the form of a text of U+007F, a byte
// each, which the form writes as a six-byte escape. The form is written
// once, into a buffer with room for its escapes (escape_room), where they
// are then made: never longer than the text before its escapes, with an
// eighth more or the room, whichever is more; an object whose members come
// out of name order is put in order through a copy of its text, made in
// that room when it fits, and 8 bytes a member (at least 5 bytes of text
// each). A compact text with its names in order and no character from
// U+007F up costs its own bytes and that eighth.
common::json::Result<std::string> canonical_bytes_of_text(std::string_view text);

// An upper bound of what the \u escapes add to the canonical form of
// `text`: 5 bytes for each byte 0x7F in it (U+007F, written as a six-byte
// escape), and 2 for each byte from 0x80 up (a character of 2, 3 or 4
// bytes is an escape of 6, 6 or 12). For a caller that reserves the room
// for several texts' forms at once.
std::size_t escape_room(std::string_view text) noexcept;

// What canonical_bytes_of_text gives before its \u escapes (characters from
// U+007F up left as UTF-8), appended to `out`, which keeps what it held
// before (nothing is appended on failure); never longer than the text. For a
// caller that makes one form of several texts and escapes it once.
// `levels_around`: how many levels the text's own members stand in, which a
// text of a document's members counts beside the limit of a signed
// document's own (the levels of a member kept as text are limited as its
// own). `text` may lie in `out`, before its end, when `out` has room for the
// form: nothing then moves it (an object put in order is copied into the
// room beyond the form only where it fits, else into a buffer of its own).
common::json::Result<void> append_canonical_form_of_text(std::string& out, std::string_view text,
                                                         std::size_t levels_around = 0);

// Writes the characters from U+007F up in `out` from `from` on (canonical
// JSON text whose strings are UTF-8) as \u escapes: in place when `out` has
// room for them and for `room_after` bytes, which the caller appends next;
// otherwise `out` moves to a buffer of exactly that size.
void escape_to_ascii(std::string& out, std::size_t from, std::size_t room_after);
// The same with the escaped form written from `to` (at most `from`) on: the
// bytes from `to` to `from` are dropped. For a form made after text it was
// made from, in one buffer.
void escape_to_ascii_at(std::string& out, std::size_t to, std::size_t from, std::size_t room_after);

}  // namespace verification
