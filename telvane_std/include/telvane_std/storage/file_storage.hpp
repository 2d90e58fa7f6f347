#pragma once

// FileStorage: the storage of a running mesh node. Every table lives in an
// owned MemoryStorage (routing tables start empty on each run); on top of it
// this store keeps, in the node's storage folder:
//   - "known_destinations": the identities learned from announces, one
//     MessagePack map of destination hash (bin 16) to [timestamp (float 64,
//     seconds since 1970), packet hash (bin), public key (bin 64), app data
//     (bin or nil)];
//   - "packet_hashlist": the recently seen packet hashes, one MessagePack
//     array of bin 32, the current generation first;
//   - "ratchets/" and "ratchetkeys/" through FileRatchetStore, loaded here
//     and written by the driver from the node output's persist items (a
//     ratchet arrived or aged out, the node's own ratchet keys changed), so
//     no file is written while a packet is handled.
// The first two are rewritten whole by flush(), which the driver calls
// periodically; what was only marked for the next flush is lost if the
// process ends before it. Every file is written through write_atomic,
// owner-only (0600) and flushed to disk.
//
// Ratchet reception times are the node's wall clock's, milliseconds since
// 1970 (telvane_std::SystemClock), so in the files and in memory they are
// the same instants; every other time is the node's monotonic clock's, and
// those tables are not persisted.
//
// Every peer-fed table is bounded: the memory tables by MemoryStorage's
// limits, the persisted known destinations by the same limit as the
// in-memory ones (the file does not grow with every destination ever heard).
//
// No lock of its own: the node that owns it serialises every call, flush()
// included, and the file operations block that caller.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <unordered_set>
#include <vector>

#include "telvane_std/storage/file_error.hpp"
#include "telvane_std/storage/file_ratchet_store.hpp"
#include "telvane_std/storage/memory_storage.hpp"

namespace telvane_std::storage {

// One record of "known_destinations".
struct KnownDestinationRecord {
  double timestamp = 0;
  std::vector<std::uint8_t> packet_hash;
  std::array<std::uint8_t, 64> public_key{};
  std::optional<std::vector<std::uint8_t>> app_data;

