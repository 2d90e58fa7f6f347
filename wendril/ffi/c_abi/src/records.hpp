#pragma once
// The records foreign callers send in, as the C ABI decodes them, and the
// JSON form a peer policy is stored in. Internal to the C ABI library.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/time.hpp"
#include "daskor/directory/peer.hpp"
#include "wire.hpp"

namespace wendril::ffi::c_abi {

using TrustClass = daskor::directory::TrustClass;

// WendrilPeerTrust: index 1..4 onto the directory's trust classes in order
// (another index is the reader's fault).
TrustClass read_trust(Reader& r);
void write_trust(Writer& w, TrustClass trust);

struct PeerPolicy {
  std::vector<std::string> subscription_filter;
  std::uint32_t max_queue_depth = 1000;
  std::optional<std::uint32_t> ack_timeout_seconds_override;
  std::optional<std::string> priority_class;
};
PeerPolicy read_policy(Reader& r);
void write_policy(Writer& w, const PeerPolicy& policy);
// The object the directory stores as the peer's policy blob.
common::json::Value policy_to_json(const PeerPolicy& policy);
// A stored blob read back: each member of the expected type replaces its
// default, anything else keeps it.
PeerPolicy policy_from_json(const common::json::Value& blob);

struct PeerFilter {
  std::optional<TrustClass> trust;
  std::optional<std::string> identity_type;
  std::optional<bool> active;
};
PeerFilter read_filter(Reader& r);

struct TransportHandle {
  std::uint64_t id = 0;
  std::string kind;
};
TransportHandle read_transport_handle(Reader& r);
void write_transport_handle(Writer& w, const TransportHandle& handle);

// RFC 3339 with "+00:00", fractional digits only as many as needed.
std::string time_text(const common::UtcTime& t);

}  // namespace wendril::ffi::c_abi
