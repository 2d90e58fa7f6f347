// The refusal of a directory check: an invalid argument with its message.
#pragma once

#include <string>
#include <utility>

#include <tl/expected.hpp>

#include "daskor/errors.hpp"

namespace daskor::directory {

inline tl::unexpected<FederationError> invalid_argument(std::string message) {
  return tl::unexpected(FederationError(FederationError::InvalidArgument{std::move(message)}));
}

}  // namespace daskor::directory
