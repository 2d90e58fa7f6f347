#pragma once

// Checks of the common "format" values, used when formats are asserted.

#include <string_view>

namespace common::json_schema::detail {

using FormatCheck = bool (*)(std::string_view value);

// The check of a format name, or nullptr for a format this validator does not
// know (such a format accepts every value).
FormatCheck format_check(std::string_view name) noexcept;

}  // namespace common::json_schema::detail
