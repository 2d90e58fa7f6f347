#include "daskor/engine/federation_signing.hpp"

#include <utility>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "common/log.hpp"
#include "common/task.hpp"
#include "crypto/sha.hpp"
#include "daskor/engine/engine_cell.hpp"
#include "engine_backend.hpp"
#include "verification/python_canonical.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace daskor::engine {

namespace {

constexpr std::string_view kCompletionLogTarget = "daskor::ffi::python";

struct CompletionNames {
  std::string_view id_field;
  std::string_view attach_failure;
};

CompletionNames completion_names(FederationRowKind kind) {
  switch (kind) {
    case FederationRowKind::key:
      return {"key_id", "cold-path PQC attach_key_pqc_signature failed; row stays hybrid-pending"};
    case FederationRowKind::attestation:
      return {"attestation_id", "cold-path PQC attach_attestation_pqc_signature failed; row stays hybrid-pending"};
    case FederationRowKind::revocation:
      return {"revocation_id", "cold-path PQC attach_revocation_pqc_signature failed; row stays hybrid-pending"};
  }
  return {"record_id", "cold-path PQC attach failed; row stays hybrid-pending"};
}

// Attaches a half that cold_path_pqc_sign made to the row of `kind`: a key
// row stores the public key beside the signature, an attestation or
// revocation row the signature alone (its signer's key row holds the key).
// The directory service's attach verifies the half before it stamps the row.
common::Task<common::Result<void, FederationError>> attach_cold_path_half(DirectoryService directory,
                                                                          FederationRowKind kind, std::string record_id,
                                                                          ColdPathSignature half) {
  switch (kind) {
    case FederationRowKind::key:
      co_return co_await directory.attach_key_pqc_signature(std::move(record_id), std::move(half.public_key_base64),
                                                            std::move(half.signature_base64));
    case FederationRowKind::attestation:
      co_return co_await directory.attach_attestation_pqc_signature(std::move(record_id),
                                                                    std::move(half.signature_base64));
    case FederationRowKind::revocation:
      co_return co_await directory.attach_revocation_pqc_signature(std::move(record_id),
                                                                   std::move(half.signature_base64));
  }
  co_return common::make_unexpected(FederationError(FederationError::InvalidArgument{"unknown row kind"}));
}

// An attestation or revocation half is checked against the ML-DSA-65 key on
// the local key's own row. That row's completion is a task like this one and
// may not have run yet (a key registered just before the write), so a row
// still waiting is completed here first; whichever task attaches second sees a
// conflict and leaves the row as the first one stamped it.
common::Task<void> complete_local_key_row_first(EngineCell& cell, const CompletionJob& job) {
  const auto& local = cell.local_signer();
  if (job.kind == FederationRowKind::key || !local) co_return;
  const DirectoryService directory = cell.directory();
  auto found = co_await directory.lookup_public_key(local->key_id());
  if (!found || !*found) co_return;
  const directory::KeyRecord& key = **found;
  if (key.pubkey_ml_dsa_65_base64 || key.scrub_key_id != key.key_id) co_return;
  auto half = cold_path_pqc_sign(*job.signer, key.registration_envelope, key.scrub_signature_classical);
  if (!half) co_return;
  (void)co_await attach_cold_path_half(directory, FederationRowKind::key, key.key_id, std::move(*half));
}

common::Task<void> complete_row(std::shared_ptr<EngineCell> cell, CompletionJob job) {
  const auto names = completion_names(job.kind);
  co_await complete_local_key_row_first(*cell, job);
  auto signed_half = cold_path_pqc_sign(*job.signer, job.envelope, job.classical_signature_base64);
  if (!signed_half) {
    VLOG_WARN(kCompletionLogTarget, {{names.id_field, job.record_id}, {"error", signed_half.error().message()}},
              "cold-path PQC sign failed; row stays hybrid-pending");
    co_return;
  }
  auto attached = co_await attach_cold_path_half(cell->directory(), job.kind, job.record_id, std::move(*signed_half));
  if (!attached && attached.error().is<FederationError::Conflict>()) {
    // Another completer (a sweep, a repeated write's task) got there first:
    // the row has its half, and nothing is left for an operator to do.
    VLOG_DEBUG(kCompletionLogTarget, {{names.id_field, job.record_id}, {"error", attached.error().message()}},
               "cold-path PQC attach: row already completed by another worker");
  } else if (!attached) {
    VLOG_WARN(kCompletionLogTarget, {{names.id_field, job.record_id}, {"error", attached.error().message()}}, "{}",
              names.attach_failure);
  }
}

}  // namespace

