/*
 * Answers directory look-ups, revocation writes, key bindings and signature checks over one shared
 * Parts object, which holds the row store, the kept signing-key rows, the admission gate and this
 * engine's own key. Plain look-ups pass straight to the row store. Signature checks go through
 * held_standing, which takes a kept key row or reads one and judges whether it may be used now;
 * key_binding and root_binding also judge the chain of keys above it. A service made by
 * delivered_by shares the Parts, so a gate installed through one is seen by the other.
 */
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

// Paired with the macro that ends the file; a new coroutine belongs between the two.
VISTREL_FRAME_DELETE_WARNING_OFF

namespace daskor::engine {

// The cell must not be null; this constructor stores no share of it.
DirectoryService::DirectoryService(const std::shared_ptr<EngineCell>& cell) : DirectoryService(cell->directory()) {}

DirectoryService directory_service_of(const store::Store& backend, std::optional<OwnKey> own_key) {
  return directory_service_of(backend.store_directory(), std::move(own_key));
}

DirectoryService directory_service_of(std::shared_ptr<store::federation::StoreDirectory> directory,
                                      std::optional<OwnKey> own_key) {
  // Filled while still mutable, then held through a pointer to const. The install methods can
  // still change the gate and the schema resolver through that pointer.
  auto parts = std::make_shared<DirectoryService::Parts>();
  parts->rows = std::move(directory);
  // Must follow the line above: the source of key-row changes is asked of the stored rows, and the
  // argument is empty by now. The directory must therefore not be null.
  parts->signing_keys.emplace(parts->rows->key_row_changes());
  parts->own_key = std::move(own_key);
  return DirectoryService(std::shared_ptr<const DirectoryService::Parts>(std::move(parts)));
}

// Gives nullopt when there is no row store, when the store has no source of key-row changes, or
// when that source has no stamp; the caller cannot tell these apart.
std::optional<DirectoryService::RowsStamp> DirectoryService::replicated_rows_stamp() const noexcept {
  const db::KeyRowChanges* changes = parts_->rows ? parts_->rows->key_row_changes() : nullptr;
  if (changes == nullptr) return std::nullopt;
  const auto stamp = changes->replicated_rows_stamp();
  if (!stamp) return std::nullopt;
  return RowsStamp{stamp->local, stamp->shared};
}

void DirectoryService::install_axis_schemas(std::shared_ptr<SchemaResolver> resolver) const {
  parts_->axis_schemas.install(std::move(resolver));
}

void DirectoryService::install_admission_gate(std::optional<AdmissionGate> gate) const {
  {
    // The lock covers the swap alone and is released before the calls below. The new gate goes in
    // before the admissions are forgotten: in the other order, a check running between the two
    // steps could still be answered by the old gate after the clearing.
    std::unique_lock lock(parts_->gate_mutex);
    parts_->gate = std::move(gate);
  }
  parts_->forget_gate_admissions();
  // Another gate may admit any writer, or make any key an anchor.
  parts_->tell_key_learned(std::string(kAnyKeyLearned));
}

// A write without a signer is refused by the write itself, with the reason
// that names the missing key, not by the gate.
common::Task<common::Result<void, FederationError>> gate_admits(std::optional<AdmissionGate> gate,
                                                                std::string writer_key_id) {
  // With no gate installed, any writer is admitted.
  if (writer_key_id.empty() || !gate) co_return common::Result<void, FederationError>{};
  co_return co_await trust_scoring(std::move(*gate), std::move(writer_key_id));
}

DirectoryService::Task<void> DirectoryService::admit_writer(std::string writer_key_id) const {
  // The gate is read when this is called, not when the task is awaited, so a gate installed in
  // between does not change this check.
  return gate_admits(parts_->current_gate(), std::move(writer_key_id));
}

DirectoryService::Task<std::optional<directory::KeyRecord>> DirectoryService::lookup_public_key(
    std::string key_id) const {
  // The coroutine's own share keeps the parts alive while it waits on the store, even if this
  // service object is destroyed once the body has begun. The other methods here that copy parts_
  // gain the same.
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
  // Built from the parts alone and then given the peer's id, so this service's own delivered_by_
  // stays as it was.
  DirectoryService copy(parts_);
  copy.delivered_by_ = std::move(peer_key_id);
  return copy;
}

namespace {

// A key's row as held and why it may not verify now (none while it is in
// force), the row borrowed from what the directory keeps: a verification
// reads its keys from it without a copy of the record. Null: not held.
struct HeldStanding {
  HeldSigningKey key;
  // Also empty when the key is null, so the key must be tested first: an empty reason alone does
  // not mean a usable key.
  std::optional<std::string> unusable;
};

common::Task<directory::DirectoryResult<HeldStanding>> held_standing(
    std::shared_ptr<const DirectoryService::Parts> parts, std::string key_id) {
  // A kept row answers here, without the look-up's coroutine: this is every
  // verification's first step.
  HeldSigningKey key = parts->signing_keys->find(key_id);
  if (!key) {
    auto read = co_await read_and_keep_signing_key(*parts, std::move(key_id));
    // A failed read is an error, while a key the store does not hold is a success with an empty
    // standing.
    if (!read) co_return directory::DirectoryResult<HeldStanding>(common::make_unexpected(std::move(read).error()));
    if (!*read) co_return HeldStanding{};
    key = std::move(*read);
  }
  // Judged afresh on each call: a kept row can pass out of force while it stays kept, so the row
  // is reused but the verdict is not.
  auto unusable = signing_key_unusable(*key, common::utc_now());
  co_return HeldStanding{std::move(key), std::move(unusable)};
}

}  // namespace

DirectoryService::Task<std::optional<DirectoryService::KeyStanding>> DirectoryService::key_standing(
    std::string key_id) const {
  auto standing = co_await held_standing(parts_, std::move(key_id));
  if (!standing) co_return Result<std::optional<KeyStanding>>(common::make_unexpected(std::move(standing).error()));
  // A key that is not held gives an empty optional, and one held but not in force gives a value
  // with its reason, so a caller must look at both.
  if (!standing->key) co_return std::optional<KeyStanding>();
  co_return std::optional<KeyStanding>(KeyStanding{standing->key->key, std::move(standing->unusable)});
}

DirectoryService::Task<std::optional<DirectoryService::KeyBindingNow>> DirectoryService::key_binding(
    std::string key_id) const {
  auto parts = parts_;
  // One instant serves the chain's rows, the key's standing and its binding, so a key that expires
  // during the read cannot count as in force for one and expired for another.
  const auto now = directory::JudgedAt::at_use(common::utc_now());
  auto rows = co_await chain_rows(*parts, key_id, now);
  if (!rows) co_return Result<std::optional<KeyBindingNow>>(common::make_unexpected(std::move(rows).error()));
  auto row = rows->row(key_id);
  // Tested before the binding is judged, so a key without a row gives an empty answer and not a
  // refused binding.
  if (!row) co_return std::optional<KeyBindingNow>();
  KeyBindingNow out{row->key, signing_key_unusable(*row, now.at), directory::judge_binding(key_id, rows->lookup(), now)};
  co_return std::optional<KeyBindingNow>(std::move(out));
}

DirectoryService::Task<std::optional<directory::EncryptionPubkeys>> DirectoryService::encryption_pubkeys_for_occurrence(
    std::string occurrence_key_id) const {
  using Keys = std::optional<directory::EncryptionPubkeys>;
  auto parts = parts_;
  // Taken before the look-up, so an occurrence that expires while its row is being read still
  // answers with its keys.
  const auto now = common::utc_now();
  auto occurrence = co_await parts->rows->lookup_identity_for_occurrence(std::move(occurrence_key_id));
  if (!occurrence) co_return Result<Keys>(common::make_unexpected(std::move(occurrence).error()));
  if (!*occurrence) co_return Keys{};
  // The end is exclusive: with valid_until at 12:00:00, a call at 12:00:00 already gets no keys.
  // An occurrence without valid_until does not expire here. Unknown and expired occurrences both
  // answer empty, and only a failed look-up is an error.
  if ((*occurrence)->valid_until && *(*occurrence)->valid_until <= now) co_return Keys{};
  co_return std::move((*occurrence)->encryption_pubkeys);
}

// This and the look-ups down to list_communities_for_member return the store's answer or failure
// unchanged; no expiry or revocation is judged at this level.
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
  // The texts are judged while the record is still whole, before it is moved to the store, so a
  // refused revocation writes nothing. The family and community writes below keep the same order.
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

// The cursor and the limit reach the store as given. Nothing is clamped here, so a limit of 0
// means whatever the store makes of it; the two listings below do the same.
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

// Why a chain whose signatures hold does not bind its key, as a rooting
// rejection: the key itself not in force reads as not held (as look-ups
// answer it); a link not in force as a broken link, naming the key below it;
// a chain ending at a row no anchor gave as not rooted at a steward; a
// registration that may not bind its identity as an unsigned link, the
// rule's words its detail.
RootingRejection rooting_rejection(const directory::Binding& binding, const directory::ProvenanceChain& chain) {
  using R = directory::Binding::Refusal;
  // The chain runs from the leaf upwards, so the key below a link is the entry before it: in a
  // chain A, B, C, asking for C gives B. The search starts at 1 because the first entry has none
  // below it; that entry, or a key not in the chain, gives the binding's leaf.
  auto below = [&](const std::string& key_id) {
    for (std::size_t i = 1; i < chain.chain.size(); ++i)
      if (chain.chain[i].key_id == key_id) return chain.chain[i - 1].key_id;
    return binding.leaf;
  };
  // Empty when the key is not among the chain's links; the rejection then names the key without a
  // type.
  auto identity_type_of = [&](const std::string& key_id) {
    for (const auto& link : chain.chain)
      if (link.key_id == key_id) return link.identity_type;
    return std::string();
  };
  switch (binding.refusal) {
    // Grouped with the unknown-key cases to complete the switch; root_binding calls this function
    // only for a binding that does not speak.
    case R::none:
    case R::not_held:
    case R::not_in_force: return RootingRejection::UnknownKeyId{binding.leaf};
    // With leaf A registered by B and B no longer in force, the rejection names A first and B
    // second.
    case R::link_not_in_force: return RootingRejection::BrokenProvenanceLink{below(binding.key_id), binding.key_id};
    // Here the key named by the binding is the lower end of the link, and the registrar that is
    // not held is the upper.
    case R::registrar_not_held: return RootingRejection::BrokenProvenanceLink{binding.key_id, binding.registrar};
    case R::no_anchor:
      return RootingRejection::NotRootedAtSteward{binding.key_id, identity_type_of(binding.key_id)};
    // These share the return after the switch. Listing them instead of using a default lets a
    // compiler warn when a new refusal is left out.
    case R::registrar_rekeyed:
    case R::bound_elsewhere:
    case R::may_not_bind:
    case R::cycle:
    case R::over_depth: break;
  }
  return RootingRejection::UnsignedProvenanceLink{binding.key_id, binding.registrar, binding.text()};
}

}  // namespace

