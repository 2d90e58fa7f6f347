// MemoryStorage: every routing and bookkeeping table of one mesh node, in
// memory. It implements telvane_core::storage::Storage, so the node and its
// transport run on it directly (tests, the simulated network) or through the
// file-backed store built on it, which saves some tables.
//
// No I/O and no clock: every time is an argument. Every table that a peer's
// packets can fill has a limit (MemoryStorage::Limits); inserting a new key
// into a full table evicts the entry written longest ago, except the known
// destinations, which drop the smallest hash, and the path-request tags and
// the packet-hash list, which forget their oldest. Lookups return pointers
// into the store that stay valid until the next change.
//
// Owned by the node; no lock of its own: the node serialises every call.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

#include "telvane_core/identity/identity.hpp"
#include "telvane_core/storage/storage.hpp"
#include "telvane_std/storage/bounded_table.hpp"

namespace telvane_std::storage {

using telvane_core::storage::PathRequestTag;
using telvane_core::transport::AnnounceEntry;
using telvane_core::transport::AnnounceRateEntry;
using telvane_core::transport::DestinationHash;
using telvane_core::transport::DiscoveryPathRequest;
using telvane_core::transport::Hash16;
using telvane_core::transport::Hash32;
using telvane_core::transport::InterfaceId;
using telvane_core::transport::LinkEntry;
using telvane_core::transport::LinkId;
using telvane_core::transport::LinkRemoval;
using telvane_core::transport::PacketReceipt;
using telvane_core::transport::PathEntry;
using telvane_core::transport::PathState;
using telvane_core::transport::ReverseEntry;

// A destination's identity as its announce made it known: public keys only.
using KnownIdentity = telvane_core::identity::Identity;

struct ReceivedRatchet {
  std::array<std::uint8_t, 32> public_key{};
  std::uint64_t received_ms = 0;
};

class MemoryStorage : public telvane_core::storage::Storage {
 public:
  // Sizes are entry counts. The defaults keep a node of a large mesh well
  // below a few hundred megabytes under a flood of invented destinations.
  struct Limits {
    std::size_t paths = 65536;
    std::size_t path_states = 65536;
    std::size_t reverse_entries = 65536;
    std::size_t link_entries = 16384;
    std::size_t announce_entries = 16384;
    std::size_t cached_announces = 65536;
    std::size_t announce_rates = 65536;
    std::size_t receipts = 65536;
    std::size_t path_request_times = 65536;
    std::size_t path_request_tags = 32000;
    std::size_t discovery_requests = 4096;
    std::size_t known_destinations = 50000;
    std::size_t received_ratchets = 65536;
    std::size_t local_client_destinations = 16384;
    // Destinations recorded per interface, and interfaces with a record.
    std::size_t interface_announces = 16384;
    std::size_t announce_interfaces = 1024;
    // Total of both generations of the packet-hash list.
    std::size_t packet_hashes = 100000;
  };

  MemoryStorage();
  explicit MemoryStorage(const Limits& limits);

  const Limits& limits() const { return limits_; }

  // Path table and path states.
  const PathEntry* get_path(const DestinationHash& dest) const override { return paths_.find(dest); }
  void insert_path(const DestinationHash& dest, PathEntry entry) override;
  std::optional<PathEntry> remove_path(const DestinationHash& dest) override;
  std::vector<std::pair<DestinationHash, PathEntry>> path_table_entries() const override;
  std::size_t path_count() const override { return paths_.size(); }
  std::vector<DestinationHash> expire_paths(std::uint64_t now) override;
  // At or before the earliest expiry in the table, without a pass over it:
  // every node output asks. Exact after each expiry pass; a removal or a
  // refreshed path may leave it early until the next pass (the node then
  // ticks once more), never late.
  std::optional<std::uint64_t> next_path_expiry() const override;
  std::vector<DestinationHash> remove_paths_via_interface(InterfaceId iface) override;
  std::optional<PathState> path_state(const DestinationHash& dest) const override;
  void set_path_state(const DestinationHash& dest, PathState state) override { path_states_.insert(dest, state); }
  void cull_path_states() override;

  // Reverse table.
  const ReverseEntry* get_reverse_entry(const Hash16& key) const override { return reverse_.find(key); }
  void insert_reverse_entry(const Hash16& key, const ReverseEntry& entry) override { reverse_.insert(key, entry); }
  std::optional<ReverseEntry> remove_reverse_entry(const Hash16& key) override { return reverse_.erase(key); }
  std::size_t expire_reverse_entries(std::uint64_t now, std::uint64_t max_age_ms) override;
  void remove_reverse_entries_via_interface(InterfaceId iface) override;
  std::vector<std::pair<Hash16, ReverseEntry>> reverse_table_entries() const override;

