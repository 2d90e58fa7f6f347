// The opt-in canonical-form check of a whole envelope: every string member
// value is held to the rule its member name calls for (the fixed 24-character
// timestamp, lower-case hexadecimal, a signing time not ahead of now).
//
// Reads the value for the call and returns a violation that owns its preview.
// Pure; safe from any thread.
#pragma once

#include <tl/expected.hpp>

#include "common/json.hpp"
#include "common/time.hpp"
#include "daskor/ingest/canonical_checks.hpp"

namespace daskor::scrub {

// How far `signed_at` may lie ahead of now.
inline constexpr std::int64_t kSignedAtSkewSeconds = 300;

// Walks arrays in order and object members in byte order of their names;
// returns the first violation. Strings that are array elements or outside any
// member are not checked.
tl::expected<void, ingest::CanonicalFormViolation> validate_canonical_form(const common::json::Value& value,
                                                                           const common::UtcTime& now);

}  // namespace daskor::scrub
