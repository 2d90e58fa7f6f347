/*
 * Keeps ratchets on disk, one file per destination, in two folders: received ratchets as small
 * msgpack maps, and own ratchet keys as opaque bytes. The file name is the destination hash in
 * hex, so loading recovers the hash from the name and ignores entries named otherwise. Saves make
 * the folder when needed and go through write_atomic with owner-only access. Loads treat damage
 * differently per folder: a received ratchet that does not parse is deleted, while an oversized
 * key file is left in place. write() maps a batch of persist items onto these saves and removals.
 */
#include "telvane_std/storage/file_ratchet_store.hpp"

#include <bit>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "telvane_std/msgpack/value.hpp"
#include "telvane_std/storage/write_atomic.hpp"

namespace telvane_std::storage {

namespace {

constexpr std::string_view kRatchetStoreLogTarget = "telvane_std::storage";
// A received-ratchet file is 61 bytes; anything far larger is not one.
constexpr std::uintmax_t kMaxStoredRatchetFile = 64 * 1024;
// Own ratchet keys are a few hundred ratchets of 32 bytes with a signature.
constexpr std::uintmax_t kMaxRatchetKeysFile = 1024 * 1024;

// hash_from_name() is the inverse of this; the two must agree, or saved files are not found again
// on load.
std::filesystem::path ratchet_file(const std::filesystem::path& dir, const DestinationHash& destination) {
  return dir / destination.hex();
}

// The hash a file is named after, when its name is exactly 32 hexadecimal
// digits of either case (which leaves out temporary and stray files).
std::optional<DestinationHash> hash_from_name(const std::filesystem::path& file) {
  const std::string name = file.filename().string();
  if (name.size() != 32) return std::nullopt;
  auto decoded = common::hex_decode_array<16>(name);
  if (!decoded) return std::nullopt;
  return DestinationHash(*decoded);
}

// Missing folders are made on the first save; a failure here shows up as the
// write's own error.
void ensure_ratchet_folder(const std::filesystem::path& dir) {
  std::error_code ec;
  // An exists() call that fails also returns false, so creation is still tried then.
  if (!std::filesystem::exists(dir, ec)) std::filesystem::create_directories(dir, ec);
}

// Kept apart because callers react differently: Unreadable leaves the file alone in both loaders,
// while TooLarge means deletion for received ratchets and a warning for own keys.
enum class RatchetReadOutcome : std::uint8_t { Read, Unreadable, TooLarge };

// Reads a whole regular file of at most `limit` bytes into `out`, replacing its content. Use `out`
// only after Read: a short read leaves it partly filled.
RatchetReadOutcome read_ratchet_file(const std::filesystem::path& path, std::uintmax_t limit,
                                     std::vector<std::uint8_t>& out) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return RatchetReadOutcome::Unreadable;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) return RatchetReadOutcome::Unreadable;
  // Checked before the buffer is sized, so a huge file is not allocated for. A file of exactly
  // `limit` bytes is accepted.
  if (size > limit) return RatchetReadOutcome::TooLarge;
  std::ifstream in(path, std::ios::binary);
  if (!in) return RatchetReadOutcome::Unreadable;
  out.assign(static_cast<std::size_t>(size), 0);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
  // Fewer bytes than the size announced, for example because the file shrank in between, count as
  // unreadable and not as a damaged file, so the caller does not delete it.
  if (static_cast<std::uintmax_t>(in.gcount()) != size) return RatchetReadOutcome::Unreadable;
  return RatchetReadOutcome::Read;
}

// Calls `visit(hash, path)` for each entry named after a destination hash.
// A missing folder lists nothing; another failure to open it is the error.
template <class Visit>
FileResult<void> for_each_ratchet_entry(const std::filesystem::path& dir, std::string_view what, Visit visit) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) {
    // The state before the first save, since the folders are made on demand.
    if (ec == std::errc::no_such_file_or_directory) return {};
    return tl::unexpected(FileError(file_error::Storage{fmt::format("{}: {}", what, ec.message())}));
  }
  // increment(ec) does not throw; on failure it turns the iterator into the end iterator. The loop
  // then stops, `ec` still holds the reason for the warning below, and entries visited so far
  // stand.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (auto hash = hash_from_name(it->path())) visit(*hash, it->path());
  }
  if (ec) VLOG_WARN(kRatchetStoreLogTarget, "Listing {} stopped early: {}", dir.string(), ec.message());
  return {};
}

