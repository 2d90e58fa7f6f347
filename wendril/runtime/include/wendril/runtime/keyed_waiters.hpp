#pragma once
// The transport's tables of waiting tasks use the common one under the name
// they have always used.
#include "common/keyed_waiters.hpp"

namespace wendril::runtime {

using common::KeyedWaiters;

}  // namespace wendril::runtime
