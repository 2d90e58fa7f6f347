/*
 * Builds the SHA-256 hashes of a Merkle tree. Leaves start with 0x00 and inner nodes with 0x01,
 * which keeps a leaf from passing as a node; swapping left and right changes the hash.
 */
#include "verification/merkle.hpp"

#include "crypto/sha.hpp"

namespace verification::merkle {

namespace {
constexpr std::uint8_t kLeafPrefix[] = {0x00};
constexpr std::uint8_t kNodePrefix[] = {0x01};
}  // namespace

Hash leaf_hash(std::span<const std::uint8_t> leaf) {
  crypto::Sha256 h;
  h.update(kLeafPrefix);
  h.update(leaf);
  return h.finish();
}

Hash leaf_hash(std::string_view leaf) {
  crypto::Sha256 h;
  h.update(kLeafPrefix);
  h.update(leaf);
  return h.finish();
}

Hash node_hash(const Hash& left, const Hash& right) {
  crypto::Sha256 h;
  h.update(kNodePrefix);
  h.update(left);
  h.update(right);
  return h.finish();
}

}  // namespace verification::merkle
