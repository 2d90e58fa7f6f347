#include "daskor/rules/record_texts.hpp"

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "daskor/rules/text_bounds.hpp"

namespace daskor::rules {

namespace {

// Whether JSON text holds the escape of a NUL inside a string (the writer
// escapes every control character, so a NUL is never there raw).
bool holds_escaped_nul(std::string_view json_text) {
  for (std::size_t i = 0; i + 1 < json_text.size(); ++i) {
    if (json_text[i] != '\\') continue;
    if (json_text.compare(i + 1, 5, "u0000") == 0) return true;
    ++i;  // the escaped character, which may itself be a backslash
  }
  return false;
}

}  // namespace

common::sql::RowResult<void> RecordTextAdmission::bind_text(std::string_view column, std::string_view value) {
  if (!refusal_) refusal_ = text_refusal(column, value);
  return {};
}

common::sql::RowResult<void> RecordTextAdmission::bind_json(std::string_view column, std::string_view json_text) {
  if (refusal_) return {};
  if (json_text.find('\0') != std::string_view::npos || holds_escaped_nul(json_text))
    refusal_ = fmt::format("{} holds a NUL byte", column);
  else if (!common::utf8::is_valid(json_text))
    refusal_ = fmt::format("{} is not valid UTF-8", column);
  return {};
}

common::sql::RowResult<void> RecordTextAdmission::bind_text_list(std::string_view column,
                                                                 std::span<const std::string> items) {
  for (const auto& item : items) (void)bind_text(column, item);
  return {};
}

void RecordTextAdmission::json(std::string_view column, const common::json::Value& value) {
  (void)bind_json(column, common::json::to_text(value));
}

}  // namespace daskor::rules
