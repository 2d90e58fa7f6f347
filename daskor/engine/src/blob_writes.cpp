#include "blob_writes.hpp"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "common/uuid.hpp"
#include "daskor/content/holder_claims.hpp"
#include "daskor/directory/attestation.hpp"
#include "daskor/directory/signed_members.hpp"
#include "daskor/engine/directory_service.hpp"
#include "daskor/engine/engine_cell.hpp"
#include "daskor/rules/record_texts.hpp"
#include "daskor/store/blobs/blob_store.hpp"
#include "engine_backend.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace daskor::engine {

namespace {

using content::BlobResult;

BlobStorageError invalid_blob(std::string detail) { return BlobStorageError::InvalidArgument{std::move(detail)}; }

// The size refusal names the column type of the backend the row would go to.
BlobResult<content::PlannedBlob> planned(const store::BlobStore& blobs, const content::DecodedBlob& blob) {
  auto plan = content::plan_blob(blob, kBlobInlineCap, blobs.size_column_type());
  if (!plan) return refused<content::PlannedBlob>(std::move(plan.error()));
  return std::move(*plan);
}

directory::Attestation claim_record(const content::Sha256& sha256, const HolderClaim& claim, std::string id,
                                    std::string content_hash_hex) {
  directory::Attestation a;
  a.attestation_id = std::move(id);
  a.attesting_key_id = claim.attesting_key_id;
  a.attested_key_id = claim.attesting_key_id;
  a.attestation_type = content::holds_bytes_attestation_type(sha256);
  a.asserted_at = claim.scrub_timestamp;
  a.attestation_envelope = claim.envelope ? *claim.envelope : content::holds_bytes_envelope(sha256);
  a.original_content_hash = std::move(content_hash_hex);
  a.scrub_signature_classical = claim.scrub_signature_classical;
  a.scrub_signature_pqc = claim.scrub_signature_pqc;
  a.scrub_key_id = claim.scrub_key_id;
  a.scrub_timestamp = claim.scrub_timestamp;
  a.pqc_completed_at = claim.pqc_completed_at;
  return a;
}

// The directory's refusal of a claim in the blob store's terms: a key it
// does not hold (by its own check or the scrub key's foreign key), a claim
// the caller's arguments made unfit, else a failed insert.
BlobStorageError claim_refusal(const FederationError& e) {
  const std::string text = e.message();
  // A claim whose signature does not make it its holder's is the caller's.
  if (e.is<FederationError::ScrubSignatureInvalid>())
    return BlobStorageError::InvalidArgument{"holds_bytes attestation: " + text};
  const bool missing_key = text.find("does not exist in federation_keys") != std::string::npos ||
                           text.find("which this directory does not hold") != std::string::npos ||
                           text.find("FK constraint") != std::string::npos;
  if (missing_key)
    return BlobStorageError::AttestationEmissionFailed{"FK violation on holds_bytes attestation: " + text};
  // So is one its key may not sign at the time it names (its now_iso before
  // the key's valid_from): no withdrawal so dated could follow it.
  if (e.is<FederationError::InvalidArgument>())
    return BlobStorageError::InvalidArgument{"holds_bytes attestation: " + text};
  return BlobStorageError::Backend{"insert holds_bytes attestation: " + text};
}

// The text rule over what a blob is stored with: its media type, and an
// external body's reference (its URI and media type), shown by where they
// stand in the payload ("body.external.uri", "chunks[2].body.external.uri").
void judge_body_texts(rules::RecordTextAdmission& a, const content::DecodedBody& body) {
  if (const auto* external = std::get_if<content::ExternalRef>(&body)) {
    auto in_body = a.member("body");
    auto in_external = a.member("external");
    rules::record_text_walk::walk(a, *external);
  }
}

std::optional<std::string> blob_text_refusal(const content::DecodedBlob& blob, const HolderClaim* claim = nullptr) {
  rules::RecordTextAdmission a(claim != nullptr ? "PutBlobJsonWire" : "StoreBlobLocalJsonWire");
  judge_body_texts(a, blob.body);
  if (blob.media_type) a.text("media_type", *blob.media_type);
  if (claim != nullptr) {
    // By the names the claim's record gives them.
    a.text("attesting_key_id", claim->attesting_key_id);
    a.text("attestation_id", claim->attestation_id);
    a.text("original_content_hash_hex", claim->original_content_hash_hex);
    a.text("scrub_signature_classical", claim->scrub_signature_classical);
    if (claim->scrub_signature_pqc) a.text("scrub_signature_pqc", *claim->scrub_signature_pqc);
    a.text("scrub_key_id", claim->scrub_key_id);
  }
  return a.refusal();
}

// Each chunk on its own: the chunks together are bounded by the manifest.
std::optional<std::string> chunk_text_refusal(const content::DecodedChunkUpload& upload) {
  for (std::size_t i = 0; i < upload.chunks.size(); ++i) {
    rules::RecordTextAdmission a("ChunkBodyWire");
    auto in_chunks = a.member("chunks");
    auto at = a.element(i);
    judge_body_texts(a, upload.chunks[i].body);
    if (a.refused()) return a.refusal();
  }
  return std::nullopt;
}

}  // namespace

