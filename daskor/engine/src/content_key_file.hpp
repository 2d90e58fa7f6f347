// The key-encryption key of the content master key: 32 random bytes in a
// file outside the database, so that the master row alone (a database copy,
// a backup, a read-only role) does not give the master away. Engines that
// share one PostgreSQL database must share this file too (the same path on a
// shared volume, or a copy): an engine with another file cannot unwrap the
// stored master and says which file it used.
//
//   auto path = content_key_file_path(config.content_key_file);
//   auto kek = load_or_create_content_key_file(path);      // made on first use
//   if (!kek) return kek.error();                           // Backend, naming the file
//
// The file is written like the keyring's key files: mode 0600, created whole
// under a temporary name and linked into place, never overwritten. A file of
// any other size than 32 bytes is refused, not replaced: replacing it would
// make the stored master unreadable.
//
// Thread-safety: may be called from any thread and any process at once; two
// callers that find no file both try to create it, one wins and both read it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "daskor/errors.hpp"
#include "daskor/store/content_keys/content_keys.hpp"

namespace daskor::engine {

// Names the key file when the engine's configuration does not.
inline constexpr std::string_view kContentKeyFileVariable = "DASKOR_CONTENT_KEY_FILE";
// The file's name in the engine's data folder (keyring::default_key_dir()).
inline constexpr std::string_view kContentKeyFileName = "daskor-content-master.kek";

// `configured` when set and non-empty; else the variable when set and
// non-empty; else kContentKeyFileName in the data folder.
std::filesystem::path content_key_file_path(const std::optional<std::string>& configured);

// The key in the file, or a new key written there when there is none.
// Failures are the content store's Backend case, its detail "content key
// file {}: {}" with the path and the reason (the operating system's text,
// "holds {} bytes, expected 32", "rng: {}").
common::Result<store::ContentKeyEncryptionKey, BlobStorageError> load_or_create_content_key_file(
    const std::filesystem::path& path);

}  // namespace daskor::engine
