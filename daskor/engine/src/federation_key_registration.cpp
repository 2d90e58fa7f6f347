#include "daskor/engine/federation_key_registration.hpp"
#include "common/task.hpp"

#include <utility>

#include <fmt/format.h>

#include "common/display_text.hpp"
#include "common/encoding.hpp"
#include "crypto/sha.hpp"
#include "daskor/directory/signed_members.hpp"
#include "daskor/engine/engine_cell.hpp"
#include "daskor/engine/federation_signing.hpp"
#include "verification/python_canonical.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace daskor::engine {

std::string LocalKeyRequestErrorCases::ValidUntil::message() const {
  return fmt::format("valid_until must be ISO-8601 (got {}): {}", common::debug_quoted(given), error.message());
}

std::string LocalKeyRequestErrorCases::RegistrationEnvelope::message() const {
  return fmt::format("registration_envelope JSON decode: {}", error.to_string());
}

std::string LocalKeyRequestError::message() const { return common::case_message(*this); }

std::string LocalKeyRequestErrorCases::EnvelopeMember::message() const {
  return fmt::format("registration_envelope names {} {}, not the record's {}", member, named, holds);
}

common::Result<directory::KeyRecord, LocalKeyRequestError> local_key_record(const LocalSigner& signer,
                                                                            const LocalKeyRequest& request) {
  std::optional<common::UtcTime> valid_until;
  if (request.valid_until) {
    auto parsed = common::parse_rfc3339_utc(*request.valid_until);
    if (!parsed) return common::make_unexpected(LocalKeyRequestError::ValidUntil{*request.valid_until, parsed.error()});
    valid_until = *parsed;
  }
  common::json::Value given{common::json::Object{}};
  if (request.registration_envelope_json) {
    // Signed below: it must mean the same to every reader.
    auto parsed = common::json::parse(*request.registration_envelope_json, common::json::kSignedDocument);
    if (!parsed) return common::make_unexpected(LocalKeyRequestError::RegistrationEnvelope{std::move(parsed).error()});
    given = std::move(*parsed);
  }
  common::UtcTime at = common::utc_now();
  at.nanos -= at.nanos % 1000;  // whole microseconds

  directory::KeyRecord record;
  record.key_id = signer.key_id();
  record.pubkey_ed25519_base64 = common::base64_encode(signer.public_key());
  record.algorithm = "hybrid";
  record.identity_type = request.identity_type;
  record.identity_ref = request.identity_ref;
  record.valid_from = at;
  record.valid_until = valid_until;
  record.scrub_key_id = signer.key_id();
  record.scrub_timestamp = at;
  record.roles = request.roles;
  // The envelope names everything the record says, so that the signature
  // proves it wherever the record is relayed: the ML-DSA-65 key too, which
  // the row takes once its half is attached. An envelope the caller gives
  // that is no object is signed as given, and the record is then this
  // engine's word alone.
  directory::KeyRecord named = record;
  if (const auto& pqc = signer.pqc_signer())
    if (auto key = pqc->public_key()) named.pubkey_ml_dsa_65_base64 = common::base64_encode(*key);
  common::json::Value envelope = given;
  if (given.is_object()) {
    auto naming = directory::envelope_naming_members(named, std::move(given));
    if (!naming)
      return common::make_unexpected(
          LocalKeyRequestError::EnvelopeMember{naming.error().member, naming.error().named, naming.error().holds});
    envelope = std::move(*naming);
  }
  const std::string canonical = verification::to_canonical_bytes(envelope);
  const auto signature = signer.sign(common::bytes_of(canonical));
  record.registration_envelope = std::move(envelope);
  record.original_content_hash = common::hex_encode(crypto::sha256(common::bytes_of(canonical)));
  record.scrub_signature_classical = common::base64_encode(signature);
  return record;
}

namespace {

// The task that attaches the record's ML-DSA-65 half, when this engine's
// local key signed it.
void complete_when_local(std::shared_ptr<EngineCell> cell, const directory::KeyRecord& record) {
  if (auto job = prepare_completion_job(*cell, FederationRowKind::key, record.key_id, record.registration_envelope,
                                        record.scrub_signature_classical, record.scrub_key_id))
    start_pqc_completion(std::move(cell), std::move(*job));
}

}  // namespace

common::Task<common::Result<void, FederationError>> store_key_record(std::shared_ptr<EngineCell> cell,
                                                                     directory::KeyRecord record) {
  auto stored = co_await cell->directory().put_public_key(record);
  if (stored) complete_when_local(std::move(cell), record);
  co_return stored;
}

common::Task<common::Result<bool, FederationError>> replace_key_record(std::shared_ptr<EngineCell> cell,
                                                                       directory::KeyRecord record) {
  auto replaced = co_await cell->directory().replace_public_key(record);
  if (replaced) complete_when_local(std::move(cell), record);
  co_return replaced;
}

}  // namespace daskor::engine

VISTREL_FRAME_DELETE_WARNING_ON
