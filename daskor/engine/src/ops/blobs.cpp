/*
 * Offers the blob operations of an engine cell as coroutines. Writes are handed to write helpers
 * together with the cell, while reads go to a BlobStore built on the cell's backend for that one
 * call. A read keeps the shared_ptr in its own frame, so the cell outlives the wait for the store.
 * Results and errors are passed on unchanged, and the one check made here is on the bounds of a
 * range.
 */
#include "daskor/engine/ops/blobs.hpp"
#include "daskor/store/blobs/blob_store.hpp"

#include <utility>

#include "blob_writes.hpp"
#include "daskor/engine/engine_cell.hpp"
#include "engine_backend.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace daskor::engine::ops {

common::Task<BlobResult<void>> put_blob(std::shared_ptr<EngineCell> cell, content::DecodedPutBlob put) {
  // Only put.blob is moved out; put.attestation is a separate member, so the claim can be read
  // from it whichever argument is evaluated first.
  co_return co_await put_claimed_blob(std::move(cell), std::move(put.blob),
                                      HolderClaim::from_wire(put.attestation));
}

common::Task<BlobResult<void>> store_blob_local(std::shared_ptr<EngineCell> cell, content::DecodedBlob blob) {
  // No holder claim goes along with the blob here, unlike in put_blob.
  co_return co_await store_local_blob(std::move(cell), std::move(blob));
}

common::Task<BlobResult<content::Sha256>> put_blob_chunks(std::shared_ptr<EngineCell> cell,
                                                          content::DecodedChunkUpload upload) {
  co_return co_await store_chunked_blob(std::move(cell), std::move(upload));
}

common::Task<BlobResult<bool>> has_blob(std::shared_ptr<EngineCell> cell, content::Sha256 sha256) {
  co_return co_await store::BlobStore(cell->backend()).has_blob(sha256);
}

common::Task<BlobResult<std::optional<BlobRange>>> get_blob_range(std::shared_ptr<EngineCell> cell,
                                                                  content::Sha256 sha256, std::uint64_t start,
                                                                  std::uint64_t end_inclusive) {
  // Both ends belong to the range: 0 to 9 asks for ten bytes and 5 to 5 for one, while 5 to 4 is
  // refused before the store is asked. An empty range therefore cannot be requested.
  if (start > end_inclusive)
    co_return tl::unexpected(BlobStorageError(BlobStorageError::InvalidArgument{"range_start > range_end"}));
  co_return co_await store::BlobStore(cell->backend()).get_blob_range(sha256, start, end_inclusive);
}

common::Task<BlobResult<std::vector<std::string>>> list_holders(std::shared_ptr<EngineCell> cell,
                                                                content::Sha256 sha256) {
  co_return co_await store::BlobStore(cell->backend()).list_holders(sha256);
}

common::Task<BlobResult<std::vector<std::string>>> list_local_holders(std::shared_ptr<EngineCell> cell,
                                                                      content::Sha256 sha256) {
  co_return co_await store::BlobStore(cell->backend()).list_local_holders(sha256);
}

common::Task<BlobResult<std::vector<content::Sha256>>> list_held_by(std::shared_ptr<EngineCell> cell,
                                                                    std::string attesting_key_id) {
  co_return co_await store::BlobStore(cell->backend()).list_held_by(std::move(attesting_key_id));
}

}  // namespace daskor::engine::ops
