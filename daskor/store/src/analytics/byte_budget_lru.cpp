/*
 * Hashes LRU digests with SipHash under a random key drawn per constructed hasher, so separately
 * constructed hashers disagree on the same digest while copies agree.
 */
#include "daskor/store/analytics/byte_budget_lru.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace daskor::store {

static_assert(crypto_shorthash_KEYBYTES == 16, "the hasher keeps a SipHash-2-4 key");

LruDigestHash::LruDigestHash() { randombytes_buf(secret_.data(), secret_.size()); }

std::size_t LruDigestHash::operator()(const LruDigest& digest) const noexcept {
  std::array<unsigned char, crypto_shorthash_BYTES> out{};
  crypto_shorthash(out.data(), digest.data(), digest.size(), secret_.data());
  std::size_t h = 0;
  // Bounds the copy by both sizes: a 4-byte size_t takes half of the 8-byte hash.
  std::memcpy(&h, out.data(), std::min(sizeof h, out.size()));
  return h;
}

}  // namespace daskor::store