void remove_ratchet_file_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

// Integers beyond 2^53 lose precision in the conversion. A value that is not a number gives
// nothing, which makes the whole file invalid.
std::optional<double> ratchet_time_seconds(const msgpack::Value& value) {
  if (const auto* d = value.get_if<double>()) return *d;
  if (const auto* f = value.get_if<float>()) return static_cast<double>(*f);
  if (const auto* u = value.get_if<std::uint64_t>()) return static_cast<double>(*u);
  if (const auto* i = value.get_if<std::int64_t>()) return static_cast<double>(*i);
  return std::nullopt;
}

// The ratchet and time of a received-ratchet file, read leniently: keys in
// any order, later duplicates winning, unknown keys ignored, the ratchet as
// bin or str, the time as any number. Every key must be UTF-8 text.
std::optional<std::pair<RatchetPublicKey, double>> parse_received_ratchet(std::span<const std::uint8_t> bytes) {
  auto decoded = msgpack::decode(bytes, msgpack::kDefaultMaxDepth);
  if (!decoded) return std::nullopt;
  const auto* map = decoded->value.get_if<msgpack::Map>();
  if (map == nullptr) return std::nullopt;
  // These point into `decoded`, which has to stay alive until the ratchet is copied out below.
  const msgpack::Value* ratchet_value = nullptr;
  const msgpack::Value* received_value = nullptr;
  for (const msgpack::MapEntry& entry : *map) {
    const auto* key = entry.key.get_if<std::string>();
    // One bad key rejects the whole file, even when both wanted fields are present.
    if (key == nullptr || !common::utf8::is_valid(*key)) return std::nullopt;
    if (*key == "ratchet") ratchet_value = &entry.value;
    if (*key == "received") received_value = &entry.value;
  }
  if (ratchet_value == nullptr || received_value == nullptr) return std::nullopt;
  std::span<const std::uint8_t> raw;
  if (const auto* bin = ratchet_value->get_if<msgpack::Binary>())
    raw = bin->bytes;
  else if (const auto* str = ratchet_value->get_if<std::string>())
    raw = {reinterpret_cast<const std::uint8_t*>(str->data()), str->size()};
  // Also catches a ratchet that is neither bin nor str, since `raw` is then still empty. It makes
  // the copy into the fixed array below fit exactly.
  if (raw.size() != 32) return std::nullopt;
  const std::optional<double> received = ratchet_time_seconds(*received_value);
  if (!received) return std::nullopt;
  RatchetPublicKey ratchet{};
  std::copy(raw.begin(), raw.end(), ratchet.begin());
  return std::pair{ratchet, *received};
}

}  // namespace

// `received` is in seconds. The 61 bytes add up as 1 for the map header, 8 for the key "ratchet",
// 34 for the 32-byte bin, 9 for the key "received" and 9 for the double.
std::vector<std::uint8_t> encode_received_ratchet(const RatchetPublicKey& ratchet, double received) {
  msgpack::Map map;
  map.push_back({std::string("ratchet"), msgpack::Binary{{ratchet.begin(), ratchet.end()}}});
  map.push_back({std::string("received"), received});
  return msgpack::encode(map);
}

FileRatchetStore::FileRatchetStore(const std::filesystem::path& storage_dir)
    : FileRatchetStore(storage_dir / "ratchets", storage_dir / "ratchetkeys") {}

// Only stores the paths; the disk is first touched by a save, load or removal.
FileRatchetStore::FileRatchetStore(std::filesystem::path ratchets_dir, std::filesystem::path ratchetkeys_dir)
    : ratchets_dir_(std::move(ratchets_dir)), ratchetkeys_dir_(std::move(ratchetkeys_dir)) {}

FileResult<void> FileRatchetStore::save_ratchet(const DestinationHash& destination, const RatchetPublicKey& ratchet,
                                                double received) const {
  ensure_ratchet_folder(ratchets_dir_);
  return write_atomic(ratchet_file(ratchets_dir_, destination), encode_received_ratchet(ratchet, received),
                      FileAccess::OwnerOnly);
}