  // Link table.
  const LinkEntry* get_link_entry(const LinkId& id) const override { return links_.find(id); }
  bool update_link_entry(const LinkId& id, const std::function<void(LinkEntry&)>& change) override;
  // A full link table pushes out a link whose proof never came before one in
  // use, so a flood of link requests cannot cut established links.
  void insert_link_entry(const LinkId& id, LinkEntry entry) override;
  std::vector<LinkRemoval> expire_link_entries(std::uint64_t now, std::uint64_t link_timeout_ms) override;
  // As next_path_expiry, without a pass over the table: each insert and
  // change lowers it, each pass over the table makes it exact.
  std::optional<std::uint64_t> next_link_timeout(std::uint64_t link_timeout_ms) const override;
  std::vector<LinkRemoval> remove_link_entries_via_interface(InterfaceId iface) override;

  // Announce table, announce cache and announce rates.
  const AnnounceEntry* get_announce_entry(const DestinationHash& dest) const override { return announces_.find(dest); }
  bool update_announce_entry(const DestinationHash& dest,
                             const std::function<void(AnnounceEntry&)>& change) override;
  void insert_announce_entry(const DestinationHash& dest, AnnounceEntry entry) override;
  std::optional<AnnounceEntry> remove_announce_entry(const DestinationHash& dest) override;
  std::vector<DestinationHash> announce_entry_keys() const override;
  // Exact, from an index of the retransmission times: the transport's tick
  // sends what is due and reschedules it, so a time kept low would stay in
  // the past until some later pass.
  std::optional<std::uint64_t> next_announce_retransmit() const override;
  const std::vector<std::uint8_t>* get_cached_announce(const DestinationHash& dest) const override {
    return announce_cache_.find(dest);
  }
  void cache_announce(const DestinationHash& dest, std::span<const std::uint8_t> raw) override {
    announce_cache_.insert(dest, std::vector<std::uint8_t>(raw.begin(), raw.end()));
  }
  void cull_announce_cache(const std::set<DestinationHash>& keep) override;
  const AnnounceRateEntry* get_announce_rate(const DestinationHash& dest) const override { return rates_.find(dest); }
  void set_announce_rate(const DestinationHash& dest, const AnnounceRateEntry& entry) override {
    rates_.insert(dest, entry);
  }
  std::vector<std::pair<DestinationHash, AnnounceRateEntry>> announce_rate_entries() const override;

  // Receipts.
  const PacketReceipt* get_receipt(const Hash16& key) const override { return receipts_.find(key); }
  void insert_receipt(const Hash16& key, const PacketReceipt& receipt) override;
  std::vector<std::pair<Hash16, PacketReceipt>> expire_receipts(std::uint64_t now) override;
  // As next_path_expiry: at or before the earliest timeout of an open
  // receipt, exact after each expiry pass, never late.
  std::optional<std::uint64_t> next_receipt_timeout() const override;

  // Path requests.
  std::optional<std::uint64_t> last_path_request(const DestinationHash& dest) const override;
  void set_last_path_request(const DestinationHash& dest, std::uint64_t time) override {
    path_request_times_.insert(dest, time);
  }
  bool check_path_request_tag(const PathRequestTag& tag) override;
  std::optional<DiscoveryPathRequest> get_discovery_request(const DestinationHash& dest) const override;
  void insert_discovery_request(const DestinationHash& dest, std::uint64_t expires_ms, InterfaceId iface) override {
    discovery_.insert(dest, DiscoveryPathRequest{iface, expires_ms});
  }
  void remove_discovery_request(const DestinationHash& dest) override { discovery_.erase(dest); }
  std::vector<DestinationHash> discovery_requests() const override;
  bool has_discovery_requests() const override { return !discovery_.empty(); }
  std::size_t expire_discovery_requests(std::uint64_t now) override;

  // Known destinations and ratchets.
  void remember_destination(const DestinationHash& dest, KnownIdentity identity) override;
  const KnownIdentity* known_destination(const DestinationHash& dest) const override;
  std::size_t known_destination_count() const { return known_.size(); }
  void remember_ratchet(const DestinationHash& dest, const std::array<std::uint8_t, 32>& ratchet,
                        std::uint64_t now) override {
    ratchets_.insert(dest, ReceivedRatchet{ratchet, now});
  }
  const ReceivedRatchet* received_ratchet(const DestinationHash& dest) const { return ratchets_.find(dest); }
  // The destinations whose ratchets aged out.
  std::vector<DestinationHash> expire_ratchets(std::uint64_t now, std::uint64_t max_age_ms) override;
  void store_ratchet_keys(const DestinationHash& dest, std::vector<std::uint8_t> keys) override {
    own_ratchet_keys_[dest] = std::move(keys);
  }
  std::optional<std::vector<std::uint8_t>> get_ratchet_keys(const DestinationHash& dest) const override;

