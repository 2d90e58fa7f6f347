#pragma once
// The roles a deployment takes beside its engine: the relay, which stores
// the accord event batches peers send through a Wendril object it is given;
// and the node, which builds a Wendril object of its own over the engine's
// SQLite backend (plain HTTP intake on the port after `listen_addr`) and
// serves the read API (read_api.hpp) on `listen_addr`.
//
//   auto done = co_await relay::run(shared_wendril, engine);     // registers the handler
//   auto slot = co_await node::run(config);                       // RoleSlot, or NodeError
//   auto stopped = co_await node::shutdown(**slot);               // HTTP server first, then the relay
//
// A node that starts is listening on both ports: node::run returns only
// once both listeners are bound, and a bind failure (a port in use, a
// listen port of 65535 whose next port does not exist) fails the start with
// nothing left running. Relayed batches are scrubbed by the engine's
// scrubber like local ones.
//
// Ownership: the slot owns the running node's handles; its tasks share the
// engine, the Wendril object and the router state. Thread-safety: every
// operation from any thread; shutdowns of one slot run one after another, and
// a second finds the slot empty and does nothing.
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
    std::string message() const {
      return "relay mode requires a SQLite-backed Engine; this Engine is Postgres-backed";
    }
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
  std::string key_id;              // the node's own signing identity
  std::filesystem::path seed_dir;  // ed25519.seed [+ ml_dsa_65.seed], owner-only
  std::vector<std::string> upstream;  // destination key ids; repeats collapse
  std::string api_root = "/vistrel/api/v1";
  std::optional<std::string> web_root;  // carried, not served
  std::vector<std::string> peer_acl;    // key ids admitted to the read API; empty: nobody
  wendril::http::SocketAddress listen_addr;
  std::shared_ptr<daskor::engine::EngineCell> engine;
  std::uint32_t sample_size_gate = 0;  // carried, not used
  std::int32_t orvel_calibration_version = 0;
};

struct NodeHandle;

// What a node's Python handle holds: the running node until shutdown.
class RoleSlot {
 public:
  explicit RoleSlot(std::unique_ptr<NodeHandle> node);
  ~RoleSlot();
  RoleSlot(const RoleSlot&) = delete;
  RoleSlot& operator=(const RoleSlot&) = delete;

  // The addresses the running node listens on ("127.0.0.1:8080", "[::1]:8081");
  // none once shut down.
  VISTREL_EXPORT std::optional<std::string> api_address() const;
  VISTREL_EXPORT std::optional<std::string> relay_address() const;

  // The slot's shared state (roles.cpp); node::shutdown works on it.
  struct State;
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

}  // namespace vistrel_core::role
