// What the TOML reader hands to toml++ instead of the configuration text.
// Private to the configuration reader.
//
// toml++ 3.3.0 (the version Debian 12 ships) asserts, or in a build without
// assertions assumes and goes on with undefined behaviour, on some malformed
// texts, and reaches __builtin_unreachable in its white-space check for most
// non-ASCII characters. The guard keeps every such text away from it:
//  - a table header whose "[" (or "[[") is not followed by a key, a "]" or
//    the end is refused, as is a "}" that would close an array;
//  - a non-ASCII character outside strings and comments is refused (TOML
//    allows none there);
//  - in a multi-line basic string, the only place where toml++ checks a
//    string's characters for white space (after a line-ending backslash), a
//    non-ASCII character there is written as its \u or \U escape, which toml++
//    reads as the same character; a backslash followed by a non-ASCII
//    character is refused (no escape starts that way);
//  - text that is not UTF-8 is refused.
// Everything else is handed over unchanged, so the text toml++ reads means
// what the file says; a refusal reads like the reader's own:
// "TOML parse error at line L, column C: ...".
//
// An escape is longer than its character: a fault that toml++ finds later on
// the same line is reported a few columns to the right of where it stands.
#pragma once

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "telvane_std/config/config.hpp"

namespace telvane_std::config::detail {

tl::expected<std::string, ConfigError> guard_toml(std::string_view text);

}  // namespace telvane_std::config::detail
