#pragma once
// The roles a deployment takes beside its engine: the relay, which stores
// the accord event batches peers send through a Wendril object it is given;
// the node, which builds a Wendril object of its own over the engine's
// SQLite backend (plain HTTP intake on the port after `listen_addr`) and
// serves the read API (read_api.hpp) on `listen_addr`; and the mesh relay,
// whose own Wendril object's only transport is the Telvane mesh (a TCP
// server on `ret_listen_addr`, a TCP client per bootstrap peer).
//
//   auto done = co_await relay::run(shared_wendril, engine);     // registers the handler
//   auto slot = co_await node::run(config);                       // RoleSlot, or NodeError
//   auto stopped = co_await node::shutdown(**slot);               // HTTP server first, then the relay
//   auto mesh = co_await ret_relay::run(ret_config);              // RetRelayHandle, or RelayError
//   auto gone = co_await ret_relay::shutdown(*mesh->relay);       // run loop, then the mesh node
//
// A mesh relay that starts has its TCP server bound (a busy port fails the
// start) and its transport identity file in place: created owner-only on
// first run, reused after. Its seeds are read before the identity file is
// touched, so a missing seed creates nothing. A failed start of either role
// leaves nothing running or listening.
//
// A node that starts is listening on both ports: node::run returns only
// once both listeners are bound, and a bind failure (a port in use, a
// listen port of 65535 whose next port does not exist) fails the start with
// nothing left running. Relayed batches are scrubbed by the engine's
// scrubber like local ones.
//
// A running node or mesh relay is shut down by the engine's close before the
// engine's runtime goes (daskor::engine::RuntimeDependents), as its handle's
// shutdown would.
//
// Ownership: the slot owns the running node's handles; its tasks share the
// engine, the Wendril object and the router state. Thread-safety: every
// operation from any thread; shutdowns of one slot run one after another, and
// a second finds the slot empty and does nothing.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error_cases.hpp"
#include "common/export.hpp"
#include "common/result.hpp"
#include "common/task.hpp"
#include "wendril/http/tls.hpp"
#include "wendril/model/wendril_error.hpp"

namespace daskor::engine {
class EngineCell;
}
namespace wendril::runtime {
class Wendril;
}

