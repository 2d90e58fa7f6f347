// A blob with its holder's claim, as every claimed write of the engine stores
// it: the directory's trust gate judges the claim's signer first, so that a
// refused holder leaves neither the bytes nor the claim behind, then the
// blob store writes both.
//
// Ownership: shares the cell until the task completes. Thread-safety: as
// the blob store's put_blob.
#pragma once

#include <memory>

#include "common/task.hpp"
#include "daskor/content/upload.hpp"
#include "daskor/store/blobs/blob_store.hpp"

namespace daskor::engine {

class EngineCell;

// Refusals as BlobStore::put_blob; the gate's: TrustBelowThreshold, or
// Backend "insert holds_bytes attestation: {}" when the scorer failed.
common::Task<content::BlobResult<void>> put_claimed_blob(std::shared_ptr<EngineCell> cell, content::DecodedBlob blob,
                                                         store::HolderClaim claim);

}  // namespace daskor::engine
