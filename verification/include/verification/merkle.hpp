// Merkle hashing shared by the transparency log and the locale manifests
// (RFC 6962 section 2.1): a leaf hash is SHA-256(0x00 || leaf), an interior
// node SHA-256(0x01 || left || right).
//
// Pure functions over fixed-size hashes; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace verification::merkle {

using Hash = std::array<std::uint8_t, 32>;

Hash leaf_hash(std::span<const std::uint8_t> leaf);
Hash leaf_hash(std::string_view leaf);
Hash node_hash(const Hash& left, const Hash& right);

}  // namespace verification::merkle
