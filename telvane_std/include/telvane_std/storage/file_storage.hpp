#pragma once

// FileStorage: the storage of a running mesh node. It is a MemoryStorage
// (every table lives in memory; routing tables start empty on each run) that
// also keeps, in the node's storage folder:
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
// is skipped. A file that does not decode is a file_error::Serialization.
std::vector<std::uint8_t> encode_known_destinations(const KnownDestinationRecords& records);
FileResult<KnownDestinationRecords> decode_known_destinations(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> encode_packet_hashlist(std::span<const Hash32> hashes);
FileResult<std::set<Hash32>> decode_packet_hashlist(std::span<const std::uint8_t> bytes);

class FileStorage : public MemoryStorage {
 public:
  // The packet-hash list it keeps and saves is the memory tables' (both
  // generations together).
  static constexpr std::size_t kPacketHashCapacity = MemoryStorage::Limits{}.packet_hashes;

  // Creates the folder (and its parents) when missing and loads what the
  // files hold; a file that cannot be read or decoded is logged and left
  // for the next flush to replace. Fails only when the folder cannot be
  // created: "storage error: Failed to create storage dir: {}".
  static FileResult<FileStorage> open(const std::filesystem::path& dir);

  // Writes the files whose content changed since their last write; failures
  // are logged and retried at the next flush.
  void flush();

  // ---- What this store adds to the memory tables: it tracks them for flush ----
  void remember_destination(const DestinationHash& dest, KnownIdentity identity) override;
  void add_packet_hash(const Hash32& hash) override;

  const std::filesystem::path& dir() const { return dir_; }
  // The ratchet files this store loaded from: where the driver writes the
  // node output's persist items (FileRatchetStore::write).
  const FileRatchetStore& ratchet_files() const { return ratchet_store_; }
  const KnownDestinationRecords& persisted_known_destinations() const { return persisted_; }

 private:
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
  KnownDestinationRecords persisted_;
  // Hashes put into the memory table of known identities, which flush()
  // walks.
  std::set<DestinationHash> remembered_;
  bool packet_hashes_dirty_ = false;
  bool known_destinations_dirty_ = false;
};

}  // namespace telvane_std::storage
