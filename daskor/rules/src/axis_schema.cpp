#include "daskor/rules/axis_schema.hpp"

#include <algorithm>

#include "common/json_schema.hpp"
#include "common/utf8.hpp"

namespace daskor::rules {

namespace {

bool is_version_piece(std::string_view piece) noexcept {
  return piece.size() >= 2 && piece.front() == 'v' &&
         std::all_of(piece.begin() + 1, piece.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<std::string> dimension_axis(std::string_view dimension) {
  std::string_view rest = common::utf8::trim_white_space(dimension);
  std::optional<std::string> axis;
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string_view piece = rest.substr(0, colon);
    if (!piece.empty() && !is_version_piece(piece)) axis = std::string(piece);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return axis;
}

std::optional<std::vector<std::string>> validate_axis_schema(const common::json::Value& schema,
                                                             const common::json::Value& instance) {
  auto compiled = common::json_schema::Schema::compile(schema);
  if (!compiled) return std::vector<std::string>{"schema compile error: " + compiled.error().to_string()};
  std::vector<std::string> violations;
  for (const auto& error : compiled->validate(instance)) violations.push_back(error.to_string());
  if (violations.empty()) return std::nullopt;
  return violations;
}

FederationError envelope_schema_violation(std::string_view dimension, const std::vector<std::string>& violations) {
  return FederationError::EnvelopeSchemaViolation{std::string(dimension), dimension_axis(dimension).value_or(""),
                                                  violations.size()};
}

}  // namespace daskor::rules
