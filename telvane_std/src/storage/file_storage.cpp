/*
 * Adds persistence to the in-memory store: known destinations and packet hashes live in one
 * msgpack file each, ratchets in a FileRatchetStore. open() creates the folder and loads
 * everything into MemoryStorage; later changes only set a dirty flag, and flush() writes what is
 * dirty. Loading is lenient, so a missing or damaged state file leaves that part empty and does
 * not stop open(). For known destinations, remembered_ lists the hashes to take from memory at the
 * next save, and persisted_ holds the full file records, including fields that save does not take
 * from memory.
 */
#include "telvane_std/storage/file_storage.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "common/log.hpp"
#include "telvane_std/msgpack/value.hpp"
#include "telvane_std/storage/write_atomic.hpp"

namespace telvane_std::storage {

namespace {

constexpr std::string_view kFileStorageLog = "telvane_std::storage";
// Far beyond what 50,000 records or 100,000 hashes take; a larger file is not
// one this store wrote, and is not read into memory.
constexpr std::uintmax_t kMaxStateFileSize = 64 * 1024 * 1024;

// The whole file; nothing when it does not exist; the OS message otherwise.
tl::unexpected<FileError> storage_failure(std::string detail) {
  return tl::unexpected<FileError>(file_error::Storage{std::move(detail)});
}

// For bytes that were read but do not have the expected structure; storage_failure covers trouble
// in reading them.
tl::unexpected<FileError> undecodable(std::string detail) {
  return tl::unexpected<FileError>(file_error::Serialization{std::move(detail)});
}

// Three results: an error, an empty optional for a missing file, and the bytes. A file of zero
// length gives an empty vector, which is not the same as a missing file.
FileResult<std::optional<std::vector<std::uint8_t>>> read_state_file(const std::filesystem::path& path) {
  std::error_code ec;
  const bool exists = std::filesystem::exists(path, ec);
  if (ec) return storage_failure(ec.message());
  if (!exists) return std::optional<std::vector<std::uint8_t>>();
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) return storage_failure(ec.message());
  // Refused before the buffer is allocated.
  if (size > kMaxStateFileSize) return storage_failure(fmt::format("file of {} bytes", size));
  std::ifstream in(path, std::ios::binary);
  if (!in) return storage_failure(fmt::format("cannot open {}", path.string()));
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A short read sets the stream's fail bit, so a file that shrank after its size was taken is an
  // error and not a zero-padded buffer.
  if (!in) return storage_failure(fmt::format("cannot read {}", path.string()));
  return std::optional<std::vector<std::uint8_t>>(std::move(bytes));
}

// What a state file decodes to; nothing when it is absent, or (logged) when
// it cannot be read or decoded.
template <class T>
std::optional<T> load_state_file(const std::filesystem::path& path, std::string_view name,
                                 FileResult<T> (*decode)(std::span<const std::uint8_t>)) {
  auto bytes = read_state_file(path);
  // A missing file is normal on a first run, so it passes without a warning.
  if (bytes && !*bytes) return std::nullopt;
  // Carries a read error over into the decode result, so the single warning below serves both
  // kinds of failure.
  auto decoded = bytes ? decode(**bytes) : FileResult<T>(tl::unexpected(bytes.error()));
  if (!decoded) {
    VLOG_WARN(kFileStorageLog, "Failed to load {}: {}", name, decoded.error());
    return std::nullopt;
  }
  return std::move(*decoded);
}

// The bytes of a bin or str value.
const std::vector<std::uint8_t>* state_bytes_of(const msgpack::Value& value) {
  if (const auto* bin = value.get_if<msgpack::Binary>()) return &bin->bytes;
  return nullptr;
}

// Accepts either msgpack type and returns a copy, so the result does not depend on the decoded
// tree staying alive.
std::optional<std::vector<std::uint8_t>> state_bytes_or_text(const msgpack::Value& value) {
  if (const auto* bin = state_bytes_of(value)) return *bin;
  if (const auto* text = value.get_if<std::string>()) return std::vector<std::uint8_t>(text->begin(), text->end());
  return std::nullopt;
}

std::optional<double> state_number_of(const msgpack::Value& value) {
  if (const auto* d = value.get_if<double>()) return *d;
  if (const auto* f = value.get_if<float>()) return static_cast<double>(*f);
  if (const auto* u = value.get_if<std::uint64_t>()) return static_cast<double>(*u);
  if (const auto* i = value.get_if<std::int64_t>()) return static_cast<double>(*i);
  return std::nullopt;
}

double state_wall_clock_seconds() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const double seconds = std::chrono::duration<double>(since_epoch).count();
  // A clock set before 1970 gives 0 and not a negative time.
  return seconds < 0 ? 0 : seconds;
}

