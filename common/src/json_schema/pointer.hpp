#pragma once

// JSON pointer (RFC 6901) tokens.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common::json_schema::detail {

// "~" -> "~0", "/" -> "~1".
std::string escape_pointer_token(std::string_view token);
void append_pointer_token(std::string& out, std::string_view token);

// The unescaped tokens of a pointer ("" has none; "/" has one empty token).
std::vector<std::string> split_pointer(std::string_view pointer);

// An array index token: digits without a leading zero.
std::optional<std::size_t> array_index(std::string_view token) noexcept;

}  // namespace common::json_schema::detail
