// Key files on disk: owner-only, created whole or not at all. Shared by the
// keyring's own key files and the other key files of the engine.
//
// Free functions that borrow their paths and bytes for the call; the bytes read
// are returned to the caller, who owns them. Safe from any thread; two writers
// of one path race only as the file system lets them (create_new lets one of
// them win).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/owner_file.hpp"
#include "keyring/error.hpp"
#include "keyring/signer.hpp"

namespace keyring::detail {

// An alias names a file in the key directory: it must be non-empty, hold no
// path separator or NUL, and not be "." or "..".
KeyringResult<void> check_alias(std::string_view alias);

// Creates the directory and its missing ancestors, each new one owner-only
// (0700) whatever the umask; the failure is logged
// under `log_target` and reported as StorageFailed.
KeyringResult<void> create_key_directory(const std::filesystem::path& dir, std::string_view log_target);

enum class WriteMode {
    create_new,  // fail with EEXIST when the file exists
    replace,     // atomically replace an existing file
};

// Writes the bytes to a temporary file created with mode 0600 beside the
// target, syncs it, then links it into place (create_new) or renames it over
// the target (replace), so the target never exists partly written or with
// wider permissions. The error is the operating system's description.
tl::expected<void, std::error_code> write_key_file(const std::filesystem::path& path, ByteView bytes, WriteMode mode);

// The whole file, or nothing when it does not exist. A file is read only as
// OpenSSH reads a private key (common/owner_file.hpp): a symbolic link,
// anything but a regular file, a file of another user and one that group or
// others may access are refused with a text naming the file and the reason.
tl::expected<std::optional<Bytes>, common::OwnerFileError> read_key_file(const std::filesystem::path& path);

// A seed file: exactly 32 bytes, read only as read_key_file reads. Fills
// `seed`, which the caller wipes on every path. Failure: why the file could
// not be read (the system's text, or why it was refused), or, when it holds
// another number of bytes, that number (settled by its size: a wrong-sized
// file is not read).
struct SeedFileFailure {
    std::string cause;         // empty: the file was read, `length` says how long it is
    std::uint64_t length = 0;
};
inline constexpr std::size_t kSeedFileSize = 32;
tl::expected<void, SeedFileFailure> read_seed_file(const std::filesystem::path& path,
                                                   std::span<std::uint8_t, kSeedFileSize> seed);

}  // namespace keyring::detail
