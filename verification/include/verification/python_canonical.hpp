// The storage engine's canonical JSON: the bytes Python's
//   json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=True)
// gives for the value, with every number written as its own text.
//
// Members are sorted by the UTF-8 bytes of their names (code-point order);
// every character from U+007F up is a \u escape (characters above U+FFFF as
// a surrogate pair), so the output is pure ASCII. Nothing fails.
#pragma once

#include <string>

#include "common/json.hpp"

namespace verification {

// Appends the canonical form of `value` to `out`.
void write_canonical_json(std::string& out, const common::json::Value& value);

// The canonical form in a new buffer.
std::string to_canonical_bytes(const common::json::Value& value);

// The canonical form of `value` without its top-level "signature" and
// "signature_pqc" members (nested ones stay); `value` is not changed.
std::string canonicalize_envelope_for_signing(const common::json::Value& value);

}  // namespace verification