common::Result<ColdPathSignature, FederationSigningError> cold_path_pqc_sign(
    const keyring::PqcSigner& signer, const common::json::Value& envelope,
    std::string_view classical_signature_base64) {
  const std::string canonical = verification::to_canonical_bytes(envelope);
  auto classical = common::base64_decode(classical_signature_base64);
  if (!classical)
    return common::make_unexpected(FederationSigningError::ClassicalSignatureUndecodable{classical.error().message()});
  std::string message;
  message.reserve(canonical.size() + classical->size());
  message.append(canonical);
  message.append(reinterpret_cast<const char*>(classical->data()), classical->size());
  auto signature = signer.sign(common::bytes_of(message));
  if (!signature) return common::make_unexpected(FederationSigningError::ColdPathSign{std::move(signature).error()});
  auto public_key = signer.public_key();
  if (!public_key)
    return common::make_unexpected(FederationSigningError::ColdPathPublicKey{std::move(public_key).error()});
  return ColdPathSignature{common::base64_encode(*public_key), common::base64_encode(*signature)};
}

std::string FederationSigningErrorCases::NoLocalSigner::message() const {
  return "no local signing key configured: federation rows are signed by the engine's local Ed25519 key "
         "(pass local_key_id + local_key_path to the Engine constructor)";
}

std::string FederationSigningErrorCases::NotLocalKey::message() const {
  return fmt::format("key {} is not this engine's local key {}: the engine signs federation rows only in its own name",
                     key_id, local_key_id);
}

std::string FederationSigningErrorCases::PqcSign::message() const { return error.message(); }

std::string FederationSigningErrorCases::ClassicalSignatureUndecodable::message() const {
  return fmt::format("classical_sig base64 decode: {}", detail);
}

std::string FederationSigningErrorCases::ColdPathSign::message() const {
  return fmt::format("sign: {}", error.message());
}

std::string FederationSigningErrorCases::ColdPathPublicKey::message() const {
  return fmt::format("public_key: {}", error.message());
}

std::string FederationSigningError::message() const {
  return visit([](const auto& c) { return c.message(); });
}

common::Result<LocalRowSignature, FederationSigningError> sign_with_local_key(const EngineCell& cell,
                                                                              const common::json::Value& envelope,
                                                                              PqcHalf pqc) {
  const auto& local = cell.local_signer();
  if (!local) return common::make_unexpected(FederationSigningError{FederationSigningError::NoLocalSigner{}});
  LocalRowSignature out;
  out.canonical_bytes = verification::to_canonical_bytes(envelope);
  const auto bytes = common::bytes_of(out.canonical_bytes);
  const auto classical = local->sign(bytes);
  out.scrub_key_id = local->key_id();
  out.scrub_signature_classical = common::base64_encode(classical);
  out.original_content_hash = common::hex_encode(crypto::sha256(bytes));
  if (pqc == PqcHalf::when_configured && local->pqc_signer()) {
    std::string message = out.canonical_bytes;
    message.append(reinterpret_cast<const char*>(classical.data()), classical.size());
    auto signature = local->pqc_sign(common::bytes_of(message));
    if (!signature)
      return common::make_unexpected(FederationSigningError{FederationSigningError::PqcSign{signature.error()}});
    auto public_key = local->pqc_signer()->public_key();
    if (!public_key)
      return common::make_unexpected(FederationSigningError{
          FederationSigningError::PqcSign{LocalSignerError{LocalSignerError::PqcSign{public_key.error()}}}});
    out.scrub_signature_pqc = common::base64_encode(*signature);
    out.pubkey_ml_dsa_65_base64 = common::base64_encode(*public_key);
  }
  return out;
}

common::Result<void, FederationSigningError> require_local_key(const EngineCell& cell, std::string_view key_id) {
  const auto& local = cell.local_signer();
  if (!local) return common::make_unexpected(FederationSigningError{FederationSigningError::NoLocalSigner{}});
  if (local->key_id() != key_id)
    return common::make_unexpected(
        FederationSigningError{FederationSigningError::NotLocalKey{std::string(key_id), local->key_id()}});
  return {};
}

std::optional<CompletionJob> prepare_completion_job(const EngineCell& cell, FederationRowKind kind,
                                                    std::string record_id, const common::json::Value& envelope,
                                                    std::string classical_signature_base64,
                                                    std::string_view scrub_key_id) {
  const auto& local = cell.local_signer();
  if (!local || !local->pqc_signer()) return std::nullopt;
  if (scrub_key_id != local->key_id()) return std::nullopt;
  if (kind == FederationRowKind::key && record_id != local->key_id()) return std::nullopt;
  return CompletionJob{kind, std::move(record_id), envelope, std::move(classical_signature_base64),
                       local->pqc_signer()};
}

void start_pqc_completion(std::shared_ptr<EngineCell> cell, CompletionJob job) {
  auto runtime = cell->runtime();
  common::SpawnOptions options;
  options.name = "post-quantum completion";
  runtime->spawn(complete_row(std::move(cell), std::move(job)), std::move(options));
}

}  // namespace daskor::engine

VISTREL_FRAME_DELETE_WARNING_ON
