#pragma once

// Replacing a file whole, so that readers and a power failure see either the
// old content or the new, never a mix or nothing: the bytes go to a temporary
// file beside the target (the target's name with its extension replaced by
// "tmp", or ".tmp" added when it has none), which is flushed to disk, renamed
// over the target, and the rename itself is flushed by syncing the folder.
//
// The temporary file is always created afresh (a stale one is removed first),
// with its final permission bits from the start: a file meant for the owner
// alone is never readable by others, not even for a moment.
//
// No lock is taken; two writes of targets that share a temporary name must
// be ordered by their caller.

#include <cstdint>
#include <filesystem>
#include <span>

#include "telvane_std/storage/file_error.hpp"

namespace telvane_std::storage {

enum class FileAccess : std::uint8_t {
  // 0600: key material, and whatever else the node keeps to itself.
  OwnerOnly,
  // 0666 less the process's file-creation mask.
  Shared,
};

// The temporary path write_atomic uses for `target`.
std::filesystem::path temporary_path(const std::filesystem::path& target);

// Errors: "Failed to write temp file: {}" when creating, writing or flushing
// the temporary file fails (it is removed again); "Failed to rename temp
// file: {}" when the rename fails (the temporary file stays, the target is
// unchanged); "Failed to sync folder: {}" when the rename is done but could
// not be flushed. The placeholder is the operating system's message.
FileResult<void> write_atomic(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                              FileAccess access = FileAccess::OwnerOnly);

}  // namespace telvane_std::storage