common::Task<RootingVerdict> DirectoryService::root_binding(std::string key_id,
                                                            std::string claimed_pubkey_ed25519_base64) const {
  auto parts = parts_;
  // The chain's rows and signatures, as the bare directory's rooting walks
  // them; then whom the key speaks for, judged along the chain now, as
  // ingest and every other use of the key judge it.
  auto verdict = co_await engine::root_binding(parts->rows, key_id, std::move(claimed_pubkey_ed25519_base64));
  // Returned before any binding is judged, so the walk's own rejection reaches the caller
  // unchanged.
  if (!verdict) co_return verdict;
  auto binding = co_await binding_of(*parts, key_id, directory::JudgedAt::at_use(common::utc_now()));
  // A failure to read is kept apart from a refusal, so the caller can tell a binding that could
  // not be judged from one that does not hold.
  if (!binding) co_return rooting_refused(RootingRejection::DirectoryError{binding.error().message()});
  if (!binding->speaks) co_return rooting_refused(rooting_rejection(*binding, *verdict));
  // The chain returned is the one the walk found; the binding can turn a success into a rejection
  // but adds nothing to it.
  co_return verdict;
}

common::Task<common::Result<directory::ProvenanceChain, RootingRejection>> DirectoryService::provenance_chain(
    std::string key_id) const {
  auto parts = parts_;
  // Returns the walk's result alone; the binding_of step that root_binding adds is not run here.
  co_return co_await engine::provenance_chain(parts->rows, std::move(key_id));
}

