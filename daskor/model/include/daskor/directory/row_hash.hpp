// The row hash the directory stores beside each key, peer, attestation,
// revocation and group record.
//
// row_hash_of_value takes the row by value and returns the hash text. Pure;
// safe from any thread.
#pragma once

#include <string>

#include "common/json.hpp"

namespace daskor::directory {

// Lower-case hexadecimal SHA-256 of the canonical JSON (sorted members,
// ASCII only) of `row` without its top-level "daskor_row_hash" member, so
// that the value a sender put there never changes the result.
std::string row_hash_of_value(common::json::Value row);

}  // namespace daskor::directory
