/*
 * Reads enum-like names from JSON for the trace codecs, with the target passed as an untyped
 * pointer so that one reader serves several enums.
 */
#include "daskor/trace/codecs.hpp"

#include <span>

namespace daskor::trace::codec_detail {

// The pointer must refer to a TraceLevel; an unknown name leaves it untouched and returns an error
// carrying the accepted names.
common::json::Result<void> resolve_trace_level(void* out, std::string_view name) {
  if (auto level = trace_level_from_str(name)) {
    *static_cast<TraceLevel*>(out) = *level;
    return {};
  }
  return tl::unexpected(common::json::unknown_variant(name, std::span<const std::string_view>(kTraceLevelNames)));
}

common::json::Result<void> read_variant_name(const common::json::Value& v, common::json::detail::NameResolver resolve,
                                             void* out, UnitForm unit) {
  if (unit == UnitForm::null_or_empty_object) {
    // Accepts {"name": {}} as well as the forms the general reader takes; an object with two
    // members, or a non-empty inner value, falls through to that reader.
    const common::json::Object* o = v.if_object();
    if (o != nullptr && o->size() == 1) {
      const common::json::Member& m = *o->begin();
      if (m.value.is_object() && m.value.as_object().empty()) return resolve(out, m.name);
    }
  }
  return common::json::detail::read_variant_name(v, resolve, out);
}

}  // namespace daskor::trace::codec_detail
