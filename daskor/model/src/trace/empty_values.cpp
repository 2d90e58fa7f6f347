/*
 * Strips nulls, empty strings, empty arrays and empty objects from a JSON tree in place; numbers
 * and booleans stay, even 0 and false.
 */
#include "daskor/trace/empty_values.hpp"

#include <algorithm>
#include <vector>

namespace daskor::trace {

namespace {

bool is_empty_value(const common::json::Value& v) noexcept {
  if (v.is_null()) return true;
  if (const auto* s = v.if_string()) return s->empty();
  if (const auto* a = v.if_array()) return a->empty();
  if (const auto* o = v.if_object()) return o->empty();
  return false;
}

}  // namespace

// Children are pruned before they are tested, so emptiness moves upward: {"a": {"b": [null, ""]}}
// ends as {}. The root itself is kept even when it becomes empty.
void prune_empty_values(common::json::Value& value) {
  if (value.is_array()) {
    auto& elements = value.as_array();
    for (auto& element : elements) prune_empty_values(element);
    std::erase_if(elements, is_empty_value);
  } else if (value.is_object()) {
    auto& object = value.as_object();
    // Names are copied and erased after the loop, because erasing during it would disturb the
    // iteration.
    std::vector<std::string> emptied;
    for (auto& member : object) {
      prune_empty_values(member.value);
      if (is_empty_value(member.value)) emptied.push_back(member.name);
    }
    for (const auto& name : emptied) object.erase(name);
  }
}

}  // namespace daskor::trace
