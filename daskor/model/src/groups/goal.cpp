/*
 * Converts goal dimensions to and from their names, normalizes whitespace in text, and hashes
 * goals through their JSON value.
 */
#include "daskor/groups/goal.hpp"

#include "daskor/directory/row_hash.hpp"

namespace daskor::groups {

std::optional<M1Dimension> m1_dimension_from_str(std::string_view text) noexcept {
  return common::json::enum_from_name<M1Dimension>(text);
}

std::string_view to_string(M1Dimension dimension) noexcept { return common::json::enum_name(dimension); }

std::string collapse_whitespace(std::string_view text) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  for (char c : text) {
    if (is_space(c)) {
      // A run of whitespace is only noted here and written as one space before the next other
      // character, so leading and trailing runs vanish: two spaces, "a", a tab, "b" and a newline
      // give "a b".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out += c;
  }
  return out;
}

std::string row_hash_goal(const Goal& goal) { return directory::row_hash_of_value(common::json::to_value(goal)); }

}  // namespace daskor::groups
