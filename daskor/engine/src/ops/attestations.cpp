/*
 * Serves attestations and revocations over an engine cell: writes, lookups, paged listings, local
 * rows and the later attachment of PQC signatures. The two put functions share one pattern:
 * prepare a completion job from the row, store the row, and start the job only if a new row was
 * stored. The paged listings go to the store directory and carry the caller with them; the
 * remaining functions forward to a directory without one.
 */
#include "daskor/engine/ops/attestations.hpp"

#include <utility>

#include "daskor/engine/engine_cell.hpp"
#include "daskor/engine/federation_signing.hpp"
#include "daskor/store/federation/store_directory.hpp"
#include "daskor/store/store.hpp"
#include "engine_backend.hpp"
#include "reader_scope.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace daskor::engine::ops {

// The result is the store's own: true for a new row, false when nothing was stored. The completion
// job is started but not awaited, so its outcome does not show in the result.
common::Task<DirectoryResult<bool>> put_attestation(std::shared_ptr<EngineCell> cell,
                                                    directory::Attestation attestation) {
  // Copied out before the row moves into the write.
  auto job = prepare_completion_job(*cell, FederationRowKind::attestation, attestation.attestation_id,
                                    attestation.attestation_envelope, attestation.scrub_signature_classical,
                                    attestation.scrub_key_id);
  // The write must finish before the job starts: a job started earlier could look for a row that
  // is not there yet, or that the store then refuses.
  auto stored = co_await cell->directory().put_attestation(std::move(attestation));
  // A repeated composer stored nothing: there is no row to complete.
  if (stored && *stored && job) start_pqc_completion(cell, std::move(*job));
  co_return stored;
}

// Hides whether the row was new. Putting the same revocation twice succeeds both times; the second
// call gets false from the store, starts no job and returns the same empty success.
common::Task<DirectoryResult<void>> put_revocation(std::shared_ptr<EngineCell> cell, directory::Revocation revocation) {
  // Reads the envelope, signature and ids while revocation still holds them. The job may be
  // absent, in which case the row is stored all the same and no completion starts.
  auto job = prepare_completion_job(*cell, FederationRowKind::revocation, revocation.revocation_id,
                                    revocation.revocation_envelope, revocation.scrub_signature_classical,
                                    revocation.scrub_key_id);
  auto stored = co_await cell->directory().put_revocation_if_new(std::move(revocation));
  // The store's result carries a bool and this one carries nothing, so the error has to be moved
  // into a new result.
  if (!stored) co_return DirectoryResult<void>(common::make_unexpected(std::move(stored).error()));
  // A revocation held already has its row, completed or not, from before.
  if (*stored && job) start_pqc_completion(cell, std::move(*job));
  co_return DirectoryResult<void>();
}

// A plain lookup with neither paging nor a caller: whatever the directory finds comes back in one
// vector, unlike list_revocations.
common::Task<DirectoryResult<std::vector<directory::Revocation>>> revocations_for(std::shared_ptr<EngineCell> cell,
                                                                                  std::string revoked_key_id) {
  co_return co_await cell->directory().revocations_for(std::move(revoked_key_id));
}

// Goes through the backend's directory, where the neighbouring lookup uses the cell's. It takes no
// caller either, so no reader admission is built.
common::Task<DirectoryResult<std::vector<directory::Attestation>>> list_attestations_by(
    std::shared_ptr<EngineCell> cell, std::string attesting_key_id) {
  co_return co_await cell->backend().directory()->list_attestations_by(std::move(attesting_key_id));
}

// The limit is not clamped here: zero or a negative value reaches the store directory unchanged,
// as does a missing cursor.
common::Task<ScopedRead<read::AttestationListPage>> list_attestations(std::shared_ptr<EngineCell> cell,
                                                                      directory::AttestationFilter filter,
                                                                      std::optional<read::AttestationCursor> cursor,
                                                                      std::int64_t limit,
                                                                      std::optional<std::string> caller) {
  const auto directory = cell->backend().store_directory();
  // The caller is passed on even when absent, so what an unnamed reader may see is settled by the
  // admission and not in this function.
  auto admission = reader_admission(std::move(caller));
  co_return co_await directory->list_attestations_page(std::move(filter), std::move(cursor), limit,
                                                       std::move(admission));
}

