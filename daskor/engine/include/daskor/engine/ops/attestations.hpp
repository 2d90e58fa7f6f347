// The engine's attestation and revocation operations, one function per
// operation, as the Python binding, the transport and the C ABI call them:
// the signed writes, the plain look-ups, the keyset-paged listings behind
// caller admission, the local tier (its writes and its promotion) and the
// attaches of a post-quantum half.
//
//   auto stored = co_await ops::put_attestation(cell, std::move(signed_attestation.attestation));
//   auto page = co_await ops::list_attestations(cell, filter, std::nullopt, 100, caller);
//
// A signed write of a row this engine's local key signed, when the engine
// holds a local post-quantum key, starts the completion of the row's
// post-quantum half once the row is stored and returns without waiting for
// it (federation_signing.hpp); a failed completion leaves the row
// hybrid-pending for the sweeps.
//
// Failures are FederationError values (the directory's codes); the listings'
// are ScopedRead errors (the read codes, or AdmissionFailed for a caller the
// directory could not resolve); the promotion's AttestationPromotionError.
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
#include "daskor/directory/attestation.hpp"
#include "daskor/directory/directory_result.hpp"
#include "daskor/directory/local_attestation.hpp"
#include "daskor/directory/revocation.hpp"
#include "daskor/engine/attestation_promotion.hpp"
#include "daskor/engine/ops/record_json.hpp"
#include "daskor/read/directory_filters.hpp"
#include "daskor/service_errors.hpp"

namespace daskor::engine {
class EngineCell;
}

namespace daskor::engine::ops {

using daskor::ScopedRead;
using directory::DirectoryResult;

// The JSON forms these operations take and give are in record_json.hpp.

// Stores a signed attestation, then starts its post-quantum completion when
// it is this engine's own. True when this call stored the row; false when an
// equal structural composer was already recorded (nothing stored, nothing
// started).
VISTREL_EXPORT common::Task<DirectoryResult<bool>> put_attestation(std::shared_ptr<EngineCell> cell,
                                                                   directory::Attestation attestation);

// Stores a signed revocation (refused unless signed strictly later than every
// stored revocation of the same key), then starts its post-quantum
// completion when it is this engine's own.
VISTREL_EXPORT common::Task<DirectoryResult<void>> put_revocation(std::shared_ptr<EngineCell> cell,
                                                                  directory::Revocation revocation);

VISTREL_EXPORT common::Task<DirectoryResult<std::vector<directory::Revocation>>> revocations_for(
    std::shared_ptr<EngineCell> cell, std::string revoked_key_id);
VISTREL_EXPORT common::Task<DirectoryResult<std::vector<directory::Attestation>>> list_attestations_by(
    std::shared_ptr<EngineCell> cell, std::string attesting_key_id);

// The paged listings, newest first: attestations by (asserted_at,
// attestation_id), revocations by (revoked_at, revocation_id); limits 1 to
// 10000.
VISTREL_EXPORT common::Task<ScopedRead<read::AttestationListPage>> list_attestations(
    std::shared_ptr<EngineCell> cell, directory::AttestationFilter filter,
    std::optional<read::AttestationCursor> cursor, std::int64_t limit, std::optional<std::string> caller);
VISTREL_EXPORT common::Task<ScopedRead<read::AttestationListPage>> list_attestations_for(
    std::shared_ptr<EngineCell> cell, std::string target_key_id, std::optional<read::AttestationCursor> cursor,
    std::int64_t limit, std::optional<std::string> caller);
VISTREL_EXPORT common::Task<ScopedRead<read::RevocationListPage>> list_revocations(
    std::shared_ptr<EngineCell> cell, read::RevocationFilter filter, std::optional<read::RevocationCursor> cursor,
    std::int64_t limit, std::optional<std::string> caller);

// The local tier: upsert replaces the writer's local rows of the dimension,
// insert keeps them; each answers the new attestation_id. The batches write
// input after input and stop at the first refusal, keeping what they wrote
// before it.
VISTREL_EXPORT common::Task<DirectoryResult<std::string>> attestation_upsert_local(
    std::shared_ptr<EngineCell> cell, directory::LocalAttestationInput input);
VISTREL_EXPORT common::Task<DirectoryResult<std::string>> attestation_insert_local(
    std::shared_ptr<EngineCell> cell, directory::LocalAttestationInput input);
VISTREL_EXPORT common::Task<DirectoryResult<std::vector<std::string>>> attestation_upsert_local_many(
    std::shared_ptr<EngineCell> cell, std::vector<directory::LocalAttestationInput> inputs);
VISTREL_EXPORT common::Task<DirectoryResult<std::vector<std::string>>> attestation_insert_local_many(
    std::shared_ptr<EngineCell> cell, std::vector<directory::LocalAttestationInput> inputs);

// Raises a local-tier row of the local key to federation tier
// (attestation_promotion.hpp).
using engine::promote_attestation;

// The host's attaches of a row's ML-DSA-65 half to a hybrid-pending row.
VISTREL_EXPORT common::Task<DirectoryResult<void>> attach_attestation_pqc_signature(std::shared_ptr<EngineCell> cell,
                                                                                    std::string attestation_id,
                                                                                    std::string scrub_signature_pqc);
VISTREL_EXPORT common::Task<DirectoryResult<void>> attach_revocation_pqc_signature(std::shared_ptr<EngineCell> cell,
                                                                                   std::string revocation_id,
                                                                                   std::string scrub_signature_pqc);

}  // namespace daskor::engine::ops
