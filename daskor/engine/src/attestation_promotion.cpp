#include "daskor/engine/attestation_promotion.hpp"

#include <utility>

#include <fmt/format.h>

#include "common/time.hpp"
#include "daskor/directory/signed_members.hpp"
#include "daskor/engine/engine_cell.hpp"
#include "daskor/store/federation/federation_directory.hpp"
#include "daskor/store/store.hpp"
#include "engine_backend.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace daskor::engine {

namespace {

using PromotionResult = common::Result<bool, AttestationPromotionError>;

PromotionResult directory_failure(FederationError error) {
  return common::make_unexpected(AttestationPromotionError(AttestationPromotionError::Directory{std::move(error)}));
}

PromotionResult signing_failure(std::string text) {
  return directory_failure(
      FederationError(FederationError::Backend{fmt::format("attestation_promote sign_hybrid: {}", text)}));
}

}  // namespace

std::string AttestationPromotionErrorCases::NotLocalKey::message() const {
  return fmt::format("attestation_promote: row {}: {}", attestation_id, error.message());
}

std::string AttestationPromotionError::message() const {
  return visit([](const auto& c) { return c.message(); });
}

common::Task<common::Result<bool, AttestationPromotionError>> promote_attestation(std::shared_ptr<EngineCell> cell,
                                                                                  std::string attestation_id) {
  const auto& rows = cell->backend().directory();
  auto found = co_await rows->get_attestation(attestation_id);
  if (!found) co_return directory_failure(std::move(found).error());
  if (!*found)
    co_return directory_failure(FederationError(
        FederationError::InvalidArgument{fmt::format("attestation_promote: row {} does not exist", attestation_id)}));
  const directory::Attestation& row = **found;
  if (row.tier == "federation") co_return false;
  // A promoted row is hybrid-complete at once: both halves are made here,
  // so an engine that cannot make the post-quantum one leaves the row local.
  const auto& local = cell->local_signer();
  if (!local)
    co_return signing_failure(
        "Engine has no LocalSigner — sign_hybrid requires construction via with_signer / with_signer_arcs, not "
        "from_shared. Cohabitation consumers can rebuild a LocalSigner from PyEngine::keyring_signer().");
  if (!local->pqc_signer()) co_return signing_failure("PQC local not configured (set pqc_key_id + pqc_key_path)");
  if (auto own = require_local_key(*cell, row.attesting_key_id); !own)
    co_return common::make_unexpected(
        AttestationPromotionError(AttestationPromotionError::NotLocalKey{attestation_id, std::move(own).error()}));
  // The promoted row's envelope names what the row says, as every record
  // this engine signs does, so that its signature proves it wherever it is
  // relayed; a local envelope that already names a member otherwise keeps
  // the row local.
  common::UtcTime at = common::utc_now();
  at.nanos -= at.nanos % 1000;  // whole microseconds, as the row keeps them
  directory::Attestation promoted_row = row;
  promoted_row.scrub_key_id = row.attesting_key_id;
  promoted_row.scrub_timestamp = at;
  auto envelope = directory::envelope_naming_members(promoted_row, row.attestation_envelope);
  if (!envelope)
    co_return directory_failure(FederationError(FederationError::InvalidArgument{fmt::format(
        "attestation_promote: row {}: {}", attestation_id, envelope.error().text("attestation_envelope"))}));
  auto signed_row = sign_with_local_key(*cell, *envelope, PqcHalf::when_configured);
  if (!signed_row) co_return signing_failure(fmt::format("PQC sign: {}", signed_row.error().message()));
  auto promoted = co_await rows->promote_attestation(
      std::move(attestation_id), std::move(signed_row->scrub_signature_classical),
      std::move(signed_row->scrub_signature_pqc), std::move(signed_row->original_content_hash),
      std::move(signed_row->scrub_key_id), at, std::move(*envelope));
  if (!promoted) co_return directory_failure(std::move(promoted).error());
  co_return *promoted;
}

}  // namespace daskor::engine

VISTREL_FRAME_DELETE_WARNING_ON
