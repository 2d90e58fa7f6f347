// The storage interface the mesh transport keeps its tables behind. The
// transport is a template over its storage type, so the core never depends on
// a concrete store: telvane_std's MemoryStorage (and the file-backed store that
// wraps it) model this concept, and so can a test's stand-in.
//
// Every operation takes times as arguments and reads no clock. Lookups that
// find nothing return none; nothing here fails. A store bounds what a peer's
// packets can fill: inserting into a full table evicts an older entry rather
// than growing. Implementations need not be thread-safe: the node that owns
// the storage serialises every call.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <variant>
#include <vector>

#include "telvane_core/transport/tables.hpp"

namespace telvane_core::storage {

using transport::AnnounceEntry;
using transport::AnnounceRateEntry;
using transport::DestinationHash;
using transport::DiscoveryPathRequest;
using transport::Hash16;
using transport::Hash32;
using transport::InterfaceId;
using transport::LinkEntry;
using transport::LinkId;
using transport::LinkRemoval;
using transport::PacketReceipt;
using transport::PathEntry;
using transport::PathState;
using transport::ReverseEntry;

// What must outlive the process: the node reports these in its output, and
// the driver's storage writes them after the entry point, so no file is
// written while a packet is handled. The memory tables already hold them.
namespace persist {
// A ratchet another destination announced; `received_ms` is wall time.
struct ReceivedRatchet {
  DestinationHash destination;
  std::array<std::uint8_t, 32> ratchet{};
  std::uint64_t received_ms = 0;
  bool operator==(const ReceivedRatchet&) const = default;
};
// A received ratchet aged out: its record goes too.
struct RatchetExpired {
  DestinationHash destination;
  bool operator==(const RatchetExpired&) const = default;
};
// The serialized ratchet keys of one of the node's own destinations.
struct RatchetKeys {
  DestinationHash destination;
  std::vector<std::uint8_t> serialized;
  bool operator==(const RatchetKeys&) const = default;
};
}  // namespace persist
using PersistItem = std::variant<persist::ReceivedRatchet, persist::RatchetExpired, persist::RatchetKeys>;

// Destination hash followed by a path request's tag.
using PathRequestTag = std::array<std::uint8_t, 32>;

template <class S>
concept Storage = requires(S& s, const S& cs, const DestinationHash& dest, const Hash16& key, const LinkId& link_id,
                           const Hash32& packet_hash, const PathRequestTag& tag, InterfaceId iface, std::uint64_t now,
                           std::span<const std::uint8_t> bytes, const std::set<DestinationHash>& keep) {
  // Path table and path states.
  { cs.get_path(dest) } -> std::same_as<const PathEntry*>;
  s.insert_path(dest, PathEntry{});
  { s.remove_path(dest) } -> std::same_as<std::optional<PathEntry>>;
  { cs.path_table_entries() } -> std::same_as<std::vector<std::pair<DestinationHash, PathEntry>>>;
  { cs.path_count() } -> std::same_as<std::size_t>;
  { s.expire_paths(now) } -> std::same_as<std::vector<DestinationHash>>;
  { cs.next_path_expiry() } -> std::same_as<std::optional<std::uint64_t>>;
  { s.remove_paths_via_interface(iface) } -> std::same_as<std::vector<DestinationHash>>;
  { cs.path_state(dest) } -> std::same_as<std::optional<PathState>>;
  s.set_path_state(dest, PathState::Unknown);
  s.cull_path_states();

  // Reverse table.
  { cs.get_reverse_entry(key) } -> std::same_as<const ReverseEntry*>;
  s.insert_reverse_entry(key, ReverseEntry{});
  { s.remove_reverse_entry(key) } -> std::same_as<std::optional<ReverseEntry>>;
  { s.expire_reverse_entries(now, now) } -> std::same_as<std::size_t>;
  s.remove_reverse_entries_via_interface(iface);

  // Link table.
  { cs.get_link_entry(link_id) } -> std::same_as<const LinkEntry*>;
  { s.get_link_entry_mut(link_id) } -> std::same_as<LinkEntry*>;
  s.insert_link_entry(link_id, LinkEntry{});
  { s.expire_link_entries(now, now) } -> std::same_as<std::vector<LinkRemoval>>;
  { cs.next_link_timeout(now) } -> std::same_as<std::optional<std::uint64_t>>;
  { s.remove_link_entries_via_interface(iface) } -> std::same_as<std::vector<LinkRemoval>>;

  // Announce table, cache and rates.
  { cs.get_announce_entry(dest) } -> std::same_as<const AnnounceEntry*>;
  { s.get_announce_entry_mut(dest) } -> std::same_as<AnnounceEntry*>;
  s.insert_announce_entry(dest, AnnounceEntry{});
  { s.remove_announce_entry(dest) } -> std::same_as<std::optional<AnnounceEntry>>;
  { cs.announce_entry_keys() } -> std::same_as<std::vector<DestinationHash>>;
  { cs.next_announce_retransmit() } -> std::same_as<std::optional<std::uint64_t>>;
  { cs.get_cached_announce(dest) } -> std::same_as<const std::vector<std::uint8_t>*>;
  s.cache_announce(dest, bytes);
  s.cull_announce_cache(keep);
  { cs.get_announce_rate(dest) } -> std::same_as<const AnnounceRateEntry*>;
  s.set_announce_rate(dest, AnnounceRateEntry{});

  // Receipts (written by the node).
  { cs.get_receipt(key) } -> std::same_as<const PacketReceipt*>;
  s.insert_receipt(key, PacketReceipt{});
  { s.expire_receipts(now) } -> std::same_as<std::vector<std::pair<Hash16, PacketReceipt>>>;
  { cs.next_receipt_timeout() } -> std::same_as<std::optional<std::uint64_t>>;

  // Path requests.
  { cs.last_path_request(dest) } -> std::same_as<std::optional<std::uint64_t>>;
  s.set_last_path_request(dest, now);
  { s.check_path_request_tag(tag) } -> std::same_as<bool>;
  { cs.get_discovery_request(dest) } -> std::same_as<std::optional<DiscoveryPathRequest>>;
  s.insert_discovery_request(dest, now, iface);
  s.remove_discovery_request(dest);
  { cs.discovery_requests() } -> std::same_as<std::vector<DestinationHash>>;
  { cs.has_discovery_requests() } -> std::same_as<bool>;
  { s.expire_discovery_requests(now) } -> std::same_as<std::size_t>;

  // Ratchets, local clients and the per-interface announce record.
  s.remember_ratchet(dest, std::array<std::uint8_t, 32>{}, now);
  // The destinations whose ratchets aged out.
  { s.expire_ratchets(now, now) } -> std::same_as<std::vector<DestinationHash>>;
  { s.add_interface_announce(iface, dest) } -> std::same_as<bool>;
  s.remove_interface_announce_queue(iface);
  s.touch_local_client_destination(dest, now);
  { cs.local_client_destinations() } -> std::same_as<std::vector<DestinationHash>>;
  { s.expire_local_client_destinations(now, now) } -> std::same_as<std::size_t>;

  // Recently seen packets, for duplicate suppression.
  s.add_packet_hash(packet_hash);
  { cs.has_packet_hash(packet_hash) } -> std::same_as<bool>;
};

}  // namespace telvane_core::storage
