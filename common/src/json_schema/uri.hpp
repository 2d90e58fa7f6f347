#pragma once

// URI references as schema identifiers use them: resolution against a base
// (RFC 3986 section 5.2) and splitting off the fragment.

#include <string>
#include <string_view>

namespace common::json_schema::detail {

// `reference` resolved against `base` (which may be empty or relative: the
// result is then as absolute as the two allow).
std::string resolve_uri(std::string_view base, std::string_view reference);

struct SplitUri {
  std::string resource;  // without the fragment
  std::string fragment;  // percent-decoded, without '#'
  bool has_fragment = false;
};
SplitUri split_fragment(std::string_view uri);

// The URI without an empty trailing fragment ("a#" -> "a").
std::string normalize_uri(std::string_view uri);

}  // namespace common::json_schema::detail
