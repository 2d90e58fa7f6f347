// The four control messages of a resource transfer: the advertisement (sender
// to receiver), the part request (receiver to sender), the hashmap update
// (sender to receiver) and the proof (receiver to sender), with the map hash
// that names each part.
//
// The advertisement and the hashmap update are MessagePack; the request and
// the proof are fixed layouts. Decoders check every length against the input
// and own only the byte strings they copy; they never size anything from the
// numbers a peer announces (the receiver checks those against its own limits,
// resource/incoming.hpp). Values; safe to use from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "crypto/sha.hpp"

namespace telvane_core::resource {

using ResourceHash = std::array<std::uint8_t, 32>;
using MapHash = std::array<std::uint8_t, 4>;

// Map hashes per hashmap segment; the advertisement carries the first one.
inline constexpr std::size_t HASHMAP_MAX_LEN = 74;

struct ResourceFlags {
  bool encrypted = false;
  bool compressed = false;
  bool split = false;
  bool is_request = false;
  bool is_response = false;
  bool has_metadata = false;

  // Bits 0 to 5 in the order above.
  std::uint8_t to_byte() const;
  // Bits above 5 are ignored.
  static ResourceFlags from_bits(std::uint64_t bits);

  bool operator==(const ResourceFlags&) const = default;
};

struct ResourceAdvertisement {
  std::uint64_t transfer_size = 0;  // bytes of the encrypted stream cut into parts
  std::uint64_t data_size = 0;      // bytes of the plain data, metadata prefix included
  std::uint32_t parts = 0;
  ResourceHash resource_hash{};  // SHA-256(plain data || random_hash)
  MapHash random_hash{};
  ResourceHash plain_hash{};  // SHA-256(plain data)
  std::uint32_t segment_index = 1;
  std::uint32_t total_segments = 1;
  std::optional<std::vector<std::uint8_t>> request_id;
  ResourceFlags flags;
  std::vector<std::uint8_t> hashmap;  // the first map hashes, 4 bytes each

  // An 11-entry map with one-letter keys in the order t d n h r o i l q f m.
  std::vector<std::uint8_t> pack() const;
  // Keys in any order, unknown keys skipped, all eleven required; nothing on
  // any malformed input.
  static std::optional<ResourceAdvertisement> unpack(std::span<const std::uint8_t> bytes);

  bool operator==(const ResourceAdvertisement&) const = default;
};

// First 4 bytes of SHA-256(part || random_hash).
MapHash map_hash(std::span<const std::uint8_t> part, const MapHash& random_hash);
// A map hash as one number, for the searches that compare many of them.
constexpr std::uint32_t map_hash_key(const MapHash& h) noexcept {
  return std::uint32_t{h[0]} << 24 | std::uint32_t{h[1]} << 16 | std::uint32_t{h[2]} << 8 | h[3];
}

// Flag byte of a part request whose sender has run out of known map hashes.
inline constexpr std::uint8_t kHashmapExhausted = 0xFF;

struct PartRequest {
  // Present when the receiver ran out of map hashes: the last one it knows.
  std::optional<MapHash> last_map_hash;
  ResourceHash resource_hash{};
  std::vector<MapHash> requested;

  std::vector<std::uint8_t> pack() const;
  // Nothing when too short for its flag; a trailing partial map hash is ignored.
  static std::optional<PartRequest> parse(std::span<const std::uint8_t> bytes);
};

struct HashmapUpdate {
  ResourceHash resource_hash{};
  std::uint64_t segment = 0;
  std::span<const std::uint8_t> hashes;  // borrowed from the parsed input

  std::vector<std::uint8_t> pack() const;
  static std::optional<HashmapUpdate> parse(std::span<const std::uint8_t> bytes);
};

inline constexpr std::size_t kResourceProofSize = 64;

// resource_hash || SHA-256(plain data || resource_hash), from a hasher that
// has taken in the plain data (so one pass over the data serves every hash
// that starts with it).
std::array<std::uint8_t, kResourceProofSize> make_resource_proof(crypto::Sha256 plain_state,
                                                                 const ResourceHash& resource_hash);

}  // namespace telvane_core::resource