namespace {

using verification::HybridVerifyError;

// Signer failures, a failed look-up included, share this one case, so only the text tells them
// apart.
HybridVerifyError crypto_failure(std::string text) {
  return HybridVerifyError(HybridVerifyError::Crypto{std::move(text)});
}

}  // namespace

namespace {

// The signer's row a signature may be verified under, or why not: the
// look-up failed, the key is not held, or it is not in force now.
tl::expected<HeldSigningKey, verification::HybridVerifyError> usable_held(
    directory::DirectoryResult<HeldStanding> standing) {
  // The order of these tests matters: the result must hold a value before its key is read, and the
  // key must be present before an empty reason counts as usable. A success is therefore never a
  // null row.
  if (!standing)
    return tl::unexpected(crypto_failure(fmt::format("federation directory lookup: {}", standing.error().message())));
  if (!standing->key) return tl::unexpected(crypto_failure(std::string(rules::kUnknownKeyText)));
  if (standing->unusable) return tl::unexpected(crypto_failure(std::move(*standing->unusable)));
  return std::move(standing->key);
}

}  // namespace

common::Task<tl::expected<std::shared_ptr<const directory::KeyRecord>, verification::HybridVerifyError>>
DirectoryService::usable_signer(std::string signing_key_id) const {
  auto signer = usable_held(co_await held_standing(parts_, std::move(signing_key_id)));
  if (!signer) co_return tl::unexpected(std::move(signer.error()));
  // The held row's record, owned with the row: a copy took its envelope's
  // whole JSON tree and every text of it for each text verified.
  const directory::KeyRecord* key = &(*signer)->key;
  // The aliasing constructor points at the record but owns the whole row, so the record stays
  // valid for as long as the caller keeps the pointer, even if the directory drops the row
  // meanwhile.
  co_return std::shared_ptr<const directory::KeyRecord>(std::move(*signer), key);
}

