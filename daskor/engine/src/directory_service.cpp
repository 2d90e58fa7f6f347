#include "daskor/engine/directory_service.hpp"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include <fmt/format.h>

#include "common/time.hpp"

#include "backend_services.hpp"
#include "daskor/engine/engine_cell.hpp"
#include "daskor/engine/topology_queries.hpp"
#include "daskor/ingest/ingest_backend.hpp"
#include "daskor/rules/verify_refusal.hpp"
#include "daskor/directory/signed_members.hpp"
#include "daskor/store/federation/store_directory.hpp"
#include "daskor/store/store.hpp"
#include "directory_service_parts.hpp"
#include "topology_walks.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace daskor::engine {

DirectoryService::DirectoryService(const std::shared_ptr<EngineCell>& cell) : DirectoryService(cell->directory()) {}

DirectoryService directory_service_of(const store::Store& backend, std::optional<OwnKey> own_key) {
  return directory_service_of(backend.store_directory(), std::move(own_key));
}

DirectoryService directory_service_of(std::shared_ptr<store::federation::StoreDirectory> directory,
                                      std::optional<OwnKey> own_key) {
  auto parts = std::make_shared<DirectoryService::Parts>();
  parts->rows = std::move(directory);
  parts->own_key = std::move(own_key);
  return DirectoryService(std::shared_ptr<const DirectoryService::Parts>(std::move(parts)));
}

void DirectoryService::install_axis_schemas(std::shared_ptr<SchemaResolver> resolver) const {
  parts_->axis_schemas.install(std::move(resolver));
}

void DirectoryService::install_admission_gate(std::optional<AdmissionGate> gate) const {
  std::unique_lock lock(parts_->gate_mutex);
  parts_->gate = std::move(gate);
}

// A write without a signer is refused by the write itself, with the reason
// that names the missing key, not by the gate.
common::Task<common::Result<void, FederationError>> gate_admits(std::optional<AdmissionGate> gate,
                                                                std::string writer_key_id) {
  if (writer_key_id.empty() || !gate) co_return common::Result<void, FederationError>{};
  co_return co_await trust_scoring(std::move(*gate), std::move(writer_key_id));
}

DirectoryService::Task<void> DirectoryService::admit_writer(std::string writer_key_id) const {
  return gate_admits(parts_->current_gate(), std::move(writer_key_id));
}

DirectoryService::Task<std::optional<directory::KeyRecord>> DirectoryService::lookup_public_key(
    std::string key_id) const {
  auto parts = parts_;
  co_return co_await parts->rows->lookup_public_key(std::move(key_id));
}

DirectoryService::Task<std::vector<directory::KeyRecord>> DirectoryService::list_keys_by_identity_type(
    std::string identity_type) const {
  auto parts = parts_;
  co_return co_await parts->rows->list_keys_by_identity_type(std::move(identity_type));
}

DirectoryService::Task<std::vector<directory::Revocation>> DirectoryService::revocations_for(
    std::string revoked_key_id) const {
  auto parts = parts_;
  co_return co_await parts->rows->revocations_for(std::move(revoked_key_id));
}

DirectoryService DirectoryService::delivered_by(std::string peer_key_id) const {
  DirectoryService copy(parts_);
  copy.delivered_by_ = std::move(peer_key_id);
  return copy;
}

common::Task<directory::DirectoryResult<std::optional<store::federation::SigningKey>>> signing_key_of(
    const DirectoryService::Parts& parts, std::string key_id) {
  return parts.rows->lookup_signing_key(std::move(key_id));
}

std::optional<std::string> signing_key_unusable(const store::federation::SigningKey& signing,
                                                const common::UtcTime& now) {
  const directory::KeyRecord& key = signing.key;
  // What a key's standing is judged from, as ingest judges it too.
  const ingest::SignerKeyRow standing = store::federation::signer_key_row(signing);
  switch (ingest::signer_key_standing(standing, now)) {
    case ingest::SignerKeyStanding::in_force: return std::nullopt;
    case ingest::SignerKeyStanding::not_yet_valid:
      return fmt::format("key {} is not yet valid (valid_from {})", key.key_id, key.valid_from);
    case ingest::SignerKeyStanding::expired:
      return fmt::format("key {} has expired (valid_until {})", key.key_id, *key.valid_until);
    case ingest::SignerKeyStanding::revoked:
      return fmt::format("key {} is revoked (effective_at {})", key.key_id, *standing.revoked_from);
  }
  return std::nullopt;
}

DirectoryService::Task<std::optional<DirectoryService::KeyStanding>> DirectoryService::key_standing(
    std::string key_id) const {
  auto parts = parts_;
  // The key and its revocations come from one read, so that the standing is
  // judged as of one moment.
  auto key = co_await signing_key_of(*parts, std::move(key_id));
  if (!key) co_return Result<std::optional<KeyStanding>>(common::make_unexpected(std::move(key).error()));
  if (!*key) co_return std::optional<KeyStanding>();
  auto unusable = signing_key_unusable(**key, common::utc_now());
  co_return std::optional<KeyStanding>(KeyStanding{std::move((*key)->key), std::move(unusable)});
}

