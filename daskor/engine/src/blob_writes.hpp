// How the engine writes a blob: it judges the body, the upload or the
// holder's claim (the bounds, the address the bytes must hash to, the
// claim's own fields) and only then hands the store a row to write, so a
// refused write never reaches the database lane and the store holds no rule
// of what it may be given. Each write is one lane trip and one transaction,
// a claimed write's row and its claim together.
//
//   co_await store_local_blob(cell, decoded);                // bytes, no claim
//   auto address = co_await store_chunked_blob(cell, upload);  // the manifest's address
//   co_await put_claimed_blob(cell, decoded, claim);          // bytes and the holder's claim
//
// Ownership: each task shares the cell until it completes; the arguments
// are moved into it. Thread-safety: free functions, safe from any thread;
// the hashing runs on the caller's runtime thread, off the lane.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/result.hpp"
#include "common/task.hpp"
#include "common/json.hpp"
#include "common/time.hpp"
#include "daskor/content/upload.hpp"

namespace daskor::engine {

class EngineCell;

// A blob operation's refusal.
template <class T>
content::BlobResult<T> refused(BlobStorageError e) {
  return content::BlobResult<T>(common::make_unexpected(std::move(e)));
}

// Inline bodies and chunk manifests longer than this are refused: a row
// the store reads whole into memory stays within one bound.
inline constexpr std::uint64_t kBlobInlineCap = 1048576;

// The holder claim a claimed write stores: the signed holds_bytes
// attestation of its attesting key about itself. The engine builds its type
// and envelope from the address; the signature fields are stored as given.
struct HolderClaim {
  std::string attesting_key_id;
  std::string attestation_id;             // a UUID in any text form
  std::string original_content_hash_hex;  // hex of either case, any even length
  std::string scrub_signature_classical;
  std::optional<std::string> scrub_signature_pqc;
  std::string scrub_key_id;
  common::UtcTime scrub_timestamp;  // also the claim's asserted_at
  std::optional<common::UtcTime> pqc_completed_at;
  // The envelope signed: none for the address's holds_bytes envelope, as a
  // holder's claim from the wire signs it; holder_claim_envelope for the
  // claims this engine signs.
  std::optional<common::json::Value> envelope;

  static HolderClaim from_wire(const content::PutBlobAttestationWire& wire);
};

// The envelope this engine signs for its claim of `sha256`: the address's
// holds_bytes envelope naming what the claim says (its key, type, times),
// so that its signature proves it wherever the claim is relayed.
common::json::Value holder_claim_envelope(const content::Sha256& sha256, const HolderClaim& claim);

// Each write first judges the texts the blob is stored with by the text rule
// (daskor/rules/record_texts.hpp): its media type, an external body's URI
// and media type, and a claim's texts, refused as InvalidArgument with the
// rule's text ("media_type holds a NUL byte", "body.external.uri is 70000
// bytes, above the 65536 bytes free text may hold").
//
// The body checks of content::plan_blob (InlineTooLarge, HashMismatch, a
// size past the signed size column), then the row.
common::Task<content::BlobResult<void>> store_local_blob(std::shared_ptr<EngineCell> cell, content::DecodedBlob blob);

// The checks of content::plan_chunked_upload, then every row of the plan in
// one transaction; the address of the manifest's canonical bytes.
common::Task<content::BlobResult<content::Sha256>> store_chunked_blob(std::shared_ptr<EngineCell> cell,
                                                                      content::DecodedChunkUpload upload);

// In order: the texts (above), the directory's trust gate on the claim's signer
// (TrustBelowThreshold, or Backend "insert holds_bytes attestation: {}" when
// the scorer failed), so that a refused holder leaves neither the bytes nor
// the claim behind; InvalidArgument "attesting_key_id is empty"; the body
// checks of store_local_blob; InvalidArgument "attestation_id is not a valid
// UUID: {}" and "original_content_hash hex decode: {}", then the claim's
// record (InvalidArgument with the text rule's refusal); the directory
// service's admission of the claim (DirectoryService::holder_claim_write:
// a claim this engine did not sign itself, `signed_here` false, verifies
// under its holder's key as any attestation's signature);
// then, in one transaction (BlobStore::write_row_with_claim), the store's
// checks of the claim's keys and id, the row and the directory's write of
// the claim, whose refusal leaves neither: AttestationEmissionFailed "FK
// violation on holds_bytes attestation: {}" for a key it does not hold, else
// Backend "insert holds_bytes attestation: {}".
common::Task<content::BlobResult<void>> put_claimed_blob(std::shared_ptr<EngineCell> cell, content::DecodedBlob blob,
                                                         HolderClaim claim, bool signed_here = false);

}  // namespace daskor::engine