common::Task<verification::HybridVerifyResult> DirectoryService::verify_hybrid(
    std::vector<std::uint8_t> canonical_bytes, std::string signing_key_id, std::string ed25519_sig_b64,
    std::optional<std::string> ml_dsa_65_sig_b64, verification::HybridPolicy policy,
    std::optional<verification::HybridDuration> row_age) const {
  // The signer's keys are read from the held row: a hybrid key's record
  // (its ML-DSA-65 key, its envelope) is not copied for each signature.
  auto signer = usable_held(co_await held_standing(parts_, std::move(signing_key_id)));
  if (!signer) co_return tl::unexpected(std::move(signer.error()));
  // A reference into the held row, valid because signer stays in the coroutine's frame until the
  // verification below has returned.
  const directory::KeyRecord& key = (*signer)->key;
  // The policy and the row's age pass through unchanged: whether a missing ML-DSA-65 signature is
  // acceptable is decided in this call, not before it.
  co_return verification::verify_hybrid_as_held(canonical_bytes, ed25519_sig_b64, ml_dsa_65_sig_b64,
                                                key.pubkey_ed25519_base64, key.pubkey_ml_dsa_65_base64, policy,
                                                row_age);
}

}  // namespace daskor::engine

VISTREL_FRAME_DELETE_WARNING_ON
