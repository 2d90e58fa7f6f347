/*
 * Gives two scope records plain functions for reading and writing JSON, all forwarding to the
 * shared record templates. A failed read comes back as the error inside the Result.
 */
#include "daskor/trace/scope.hpp"

namespace daskor::trace {

namespace json = common::json;

json::Result<CohortScope> cohort_scope_from_json(std::string_view text) { return json::from_text<CohortScope>(text); }

// Takes an already parsed value, so a scope nested in a larger document needs no second pass
// through text.
json::Result<CohortScope> cohort_scope_from_json(const json::Value& value) {
  return json::from_value<CohortScope>(value);
}

std::string cohort_scope_to_json(const CohortScope& scope) { return json::to_text(scope); }

json::Value cohort_scope_to_json_value(const CohortScope& scope) { return json::to_value(scope); }

json::Result<KeyBoundaryScope> key_boundary_scope_from_json(std::string_view text) {
  return json::from_text<KeyBoundaryScope>(text);
}

json::Result<KeyBoundaryScope> key_boundary_scope_from_json(const json::Value& value) {
  return json::from_value<KeyBoundaryScope>(value);
}

std::string key_boundary_scope_to_json(const KeyBoundaryScope& scope) { return json::to_text(scope); }

json::Value key_boundary_scope_to_json_value(const KeyBoundaryScope& scope) { return json::to_value(scope); }

}  // namespace daskor::trace
