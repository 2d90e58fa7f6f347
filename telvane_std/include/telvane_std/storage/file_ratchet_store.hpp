#pragma once

// The mesh node's ratchet files: the ratchet public keys that other
// destinations announced ("ratchets/<hash>", one MessagePack map each) and
// the serialized ratchet private keys of the node's own destinations
// ("ratchetkeys/<hash>", the destination's own bytes, stored as they are).
// <hash> is the destination hash as 32 hexadecimal digits.
//
// Every file is written with write_atomic, owner-only (0600). Loading is
// forgiving, so a damaged file costs one ratchet rather than the node's
// start: names that are not 32 hexadecimal digits and unreadable files are
// skipped and left alone; a received-ratchet file whose content is not a
// valid record, and an empty own-keys file, are deleted.
//
// The store holds only its two folder paths and no open files or locks: the
// node's storage loads through it, and the driver writes the node output's
// persist items through a copy of it, each one call at a time.

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "telvane_core/storage/storage.hpp"
#include "telvane_core/types.hpp"
#include "telvane_std/storage/file_error.hpp"

namespace telvane_std::storage {

using telvane_core::DestinationHash;
using RatchetPublicKey = std::array<std::uint8_t, 32>;

struct StoredRatchet {
  DestinationHash destination;
  RatchetPublicKey ratchet;
  // Seconds since the Unix epoch; the fraction carries the milliseconds.
  double received = 0;

  bool operator==(const StoredRatchet&) const = default;
};

struct StoredRatchetKeys {
  DestinationHash destination;
  std::vector<std::uint8_t> serialized;

  bool operator==(const StoredRatchetKeys&) const = default;
};

// The bytes of a received-ratchet file: a map of "ratchet" (bin 32) and
// "received" (float 64), 61 bytes.
std::vector<std::uint8_t> encode_received_ratchet(const RatchetPublicKey& ratchet, double received);

class FileRatchetStore {
 public:
  // The folders "ratchets" and "ratchetkeys" under the node's storage folder.
  explicit FileRatchetStore(const std::filesystem::path& storage_dir);
  FileRatchetStore(std::filesystem::path ratchets_dir, std::filesystem::path ratchetkeys_dir);

  const std::filesystem::path& ratchets_dir() const { return ratchets_dir_; }
  const std::filesystem::path& ratchetkeys_dir() const { return ratchetkeys_dir_; }

  // Replaces the destination's received-ratchet file; creates the folder
  // when it is missing.
  FileResult<void> save_ratchet(const DestinationHash& destination, const RatchetPublicKey& ratchet,
                                double received) const;
  // Every valid received ratchet, in listing order. A missing folder is an
  // empty list; a folder that cannot be listed is "ratchets dir: {}".
  FileResult<std::vector<StoredRatchet>> load_ratchets() const;
  // Deletes the destination's received-ratchet file if there is one; failures
  // are ignored (the file is then read again, and expired again, next time).
  void remove_ratchet(const DestinationHash& destination) const;

  FileResult<void> save_ratchet_keys(const DestinationHash& destination,
                                     std::span<const std::uint8_t> serialized) const;
  // Every non-empty own-keys file; "ratchetkeys dir: {}" when the folder
  // cannot be listed.
  FileResult<std::vector<StoredRatchetKeys>> load_ratchet_keys() const;

  // Carries out a node output's persist items in order: a received ratchet
  // replaces its file, an expired one deletes it, own keys replace theirs.
  // A failed write is logged and the rest still run; returns how many failed
  // (the memory tables keep the values, so only a restart loses them).
  std::size_t write(std::span<const telvane_core::storage::PersistItem> items) const;

 private:
  std::filesystem::path ratchets_dir_;
  std::filesystem::path ratchetkeys_dir_;
};

}  // namespace telvane_std::storage
