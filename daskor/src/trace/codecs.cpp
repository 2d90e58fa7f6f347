/*
 * Looks up a trace level by its name and recognises JSON objects whose single member is an empty
 * object.
 */
#include "daskor/trace/codecs.hpp"

#include <span>

namespace daskor::trace::codec_detail {

// out must point to a TraceLevel; it is written only when the name is known.
common::json::Result<void> resolve_trace_level(void* out, std::string_view name) {
  if (auto level = trace_level_from_str(name)) {
    *static_cast<TraceLevel*>(out) = *level;
    return {};
  }
  return tl::unexpected(
      common::json::unknown_variant(name, std::span<const std::string_view>(kTraceLevelNames)));
}

// True for {"x": {}}; false for {}, {"x": 1} and two members.
bool is_empty_object_form(const common::json::Value& v) noexcept {
  const common::json::Object* o = v.if_object();
  if (o == nullptr || o->size() != 1) return false;
  const common::json::Value& unit = o->begin()->value;
  return unit.is_object() && unit.as_object().empty();
}

}  // namespace daskor::trace::codec_detail
