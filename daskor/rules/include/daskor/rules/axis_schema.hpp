// Checking an attestation envelope against the JSON Schema published for its
// dimension's axis. The directory asks its schema resolver for the schema of
// a "scores" attestation's dimension; when there is one, every violation is
// collected and the write refused with EnvelopeSchemaViolation naming the
// dimension and its axis:
//
//   dimension_axis("capacity:coding:v1")            // "coding"
//   auto violations = validate_axis_schema(schema, envelope);
//   if (violations) refuse(envelope_schema_violation(dimension, *violations));
//
// Pure; safe from any thread. Nothing is fetched: a schema that refers to a
// remote document does not compile, which refuses the write like a violation.
//
// The functions borrow the schema and envelope for the call and return new
// texts and errors the caller owns.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "daskor/errors.hpp"

namespace daskor::rules {

// The last colon-separated piece (after trimming Unicode white space, empty
// pieces skipped) that is not a version piece ("v" and one or more ASCII
// digits); nothing when there is none.
std::optional<std::string> dimension_axis(std::string_view dimension);

// Compiles `schema` (the draft its "$schema" names) and validates `instance`:
// nothing when valid, else every validator message in order. A schema that
// does not compile yields the single entry "schema compile error: {why}".
std::optional<std::vector<std::string>> validate_axis_schema(const common::json::Value& schema,
                                                             const common::json::Value& instance);

// The refusal for `violations` of `dimension`'s envelope; the axis is the
// empty text when the dimension has none.
FederationError envelope_schema_violation(std::string_view dimension, const std::vector<std::string>& violations);

}  // namespace daskor::rules
