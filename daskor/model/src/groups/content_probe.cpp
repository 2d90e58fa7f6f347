/*
 * Tells external content bodies from others by their kind; a body that does not parse, or has no
 * kind, counts as not external.
 */
#include "daskor/groups/content_probe.hpp"

namespace daskor::groups {

bool is_external_content_body(std::string_view body) {
  const auto probe = common::json::from_text<KindProbe>(body);
  return probe && probe->kind && *probe->kind == "external";
}

}  // namespace daskor::groups
