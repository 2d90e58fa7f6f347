/*
 * Describes a JSON argument that failed to decode, as the record's name followed by the decoder's
 * own error text.
 */
#include "daskor/engine/json_argument.hpp"

#include <fmt/format.h>

namespace daskor::engine {

std::string JsonArgumentRefused::message() const { return fmt::format("{} JSON decode: {}", record, detail); }

JsonArgumentRefused JsonArgumentRefused::of(std::string_view record, const common::json::Error& error) {
  return {std::string(record), error.to_string()};
}

}  // namespace daskor::engine
