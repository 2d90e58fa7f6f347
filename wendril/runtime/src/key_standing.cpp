/*
 * Copies a directory key's validity bounds and its earliest revocation into the row ingest judges
 * signing keys by, then lets ingest's own rule decide against the current time.
 */
#include "key_standing.hpp"

#include "common/time.hpp"
#include "daskor/ingest/ingest_backend.hpp"
#include "daskor/store/federation/federation_directory.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace wendril::runtime {

common::Task<common::Result<bool, std::string>> key_in_force(daskor::store::federation::FederationDirectory& directory,
                                                             const daskor::directory::KeyRecord& key) {
  auto revocations = co_await directory.revocations_for(key.key_id);
  if (!revocations) co_return tl::unexpected(revocations.error().message());
  daskor::ingest::SignerKeyRow standing;
  standing.valid_from = key.valid_from;
  standing.valid_until = key.valid_until;
  // The order of the list does not matter: effective times 30, 10, 20 leave 10, and an empty list
  // leaves revoked_from unset.
  for (const auto& r : *revocations)
    if (!standing.revoked_from || r.effective_at < *standing.revoked_from) standing.revoked_from = r.effective_at;
  co_return daskor::ingest::signer_key_standing(standing, common::utc_now()) ==
      daskor::ingest::SignerKeyStanding::in_force;
}

}  // namespace wendril::runtime

VISTREL_FRAME_DELETE_WARNING_ON
