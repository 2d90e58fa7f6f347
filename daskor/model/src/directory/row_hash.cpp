/*
 * Hashes a JSON row as the hex SHA-256 of its canonical bytes, leaving out the member that stores
 * the hash itself.
 */
#include "daskor/directory/row_hash.hpp"

#include "common/encoding.hpp"
#include "crypto/sha.hpp"
#include "verification/python_canonical.hpp"

namespace daskor::directory {

std::string row_hash_of_value(common::json::Value row) {
  if (common::json::Object* o = row.if_object()) o->erase("daskor_row_hash");
  const auto digest = crypto::sha256(verification::to_canonical_bytes(row));
  return common::hex_encode(digest);
}

}  // namespace daskor::directory