// Seconds since 1970 as node-clock milliseconds, clamped to the range.
std::uint64_t seconds_to_node_ms(double seconds) {
  // The product can land just under the whole number: 1.005 * 1000 gives slightly less than 1005,
  // which truncation would turn into 1004.
  const double ms = seconds * 1000.0;
  // Written as a negation so that NaN, which fails every comparison, also gives 0.
  if (!(ms > 0)) return 0;
  if (ms >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  // Rounded: a time written as milliseconds / 1000 comes back as itself.
  return static_cast<std::uint64_t>(std::llround(ms));
}

}  // namespace

// Each destination hash maps to an array of four: timestamp, packet hash, public key, app data.
// The decoder reads the fields by position, so the order here must match it.
std::vector<std::uint8_t> encode_known_destinations(const KnownDestinationRecords& records) {
  msgpack::Map map;
  map.reserve(records.size());
  for (const auto& [hash, record] : records) {
    msgpack::Array entry;
    entry.emplace_back(record.timestamp);
    entry.emplace_back(msgpack::Binary{record.packet_hash});
    entry.emplace_back(msgpack::Binary{std::vector<std::uint8_t>(record.public_key.begin(), record.public_key.end())});
    if (record.app_data) {
      entry.emplace_back(msgpack::Binary{*record.app_data});
    } else {
      // Nil holds the place of missing app data; the decoder skips records that do not have
      // exactly four fields.
      entry.emplace_back(msgpack::Nil{});
    }
    map.push_back(msgpack::MapEntry{msgpack::Binary{std::vector<std::uint8_t>(hash.bytes.begin(), hash.bytes.end())},
                                    std::move(entry)});
  }
  return msgpack::encode(msgpack::Value(std::move(map)));
}

// Fails as a whole only when the bytes are not msgpack or not a map. A malformed record is skipped
// and the others are kept.
FileResult<KnownDestinationRecords> decode_known_destinations(std::span<const std::uint8_t> bytes) {
  auto decoded = msgpack::decode(bytes);
  if (!decoded) return undecodable("msgpack decode error: " + decoded.error().message());
  const auto* map = decoded->value.get_if<msgpack::Map>();
  if (map == nullptr) return undecodable("known_destinations: expected map");
  KnownDestinationRecords records;
  for (const auto& [key, value] : *map) {
    const auto hash = state_bytes_or_text(key);
    const auto* fields = value.get_if<msgpack::Array>();
    // The 16 checked here and the 64 below guard the copies into fixed-size arrays.
    if (!hash || hash->size() != 16 || fields == nullptr || fields->size() != 4) continue;
    const auto timestamp = state_number_of((*fields)[0]);
    const auto public_key = state_bytes_or_text((*fields)[2]);
    if (!timestamp || !public_key || public_key->size() != 64) continue;
    KnownDestinationRecord record;
    record.timestamp = *timestamp;
    // The packet hash is not essential: one that is neither bin nor str becomes 32 zero bytes, the
    // same filler save_known_destinations() gives a new record.
    record.packet_hash = state_bytes_or_text((*fields)[1]).value_or(std::vector<std::uint8_t>(32, 0));
    std::copy(public_key->begin(), public_key->end(), record.public_key.begin());
    // An empty app data field reads as absent.
    if (const auto* app_data = state_bytes_of((*fields)[3]); app_data != nullptr && !app_data->empty()) {
      record.app_data = *app_data;
    }
    std::array<std::uint8_t, 16> key_bytes{};
    std::copy(hash->begin(), hash->end(), key_bytes.begin());
    // When a hash occurs twice, the later record wins.
    records.insert_or_assign(DestinationHash(key_bytes), std::move(record));
  }
  return records;
}

std::vector<std::uint8_t> encode_packet_hashlist(std::span<const Hash32> hashes) {
  msgpack::Array array;
  array.reserve(hashes.size());
  for (const Hash32& hash : hashes)
    array.emplace_back(msgpack::Binary{std::vector<std::uint8_t>(hash.begin(), hash.end())});
  return msgpack::encode(msgpack::Value(std::move(array)));
}

