#pragma once

// The file that holds a mesh node's transport identity: its 64 private key
// bytes (the X25519 private key, then the Ed25519 seed) and nothing else.
// Losing it changes the node's address on the mesh, so it is written through
// write_atomic (owner-only from creation, flushed to disk, renamed into
// place, the folder synced), and a file that is there but is not an identity
// is refused rather than replaced by a new identity.
//
// Functions without state; callers serialise writes of one path.

#include <filesystem>
#include <optional>

#include "telvane_core/identity/identity.hpp"
#include "telvane_std/storage/file_error.hpp"

namespace telvane_std::storage {

// The identity in the file; no identity when there is no file. Errors: the
// operating system's ("I/O error: {}") when the file cannot be read, and
// "storage error: {name} has wrong size: {n} (expected 64)" when it is not
// 64 bytes (the file is left as it is). A file that others may read loads,
// with a warning.
FileResult<std::optional<telvane_core::identity::Identity>> load_identity_file(const std::filesystem::path& path);

// Writes the identity's private key bytes. An identity that holds only
// public keys is "I/O error: NoPrivateKey", and nothing is written.
FileResult<void> save_identity_file(const std::filesystem::path& path,
                                    const telvane_core::identity::Identity& identity);

}  // namespace telvane_std::storage
