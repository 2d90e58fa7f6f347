// The walks behind the topology operations (ops/topology.hpp), written once
// over the FederationDirectory interface so that every backend answers them
// alike; the engine's own units and tests reach them here, the engine's
// clients through the operations:
//
//   auto topology = co_await federation_directory_query(dir, filter);
//   auto graph = co_await delegates_to_graph(dir, "k1", 3);
//   auto verdict = co_await root_binding(dir, "k1", claimed_ed25519_b64);
//
// Each call reads the directory one operation at a time and keeps its
// working state to itself; nothing is written or cached. Each task holds a
// reference to the directory until it completes.
// Thread-safety: free functions; any number may run at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/result.hpp"
#include "common/task.hpp"
#include "daskor/directory/key_graph.hpp"
#include "daskor/engine/topology_queries.hpp"
#include "daskor/errors.hpp"
#include "daskor/read/directory_filters.hpp"
#include "daskor/store/federation/federation_directory.hpp"

namespace daskor::engine {

// Who scores whom: the scoring relations of the filter's granter (or, with no
// granter, of its grantee), nodes resolved through the key directory, sorted.
// InvalidArgument when the filter names neither end; a directory failure ends
// the query with that failure.
common::Task<common::Result<directory::TrustTopology, FederationError>> federation_directory_query(
    std::shared_ptr<store::federation::FederationDirectory> directory, read::FederationDirectoryFilter filter);

// The delegations reachable from `from_key`, breadth first, at most
// min(max_depth, MAX_DELEGATION_DEPTH) levels; every key is read once. On
// the store's own directory a level's keys are read in batches of
// StoreDirectory::kMaxKeysPerDelegationRead, one statement each; any other
// directory is asked list_attestations_by once per key.
// InvalidArgument "from_key must be non-empty"; a directory failure ends the
// walk with that failure.
common::Task<common::Result<directory::DelegationGraph, FederationError>> delegates_to_graph(
    std::shared_ptr<store::federation::FederationDirectory> directory, std::string from_key, std::uint64_t max_depth);

// Whether the claimed (key_id, Ed25519 key) pair is the directory's and roots
// in a steward (topology_queries.hpp says how). The claimed key is compared
// with the stored text byte for byte. Never fails: a directory failure is the
// DirectoryError verdict.
common::Task<RootingVerdict> root_binding(
    std::shared_ptr<store::federation::FederationDirectory> directory, std::string key_id,
    std::string claimed_pubkey_ed25519_base64);

// The rows from `key_id` through each row's signer to the first self-signed
// one, unjudged: terminates_at_steward_bootstrap says whether that row is a
// steward's ("steward", byte for byte). Rejections: UnknownKeyId,
// BrokenProvenanceLink, CycleDetected, OverDepth, DirectoryError.
common::Task<common::Result<directory::ProvenanceChain, RootingRejection>> provenance_chain(
    std::shared_ptr<store::federation::FederationDirectory> directory, std::string key_id);

}  // namespace daskor::engine