DirectoryService::Task<std::optional<directory::EncryptionPubkeys>> DirectoryService::encryption_pubkeys_for_occurrence(
    std::string occurrence_key_id) const {
  using Keys = std::optional<directory::EncryptionPubkeys>;
  auto parts = parts_;
  const auto now = common::utc_now();
  auto occurrence = co_await parts->rows->lookup_identity_for_occurrence(std::move(occurrence_key_id));
  if (!occurrence) co_return Result<Keys>(common::make_unexpected(std::move(occurrence).error()));
  if (!*occurrence) co_return Keys{};
  if ((*occurrence)->valid_until && *(*occurrence)->valid_until <= now) co_return Keys{};
  co_return std::move((*occurrence)->encryption_pubkeys);
}

DirectoryService::Task<std::vector<directory::Attestation>> DirectoryService::list_attestations_for(
    std::string attested_key_id) const {
  auto parts = parts_;
  co_return co_await parts->rows->list_attestations_for(std::move(attested_key_id));
}

DirectoryService::Task<std::vector<directory::Attestation>> DirectoryService::list_attestations_by(
    std::string attesting_key_id) const {
  auto parts = parts_;
  co_return co_await parts->rows->list_attestations_by(std::move(attesting_key_id));
}

DirectoryService::Task<std::optional<directory::Attestation>> DirectoryService::get_attestation(
    std::string attestation_id) const {
  auto parts = parts_;
  co_return co_await parts->rows->get_attestation(std::move(attestation_id));
}

DirectoryService::Task<std::vector<groups::IdentityOccurrence>> DirectoryService::list_identity_occurrences_for(
    std::string identity_key_id) const {
  auto parts = parts_;
  co_return co_await parts->rows->list_identity_occurrences_for(std::move(identity_key_id));
}

DirectoryService::Task<std::optional<groups::Family>> DirectoryService::lookup_family(std::string family_key_id) const {
  auto parts = parts_;
  co_return co_await parts->rows->lookup_family(std::move(family_key_id));
}

DirectoryService::Task<std::vector<groups::Family>> DirectoryService::list_families_for_member(
    std::string member_identity_key_id) const {
  auto parts = parts_;
  co_return co_await parts->rows->list_families_for_member(std::move(member_identity_key_id));
}

DirectoryService::Task<std::optional<groups::Community>> DirectoryService::lookup_community(
    std::string community_key_id) const {
  auto parts = parts_;
  co_return co_await parts->rows->lookup_community(std::move(community_key_id));
}

DirectoryService::Task<std::vector<groups::Community>> DirectoryService::list_communities_for_member(
    std::string member_identity_key_id) const {
  auto parts = parts_;
  co_return co_await parts->rows->list_communities_for_member(std::move(member_identity_key_id));
}

DirectoryService::Task<void> DirectoryService::put_identity_occurrence_revocation(
    groups::IdentityOccurrenceRevocation revocation) const {
  if (auto refusal = texts_refused(revocation))
    co_return DirectoryService::Result<void>(common::make_unexpected(std::move(*refusal)));
  auto parts = parts_;
  co_return co_await parts->rows->put_identity_occurrence_revocation(std::move(revocation));
}

DirectoryService::Task<void> DirectoryService::put_family_membership_revocation(
    groups::FamilyMembershipRevocation revocation) const {
  if (auto refusal = texts_refused(revocation))
    co_return DirectoryService::Result<void>(common::make_unexpected(std::move(*refusal)));
  auto parts = parts_;
  co_return co_await parts->rows->put_family_membership_revocation(std::move(revocation));
}

DirectoryService::Task<void> DirectoryService::put_community_membership_revocation(
    groups::CommunityMembershipRevocation revocation) const {
  if (auto refusal = texts_refused(revocation))
    co_return DirectoryService::Result<void>(common::make_unexpected(std::move(*refusal)));
  auto parts = parts_;
  co_return co_await parts->rows->put_community_membership_revocation(std::move(revocation));
}

DirectoryService::Task<std::vector<groups::IdentityOccurrenceRevocation>>
DirectoryService::list_identity_occurrence_revocations_for(std::string identity_key_id) const {
  auto parts = parts_;
  co_return co_await parts->rows->list_identity_occurrence_revocations_for(std::move(identity_key_id));
}

DirectoryService::Task<std::vector<groups::FamilyMembershipRevocation>>
DirectoryService::list_family_membership_revocations_for(std::string family_key_id) const {
  auto parts = parts_;
  co_return co_await parts->rows->list_family_membership_revocations_for(std::move(family_key_id));
}

DirectoryService::Task<std::vector<groups::CommunityMembershipRevocation>>
DirectoryService::list_community_membership_revocations_for(std::string community_key_id) const {
  auto parts = parts_;
  co_return co_await parts->rows->list_community_membership_revocations_for(std::move(community_key_id));
}

