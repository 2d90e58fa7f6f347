// The directory a transport assembled in this process on the engine's own
// backend verifies senders against; the rest it stores through are the
// engine's services (outbound_service.hpp, transport_services.hpp). The roles
// (relay, node, mesh relay) and the transport's host build their Wendril
// object from these, so that they reach the database through the engine's
// cell rather than its backend's parts. The mesh transport roots an
// announced binding over that directory with the engine's rooting walk.
//
//   if (!backend_is_sqlite(*cell)) return SqliteRequired;
//   builder.directory(engine_verify_directory(transport_directory(*cell)));
//   auto verdict = co_await root_binding(transport_directory(*cell), "k1", claimed_ed25519_b64);
//
// Ownership: the directory shares the cell's backend; it stays usable while
// the cell's runtime runs. Thread-safety: safe from any thread, as its own
// header says.
#pragma once

#include <memory>
#include <string>

#include "common/export.hpp"
#include "common/result.hpp"
#include "common/task.hpp"
#include "daskor/directory/key_graph.hpp"
#include "daskor/engine/topology_queries.hpp"

namespace daskor::store {
namespace federation {
class FederationDirectory;
}  // namespace federation
}  // namespace daskor::store

namespace daskor::engine {

class EngineCell;

// The directory over the cell's backend.
std::shared_ptr<store::federation::FederationDirectory> transport_directory(const EngineCell& cell);

// True when the cell's backend is a SQLite database.
bool backend_is_sqlite(const EngineCell& cell) noexcept;

// Whether the claimed (key_id, Ed25519 key) pair is the directory's and roots
// in a steward (topology_queries.hpp says how). The claimed key is compared
// with the stored text byte for byte. Never fails: a directory failure is the
// DirectoryError verdict.
VISTREL_EXPORT common::Task<RootingVerdict> root_binding(
    std::shared_ptr<store::federation::FederationDirectory> directory, std::string key_id,
    std::string claimed_pubkey_ed25519_base64);

// The rows from `key_id` through each row's signer to the first self-signed
// one, unjudged: terminates_at_steward_bootstrap says whether that row is a
// steward's ("steward", byte for byte). Rejections: UnknownKeyId,
// BrokenProvenanceLink, CycleDetected, OverDepth, DirectoryError.
VISTREL_EXPORT common::Task<common::Result<directory::ProvenanceChain, RootingRejection>> provenance_chain(
    std::shared_ptr<store::federation::FederationDirectory> directory, std::string key_id);

}  // namespace daskor::engine
