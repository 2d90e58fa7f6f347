#pragma once

#include <tl/expected.hpp>

namespace common {

// Errors travel as values across our APIs.
template <class T, class E>
using Result = tl::expected<T, E>;

using tl::make_unexpected;
using tl::unexpected;

}  // namespace common