namespace vistrel_core::role {

struct RelayErrorCases {
  struct SqliteRequired {
    static constexpr std::string_view kind = "sqlite_required";
    std::string message() const { return "relay mode requires a SQLite-backed Engine; this Engine is Postgres-backed"; }
  };
  struct Signer {
    static constexpr std::string_view kind = "signer";
    std::string text;
    std::string message() const { return "load relay signer: " + text; }
  };
  struct Transport {
    static constexpr std::string_view kind = "transport";
    std::string text;
    std::string message() const { return "wendril transport: " + text; }
  };
  struct Wendril {
    static constexpr std::string_view kind = "wendril";
    std::string text;
    std::string message() const { return "wendril: " + text; }
  };
  struct RuntimeTask {
    static constexpr std::string_view kind = "runtime_task";
    std::string text;
    std::string message() const { return "wendril runtime task: " + text; }
  };
};

class VISTREL_EXPORT RelayError
    : public RelayErrorCases,
      public common::ErrorCases<RelayErrorCases::SqliteRequired, RelayErrorCases::Signer, RelayErrorCases::Transport,
                                RelayErrorCases::Wendril, RelayErrorCases::RuntimeTask> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

struct NodeErrorCases {
  struct Relay {
    static constexpr std::string_view kind = "relay";
    RelayError error;
    std::string message() const { return "relay: " + error.message(); }
  };
  // The read API's listener could not be bound: "read API listener: bind ...".
  struct Listen {
    static constexpr std::string_view kind = "listen";
    std::string text;
    std::string message() const { return "read API listener: " + text; }
  };
};

class VISTREL_EXPORT NodeError : public NodeErrorCases,
                                 public common::ErrorCases<NodeErrorCases::Relay, NodeErrorCases::Listen> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

struct NodeConfig {
  std::string key_id;                 // the node's own signing identity
  std::filesystem::path seed_dir;     // ed25519.seed [+ ml_dsa_65.seed], owner-only
  std::vector<std::string> upstream;  // destination key ids; repeats collapse
  std::string api_root = "/vistrel/api/v1";
  std::optional<std::string> web_root;  // carried, not served
  std::vector<std::string> peer_acl;    // key ids admitted to the read API; empty: nobody
  wendril::http::SocketAddress listen_addr;
  std::shared_ptr<daskor::engine::EngineCell> engine;
  std::uint32_t sample_size_gate = 0;  // carried, not used
  std::int32_t orvel_calibration_version = 0;
};

struct RetRelayConfig {
  std::string key_id;                       // federation key id of the seeds; the announce attestation names it
  std::filesystem::path seed_dir;           // ed25519.seed [+ ml_dsa_65.seed]
  std::filesystem::path ret_identity_path;  // the mesh transport identity (64 bytes, owner-only)
  wendril::http::SocketAddress ret_listen_addr;
  std::vector<wendril::http::SocketAddress> ret_bootstrap_peers;
  std::shared_ptr<daskor::engine::EngineCell> engine;
};

class RoleSlot;

// A started mesh relay: where it listens, who it is on the mesh, and the
// slot that keeps it running.
struct RetRelayHandle {
  wendril::http::SocketAddress ret_listen_addr;
  std::array<std::uint8_t, 32> transport_x25519_pubkey{};
  std::array<std::uint8_t, 32> transport_ed25519_pubkey{};
  std::optional<std::array<std::uint8_t, 16>> dest_hash;  // the destination it announces
  std::shared_ptr<RoleSlot> relay;
};

struct NodeHandle;
struct MeshRelayRun;

// What a role's Python handle holds: the running node or mesh relay until
// shutdown.
class RoleSlot {
 public:
  explicit RoleSlot(std::unique_ptr<NodeHandle> node);
  explicit RoleSlot(std::unique_ptr<MeshRelayRun> mesh);
  // Another view of the same slot: its shutdown is the slot's.
  struct State;
  explicit RoleSlot(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~RoleSlot();
  RoleSlot(const RoleSlot&) = delete;
  RoleSlot& operator=(const RoleSlot&) = delete;

  // The addresses the running node listens on ("127.0.0.1:8080", "[::1]:8081");
  // none once shut down.
  VISTREL_EXPORT std::optional<std::string> api_address() const;
  VISTREL_EXPORT std::optional<std::string> relay_address() const;
  // The mesh relay's TCP server address ("127.0.0.1:4242"); none for a node
  // or once shut down.
  VISTREL_EXPORT std::optional<std::string> ret_listen_address() const;
  // True until shutdown has taken the role out.
  VISTREL_EXPORT bool running() const;

  // The slot's shared state (roles.cpp); node::shutdown works on it.
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

namespace relay {
// Registers the relay handler for AccordEventsBatch on `wendril`, replacing
// any handler registered for it; works on either backend.
// Registration reports no failure today; a failure would be RelayError
// Wendril.
VISTREL_EXPORT common::Task<common::Result<void, RelayError>> run(wendril::runtime::Wendril wendril,
                                                                  std::shared_ptr<daskor::engine::EngineCell> engine);
}  // namespace relay

namespace node {
VISTREL_EXPORT common::Task<common::Result<std::shared_ptr<RoleSlot>, NodeError>> run(NodeConfig config);
// Stops the HTTP server (open requests finish), then the relay. A second
// call finds the slot empty and succeeds at once.
VISTREL_EXPORT common::Task<common::Result<void, NodeError>> shutdown(RoleSlot& slot);
}  // namespace node

namespace ret_relay {
// Refuses a PostgreSQL engine before anything else, loads the seeds, starts
// the mesh transport (identity file, TCP server, bootstrap clients, announce
// every 300 s) and the relay's Wendril object over it.
VISTREL_EXPORT common::Task<common::Result<RetRelayHandle, RelayError>> run(RetRelayConfig config);
// Stops the run loop, then the mesh node, whose port is free once this
// returns. A second call finds the slot empty and succeeds at once.
VISTREL_EXPORT common::Task<common::Result<void, RelayError>> shutdown(RoleSlot& slot);
}  // namespace ret_relay

}  // namespace vistrel_core::role
