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
// per byte of text (common/json.hpp); this costs the canonical text (as long
// as a compact input, at most 3 times any input: \u escapes) and, while an
// object is read, its members' names and texts with 24 bytes a member:
// measured on 8 MB texts, a peak of 1 byte per byte for `[0,0,...]` and
// `[[],[],...]`, 6 for `{"0":0,"1":0,...}`.
common::json::Result<std::string> canonical_bytes_of_text(std::string_view text);

}  // namespace verification
