#pragma once
// The mesh transport as a deployment runs it over its engine: announces whose
// attestation the federation key signs, peers rooted through the engine's key
// directory, the engine's deny-list checked for every peer. Shared by the
// host (start_host) and the mesh-native relay role, so both trust peers the
// same way.
//
//   MeshTransportParts parts;
//   parts.identity_path = dir / "telvane.id";
//   parts.listen = {"127.0.0.1", 4242};
//   parts.signer = federation_signer;
//   parts.runtime = cell->runtime();
//   parts.directory = cell->directory();
//   parts.deny_list = cell->transport_services().deny_list;
//   auto mesh = build_mesh_transport(std::move(parts));   // blocks while the node starts
//
// Ownership: the result is the only owner of the mesh node. Thread-safety:
// call it off the runtime's workers (a blocking lane or a plain thread).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error_cases.hpp"
#include "common/result.hpp"
#include "daskor/engine/directory_service.hpp"
#include "verification/hybrid_verify.hpp"
#include "wendril/http/tls.hpp"
#include "wendril/telvane/telvane_transport.hpp"

namespace daskor::engine {
class DenyListService;
}
namespace wendril::runtime {
class LocalSigner;
}

namespace wendril::host {

struct MeshTransportParts {
  std::filesystem::path identity_path;            // made owner-only when missing
  telvane::SocketAddress listen;                  // the TCP server interface
  std::vector<telvane::SocketAddress> bootstrap;  // one TCP client each
  std::chrono::milliseconds announce_interval{std::chrono::seconds(300)};
  std::uint64_t local_epoch = 0;
  // The federation key: signs the attestation, names the key id it carries.
  std::shared_ptr<const runtime::LocalSigner> signer;
  verification::HybridPolicy policy = verification::HybridPolicy::strict();
  std::shared_ptr<common::Runtime> runtime;
  std::optional<daskor::engine::DirectoryService> directory;         // roots peers
  std::shared_ptr<const daskor::engine::DenyListService> deny_list;  // the engine's
  std::shared_ptr<runtime::EventBus> events;                         // may be null
};

// The node keeps a client interface, and its reconnect loop, per bootstrap
// address: a handful serve any deployment.
inline constexpr std::size_t kMaxBootstrapPeers = 64;

// A configured bootstrap list past kMaxBootstrapPeers distinct addresses:
// "bootstrap_peers holds more than 64 distinct addresses".
struct TooManyBootstrapPeers {
  static constexpr std::string_view kind = "too_many_bootstrap_peers";
  std::string message() const;
};
class BootstrapListError : public common::ErrorCases<TooManyBootstrapPeers> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

// The bootstrap addresses a deployment dials: `peers` in their order, each
// once (the same address twice would be dialled twice); or the refusal of a
// list too long. Whoever starts a mesh node from a configured list takes it
// through here first.
common::Result<std::vector<http::SocketAddress>, BootstrapListError> distinct_bootstrap_peers(
    std::span<const http::SocketAddress> peers);

// The transport, started; or the mesh transport's own error (identity file,
// interface, signer).
common::Result<std::shared_ptr<telvane::TelvaneTransport>, runtime::TransportError> build_mesh_transport(
    MeshTransportParts parts);

}  // namespace wendril::host
