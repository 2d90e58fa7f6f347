/*
 * Looks a version string up among the known versions, keeping a pointer to the matching entry or
 * else an owned copy.
 */
#include "daskor/trace/schema_version.hpp"

namespace daskor::trace {

TraceSchemaVersion intern_trace_schema_version(std::string_view text) {
  TraceSchemaVersion out;
  for (const auto& known : kKnownSchemaVersions) {
    if (known == text) {
      out.known_ = &known;
      return out;
    }
  }
  out.known_ = nullptr;
  out.owned_.assign(text);
  return out;
}

}  // namespace daskor::trace
