// The storage interface the mesh node and its transport keep their tables
// behind, so the core never depends on a concrete store: telvane_std's
// MemoryStorage (and the file-backed store built on it) implement it, and so
// can a test's stand-in. The node owns its storage object.
//
// Every operation takes times as arguments and reads no clock. Lookups that
// find nothing return none; nothing here fails. A store bounds what a peer's
// packets can fill: inserting into a full table evicts an older entry rather
// than growing. Implementations need not be thread-safe: the node that owns
// the storage serialises every call.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <variant>
#include <vector>

#include "telvane_core/identity/identity.hpp"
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

// The node's and the transport's tables. The transport keeps its routing
// state here; the node adds the identities learned from announces (proofs
// of packets this node sent are checked against them) and the serialized
// ratchet keys of its own destinations. Pointers returned by lookups stay
// valid until the next change.
class Storage {
 public:
  virtual ~Storage() = default;

  // Path table and path states.
  virtual const PathEntry* get_path(const DestinationHash& dest) const = 0;
  virtual void insert_path(const DestinationHash& dest, PathEntry entry) = 0;
  virtual std::optional<PathEntry> remove_path(const DestinationHash& dest) = 0;
  virtual std::vector<std::pair<DestinationHash, PathEntry>> path_table_entries() const = 0;
  virtual std::size_t path_count() const = 0;
  virtual std::vector<DestinationHash> expire_paths(std::uint64_t now) = 0;
  virtual std::optional<std::uint64_t> next_path_expiry() const = 0;
  virtual std::vector<DestinationHash> remove_paths_via_interface(InterfaceId iface) = 0;
  virtual std::optional<PathState> path_state(const DestinationHash& dest) const = 0;
  virtual void set_path_state(const DestinationHash& dest, PathState state) = 0;
  virtual void cull_path_states() = 0;

  // Reverse table.
  virtual const ReverseEntry* get_reverse_entry(const Hash16& key) const = 0;
  virtual void insert_reverse_entry(const Hash16& key, const ReverseEntry& entry) = 0;
  virtual std::optional<ReverseEntry> remove_reverse_entry(const Hash16& key) = 0;
  virtual std::size_t expire_reverse_entries(std::uint64_t now, std::uint64_t max_age_ms) = 0;
  virtual void remove_reverse_entries_via_interface(InterfaceId iface) = 0;
  // Every reverse entry, in ascending key order.
  virtual std::vector<std::pair<Hash16, ReverseEntry>> reverse_table_entries() const = 0;

  // Link table.
  virtual const LinkEntry* get_link_entry(const LinkId& id) const = 0;
  // Changes an entry in place through `change`; false (and `change` not
  // called) when there is none. Changes go through here rather than through
  // a pointer so that the store's next timeout follows them.
  virtual bool update_link_entry(const LinkId& id, const std::function<void(LinkEntry&)>& change) = 0;
  virtual void insert_link_entry(const LinkId& id, LinkEntry entry) = 0;
  virtual std::vector<LinkRemoval> expire_link_entries(std::uint64_t now, std::uint64_t link_timeout_ms) = 0;
  // The earliest time an entry times out (`link_timeout_ms` after a proved
  // link's last traffic, at its proof time-out for one not yet proved), or
  // none. May be early, never late: the node then ticks once for nothing.
  virtual std::optional<std::uint64_t> next_link_timeout(std::uint64_t link_timeout_ms) const = 0;
  virtual std::vector<LinkRemoval> remove_link_entries_via_interface(InterfaceId iface) = 0;