// Selects by one target key instead of a filter. It shares its cursor type with list_attestations,
// so the compiler will not stop a cursor from one listing being handed to the other.
common::Task<ScopedRead<read::AttestationListPage>> list_attestations_for(std::shared_ptr<EngineCell> cell,
                                                                          std::string target_key_id,
                                                                          std::optional<read::AttestationCursor> cursor,
                                                                          std::int64_t limit,
                                                                          std::optional<std::string> caller) {
  const auto directory = cell->backend().store_directory();
  auto admission = reader_admission(std::move(caller));
  co_return co_await directory->list_attestations_for_page(std::move(target_key_id), std::move(cursor), limit,
                                                           std::move(admission));
}

common::Task<ScopedRead<read::RevocationListPage>> list_revocations(std::shared_ptr<EngineCell> cell,
                                                                    read::RevocationFilter filter,
                                                                    std::optional<read::RevocationCursor> cursor,
                                                                    std::int64_t limit,
                                                                    std::optional<std::string> caller) {
  const auto directory = cell->backend().store_directory();
  // Here the caller itself is passed on, not an admission, so any scoping by reader happens inside
  // list_revocations_page.
  co_return co_await directory->list_revocations_page(std::move(filter), std::move(cursor), limit, std::move(caller));
}

// Unlike put_attestation, the local writes prepare and start no PQC completion job.
common::Task<DirectoryResult<std::string>> attestation_upsert_local(std::shared_ptr<EngineCell> cell,
                                                                    directory::LocalAttestationInput input) {
  co_return co_await cell->directory().attestation_upsert_local(std::move(input));
}

// Has the same input and result types as the upsert, so calling the wrong one still compiles; the
// difference lies wholly in the directory call.
common::Task<DirectoryResult<std::string>> attestation_insert_local(std::shared_ptr<EngineCell> cell,
                                                                    directory::LocalAttestationInput input) {
  co_return co_await cell->directory().attestation_insert_local(std::move(input));
}

// The whole batch goes down in one call, not as a loop over the single form. The caller gets one
// vector or one error for all inputs, and how a failure midway is handled is up to the directory.
common::Task<DirectoryResult<std::vector<std::string>>> attestation_upsert_local_many(
    std::shared_ptr<EngineCell> cell, std::vector<directory::LocalAttestationInput> inputs) {
  co_return co_await cell->directory().attestation_upsert_local_many(std::move(inputs));
}

// An empty batch is not cut short here; it reaches the directory like any other.
common::Task<DirectoryResult<std::vector<std::string>>> attestation_insert_local_many(
    std::shared_ptr<EngineCell> cell, std::vector<directory::LocalAttestationInput> inputs) {
  co_return co_await cell->directory().attestation_insert_local_many(std::move(inputs));
}

// Adds the signature to a row that is picked out by its id. Both arguments are strings, so their
// order matters: the id first, then the signature.
common::Task<DirectoryResult<void>> attach_attestation_pqc_signature(std::shared_ptr<EngineCell> cell,
                                                                     std::string attestation_id,
                                                                     std::string scrub_signature_pqc) {
  co_return co_await cell->directory().attach_attestation_pqc_signature(std::move(attestation_id),
                                                                        std::move(scrub_signature_pqc));
}

// The id must be that of a revocation; attestation ids are strings too, so a mix-up between the
// two attach functions is not a type error.
common::Task<DirectoryResult<void>> attach_revocation_pqc_signature(std::shared_ptr<EngineCell> cell,
                                                                    std::string revocation_id,
                                                                    std::string scrub_signature_pqc) {
  co_return co_await cell->directory().attach_revocation_pqc_signature(std::move(revocation_id),
                                                                       std::move(scrub_signature_pqc));
}

}  // namespace daskor::engine::ops