FileResult<std::vector<StoredRatchet>> FileRatchetStore::load_ratchets() const {
  std::vector<StoredRatchet> loaded;
  // Shared by all entries so that its capacity is reused; parsing copies out what it needs.
  std::vector<std::uint8_t> bytes;
  auto listed = for_each_ratchet_entry(
      ratchets_dir_, "ratchets dir", [&](const DestinationHash& hash, const std::filesystem::path& path) {
        const RatchetReadOutcome outcome = read_ratchet_file(path, kMaxStoredRatchetFile, bytes);
        // The file may be readable next time, so it is skipped and kept.
        if (outcome == RatchetReadOutcome::Unreadable) return;
        // TooLarge takes the same path as a failed parse, so both end in the removal below.
        auto parsed = outcome == RatchetReadOutcome::Read ? parse_received_ratchet(bytes) : std::nullopt;
        if (!parsed) {
          VLOG_WARN(kRatchetStoreLogTarget, "Removing invalid ratchet file {}", path.string());
          remove_ratchet_file_quietly(path);
          return;
        }
        loaded.push_back({hash, parsed->first, parsed->second});
      });
  // The listing fails only before the first visit, so no loaded ratchets are lost here.
  if (!listed) return tl::unexpected(listed.error());
  return loaded;
}

// Reports nothing: a file that is already gone and a removal that fails look the same to the
// caller.
void FileRatchetStore::remove_ratchet(const DestinationHash& destination) const {
  remove_ratchet_file_quietly(ratchet_file(ratchets_dir_, destination));
}

// Stores the bytes exactly as given; load_ratchet_keys() hands them back without parsing.
FileResult<void> FileRatchetStore::save_ratchet_keys(const DestinationHash& destination,
                                                     std::span<const std::uint8_t> serialized) const {
  ensure_ratchet_folder(ratchetkeys_dir_);
  return write_atomic(ratchet_file(ratchetkeys_dir_, destination), serialized, FileAccess::OwnerOnly);
}

// Handles items in order and carries on after a failure, returning how many saves failed. Removals
// are not counted, and item kinds not tested for here are skipped.
std::size_t FileRatchetStore::write(std::span<const telvane_core::storage::PersistItem> items) const {
  namespace persist = telvane_core::storage::persist;
  std::size_t failed = 0;
  for (const auto& item : items) {
    if (const auto* received = std::get_if<persist::ReceivedRatchet>(&item)) {
      // The file holds seconds, so 1500 ms is written as 1.5.
      const double received_s = static_cast<double>(received->received_ms) / 1000.0;
      if (auto saved = save_ratchet(received->destination, received->ratchet, received_s); !saved) {
        VLOG_WARN(kRatchetStoreLogTarget, "Failed to persist known ratchet: {}", saved.error().message());
        ++failed;
      }
    } else if (const auto* expired = std::get_if<persist::RatchetExpired>(&item)) {
      remove_ratchet(expired->destination);
    } else if (const auto* keys = std::get_if<persist::RatchetKeys>(&item)) {
      if (auto saved = save_ratchet_keys(keys->destination, keys->serialized); !saved) {
        VLOG_WARN(kRatchetStoreLogTarget, "Failed to persist ratchet keys: {}", saved.error().message());
        ++failed;
      }
    }
  }
  return failed;
}

FileResult<std::vector<StoredRatchetKeys>> FileRatchetStore::load_ratchet_keys() const {
  std::vector<StoredRatchetKeys> loaded;
  auto listed = for_each_ratchet_entry(
      ratchetkeys_dir_, "ratchetkeys dir", [&](const DestinationHash& hash, const std::filesystem::path& path) {
        // A fresh buffer per entry, because it is moved into the result.
        std::vector<std::uint8_t> bytes;
        const RatchetReadOutcome outcome = read_ratchet_file(path, kMaxRatchetKeysFile, bytes);
        if (outcome == RatchetReadOutcome::TooLarge) {
          // Private keys are never dropped on a guess; the file stays for
          // whoever looks into it.
          VLOG_WARN(kRatchetStoreLogTarget, "Skipping oversized ratchet key file {}", path.string());
          return;
        }
        if (outcome == RatchetReadOutcome::Unreadable) return;
        // A zero-length file holds no keys, so deleting it loses nothing.
        if (bytes.empty()) {
          remove_ratchet_file_quietly(path);
          return;
        }
        loaded.push_back({hash, std::move(bytes)});
      });
  if (!listed) return tl::unexpected(listed.error());
  return loaded;
}

}  // namespace telvane_std::storage