// The result is a set, so duplicates and the order in the file are lost. Elements that are not 32
// bytes long are skipped.
FileResult<std::set<Hash32>> decode_packet_hashlist(std::span<const std::uint8_t> bytes) {
  auto decoded = msgpack::decode(bytes);
  if (!decoded) return undecodable("msgpack decode error: " + decoded.error().message());
  const auto* array = decoded->value.get_if<msgpack::Array>();
  if (array == nullptr) return undecodable("packet_hashlist: expected array");
  std::set<Hash32> hashes;
  for (const msgpack::Value& element : *array) {
    const auto hash = state_bytes_or_text(element);
    if (!hash || hash->size() != 32) continue;
    Hash32 value{};
    std::copy(hash->begin(), hash->end(), value.begin());
    hashes.insert(value);
  }
  return hashes;
}

// Only sets up the paths; open() does the loading. The ratchet store gets the same folder and adds
// its own subfolders.
FileStorage::FileStorage(const std::filesystem::path& dir)
    : dir_(dir),
      known_destinations_path_(dir / "known_destinations"),
      packet_hashlist_path_(dir / "packet_hashlist"),
      ratchet_store_(dir) {}

// Fails only when the folder cannot be made or is not a directory. Trouble with the files inside
// does not reach the caller.
FileResult<FileStorage> FileStorage::open(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec || !std::filesystem::is_directory(dir)) {
    const std::string reason = ec ? ec.message() : std::make_error_code(std::errc::not_a_directory).message();
    return tl::unexpected(FileError(file_error::Storage{"Failed to create storage dir: " + reason}));
  }
  FileStorage storage(dir);
  storage.load_known_destinations();
  storage.load_packet_hashes();
  storage.load_ratchets();
  return storage;
}

// Fills three things from the file: the identities in memory, remembered_, and persisted_ as the
// base for later saves.
void FileStorage::load_known_destinations() {
  auto records = load_state_file(known_destinations_path_, "known_destinations", &decode_known_destinations);
  if (!records) return;
  if (!records->empty()) VLOG_INFO(kFileStorageLog, "Loaded {} known destinations from storage", records->size());
  for (const auto& [hash, record] : *records) {
    // A record whose public key is refused does not enter memory or remembered_, but it stays in
    // `records` and so can be written back by a later save.
    if (auto identity = telvane_core::identity::Identity::from_public_key(record.public_key)) {
      // The qualified call bypasses FileStorage::remember_destination, which would mark the data
      // just read as dirty.
      MemoryStorage::remember_destination(hash, std::move(*identity));
      remembered_.insert(hash);
    }
  }
  // The file holds at most what memory does; a larger one keeps its largest
  // hashes, as memory does.
  while (records->size() > limits().known_destinations) records->erase(records->begin());
  persisted_ = std::move(*records);
  prune_tracked();
}

// A missing or undecodable file ends this early and leaves the hashes in memory as they are.
void FileStorage::load_packet_hashes() {
  auto hashes = load_state_file(packet_hashlist_path_, "packet_hashlist", &decode_packet_hashlist);
  if (!hashes) return;
  if (!hashes->empty()) VLOG_INFO(kFileStorageLog, "Loaded {} packet hashes from storage", hashes->size());
  restore_packet_hashes(*hashes);
}

// The two folders are independent: when listing one fails, the other is still loaded. Received
// times go from seconds in the file to milliseconds in memory.
void FileStorage::load_ratchets() {
  if (auto ratchets = ratchet_store_.load_ratchets()) {
    for (const StoredRatchet& stored : *ratchets) {
      MemoryStorage::remember_ratchet(stored.destination, stored.ratchet, seconds_to_node_ms(stored.received));
    }
  }
  if (auto keys = ratchet_store_.load_ratchet_keys()) {
    for (StoredRatchetKeys& stored : *keys) {
      MemoryStorage::store_ratchet_keys(stored.destination, std::move(stored.serialized));
    }
  }
}

// Updates memory at once and leaves the disk to the next flush(). The hash has to enter
// remembered_, since a save takes identities from memory only for hashes listed there.
void FileStorage::remember_destination(const DestinationHash& dest, KnownIdentity identity) {
  MemoryStorage::remember_destination(dest, std::move(identity));
  remembered_.insert(dest);
  known_destinations_dirty_ = true;
  prune_tracked();
}