  bool operator==(const KnownDestinationRecord&) const = default;
};

using KnownDestinationRecords = std::map<DestinationHash, KnownDestinationRecord>;

// The file forms, for the store and its tests. Decoding is strict at the
// top (a map, an array) and lenient per record: a record that does not fit
// is skipped. Errors carry their display text ("serialization error: ...").
std::vector<std::uint8_t> encode_known_destinations(const KnownDestinationRecords& records);
tl::expected<KnownDestinationRecords, std::string> decode_known_destinations(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> encode_packet_hashlist(std::span<const Hash32> hashes);
tl::expected<std::set<Hash32>, std::string> decode_packet_hashlist(std::span<const std::uint8_t> bytes);

class FileStorage : private MemoryStorage {
 public:
  static constexpr std::size_t kPacketHashCapacity = 100'000;

  // Creates the folder (and its parents) when missing and loads what the
  // files hold; a file that cannot be read or decoded is logged and left
  // for the next flush to replace. Fails only when the folder cannot be
  // created: "storage error: Failed to create storage dir: {}".
  static FileResult<FileStorage> open(const std::filesystem::path& dir);

  // Writes the files whose content changed since their last write; failures
  // are logged and retried at the next flush.
  void flush();

  // ---- The operations this store adds to the memory tables ----
  void remember_destination(const DestinationHash& dest, KnownIdentity identity);
  void add_packet_hash(const Hash32& hash);
  bool has_packet_hash(const Hash32& hash) const;

  // ---- Every other table, as the memory store keeps it ----
  using MemoryStorage::add_interface_announce;
  using MemoryStorage::announce_entry_keys;
  using MemoryStorage::announce_rate_entries;
  using MemoryStorage::cache_announce;
  using MemoryStorage::check_path_request_tag;
  using MemoryStorage::cull_announce_cache;
  using MemoryStorage::cull_path_states;
  using MemoryStorage::discovery_requests;
  using MemoryStorage::expire_discovery_requests;
  using MemoryStorage::expire_link_entries;
  using MemoryStorage::expire_local_client_destinations;
  using MemoryStorage::expire_paths;
  using MemoryStorage::expire_ratchets;
  using MemoryStorage::expire_receipts;
  using MemoryStorage::expire_reverse_entries;
  using MemoryStorage::get_announce_entry;
  using MemoryStorage::get_announce_entry_mut;
  using MemoryStorage::get_announce_rate;
  using MemoryStorage::get_cached_announce;
  using MemoryStorage::get_discovery_request;
  using MemoryStorage::get_link_entry;
  using MemoryStorage::get_link_entry_mut;
  using MemoryStorage::get_path;
  using MemoryStorage::get_ratchet_keys;
  using MemoryStorage::get_receipt;
  using MemoryStorage::get_reverse_entry;
  using MemoryStorage::has_discovery_requests;
  using MemoryStorage::insert_announce_entry;
  using MemoryStorage::insert_discovery_request;
  using MemoryStorage::insert_link_entry;
  using MemoryStorage::insert_path;
  using MemoryStorage::insert_receipt;
  using MemoryStorage::insert_reverse_entry;
  using MemoryStorage::known_destination;
  using MemoryStorage::known_destination_count;
  using MemoryStorage::last_path_request;
  using MemoryStorage::local_client_destinations;
  using MemoryStorage::next_announce_retransmit;
  using MemoryStorage::next_link_timeout;
  using MemoryStorage::next_path_expiry;
  using MemoryStorage::next_receipt_timeout;
  using MemoryStorage::path_count;
  using MemoryStorage::path_state;
  using MemoryStorage::path_table_entries;
  using MemoryStorage::received_ratchet;
  using MemoryStorage::remember_ratchet;
  using MemoryStorage::remove_announce_entry;
  using MemoryStorage::remove_discovery_request;
  using MemoryStorage::remove_interface_announce_queue;
  using MemoryStorage::remove_link_entries_via_interface;
  using MemoryStorage::remove_path;
  using MemoryStorage::remove_paths_via_interface;
  using MemoryStorage::remove_reverse_entries_via_interface;
  using MemoryStorage::remove_reverse_entry;
  using MemoryStorage::set_announce_rate;
  using MemoryStorage::set_last_path_request;
  using MemoryStorage::set_path_state;
  using MemoryStorage::store_ratchet_keys;
  using MemoryStorage::touch_local_client_destination;

  const std::filesystem::path& dir() const { return dir_; }
  // The ratchet files this store loaded from: where the driver writes the
  // node output's persist items (FileRatchetStore::write).
  const FileRatchetStore& ratchet_files() const { return ratchet_store_; }
  const KnownDestinationRecords& persisted_known_destinations() const { return persisted_; }
  std::size_t current_packet_hashes() const { return current_hashes_.size(); }
  std::size_t previous_packet_hashes() const { return previous_hashes_.size(); }

 private:
  using HashSet = std::unordered_set<Hash32, telvane_core::transport::PacketHashBuckets>;

  explicit FileStorage(const std::filesystem::path& dir);
  void load_known_destinations();
  void load_packet_hashes();
  void load_ratchets();
  void save_known_destinations();
  void save_packet_hashes();
  // Drops tracked hashes the memory tables no longer hold, once the
  // tracking set has grown past twice the table's limit.
  void prune_tracked();

  std::filesystem::path dir_;
  std::filesystem::path known_destinations_path_;
  std::filesystem::path packet_hashlist_path_;
  FileRatchetStore ratchet_store_;
  HashSet current_hashes_;
  HashSet previous_hashes_;
  KnownDestinationRecords persisted_;
  // Hashes put into the memory table of known identities, which flush()
  // walks.
  std::set<DestinationHash> remembered_;
  bool packet_hashes_dirty_ = false;
  bool known_destinations_dirty_ = false;
};

static_assert(telvane_core::storage::Storage<FileStorage>);

}  // namespace telvane_std::storage
