#pragma once
// The node's read API: a read-only HTTP API over the detection events the
// engine stores, a window aggregate of them and the calibration versions the
// node is configured with, all under one path prefix (`api_root`).
//
//   auto handler = read_api_router(state);       // serves every path and method
//   co_await serve_http(addr, {limits, nullptr, {{"*", "*", handler}}}, stop);
//
// Every request must carry `Authorization: Bearer <jwt>`: a compact JWT
// signed with EdDSA by a federation key the node's directory holds in force
// (the token rules of the HTTP transport, wendril/http/transports.hpp),
// whose key id is in the node's peer ACL. An empty ACL admits nobody. A
// refused token answers 401, a key outside the ACL 403, each with an
// ErrorBody and no data.
//
// Routes (GET; HEAD answers like GET without a body; another method 405, a
// path outside the table 404 with an empty body):
//   /scores                         ?trace_id, since, until, page_size, cursor
//   /scores/{trace_id}              ?page_size, cursor
//   /detection_events               ?detector, severity, since, until, page_size, cursor
//   /detection_events/{uuid}
//   /manifold_conformity_aggregate  ?window_start, window_end, detector
//   /calibration_bundles
//   /calibration_bundles/{version}
// The list routes page through every stored event, newest first: a page
// holds at most min(page_size, 1000) events (100 by default), and its
// `next_cursor`, the detection_id of its last item, fetches the next one
// while more match. The aggregate counts every stored event of its window.
//
// Ownership: the handler shares the state (its ACL, engine and directory).
// Thread-safety: the handler may run for any number of requests at once.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/export.hpp"
#include "wendril/http/server.hpp"

namespace daskor::engine {
class EngineCell;
}
namespace wendril::runtime {
class VerifyDirectory;
}

namespace vistrel_core::role {

struct NodeApiState {
  std::string api_root = "/vistrel/api/v1";  // begins with "/", not "/" alone
  std::shared_ptr<const std::vector<std::string>> peer_acl;  // key ids admitted; null or empty: nobody
  std::shared_ptr<daskor::engine::EngineCell> engine;        // null: the event routes answer 503
  std::shared_ptr<wendril::runtime::VerifyDirectory> directory;  // verifies the bearer tokens
  std::int32_t orvel_calibration_version = 0;
};

// The largest page a list route answers, whatever page_size asks for.
inline constexpr std::uint32_t kMaxReadApiPage = 1000;

wendril::http::HttpHandler read_api_router(NodeApiState state);

}  // namespace vistrel_core::role