DirectoryService::Task<std::vector<groups::LocationProof>> DirectoryService::list_location_proofs_for(
    std::string subject_key_id) const {
  auto parts = parts_;
  co_return co_await parts->rows->list_location_proofs_for(std::move(subject_key_id));
}

DirectoryService::Task<std::vector<groups::Organization>> DirectoryService::list_organizations_since(
    DirectoryService::Since since, std::uint32_t limit) const {
  auto parts = parts_;
  co_return co_await parts->rows->list_organizations_since(since, limit);
}

DirectoryService::Task<std::vector<groups::OrgMembership>> DirectoryService::list_org_memberships_since(
    DirectoryService::Since since, std::uint32_t limit) const {
  auto parts = parts_;
  co_return co_await parts->rows->list_org_memberships_since(since, limit);
}

DirectoryService::Task<std::vector<groups::SignedPartnerRecord>> DirectoryService::list_signed_partner_records_since(
    DirectoryService::Since since, std::uint32_t limit) const {
  auto parts = parts_;
  co_return co_await parts->rows->list_signed_partner_records_since(since, limit);
}

namespace {
RootingVerdict rooting_refused(RootingRejection why) { return tl::unexpected(std::move(why)); }
}  // namespace

common::Task<RootingVerdict> DirectoryService::root_binding(std::string key_id,
                                                            std::string claimed_pubkey_ed25519_base64) const {
  auto parts = parts_;
  auto verdict =
      co_await engine::root_binding(parts->rows, std::move(key_id), std::move(claimed_pubkey_ed25519_base64));
  if (!verdict) co_return verdict;
  // The chain's signatures hold; each key must also still be in force, and
  // the steward it ends at be one this directory's anchors gave: a key
  // that calls itself a steward roots nothing.
  const auto& chain = verdict->chain;
  const auto now = common::utc_now();
  for (std::size_t i = 0; i < chain.size(); ++i) {
    auto key = co_await signing_key_of(*parts, chain[i].key_id);
    if (!key) co_return rooting_refused(RootingRejection::DirectoryError{key.error().message()});
    if (*key && !signing_key_unusable(**key, now)) {
      if (i + 1 == chain.size() && !is_steward_here(**key))
        co_return rooting_refused(RootingRejection::NotRootedAtSteward{chain[i].key_id, chain[i].identity_type});
      continue;
    }
    if (i == 0) co_return rooting_refused(RootingRejection::UnknownKeyId{chain[i].key_id});
    co_return rooting_refused(RootingRejection::BrokenProvenanceLink{chain[i - 1].key_id, chain[i].key_id});
  }
  co_return verdict;
}

common::Task<common::Result<directory::ProvenanceChain, RootingRejection>> DirectoryService::provenance_chain(
    std::string key_id) const {
  auto parts = parts_;
  co_return co_await engine::provenance_chain(parts->rows, std::move(key_id));
}

namespace {

using verification::HybridVerifyError;

HybridVerifyError crypto_failure(std::string text) {
  return HybridVerifyError(HybridVerifyError::Crypto{std::move(text)});
}

}  // namespace

common::Task<tl::expected<directory::KeyRecord, verification::HybridVerifyError>> DirectoryService::usable_signer(
    std::string signing_key_id) const {
  auto standing = co_await key_standing(std::move(signing_key_id));
  if (!standing)
    co_return tl::unexpected(
        crypto_failure(fmt::format("federation directory lookup: {}", standing.error().message())));
  if (!*standing) co_return tl::unexpected(crypto_failure(std::string(rules::kUnknownKeyText)));
  if ((*standing)->unusable) co_return tl::unexpected(crypto_failure(std::move(*(*standing)->unusable)));
  co_return std::move((*standing)->key);
}

common::Task<verification::HybridVerifyResult> DirectoryService::verify_hybrid(
    std::vector<std::uint8_t> canonical_bytes, std::string signing_key_id, std::string ed25519_sig_b64,
    std::optional<std::string> ml_dsa_65_sig_b64, verification::HybridPolicy policy,
    std::optional<verification::HybridDuration> row_age) const {
  auto signer = co_await usable_signer(std::move(signing_key_id));
  if (!signer) co_return tl::unexpected(std::move(signer.error()));
  std::optional<std::string_view> pqc_sig;
  if (ml_dsa_65_sig_b64) pqc_sig = *ml_dsa_65_sig_b64;
  std::optional<std::string_view> pqc_pub;
  if (signer->pubkey_ml_dsa_65_base64) pqc_pub = *signer->pubkey_ml_dsa_65_base64;
  co_return verification::verify_hybrid(canonical_bytes, ed25519_sig_b64, pqc_sig, signer->pubkey_ed25519_base64,
                                        pqc_pub, policy, row_age);
}

}  // namespace daskor::engine

VISTREL_FRAME_DELETE_WARNING_ON
