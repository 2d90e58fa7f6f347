/*
 * Keeps the transport's tables in memory, each within a size taken from Limits. Beside the tables
 * with deadlines it keeps "floors", the earliest deadline seen, so that asking for the next
 * timeout needs no walk over the entries. Inserts and updates only lower a floor; the passes that
 * expire entries or drop an interface's paths and links rebuild it from what stays. A floor may
 * therefore be too early, which costs an extra pass. Announce retransmits have an exact ordered
 * index instead, which must change in step with the announce table.
 */
#include "telvane_std/storage/memory_storage.hpp"

#include <algorithm>
#include <limits>

#include "telvane_core/saturating.hpp"

namespace telvane_std::storage {

namespace saturating = telvane_core::saturating;

namespace {

// Copies the keys out, so the caller can change the table while walking the result.
template <class Key, class Value>
std::vector<Key> keys_of(const BoundedTable<Key, Value>& table) {
  std::vector<Key> keys;
  keys.reserve(table.size());
  table.for_each([&](const Key& key, const Value&) { keys.push_back(key); });
  return keys;
}

template <class Key, class Value>
std::vector<std::pair<Key, Value>> entries_of(const BoundedTable<Key, Value>& table) {
  std::vector<std::pair<Key, Value>> entries;
  entries.reserve(table.size());
  table.for_each([&](const Key& key, const Value& value) { entries.emplace_back(key, value); });
  return entries;
}

// An empty `current` counts as later than any candidate: earliest(nullopt, 7) is 7, and
// earliest(5, 7) stays 5.
std::optional<std::uint64_t> earliest(std::optional<std::uint64_t> current, std::uint64_t candidate) {
  return current && *current <= candidate ? current : std::optional<std::uint64_t>(candidate);
}

}  // namespace

MemoryStorage::MemoryStorage() : MemoryStorage(Limits{}) {}

MemoryStorage::MemoryStorage(const Limits& limits)
    : limits_(limits),
      paths_(limits.paths),
      path_states_(limits.path_states),
      reverse_(limits.reverse_entries),
      links_(limits.link_entries),
      announces_(limits.announce_entries),
      announce_cache_(limits.cached_announces),
      rates_(limits.announce_rates),
      receipts_(limits.receipts),
      path_request_times_(limits.path_request_times),
      discovery_(limits.discovery_requests),
      ratchets_(limits.received_ratchets),
      interface_announces_(limits.announce_interfaces),
      local_clients_(limits.local_client_destinations) {
  // The current generation holds one hash more than half the limit just before add_packet_hash
  // moves it aside, hence the + 1.
  current_hashes_.reserve(limits_.packet_hashes / 2 + 1);
}

std::vector<std::pair<DestinationHash, PathEntry>> MemoryStorage::path_table_entries() const {
  return entries_of(paths_);
}

// Only lowers the floor. When the new entry replaces one that expired sooner, the old time stays
// in the floor until the next expire_paths or remove_paths_via_interface.
void MemoryStorage::insert_path(const DestinationHash& dest, PathEntry entry) {
  path_expiry_floor_ = earliest(path_expiry_floor_, entry.expires_ms);
  paths_.insert(dest, std::move(entry));
}

std::optional<PathEntry> MemoryStorage::remove_path(const DestinationHash& dest) {
  auto removed = paths_.erase(dest);
  // With other paths left the floor stays as it is: it may be the removed path's time, but it is
  // still no later than the rest, and a new one would take a walk over the table.
  if (paths_.size() == 0) path_expiry_floor_.reset();
  return removed;
}

std::vector<DestinationHash> MemoryStorage::expire_paths(std::uint64_t now) {
  std::vector<DestinationHash> removed;
  // The pass that finds the expired paths also finds the earliest of the rest.
  std::optional<std::uint64_t> floor;
  // The first callback decides, the second collects what was removed. A path with expires_ms 1000
  // is kept at now 1000 and goes at 1001.
  paths_.erase_if(
      [&](const DestinationHash&, const PathEntry& path) {
        if (path.expires_ms < now) return true;
        floor = earliest(floor, path.expires_ms);
        return false;
      },
      [&](const DestinationHash& dest, const PathEntry&) { removed.push_back(dest); });
  // Assigned rather than lowered: this is the step that brings a stale floor back up, or empties
  // it when no path is left.
  path_expiry_floor_ = floor;
  return removed;
}

std::optional<std::uint64_t> MemoryStorage::next_path_expiry() const {
  return paths_.size() == 0 ? std::nullopt : path_expiry_floor_;
}

// Walks the whole table as expire_paths does, so it rebuilds the floor too, from the paths on
// other interfaces.
std::vector<DestinationHash> MemoryStorage::remove_paths_via_interface(InterfaceId iface) {
  std::vector<DestinationHash> removed;
  std::optional<std::uint64_t> floor;
  paths_.erase_if(
      [&](const DestinationHash&, const PathEntry& path) {
        if (path.interface_index == iface) return true;
        floor = earliest(floor, path.expires_ms);
        return false;
      },
      [&](const DestinationHash& dest, const PathEntry&) { removed.push_back(dest); });
  path_expiry_floor_ = floor;
  return removed;
}

std::optional<PathState> MemoryStorage::path_state(const DestinationHash& dest) const {
  const PathState* state = path_states_.find(dest);
  return state ? std::optional<PathState>(*state) : std::nullopt;
}

// Drops path states and announce rates for destinations without a path. It looks only at the paths
// held now, so it has to run after the removals it is meant to follow.
void MemoryStorage::cull_path_states() {
  path_states_.erase_if([&](const DestinationHash& dest, const PathState&) { return !paths_.contains(dest); });
  rates_.erase_if([&](const DestinationHash& dest, const AnnounceRateEntry&) { return !paths_.contains(dest); });
}

std::size_t MemoryStorage::expire_reverse_entries(std::uint64_t now, std::uint64_t max_age_ms) {
  // An entry exactly max_age_ms old stays; one a millisecond older goes.
  return reverse_.erase_if([&](const Hash16&, const ReverseEntry& entry) {
    return saturating::elapsed(now, entry.timestamp_ms) > max_age_ms;
  });
}

std::vector<std::pair<Hash16, ReverseEntry>> MemoryStorage::reverse_table_entries() const {
  std::vector<std::pair<Hash16, ReverseEntry>> out;
  out.reserve(reverse_.size());
  reverse_.for_each([&](const Hash16& key, const ReverseEntry& entry) { out.emplace_back(key, entry); });
  return out;
}

// An entry goes if the interface is on either side of it, as both are recorded in the entry.
void MemoryStorage::remove_reverse_entries_via_interface(InterfaceId iface) {
  reverse_.erase_if([&](const Hash16&, const ReverseEntry& entry) {
    return entry.received_interface == iface || entry.outbound_interface == iface;
  });
}

// A validated entry is tracked by its last timestamp, not by a deadline, because the link timeout
// is known only when a caller passes it in. An entry not yet validated carries its own proof
// deadline.
void MemoryStorage::LinkFloors::lower(const LinkEntry& entry) {
  if (entry.validated) {
    proved_traffic = earliest(proved_traffic, entry.timestamp_ms);
  } else {
    proof_timeout = earliest(proof_timeout, entry.proof_timeout_ms);
  }
}

// Runs `change` on the stored entry itself and gives false, without calling it, for an unknown
// link. The floors are lowered afterwards, since the change may have validated the entry and so
// moved it from one floor to the other.
bool MemoryStorage::update_link_entry(const LinkId& id, const std::function<void(LinkEntry&)>& change) {
  LinkEntry* entry = links_.find(id);
  if (entry == nullptr) return false;
  change(*entry);
  link_floors_.lower(*entry);
  return true;
}

void MemoryStorage::insert_link_entry(const LinkId& id, LinkEntry entry) {
  // Has to come before the insert, which moves the entry away.
  link_floors_.lower(entry);
  // The predicate handed to the table picks out entries that are not validated.
  links_.insert(id, std::move(entry), [](const LinkEntry& old) { return !old.validated; });
}

std::vector<LinkRemoval> MemoryStorage::expire_link_entries(std::uint64_t now, std::uint64_t link_timeout_ms) {
  std::vector<LinkRemoval> removed;
  // The pass that finds the timed-out entries also finds the floors of the rest.
  LinkFloors floors;
  links_.erase_if(
      [&](const LinkId&, const LinkEntry& entry) {
        // Two clocks: with a link timeout of 500, a validated entry stamped 1000 stays at 1500 and
        // goes at 1501; one awaiting proof goes once its own deadline lies before now.
        const bool out = entry.validated ? saturating::elapsed(now, entry.timestamp_ms) > link_timeout_ms
                                         : entry.proof_timeout_ms < now;
        if (!out) floors.lower(entry);
        return out;
      },
      [&](const LinkId& id, const LinkEntry& entry) {
        // The entry is copied out with its validated flag, so the caller can tell a link that went
        // quiet from one that was never proved.
        removed.push_back(LinkRemoval{id, entry, entry.validated});
      });
  link_floors_ = floors;
  return removed;
}

std::optional<std::uint64_t> MemoryStorage::next_link_timeout(std::uint64_t link_timeout_ms) const {
  // Floors can outlive the last entry, so they count only while the table holds something.
  if (links_.empty()) return std::nullopt;
  std::optional<std::uint64_t> next = link_floors_.proof_timeout;
  // The timeout is added here, to the oldest traffic time. With a proof floor of 5000, a traffic
  // floor of 1000 and a timeout of 3000, the answer is 4000.
  if (link_floors_.proved_traffic) next = earliest(next, saturating::add(*link_floors_.proved_traffic, link_timeout_ms));
  return next;
}

std::vector<LinkRemoval> MemoryStorage::remove_link_entries_via_interface(InterfaceId iface) {
  std::vector<LinkRemoval> removed;
  LinkFloors floors;
  links_.erase_if(
      [&](const LinkId&, const LinkEntry& entry) {
        // Either side of the link is enough. The floors are rebuilt from the entries that stay, as
        // in expire_link_entries.
        const bool out = entry.next_hop_interface == iface || entry.received_interface == iface;
        if (!out) floors.lower(entry);
        return out;
      },
      [&](const LinkId& id, const LinkEntry& entry) {
        removed.push_back(LinkRemoval{id, entry, entry.validated});
      });
  link_floors_ = floors;
  return removed;
}

// Orders by time first, so the next retransmit is at the front. The hash breaks ties; without it
// two destinations due in the same millisecond would count as one key and the second would be
// lost.
bool MemoryStorage::RetransmitOrder::operator()(const std::pair<std::uint64_t, DestinationHash>& a,
                                                const std::pair<std::uint64_t, DestinationHash>& b) const {
  if (a.first != b.first) return a.first < b.first;
  return telvane_core::transport::ByteKeyOrder{}(a.second, b.second);
}

// An entry with no retransmit time has no place in the index.
void MemoryStorage::index_retransmit(const DestinationHash& dest, const AnnounceEntry& entry) {
  if (entry.retransmit_at_ms) retransmits_.emplace(*entry.retransmit_at_ms, dest);
}

// Finds the key through the time stored in `entry`, so it needs the entry as it was when indexed.
void MemoryStorage::unindex_retransmit(const DestinationHash& dest, const AnnounceEntry& entry) {
  if (entry.retransmit_at_ms) retransmits_.erase({*entry.retransmit_at_ms, dest});
}

bool MemoryStorage::update_announce_entry(const DestinationHash& dest,
                                          const std::function<void(AnnounceEntry&)>& change) {
  AnnounceEntry* entry = announces_.find(dest);
  if (entry == nullptr) return false;
  // Must come before the change: afterwards the old time is gone, and its key would stay in the
  // index and keep reporting a retransmit that no entry asks for.
  unindex_retransmit(dest, *entry);
  change(*entry);
  index_retransmit(dest, *entry);
  return true;
}

void MemoryStorage::insert_announce_entry(const DestinationHash& dest, AnnounceEntry entry) {
  // The entry about to be replaced still has its old time in the index.
  if (const AnnounceEntry* old = announces_.find(dest)) unindex_retransmit(dest, *old);
  // A table of size zero keeps nothing, so the index must not gain a key for this entry.
  if (limits_.announce_entries == 0) return;
  index_retransmit(dest, entry);
  // An insert into a full table can push out another destination, whose key has to leave the index
  // with it.
  if (auto evicted = announces_.insert(dest, std::move(entry))) unindex_retransmit(evicted->first, evicted->second);
}

std::optional<AnnounceEntry> MemoryStorage::remove_announce_entry(const DestinationHash& dest) {
  auto removed = announces_.erase(dest);
  if (removed) unindex_retransmit(dest, *removed);
  return removed;
}

std::vector<DestinationHash> MemoryStorage::announce_entry_keys() const { return keys_of(announces_); }

std::optional<std::uint64_t> MemoryStorage::next_announce_retransmit() const {
  // The index is exact, so no pass over the announces is needed: the first key has the earliest
  // time.
  if (retransmits_.empty()) return std::nullopt;
  return retransmits_.begin()->first;
}

// A cached announce stays if its destination has a path or is in `keep`; it goes only when neither
// holds.
void MemoryStorage::cull_announce_cache(const std::set<DestinationHash>& keep) {
  announce_cache_.erase_if([&](const DestinationHash& dest, const std::vector<std::uint8_t>&) {
    return !paths_.contains(dest) && !keep.contains(dest);
  });
}

std::vector<std::pair<DestinationHash, AnnounceRateEntry>> MemoryStorage::announce_rate_entries() const {
  return entries_of(rates_);
}

void MemoryStorage::insert_receipt(const Hash16& key, const PacketReceipt& receipt) {
  // A concluded receipt no longer times out, so it does not lower the floor.
  if (!receipt.concluded)
    receipt_timeout_floor_ =
        earliest(receipt_timeout_floor_, saturating::add(receipt.sent_at_ms, receipt.timeout_ms));
  receipts_.insert(key, receipt);
}

std::vector<std::pair<Hash16, PacketReceipt>> MemoryStorage::expire_receipts(std::uint64_t now) {
  std::vector<std::pair<Hash16, PacketReceipt>> removed;
  // The pass that finds the timed-out receipts also finds the earliest of the rest.
  std::optional<std::uint64_t> floor;
  receipts_.erase_if(
      [&](const Hash16&, const PacketReceipt& receipt) {
        // Concluded receipts are left in the table by this pass, whatever their age, and do not
        // count towards the new floor.
        if (receipt.concluded) return false;
        // A receipt sent at 1000 with a timeout of 500 stays at 1500 and is returned at 1501.
        if (saturating::elapsed(now, receipt.sent_at_ms) > receipt.timeout_ms) return true;
        floor = earliest(floor, saturating::add(receipt.sent_at_ms, receipt.timeout_ms));
        return false;
      },
      [&](const Hash16& key, const PacketReceipt& receipt) { removed.emplace_back(key, receipt); });
  receipt_timeout_floor_ = floor;
  return removed;
}

std::optional<std::uint64_t> MemoryStorage::next_receipt_timeout() const { return receipt_timeout_floor_; }

std::optional<std::uint64_t> MemoryStorage::last_path_request(const DestinationHash& dest) const {
  const std::uint64_t* time = path_request_times_.find(dest);
  return time ? std::optional<std::uint64_t>(*time) : std::nullopt;
}

// Gives true for a tag seen before, and otherwise records it and gives false. The set answers the
// lookup and the queue keeps arrival order; both must hold the same tags. With a limit of 2, the
// tags A, B, C leave B and C, so A would read as new again. A repeat does not move a tag back in
// the queue.
bool MemoryStorage::check_path_request_tag(const PathRequestTag& tag) {
  if (tags_.contains(tag)) return true;
  // With no room to remember tags, each one reads as new.
  if (limits_.path_request_tags == 0) return false;
  tag_order_.push_back(tag);
  tags_.insert(tag);
  while (tag_order_.size() > limits_.path_request_tags) {
    tags_.erase(tag_order_.front());
    tag_order_.pop_front();
  }
  return false;
}

std::optional<DiscoveryPathRequest> MemoryStorage::get_discovery_request(const DestinationHash& dest) const {
  const DiscoveryPathRequest* request = discovery_.find(dest);
  return request ? std::optional<DiscoveryPathRequest>(*request) : std::nullopt;
}

std::vector<DestinationHash> MemoryStorage::discovery_requests() const { return keys_of(discovery_); }

std::size_t MemoryStorage::expire_discovery_requests(std::uint64_t now) {
  // Goes in the very millisecond it expires, unlike a path, which lasts one longer.
  return discovery_.erase_if(
      [&](const DestinationHash&, const DiscoveryPathRequest& request) { return request.expires_ms <= now; });
}

void MemoryStorage::remember_destination(const DestinationHash& dest, KnownIdentity identity) {
  if (limits_.known_destinations == 0) return;
  // A known destination is updated in place before the size check, so refreshing one in a full
  // table pushes nothing out.
  auto it = known_.find(dest);
  if (it != known_.end()) {
    it->second = std::move(identity);
    return;
  }
  // The smallest hash goes: no peer can choose which entry a flood pushes out
  // by timing, and the choice costs one lookup.
  if (known_.size() >= limits_.known_destinations) known_.erase(known_.begin());
  known_.emplace(dest, std::move(identity));
}

// Points into the table: do not hold the result across a call that may erase the entry, such as
// remember_destination for a new hash.
const KnownIdentity* MemoryStorage::known_destination(const DestinationHash& dest) const {
  auto it = known_.find(dest);
  return it == known_.end() ? nullptr : &it->second;
}

std::vector<DestinationHash> MemoryStorage::expire_ratchets(std::uint64_t now, std::uint64_t max_age_ms) {
  std::vector<DestinationHash> expired;
  ratchets_.erase_if(
      [&](const DestinationHash&, const ReceivedRatchet& ratchet) {
        // An age equal to the limit already counts as expired here: with a limit of 500, a ratchet
        // received at 1000 goes at 1500.
        return saturating::elapsed(now, ratchet.received_ms) >= max_age_ms;
      },
      [&](const DestinationHash& dest, const ReceivedRatchet&) { expired.push_back(dest); });
  return expired;
}

std::optional<std::vector<std::uint8_t>> MemoryStorage::get_ratchet_keys(const DestinationHash& dest) const {
  auto it = own_ratchet_keys_.find(dest);
  return it == own_ratchet_keys_.end() ? std::nullopt : std::optional<std::vector<std::uint8_t>>(it->second);
}

// Gives true when the destination is new for this interface, and false when it is already recorded
// or the interface has no record to put it in.
bool MemoryStorage::add_interface_announce(InterfaceId iface, const DestinationHash& dest) {
  std::set<DestinationHash>* destinations = interface_announces_.find(iface);
  if (destinations == nullptr) {
    interface_announces_.insert(iface, {});
    // Looked up again because the table may not have kept the new record, for instance with a size
    // of zero.
    destinations = interface_announces_.find(iface);
    if (destinations == nullptr) return false;
  }
  if (destinations->contains(dest)) return false;
  // A full record forgets its smallest hash; the worst that costs is one
  // more short rebroadcast delay for that destination.
  if (destinations->size() >= limits_.interface_announces) {
    // Checked before the erase below, as begin() of an empty set must not be erased.
    if (limits_.interface_announces == 0) return true;
    destinations->erase(destinations->begin());
  }
  destinations->insert(dest);
  return true;
}

std::size_t MemoryStorage::interface_announce_count(InterfaceId iface) const {
  const std::set<DestinationHash>* destinations = interface_announces_.find(iface);
  return destinations ? destinations->size() : 0;
}

std::vector<DestinationHash> MemoryStorage::local_client_destinations() const { return keys_of(local_clients_); }

std::size_t MemoryStorage::expire_local_client_destinations(std::uint64_t now, std::uint64_t max_age_ms) {
  return local_clients_.erase_if(
      [&](const DestinationHash&, std::uint64_t seen) { return saturating::elapsed(now, seen) >= max_age_ms; });
}

// Hashes live in two generations, so old ones are dropped in bulk without keeping their order.
// With a limit of 1000, the 501st hash in the current set makes it the previous one and drops the
// set before it. A hash is thus forgotten only after a whole further generation has filled.
void MemoryStorage::add_packet_hash(const Hash32& hash) {
  if (limits_.packet_hashes == 0) return;
  current_hashes_.insert(hash);
  if (current_hashes_.size() > limits_.packet_hashes / 2) {
    previous_hashes_ = std::move(current_hashes_);
    // A moved-from set has no promised contents, so a fresh one takes its place.
    current_hashes_ = PacketHashSet{};
    // Sized once per generation rather than rehashed as it fills.
    current_hashes_.reserve(limits_.packet_hashes / 2 + 1);
  }
}

bool MemoryStorage::has_packet_hash(const Hash32& hash) const {
  // Both are needed: right after a rotation the current set is empty.
  return current_hashes_.contains(hash) || previous_hashes_.contains(hash);
}

// A hash added again after a rotation is in both sets, so it can appear twice in the list.
std::vector<Hash32> MemoryStorage::packet_hash_list() const {
  std::vector<Hash32> hashes(current_hashes_.begin(), current_hashes_.end());
  hashes.insert(hashes.end(), previous_hashes_.begin(), previous_hashes_.end());
  return hashes;
}

void MemoryStorage::restore_packet_hashes(const std::set<Hash32>& hashes) {
  current_hashes_.insert(hashes.begin(), hashes.end());
}

}  // namespace telvane_std::storage
