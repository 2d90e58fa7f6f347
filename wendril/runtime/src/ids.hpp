#pragma once
// Fresh random version-4 UUIDs from the crypto layer's checked random source.
#include <string>

#include "common/uuid.hpp"

namespace wendril::runtime::detail {

common::Uuid random_uuid();
// Hyphenated, lower case.
std::string random_uuid_text();

}  // namespace wendril::runtime::detail
