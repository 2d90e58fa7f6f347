// What the directory's method families share: directory lists and pages
// written back as JSON text, and the keyset-paged listing method.
// Internal to the module; each function runs under the interpreter lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daskor/engine/ops/attestations.hpp"
#include "daskor/engine/ops/keys.hpp"
#include "frame.hpp"

namespace daskor::ffi::python {

// A directory list as a compact JSON array of its records.
template <class T>
pyffi::PyResult<pyffi::Ref> json_array_result(const engine::ops::DirectoryResult<std::vector<T>>& listed) {
  return map_result(listed,
                    [](const std::vector<T>& items) { return pyffi::to_python(engine::ops::json_text(items)); });
}

template <class Page>
pyffi::PyResult<pyffi::Ref> page_result(const engine::ops::ScopedRead<Page>& page) {
  if (!page) return raise_error(page.error());
  return pyffi::to_python(engine::ops::json_text(*page));
}

inline constexpr pyffi::Param kListingParams[] = {
    {"filter_json"}, {"cursor_json"}, {"limit"}, {"caller_occurrence_key_id"}};

// A keyset-paged listing behind caller admission: (filter_json, cursor_json,
// limit, caller_occurrence_key_id), all four required; the filter decodes
// before the cursor. `Listing` names the filter and cursor records, their
// readers and the engine's page operation.
template <class Listing>
pyffi::PyResult<pyffi::Ref> filtered_listing(EngineHandle& engine, const pyffi::Args& args) {
  std::string filter_json;
  std::optional<std::string> cursor_json;
  std::int64_t limit = 0;
  std::optional<std::string> caller;
  if (!args.into(filter_json, cursor_json, limit, caller)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    auto filter = decoded(Listing::read_filter, filter_json, Listing::kFilter);
    if (!filter) return pyffi::error_set();
    auto cursor = decoded_optional(Listing::read_cursor, cursor_json, Listing::kCursor);
    if (!cursor) return pyffi::error_set();
    return page_result(
        call.wait(Listing::page(call.cell(), std::move(*filter), std::move(*cursor), limit, std::move(caller))));
  });
}

}  // namespace daskor::ffi::python
