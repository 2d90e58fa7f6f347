// The failure every engine operation that takes a JSON text argument shares:
// the text did not decode into its record. It is a case of each such
// operation's error type, so the host sees one text for it whatever the call:
//
//   JsonArgumentRefused{"Features", "missing field `declared` at line 1 column 2"}.message()
//   // "Features JSON decode: missing field `declared` at line 1 column 2"
//
// A value; safe to use from any thread like any value type.
#pragma once

#include <string>
#include <string_view>

#include "common/export.hpp"
#include "common/json_error.hpp"

namespace daskor::engine {

struct VISTREL_EXPORT JsonArgumentRefused {
  static constexpr std::string_view kind = "json_argument_refused";
  std::string record;  // the record the text was read as ("Features", "envelope")
  std::string detail;  // the reader's description
  std::string message() const;

  static JsonArgumentRefused of(std::string_view record, const common::json::Error& error);
};

}  // namespace daskor::engine
