#pragma once
// How the mesh transport decides whether to trust an announced identity on
// a cold start: the claimed (key id, Ed25519 key) pair must be the one the
// federation directory holds, and the key's registration must be signed,
// link by link, up to a self-signed steward key. Also gives the raw chain of
// registrations for diagnostics.
//
//   auto rooting = engine_rooting_directory(store.directory());
//   auto verdict = co_await rooting->root_binding("k1", announced_ed25519_b64);
//   if (verdict) ... verdict->chain ...        // rooted in a steward
//   else ... verdict.error().reason() ...      // "unknown_key_id", ...
//
// Every key of a confirmed chain is in force now, by the rule the directory
// applies to every signature it checks (see verify_directory.hpp): a key
// that is not yet valid, has expired or is revoked roots nothing. The
// binding's own key out of force is refused as unknown_key_id, as
// VerifyDirectory::lookup_public_key answers it as none; a signer further
// up out of force breaks the chain (broken_provenance_link naming the key it
// signed and itself). provenance_chain reports the rows as stored, unjudged.
//
// A walk reads at most 64 links (over_depth past that) and stops at the
// first key met twice (cycle_detected), so what a peer claims costs a
// bounded number of directory reads and bounded memory. Nothing is cached.
//
// Ownership: holds the directory handle. Thread-safety: any number of calls
// at once on the shared handle.
#include <memory>
#include <string>

#include "common/export.hpp"
#include "common/result.hpp"
#include "common/task.hpp"
#include "daskor/engine/topology_queries.hpp"
#include "daskor/engine/transport_stores.hpp"

namespace wendril::runtime {

class RootingDirectory {
 public:
  virtual ~RootingDirectory() = default;
  // Confirmed with the chain, or rejected with why; never an error: a
  // directory failure is the directory_error rejection.
  virtual common::Task<daskor::engine::RootingVerdict> root_binding(std::string key_id,
                                                                    std::string claimed_pubkey_ed25519_base64) = 0;
  // The registrations from `key_id` through each signer to the first
  // self-signed one. Rejections: unknown_key_id, broken_provenance_link,
  // cycle_detected, over_depth, directory_error.
  virtual common::Task<common::Result<daskor::directory::ProvenanceChain, daskor::engine::RootingRejection>>
  provenance_chain(std::string key_id) = 0;
};

// The implementation over an engine's directory (either backend).
std::shared_ptr<RootingDirectory> engine_rooting_directory(
    std::shared_ptr<daskor::store::federation::FederationDirectory> directory);

}  // namespace wendril::runtime
