// The engine's blob operations, one function per operation, as the Python
// binding, the transport and the C ABI call them: writes (with a holder
// claim the caller signed, without one, in chunks; the writes this engine
// signs and the evictions are blob_holdings.hpp's), reads by range, and who
// holds what. A whole body is read through the engine's held-content service
// (transport_services.hpp), the one door the transport answers fetches from.
//
//   co_await ops::put_blob(cell, std::move(decoded_put));   // blob and its claim, or neither
//   auto part = co_await ops::get_blob_range(cell, sha, 0, 1023);  // counts an access
//
// Failures are BlobStorageError values (the blob domain's codes).
//
// Ownership: each task shares the cell until it ends. Thread-safety: free
// functions, safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/export.hpp"
#include "common/task.hpp"
#include "daskor/content/blob_reads.hpp"
#include "daskor/content/upload.hpp"
#include "daskor/engine/blob_holdings.hpp"

namespace daskor::engine::ops {

using content::BlobRange;
using content::BlobResult;
using content::ExternalRange;

// A blob with the holds_bytes claim whose signature the payload carries.
VISTREL_EXPORT common::Task<BlobResult<void>> put_blob(std::shared_ptr<EngineCell> cell, content::DecodedPutBlob put);
// A blob without a holder claim (not announced).
VISTREL_EXPORT common::Task<BlobResult<void>> store_blob_local(std::shared_ptr<EngineCell> cell,
                                                               content::DecodedBlob blob);
// Chunks under a manifest in one transaction; the blob's address, the
// SHA-256 of the manifest's canonical bytes.
VISTREL_EXPORT common::Task<BlobResult<content::Sha256>> put_blob_chunks(std::shared_ptr<EngineCell> cell,
                                                                         content::DecodedChunkUpload upload);

// The reads count an access.
VISTREL_EXPORT common::Task<BlobResult<bool>> has_blob(std::shared_ptr<EngineCell> cell, content::Sha256 sha256);
// Bytes start..end_inclusive (the end clamped to the last byte), or where an
// external blob's bytes are; nothing for a blob not stored here. A start past
// the end is InvalidArgument "range_start > range_end" before any read.
VISTREL_EXPORT common::Task<BlobResult<std::optional<BlobRange>>> get_blob_range(std::shared_ptr<EngineCell> cell,
                                                                                 content::Sha256 sha256,
                                                                                 std::uint64_t start,
                                                                                 std::uint64_t end_inclusive);

// The keys claiming a blob (claims of the last 24 hours, or any age for a
// blob stored here), without claims their own key withdrew.
VISTREL_EXPORT common::Task<BlobResult<std::vector<std::string>>> list_holders(std::shared_ptr<EngineCell> cell,
                                                                               content::Sha256 sha256);
// The keys claiming a blob stored here; none for a blob not stored here.
VISTREL_EXPORT common::Task<BlobResult<std::vector<std::string>>> list_local_holders(std::shared_ptr<EngineCell> cell,
                                                                                     content::Sha256 sha256);
// The blobs a key claims to hold (live claims of the last 24 hours).
VISTREL_EXPORT common::Task<BlobResult<std::vector<content::Sha256>>> list_held_by(std::shared_ptr<EngineCell> cell,
                                                                                   std::string attesting_key_id);

// The engine's own claims and the storage budget (blob_holdings.hpp).
using engine::evict_actor;
using engine::put_blob_signing;
using engine::set_storage_budget;
using engine::sweep_evictions_now;

}  // namespace daskor::engine::ops
