#pragma once

// The drafts' meta-schemas, built in so that references to them resolve
// without any fetch, and the "$schema" URIs that name each draft.

#include <optional>
#include <string_view>

#include "common/json_schema.hpp"

namespace common::json_schema::detail {

// The draft a "$schema" value names (with or without an empty fragment), if any.
std::optional<Draft> draft_of_schema_uri(std::string_view uri) noexcept;

// The canonical "$schema" URI of a draft (without fragment).
std::string_view schema_uri_of(Draft draft) noexcept;

// The JSON text of a built-in meta-schema document by its URI (without fragment).
std::optional<std::string_view> metaschema_text(std::string_view uri) noexcept;

}  // namespace common::json_schema::detail