void FileStorage::add_packet_hash(const Hash32& hash) {
  MemoryStorage::add_packet_hash(hash);
  // Set even if the hash was already known, so the next flush() rewrites the list.
  packet_hashes_dirty_ = true;
}

// Memory may forget destinations without telling remembered_, so stale hashes are swept out here.
// Waiting for twice the limit avoids a full scan on each call: with a limit of 100, the sweep
// starts at 201 hashes.
void FileStorage::prune_tracked() {
  if (remembered_.size() > 2 * limits().known_destinations) {
    std::erase_if(remembered_, [&](const DestinationHash& dest) { return known_destination(dest) == nullptr; });
  }
}

// Each flag is cleared only by its own successful save, so a failed write is tried again at the
// next flush() while the other part is not rewritten.
void FileStorage::flush() {
  if (!known_destinations_dirty_ && !packet_hashes_dirty_) {
    VLOG_DEBUG(kFileStorageLog, "Flush skipped — nothing dirty");
    return;
  }
  if (known_destinations_dirty_) save_known_destinations();
  if (packet_hashes_dirty_) save_packet_hashes();
}

// Refreshes persisted_ from memory, merges in what the file holds now, trims to the limit and
// writes the result.
void FileStorage::save_known_destinations() {
  const double now_s = state_wall_clock_seconds();
  // Runs regardless of the threshold in prune_tracked(), because the loop below dereferences
  // known_destination() without a null check.
  std::erase_if(remembered_, [&](const DestinationHash& dest) { return known_destination(dest) == nullptr; });
  for (const DestinationHash& dest : remembered_) {
    const KnownIdentity* identity = known_destination(dest);
    const auto public_key = identity->public_key_bytes();
    // try_emplace leaves an existing record in place, so its packet hash and app data from the
    // file survive; only the timestamp and public key are overwritten. A new record has no packet
    // hash yet and gets 32 zero bytes.
    auto [record, inserted] = persisted_.try_emplace(dest);
    if (inserted) record->second.packet_hash.assign(32, 0);
    record->second.timestamp = now_s;
    record->second.public_key = public_key;
  }
  // Another writer's records stay, as long as the file keeps within the
  // in-memory limit; the records of this run come first.
  KnownDestinationRecords to_write = persisted_;
  if (auto bytes = read_state_file(known_destinations_path_); bytes && *bytes) {
    if (auto on_disk = decode_known_destinations(**bytes)) {
      for (auto& [hash, record] : *on_disk) {
        // Records from the file only fill free places. With a limit of 100 and 90 own records, at
        // most 10 others are added, in the file map's order.
        if (to_write.size() >= limits().known_destinations) break;
        // Does nothing for a hash already present, so the version from this run is kept over the
        // one on disk.
        to_write.try_emplace(hash, std::move(record));
      }
    }
  }
  while (to_write.size() > limits().known_destinations) to_write.erase(to_write.begin());
  while (persisted_.size() > limits().known_destinations) persisted_.erase(persisted_.begin());
  const std::vector<std::uint8_t> encoded = encode_known_destinations(to_write);
  if (auto written = write_atomic(known_destinations_path_, encoded); !written) {
    VLOG_ERROR(kFileStorageLog, "Failed to save known_destinations: {}", written.error().message());
    return;
  }
  // Reached only after a successful write.
  known_destinations_dirty_ = false;
  VLOG_DEBUG(kFileStorageLog, "Saved {} known destinations to storage", to_write.size());
}

// Replaces the file with the list in memory and, unlike the known destinations, merges nothing
// from disk. A failed write leaves the dirty flag set.
void FileStorage::save_packet_hashes() {
  const std::vector<Hash32> hashes = packet_hash_list();
  if (auto written = write_atomic(packet_hashlist_path_, encode_packet_hashlist(hashes)); !written) {
    VLOG_ERROR(kFileStorageLog, "Failed to save packet_hashlist: {}", written.error().message());
    return;
  }
  packet_hashes_dirty_ = false;
  VLOG_DEBUG(kFileStorageLog, "Saved {} packet hashes to storage", hashes.size());
}

}  // namespace telvane_std::storage
