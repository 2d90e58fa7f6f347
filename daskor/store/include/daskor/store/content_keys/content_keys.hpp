// The engine's at-rest content keys and the statements that keep them.
//
// The content master key (32 bytes, one row of federation_content_master) is
// the root under which the engine seals its own secrets. In the database it
// is wrapped under a key-encryption key that lives outside it (a file the
// engine keeps beside its configuration), so a copy of the database alone
// does not give the master away. The content key pair (one row of
// federation_content_kem_identity) is an X25519 pair and an ML-KEM-768 pair
// that peers wrap keys to; its private halves are sealed under the master.
//
//   auto master = co_await store.content_keys().load_or_init_content_master(kek);
//   if (!master) return master.error();                    // BlobStorageError::Backend
//   auto publics = co_await store.content_keys().load_or_init_content_kem_identity(*master);
//
// Load-or-initialise: each call mints a candidate, inserts it only when the
// row is absent (ON CONFLICT (id) DO NOTHING) and reads the stored row back,
// so the first writer wins, in any number of processes sharing the database,
// and every caller returns the stored key. A row is never updated or deleted.
//
// Stored forms:
//   master_key_b64: base64 of a 12-byte nonce and the AES-256-GCM ciphertext
//     and tag of the master under the key-encryption key, with
//     kContentMasterWrapContext as associated data (60 bytes decoded). A row
//     holding the bare base64 of 32 bytes (written before keys were wrapped)
//     is still read as the master, with a warning.
//   sealed private keys: base64 of a 12-byte nonce and the AES-256-GCM
//     ciphertext and tag of the key under the master, no associated data.
//
// Failures are BlobStorageError::Backend with the detail texts given at each
// function. Secrets are wiped when their holders go; none is ever logged.
//
// Thread-safety: the functions and the ContentKeyStore operations may run
// concurrently; the values are plain.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/task.hpp"
#include "crypto/mlkem768.hpp"
#include "crypto/primitives.hpp"
#include "daskor/db/db.hpp"
#include "daskor/errors.hpp"

namespace daskor::store {

inline constexpr std::string_view kContentMasterDescriptor = "software content-at-rest master (no hardware seed wired)";
// The associated data of the master's wrap: a wrap made for anything else
// does not open as a master.
inline constexpr std::string_view kContentMasterWrapContext = "daskor content-at-rest master key wrap v1";

// A 32-byte secret that wipes itself.
class ContentSecret {
 public:
  static constexpr std::size_t kSize = 32;
  ContentSecret() = default;
  explicit ContentSecret(std::span<const std::uint8_t, kSize> bytes);
  ContentSecret(const ContentSecret& other) = default;
  ContentSecret& operator=(const ContentSecret& other) = default;
  ~ContentSecret() { crypto::secure_wipe(bytes_); }

  std::span<const std::uint8_t, kSize> bytes() const noexcept { return bytes_; }
  friend bool operator==(const ContentSecret& a, const ContentSecret& b) noexcept {
    return crypto::constant_time_equal(a.bytes_, b.bytes_);
  }

 private:
  std::array<std::uint8_t, kSize> bytes_{};
};

using ContentMasterKey = ContentSecret;

// The key-encryption key and the file it came from, which an unwrap failure names.
struct ContentKeyEncryptionKey {
  ContentSecret key;
  std::string file;
};

// A freshly minted content key pair. The ML-KEM-768 private key is kept in
// its 64-byte seed form.
struct ContentKemKeypair {
  crypto::X25519KeyPair x25519;
  crypto::mlkem768::Seed ml_kem_768_seed{};
  crypto::mlkem768::EncapsulationKey ml_kem_768_public{};
  ~ContentKemKeypair();
};

// The stored public halves, base64.
struct ContentKemPublicKeys {
  std::string x25519_b64;
  std::string ml_kem_768_b64;
  friend bool operator==(const ContentKemPublicKeys&, const ContentKemPublicKeys&) = default;
};

template <class T>
using ContentKeyResult = common::Result<T, BlobStorageError>;

// Mints a content key pair from the operating system's random source.
// "content-kem ml-kem keygen: {}" when the seed cannot be drawn or expanded.
ContentKeyResult<ContentKemKeypair> generate_content_kem_keypair();

// base64 of nonce || ciphertext || tag of `private_key` under `master`.
// "content-kem seal nonce: {}", "content-kem seal: {}".
ContentKeyResult<std::string> seal_content_kem_private(const ContentMasterKey& master,
                                                       std::span<const std::uint8_t> private_key);

// The stored form of `master` under `kek`. "content-master wrap nonce: {}",
// "content-master wrap: {}".
ContentKeyResult<std::string> wrap_content_master(const ContentKeyEncryptionKey& kek, const ContentMasterKey& master);

// The master a stored master_key_b64 holds (NULL reads as empty text):
//   not base64                    "content-master b64: {}"
//   60 bytes that do not unwrap   "content-master unwrap with key file {}: {}"
//   any other length than 32      "content-master is {} bytes, expected 32"
// The bare 32-byte form is accepted and logged as a warning.
ContentKeyResult<ContentMasterKey> read_stored_content_master(const ContentKeyEncryptionKey& kek,
                                                              const std::optional<std::string>& stored);

// The load-or-initialise operations over a store's lane (Store::content_keys()).
// Shares the lane; each task keeps its own share.
class ContentKeyStore {
 public:
  explicit ContentKeyStore(std::shared_ptr<db::DbLane> lane);

  // Load-or-initialise of the master. Beyond the texts above: "content-master
  // rng: {}" (no candidate); a failed statement "load_or_init_content_master:
  // {}" on SQLite, "content-master insert: {}" or "content-master select: {}"
  // on PostgreSQL; and the pool's own text when no PostgreSQL connection could
  // be had ("backend: pool get (after 4 attempts): {}").
  common::Task<ContentKeyResult<ContentMasterKey>> load_or_init_content_master(ContentKeyEncryptionKey kek) const;

  // Load-or-initialise of the content key pair, sealed under `master` (the
  // one load_or_init_content_master returned). Beyond the minting and sealing
  // texts: a failed statement "load_or_init_content_kem_identity: {}" on
  // SQLite, "content-kem-identity insert: {}" or "content-kem-identity select:
  // {}" on PostgreSQL, and the pool's text.
  common::Task<ContentKeyResult<ContentKemPublicKeys>> load_or_init_content_kem_identity(ContentMasterKey master) const;

 private:
  std::shared_ptr<db::DbLane> lane_;
};

}  // namespace daskor::store
