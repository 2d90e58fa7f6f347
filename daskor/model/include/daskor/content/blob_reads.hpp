// What the blob road answers besides a whole body: the result shape of every
// blob operation, the answer of a range read (the bytes, or where an external
// blob's bytes are) and a stored row as eviction ranks it.
//
//   BlobResult<std::optional<BlobRange>> part = co_await ops::get_blob_range(cell, sha, 0, 1023);
//   if (part && *part) if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&**part)) ...
//
// Plain values that own their members; copyable. Safe from any thread like any
// value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "common/time.hpp"
#include "daskor/content/blob_body.hpp"
#include "daskor/errors.hpp"

namespace daskor::content {

template <class T>
using BlobResult = common::Result<T, BlobStorageError>;

// Where the bytes of a range of an external blob are.
struct ExternalRange {
  std::string uri;
  std::optional<std::string> media_type;
  std::uint64_t range_start = 0;
  std::uint64_t range_end_inclusive = 0;
};
using BlobRange = std::variant<std::vector<std::uint8_t>, ExternalRange>;

// One stored row as the eviction ranks it.
struct EvictionCandidate {
  Sha256 sha256{};
  std::uint64_t size_bytes = 0;
  std::uint64_t access_count = 0;
  common::UtcTime last_accessed_at;
};

}  // namespace daskor::content