  // Announce table, cache and rates.
  virtual const AnnounceEntry* get_announce_entry(const DestinationHash& dest) const = 0;
  // As update_link_entry, for the announce table.
  virtual bool update_announce_entry(const DestinationHash& dest,
                                     const std::function<void(AnnounceEntry&)>& change) = 0;
  virtual void insert_announce_entry(const DestinationHash& dest, AnnounceEntry entry) = 0;
  virtual std::optional<AnnounceEntry> remove_announce_entry(const DestinationHash& dest) = 0;
  virtual std::vector<DestinationHash> announce_entry_keys() const = 0;
  // The earliest retransmission time in the announce table, or none; may be
  // early, never late.
  virtual std::optional<std::uint64_t> next_announce_retransmit() const = 0;
  virtual const std::vector<std::uint8_t>* get_cached_announce(const DestinationHash& dest) const = 0;
  virtual void cache_announce(const DestinationHash& dest, std::span<const std::uint8_t> raw) = 0;
  virtual void cull_announce_cache(const std::set<DestinationHash>& keep) = 0;
  virtual const AnnounceRateEntry* get_announce_rate(const DestinationHash& dest) const = 0;
  virtual void set_announce_rate(const DestinationHash& dest, const AnnounceRateEntry& entry) = 0;
  // Every announce-rate entry, in ascending destination order.
  virtual std::vector<std::pair<DestinationHash, AnnounceRateEntry>> announce_rate_entries() const = 0;

  // Receipts (written by the node).
  virtual const PacketReceipt* get_receipt(const Hash16& key) const = 0;
  virtual void insert_receipt(const Hash16& key, const PacketReceipt& receipt) = 0;
  virtual std::vector<std::pair<Hash16, PacketReceipt>> expire_receipts(std::uint64_t now) = 0;
  virtual std::optional<std::uint64_t> next_receipt_timeout() const = 0;

  // Path requests.
  virtual std::optional<std::uint64_t> last_path_request(const DestinationHash& dest) const = 0;
  virtual void set_last_path_request(const DestinationHash& dest, std::uint64_t time) = 0;
  // True the first time a tag is seen, false for a repeat.
  virtual bool check_path_request_tag(const PathRequestTag& tag) = 0;
  virtual std::optional<DiscoveryPathRequest> get_discovery_request(const DestinationHash& dest) const = 0;
  virtual void insert_discovery_request(const DestinationHash& dest, std::uint64_t expires_ms, InterfaceId iface) = 0;
  virtual void remove_discovery_request(const DestinationHash& dest) = 0;
  virtual std::vector<DestinationHash> discovery_requests() const = 0;
  virtual bool has_discovery_requests() const = 0;
  virtual std::size_t expire_discovery_requests(std::uint64_t now) = 0;

  // Ratchets, local clients and the per-interface announce record.
  virtual void remember_ratchet(const DestinationHash& dest, const std::array<std::uint8_t, 32>& ratchet,
                                std::uint64_t now) = 0;
  // The destinations whose ratchets aged out.
  virtual std::vector<DestinationHash> expire_ratchets(std::uint64_t now, std::uint64_t max_age_ms) = 0;
  virtual bool add_interface_announce(InterfaceId iface, const DestinationHash& dest) = 0;
  virtual void remove_interface_announce_queue(InterfaceId iface) = 0;
  virtual void touch_local_client_destination(const DestinationHash& dest, std::uint64_t now) = 0;
  virtual std::vector<DestinationHash> local_client_destinations() const = 0;
  virtual std::size_t expire_local_client_destinations(std::uint64_t now, std::uint64_t max_age_ms) = 0;

  // Recently seen packets, for duplicate suppression.
  virtual void add_packet_hash(const Hash32& hash) = 0;
  virtual bool has_packet_hash(const Hash32& hash) const = 0;

  // What the node keeps: identities learned from announces and its own
  // destinations' ratchet keys.
  virtual void remember_destination(const DestinationHash& dest, identity::Identity identity) = 0;
  virtual const identity::Identity* known_destination(const DestinationHash& dest) const = 0;
  virtual void store_ratchet_keys(const DestinationHash& dest, std::vector<std::uint8_t> keys) = 0;
  virtual std::optional<std::vector<std::uint8_t>> get_ratchet_keys(const DestinationHash& dest) const = 0;

 protected:
  Storage() = default;
  Storage(const Storage&) = default;
  Storage& operator=(const Storage&) = default;
  Storage(Storage&&) = default;
  Storage& operator=(Storage&&) = default;
};

}  // namespace telvane_core::storage