  // Interfaces and local clients.
  bool add_interface_announce(InterfaceId iface, const DestinationHash& dest) override;
  void remove_interface_announce_queue(InterfaceId iface) override { interface_announces_.erase(iface); }
  void touch_local_client_destination(const DestinationHash& dest, std::uint64_t now) override {
    local_clients_.insert(dest, now);
  }
  std::vector<DestinationHash> local_client_destinations() const override;
  std::size_t expire_local_client_destinations(std::uint64_t now, std::uint64_t max_age_ms) override;

  // Recently seen packets: two generations, the older dropped whole when the
  // newer fills half the capacity.
  void add_packet_hash(const Hash32& hash) override;
  bool has_packet_hash(const Hash32& hash) const override;
  std::size_t current_packet_hashes() const { return current_hashes_.size(); }
  std::size_t previous_packet_hashes() const { return previous_hashes_.size(); }

  // Entry counts and evictions, for tests and the node's statistics.
  std::size_t reverse_count() const { return reverse_.size(); }
  std::size_t link_count() const { return links_.size(); }
  std::size_t announce_entry_count() const { return announces_.size(); }
  std::size_t cached_announce_count() const { return announce_cache_.size(); }
  std::size_t discovery_count() const { return discovery_.size(); }
  std::size_t interface_announce_count(InterfaceId iface) const;
  std::uint64_t path_evictions() const { return paths_.evictions(); }
  std::uint64_t link_evictions() const { return links_.evictions(); }

 protected:
  // For a store that saves the packet-hash list: both generations, the newer
  // first; and a list read back, which becomes the newer generation whole.
  std::vector<Hash32> packet_hash_list() const;
  void restore_packet_hashes(const std::set<Hash32>& hashes);

 private:
  using PacketHashSet = std::unordered_set<Hash32, telvane_core::transport::PacketHashBuckets>;

  Limits limits_;
  BoundedTable<DestinationHash, PathEntry> paths_;
  std::optional<std::uint64_t> path_expiry_floor_;  // see next_path_expiry
  BoundedTable<DestinationHash, PathState> path_states_;
  BoundedTable<Hash16, ReverseEntry> reverse_;
  // Times at or before the earliest last traffic of a proved link and the
  // earliest proof time-out of one not yet proved; see next_link_timeout.
  struct LinkFloors {
    std::optional<std::uint64_t> proved_traffic;
    std::optional<std::uint64_t> proof_timeout;
    void lower(const LinkEntry& entry);
  };
  // Retransmission time first, then the destination.
  struct RetransmitOrder {
    bool operator()(const std::pair<std::uint64_t, DestinationHash>& a,
                    const std::pair<std::uint64_t, DestinationHash>& b) const;
  };
  void index_retransmit(const DestinationHash& dest, const AnnounceEntry& entry);
  void unindex_retransmit(const DestinationHash& dest, const AnnounceEntry& entry);

  BoundedTable<LinkId, LinkEntry> links_;
  LinkFloors link_floors_;
  BoundedTable<DestinationHash, AnnounceEntry> announces_;
  std::set<std::pair<std::uint64_t, DestinationHash>, RetransmitOrder> retransmits_;
  BoundedTable<DestinationHash, std::vector<std::uint8_t>> announce_cache_;
  BoundedTable<DestinationHash, AnnounceRateEntry> rates_;
  BoundedTable<Hash16, PacketReceipt> receipts_;
  std::optional<std::uint64_t> receipt_timeout_floor_;  // see next_receipt_timeout
  BoundedTable<DestinationHash, std::uint64_t> path_request_times_;
  std::deque<PathRequestTag> tag_order_;
  std::set<PathRequestTag, telvane_core::transport::ByteKeyOrder> tags_;
  BoundedTable<DestinationHash, DiscoveryPathRequest> discovery_;
  std::map<DestinationHash, KnownIdentity, telvane_core::transport::ByteKeyOrder> known_;
  BoundedTable<DestinationHash, ReceivedRatchet> ratchets_;
  std::map<DestinationHash, std::vector<std::uint8_t>> own_ratchet_keys_;
  BoundedTable<InterfaceId, std::set<DestinationHash>> interface_announces_;
  BoundedTable<DestinationHash, std::uint64_t> local_clients_;
  PacketHashSet current_hashes_;
  PacketHashSet previous_hashes_;
};

}  // namespace telvane_std::storage
