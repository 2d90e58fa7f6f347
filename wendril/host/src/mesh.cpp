#include "wendril/host/mesh.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "wendril/runtime/identity.hpp"
#include "wendril/runtime/rooting_directory.hpp"

namespace wendril::host {

std::string TooManyBootstrapPeers::message() const {
  return fmt::format("bootstrap_peers holds more than {} distinct addresses", kMaxBootstrapPeers);
}

std::string BootstrapListError::message() const { return common::case_message(*this); }

common::Result<std::vector<http::SocketAddress>, BootstrapListError> distinct_bootstrap_peers(
    std::span<const http::SocketAddress> peers) {
  std::vector<http::SocketAddress> distinct;
  for (const auto& peer : peers) {
    if (std::find(distinct.begin(), distinct.end(), peer) != distinct.end()) continue;
    if (distinct.size() == kMaxBootstrapPeers) return tl::unexpected(TooManyBootstrapPeers{});
    distinct.push_back(peer);
  }
  return distinct;
}

common::Result<std::shared_ptr<telvane::TelvaneTransport>, runtime::TransportError> build_mesh_transport(
    MeshTransportParts parts) {
  auto config = telvane::TelvaneTransportConfig::defaults(std::move(parts.identity_path),
                                                          parts.signer ? parts.signer->key_id() : std::string());
  config.bootstrap_peers = std::move(parts.bootstrap);
  config.listen_addr = std::move(parts.listen);
  config.announce_interval = parts.announce_interval;
  config.local_epoch = parts.local_epoch;
  telvane::TelvaneAuth auth;
  auth.signer = std::move(parts.signer);
  if (parts.directory) auth.rooting_directory = runtime::engine_rooting_directory(*parts.directory);
  auth.blackhole_rules = std::move(parts.deny_list);
  auth.hybrid_policy = parts.policy;
  auth.network_events = std::move(parts.events);
  return telvane::TelvaneTransport::create(std::move(config), std::move(auth), std::move(parts.runtime));
}

}  // namespace wendril::host
