// The entries of the routing tables a mesh transport keeps through its
// storage (telvane_core/storage/storage.hpp): paths, the reverse table for
// proofs of relayed packets, the link table of relayed links, the announces
// waiting for rebroadcast, announce rate records, receipts of sent packets and
// pending discovery path requests.
//
// Plain values: the storage owns the stored copies, callers get copies or
// references that live as long as the storage's entry. Not synchronised; the
// node that owns the storage serialises every call.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "telvane_core/types.hpp"

namespace telvane_core::transport {

using telvane_core::DestinationHash;
using telvane_core::Hash10;
using telvane_core::Hash16;
using telvane_core::Hash32;
using telvane_core::InterfaceId;
using telvane_core::LinkId;
using telvane_core::TransportId;
// An announce's random hash: 5 random bytes, then the emission time in
// seconds as a 40-bit big-endian number.
using RandomBlob = Hash10;

namespace key_order_detail {
template <class T>
struct IsWordByteArray : std::false_type {};
template <std::size_t N>
struct IsWordByteArray<std::array<std::uint8_t, N>> : std::bool_constant<N % 8 == 0> {};
template <class Key>
concept ByteArray = IsWordByteArray<Key>::value;
template <class Key>
concept HoldsByteArray = requires(const Key& key) {
  requires ByteArray<std::remove_cvref_t<decltype(key.bytes)>>;
};
}  // namespace key_order_detail

// Byte-string order (first byte most significant) for hash keys, compared
// eight bytes at a time: the routing tables are looked up on every packet,
// and a byte-wise compare call per tree level dominated that cost. Other
// keys use their own operator<.
struct ByteKeyOrder {
  template <key_order_detail::ByteArray Key>
  bool operator()(const Key& a, const Key& b) const noexcept {
    for (std::size_t i = 0; i < a.size(); i += 8) {
      std::uint64_t x = 0;
      std::uint64_t y = 0;
      std::memcpy(&x, a.data() + i, 8);
      std::memcpy(&y, b.data() + i, 8);
      if (x != y) {
        if constexpr (std::endian::native == std::endian::little) {
          x = __builtin_bswap64(x);
          y = __builtin_bswap64(y);
        }
        return x < y;
      }
    }
    return false;
  }
  template <key_order_detail::HoldsByteArray Key>
  bool operator()(const Key& a, const Key& b) const noexcept {
    return (*this)(a.bytes, b.bytes);
  }
  template <class Key>
  requires(!key_order_detail::ByteArray<Key> && !key_order_detail::HoldsByteArray<Key>) bool operator()(
      const Key& a, const Key& b) const noexcept {
    return a < b;
  }
};

// Buckets for sets of full packet hashes. The hashes are SHA-256 digests
// already: their first bytes spread evenly, and no peer can aim at a bucket.
struct PacketHashBuckets {
  std::size_t operator()(const Hash32& hash) const noexcept {
    std::size_t value = 0;
    std::memcpy(&value, hash.data(), sizeof(value));
    return value;
  }
};

struct PathEntry {
  // Random hashes of the announces that set or confirmed the path, oldest
  // first; they tell replays from fresh announces.
  std::vector<RandomBlob> random_blobs;
  std::uint64_t expires_ms = 0;
  // Where the announce arrived; packets for the destination leave here.
  InterfaceId interface_index = 0;
  // Transport id of the relay that rebroadcast the announce; none when the
  // announce came straight from the destination.
  std::optional<TransportId> next_hop;
  std::uint8_t hops = 0;

  bool operator==(const PathEntry&) const = default;
};

// Proofs of relayed packets travel back along these.
struct ReverseEntry {
  std::uint64_t timestamp_ms = 0;
  InterfaceId received_interface = 0;
  InterfaceId outbound_interface = 0;

  bool operator==(const ReverseEntry&) const = default;
};

// A link request this node relayed, so that the link proof and the link's
// traffic find their way in both directions.
struct LinkEntry {
  DestinationHash destination_hash;
  std::uint64_t timestamp_ms = 0;
  // Towards the destination.
  InterfaceId next_hop_interface = 0;
  // Towards the initiator.
  InterfaceId received_interface = 0;
  // The link proof must be back by then, or the entry goes.
  std::uint64_t proof_timeout_ms = 0;
  std::uint8_t remaining_hops = 0;
  std::uint8_t taken_hops = 0;
  // The destination's Ed25519 key from its cached announce; checks the proof.
  std::optional<std::array<std::uint8_t, 32>> peer_signing_key;
  bool validated = false;

  bool operator==(const LinkEntry&) const = default;
};

// An announce waiting to be rebroadcast or sent as a path response.
struct AnnounceEntry {
  // None once no further transmission is due.
  std::optional<std::uint64_t> retransmit_at_ms;
  // Present for a path response aimed at one interface.
  std::optional<InterfaceId> attached_interface;
  std::vector<std::uint8_t> raw;
  std::uint64_t timestamp_ms = 0;
  InterfaceId received_from = 0;
  bool is_path_response = false;
  std::uint8_t hops = 0;
  // Transmissions made.
  std::uint8_t retries = 0;
  // Rebroadcasts of it heard from neighbours.
  std::uint8_t local_rebroadcasts = 0;

  bool operator==(const AnnounceEntry&) const = default;
};

struct AnnounceRateEntry {
  std::uint64_t last_ms = 0;
  // Blocked up to and including this time; 0 when never blocked.
  std::uint64_t blocked_until_ms = 0;
  std::uint8_t violations = 0;

  bool operator==(const AnnounceRateEntry&) const = default;
};

// Written by the node for a packet it sent and wants proved.
struct PacketReceipt {
  Hash32 packet_hash{};
  DestinationHash destination_hash;
  std::uint64_t sent_at_ms = 0;
  std::uint64_t timeout_ms = 0;
  bool concluded = false;

  bool operator==(const PacketReceipt&) const = default;
};

// A path request this transport node could not answer and is discovering on
// the requester's behalf.
struct DiscoveryPathRequest {
  InterfaceId requesting_interface = 0;
  std::uint64_t expires_ms = 0;

  bool operator==(const DiscoveryPathRequest&) const = default;
};

enum class PathState : std::uint8_t { Unknown = 0, Unresponsive = 1, Responsive = 2 };

// What the link table's expiry and interface removal report per entry.
struct LinkRemoval {
  LinkId link_id;
  LinkEntry entry;
  bool validated = false;
};

}  // namespace telvane_core::transport