HolderClaim HolderClaim::from_wire(const content::PutBlobAttestationWire& wire) {
  return HolderClaim{
      wire.attesting_key_id,    wire.attestation_id, wire.original_content_hash_hex, wire.scrub_signature_classical,
      wire.scrub_signature_pqc, wire.scrub_key_id,   wire.scrub_timestamp,           std::nullopt};
}

common::Task<BlobResult<void>> store_local_blob(std::shared_ptr<EngineCell> cell, content::DecodedBlob blob) {
  if (auto refusal = blob_text_refusal(blob)) co_return refused<void>(invalid_blob(std::move(*refusal)));
  store::BlobStore blobs(cell->backend());
  auto row = planned(blobs, blob);
  if (!row) co_return refused<void>(std::move(row).error());
  co_return co_await blobs.write_blob(std::move(*row));
}

common::Task<BlobResult<content::Sha256>> store_chunked_blob(std::shared_ptr<EngineCell> cell,
                                                             content::DecodedChunkUpload upload) {
  if (auto refusal = chunk_text_refusal(upload)) co_return refused<content::Sha256>(invalid_blob(std::move(*refusal)));
  auto plan = content::plan_chunked_upload(std::move(upload), kBlobInlineCap);
  if (!plan) co_return refused<content::Sha256>(std::move(plan.error()));
  const content::Sha256 address = plan->manifest.sha256;
  auto written = co_await store::BlobStore(cell->backend()).write_chunks(std::move(*plan));
  if (!written) co_return refused<content::Sha256>(std::move(written).error());
  co_return address;
}

common::json::Value holder_claim_envelope(const content::Sha256& sha256, const HolderClaim& claim) {
  HolderClaim bare = claim;
  bare.envelope.reset();
  const auto record = claim_record(sha256, bare, claim.attestation_id, std::string());
  // The address's envelope names none of the claim's members: naming them
  // meets no other value.
  return directory::envelope_naming_members(record, record.attestation_envelope).value_or(record.attestation_envelope);
}

common::Task<BlobResult<void>> put_claimed_blob(std::shared_ptr<EngineCell> cell, content::DecodedBlob blob,
                                                HolderClaim claim, bool signed_here) {
  // The texts first: a key id holding a NUL must not reach the gate's
  // look-up, which PostgreSQL would refuse as the backend's fault.
  if (auto refusal = blob_text_refusal(blob, &claim)) co_return refused<void>(invalid_blob(std::move(*refusal)));
  // The gate runs before the bytes are written: a holder it refuses must
  // not leave a blob row for the claim's refusal to take back.
  const DirectoryService& directory = cell->directory();
  auto admitted = co_await directory.admit_writer(claim.attesting_key_id);
  if (!admitted) {
    const FederationError& e = admitted.error();
    if (const auto* low = e.get_if<FederationError::TrustBelowThreshold>())
      co_return refused<void>(BlobStorageError::TrustBelowThreshold{low->score, low->key_id, low->threshold});
    co_return refused<void>(BlobStorageError::Backend{fmt::format("insert holds_bytes attestation: {}", e.message())});
  }
  if (claim.attesting_key_id.empty()) co_return refused<void>(invalid_blob("attesting_key_id is empty"));
  store::BlobStore blobs(cell->backend());
  auto row = planned(blobs, blob);
  if (!row) co_return refused<void>(std::move(row).error());
  auto id = common::parse_uuid(claim.attestation_id);
  if (!id) co_return refused<void>(invalid_blob(fmt::format("attestation_id is not a valid UUID: {}", id.error())));
  auto hash = common::hex_decode(claim.original_content_hash_hex);
  if (!hash) co_return refused<void>(invalid_blob(fmt::format("original_content_hash hex decode: {}", hash.error())));
  directory::Attestation record = claim_record(blob.sha256, claim, common::to_string(*id), common::hex_encode(*hash));
  if (auto refusal = rules::record_text_refusal(record)) co_return refused<void>(invalid_blob(std::move(*refusal)));
  // The claim is admitted and written as every attestation is (its key's
  // identity type and cohort scope, then the insert), in the transaction
  // that writes the row.
  auto claim_write = co_await directory.holder_claim_write(record, signed_here);
  if (!claim_write) co_return refused<void>(claim_refusal(claim_write.error()));
  auto write_claim = [write = std::move(*claim_write)](db::Db& db) -> BlobResult<void> {
    auto stored = write(db);
    if (!stored) return refused<void>(claim_refusal(stored.error()));
    return {};
  };
  co_return co_await blobs.write_row_with_claim(std::move(*row), std::move(record), std::move(write_claim));
}

}  // namespace daskor::engine
