// What a dialect's own directory (SqliteDirectory, PostgresDirectory) no
// longer implements: the keys, attestations, revocations, post-quantum
// completion and trust grants, which the StoreDirectory writes once over its
// lane. Only the StoreDirectory holds a dialect's directory, and it never
// sends these operations there; each answers Backend "<operation>: runs on
// the store's directory". The class goes with the dialects' directories.
//
// Thread-safety: stateless.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "daskor/store/federation/federation_directory.hpp"

namespace daskor::store::federation {

// Fills a group of directory slots with answers that fail, so that a dialect's class built on it
// writes only the remaining slots. Each method here hands its own name to moved, which builds the
// failing task; no argument is read and no database is touched. The class keeps no state, so calls
// need no order. Slots it doesn't define, such as lookup_family, stay pure virtual and must come
// from the derived class.
class DirectoryTwinBase : public FederationDirectory {
 public:
  // Overrides marked final make a dialect's class that defines the same operation again fail to
  // compile, so a second implementation can't slip in beside the store's.
  DirectoryTask<void> put_public_key(KeyRecord) final { return moved<void>("put_public_key"); }
  // A failure, not an empty optional: by the interface's contract no value means an unknown key,
  // so a misdirected lookup would pass for a real answer.
  DirectoryTask<std::optional<KeyRecord>> lookup_public_key(std::string) final {
    return moved<std::optional<KeyRecord>>("lookup_public_key");
  }
  DirectoryTask<std::vector<KeyRecord>> lookup_keys_for_identity(std::string) final {
    return moved<std::vector<KeyRecord>>("lookup_keys_for_identity");
  }
  DirectoryTask<std::vector<KeyRecord>> list_keys_by_identity_type(std::string) final {
    return moved<std::vector<KeyRecord>>("list_keys_by_identity_type");
  }
  DirectoryTask<void> put_attestation(Attestation) final { return moved<void>("put_attestation"); }
  // The provided attestation_upsert_local_many runs this slot for each input, so on such an object
  // a batch of three stops at its first input.
  DirectoryTask<std::string> attestation_upsert_local(LocalAttestationInput) final {
    return moved<std::string>("attestation_upsert_local");
  }
  DirectoryTask<std::string> attestation_insert_local(LocalAttestationInput) final {
    return moved<std::string>("attestation_insert_local");
  }
  DirectoryTask<std::vector<Attestation>> list_attestations_for(std::string) final {
    return moved<std::vector<Attestation>>("list_attestations_for");
  }
  DirectoryTask<std::vector<Attestation>> list_attestations_by(std::string) final {
    return moved<std::vector<Attestation>>("list_attestations_by");
  }
  DirectoryTask<void> put_revocation(Revocation) final { return moved<void>("put_revocation"); }
  // An empty list here would read as a key without revocations, so the call has to fail.
  DirectoryTask<std::vector<Revocation>> revocations_for(std::string) final {
    return moved<std::vector<Revocation>>("revocations_for");
  }
  DirectoryTask<void> attach_key_pqc_signature(std::string, std::string, std::string) final {
    return moved<void>("attach_key_pqc_signature");
  }
  DirectoryTask<void> attach_attestation_pqc_signature(std::string, std::string) final {
    return moved<void>("attach_attestation_pqc_signature");
  }
  DirectoryTask<void> attach_revocation_pqc_signature(std::string, std::string) final {
    return moved<void>("attach_revocation_pqc_signature");
  }
  DirectoryTask<std::optional<Attestation>> get_attestation(std::string) final {
    return moved<std::optional<Attestation>>("get_attestation");
  }
  DirectoryTask<bool> promote_attestation(std::string, std::string, std::optional<std::string>, std::string,
                                          std::string, common::UtcTime) final {
    return moved<bool>("promote_attestation");
  }
  DirectoryTask<std::vector<HybridPendingRow>> list_hybrid_pending_keys(std::int64_t) final {
    return moved<std::vector<HybridPendingRow>>("list_hybrid_pending_keys");
  }
  DirectoryTask<std::vector<HybridPendingRow>> list_hybrid_pending_attestations(std::int64_t) final {
    return moved<std::vector<HybridPendingRow>>("list_hybrid_pending_attestations");
  }
  DirectoryTask<std::vector<HybridPendingRow>> list_hybrid_pending_revocations(std::int64_t) final {
    return moved<std::vector<HybridPendingRow>>("list_hybrid_pending_revocations");
  }
  DirectoryTask<void> grant_trust(TrustGrant) final { return moved<void>("grant_trust"); }
  // Success would tell the caller that the grant has ended while the stored row still stands.
  DirectoryTask<void> revoke_trust(std::string, std::string) final { return moved<void>("revoke_trust"); }
  DirectoryTask<std::optional<TrustRow>> lookup_trust(std::string) final {
    return moved<std::optional<TrustRow>>("lookup_trust");
  }
  DirectoryTask<std::vector<TrustRow>> list_trusted_keys(TrustFilter) final {
    return moved<std::vector<TrustRow>>("list_trusted_keys");
  }

 private:
  // T can't be deduced from the argument, so each caller names the value type of its slot's
  // result. Being static, the coroutine holds no reference to the directory. Its frame keeps only
  // the view of operation, not the characters, and the body runs when awaited: pass a string
  // literal, since a temporary string would be gone by then.
  template <class T>
  static DirectoryTask<T> moved(std::string_view operation) {
    // The co_return makes this a coroutine, so the failure arrives as the awaited result. For
    // "revoke_trust" the text is "revoke_trust: runs on the store's directory".
    co_return DirectoryResult<T>(common::make_unexpected(
        FederationError(FederationError::Backend{fmt::format("{}: runs on the store's directory", operation)})));
  }
};

}  // namespace daskor::store::federation
