/*
 * Hashes family and community records from the JSON value built for them, so a change in what
 * their codecs write can change the hash.
 */
#include "daskor/groups/family.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "daskor/directory/row_hash.hpp"

namespace daskor::groups {
std::string row_hash_family(const Family& family) {
  return directory::row_hash_of_value(common::json::to_value(family));
}

std::string row_hash_community(const Community& community) {
  return directory::row_hash_of_value(common::json::to_value(community));
}

}  // namespace daskor::groups
