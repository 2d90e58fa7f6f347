// The tree's name for tl::expected: a value or an error, both owned by the
// result. Safe from any thread like the value and error it holds.
#pragma once

#include <tl/expected.hpp>

namespace common {

// Errors travel as values across our APIs.
template <class T, class E>
using Result = tl::expected<T, E>;

using tl::make_unexpected;
using tl::unexpected;

}  // namespace common
