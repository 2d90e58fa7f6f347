#pragma once
// A running transport assembled from a storage engine: what a host process
// (the Python module, the roles of vistrel_core, replication) calls once to
// have a Wendril object that receives envelopes and delivers durable sends.
//
//   wendril::host::EngineParts parts = wendril::host::engine_parts_of(*cell);
//   wendril::host::HostSettings settings;
//   settings.disable_telvane = true;
//   settings.https_listen_addr = "127.0.0.1:8443";
//   settings.https_dev_self_signed = true;
//   settings.https_mtls_required = true;
//   auto host = wendril::host::start_host(parts, settings);   // Result<shared_ptr<Host>, OperationError>
//   auto w = (*host)->wendril();                                // std::shared_ptr<const Wendril>
//   ... (*host)->close();                                       // or drop the last reference
//
// start_host checks the settings (those that need no engine first), writes
// the canonical bootstrap peers into the federation directory, builds the
// transports (the mesh transport first unless disable_telvane, then HTTPS
// when https_listen_addr is given) and the Wendril object, starts its run loop (listeners,
// outbound dispatcher, sweeper, pruner) on the engine's runtime, and installs
// it in the process-wide slot the C ABI reads. One host per engine: a second
// start_host for the same engine answers the live host when the settings are
// equal and refuses otherwise.
//
// Envelopes are signed with the engine's local Ed25519 identity, never with
// the platform signer: an engine without one is refused. The development
// certificate pair is minted from that same key under its key id, so that a
// peer requiring mutual TLS admits this node by its directory key, and this
// node's client judges peers' servers the same way (by the destination's
// directory key, not by certificate authorities). The pair is held in memory
// only: no file of it is written, so no copy of the key outlives the process.
//
// Ownership: the Host owns the Wendril object (shared with whoever took
// wendril()), the run task and its stop signal; close() or the destruction of
// the last reference stops the task. The engine's close closes the host first (EngineParts::dependents),
// as close() would. A caller outside the runtime that waits for one of the
// host's calls (a send from Python) registers its wait (CallWait): the close
// ends it at once, so that no call waits out its peer once its transport or
// engine is gone. Thread-safety: every member from any thread; close() must not
// run on one of the runtime's threads (it waits for the run loop), and the
// destructor on such a thread only signals the stop.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/export.hpp"
#include "common/operation_error.hpp"
#include "common/result.hpp"
#include "daskor/engine/directory_service.hpp"
#include "daskor/engine/transport_services.hpp"

namespace common {
class Runtime;
namespace detail {
class TaskWaiter;
}
}  // namespace common
namespace daskor::engine {
class EngineCell;
class LocalSigner;
class OutboundService;
class RuntimeDependents;
}  // namespace daskor::engine
namespace wendril::runtime {
class Wendril;
}

namespace wendril::host {

// What the engine shares with the transport: its runtime, its directory, its
// services (the outbound queue, the deny-list, detection events, the trust
// judgement, the held blobs) and its local identity.
struct EngineParts {
  std::shared_ptr<common::Runtime> runtime;
  std::optional<daskor::engine::DirectoryService> directory;
  std::shared_ptr<const daskor::engine::OutboundService> outbound;
  daskor::engine::TransportServices services;
  std::shared_ptr<const daskor::engine::LocalSigner> local_signer;  // null: refused
  // Where the host registers its close, so that the engine's close stops the
  // host before the runtime (null: nothing registers).
  std::shared_ptr<daskor::engine::RuntimeDependents> dependents;
};

// The parts of an engine cell (shared with it; the cell itself is not held).
VISTREL_EXPORT EngineParts engine_parts_of(const daskor::engine::EngineCell& cell);

// One configured canonical bootstrap peer. An https:// transport_hint is
// also the URL this node posts to for that key id.
struct CanonicalBootstrapPeer {
  std::string key_id;
  std::string alias;  // empty: none
  std::string pubkey_ed25519_base64;
  std::optional<std::string> transport_hint;
  std::optional<std::string> description;
  friend bool operator==(const CanonicalBootstrapPeer&, const CanonicalBootstrapPeer&) = default;
};

// The host's transport settings, with their defaults.
struct HostSettings {
  // The mesh transport: its identity file (made owner-only when missing; its
  // folder also holds the mesh node's storage), the TCP address its node
  // listens on, the TCP addresses it joins, its announce period (0 is
  // refused) and the epoch its announces carry.
  std::string identity_path;
  std::string listen_addr = "0.0.0.0:4242";
  std::vector<std::string> bootstrap_peers;
  std::uint64_t announce_interval_seconds = 300;
  std::uint64_t local_epoch = 0;
  std::string hybrid_policy = "strict";
  std::uint64_t soft_freshness_window_seconds = 60;
  std::string agent_mode = "proxy";
  std::vector<CanonicalBootstrapPeer> canonical_bootstrap_peers;
  std::optional<std::string> https_listen_addr;
  std::optional<std::string> https_tls_cert_path;
  std::optional<std::string> https_tls_key_path;
  bool https_mtls_required = false;
  std::optional<std::string> https_bearer_secret;  // any value switches bearer checks on; never used as a key
  bool https_dev_self_signed = false;
  bool disable_telvane = false;
  std::optional<std::uint64_t> disk_budget_bytes;
  std::optional<std::uint8_t> trust_recursion_depth;
  // Delivery: the skew an envelope's sent_at may have and for which its
  // (key, nonce) pair is kept (1 to 86,400), the most pairs kept (1 to
  // 20,000,000), the most handled durable messages the ledger keeps (1 to
  // 1,000,000,000), and how long a durable send waits for its
  // acknowledgement before it goes again (1 to 86,400; the acknowledgement
  // sweep then runs at least every half of it, and a row waits at most that
  // long before it is sent again; over the mesh an ephemeral text waits as
  // long for its delivery attestation).
  std::uint64_t replay_window_seconds = 300;
  std::uint64_t replay_cache_capacity = 400000;
  std::uint64_t handled_ledger_capacity = 1000000;
  std::uint64_t durable_ack_timeout_seconds = 60;
  // runtime::WendrilConfig::acknowledge_texts_without_message_id.
  bool acknowledge_texts_without_message_id = true;
  friend bool operator==(const HostSettings&, const HostSettings&) = default;
};

// Why a host could not start: InvalidInput for refused settings or missing
// wiring, Failed for a step that failed (its text names the step).
//
// The checks that need no engine, in order: HTTPS options, a listen address
// without certificates, transports present, agent mode, hybrid policy, the
// delivery settings' ranges ("replay_window_seconds must be 1 to 86400, got
// {}" and alike), listen and bootstrap addresses. Start_host runs them first.
VISTREL_EXPORT common::Result<void, common::OperationError> check_settings(const HostSettings& settings);

// Who closed a host: its own close (the Python object's close(), its last
// reference, the process's exit) or its engine's close, which closes the
// host before the engine's runtime.
enum class ClosedBy : std::uint8_t { host, engine };

// What a caller's wait that its host's close ended fails with (CallWait).
class ClosedDuringCall : public std::runtime_error {
 public:
  explicit ClosedDuringCall(ClosedBy by)
      : std::runtime_error(by == ClosedBy::engine ? "the engine was closed during the call"
                                                  : "the transport was closed during the call"),
        by_(by) {}
  ClosedBy by() const noexcept { return by_; }

 private:
  ClosedBy by_;
};

class VISTREL_EXPORT Host {
 public:
  struct State;
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // A caller's wait for a task of this host's (common::Runtime::
  // start_waited), registered for the life of this object, which the caller
  // keeps on its own stack for the wait: the host's close fails the waiter
  // with ClosedDuringCall and cancels its task at once (a host closed
  // already does so here). The registration is what the close finds;
  // making and dropping one takes the host's lock of registrations, nothing
  // else.
  class CallWait {
   public:
    CallWait(const Host& host, std::shared_ptr<common::detail::TaskWaiter> waiter)
        : state_(host.state_), waiter_(std::move(waiter)) {
      Host::add_wait(*this);
    }
    ~CallWait() { Host::remove_wait(*this); }
    CallWait(const CallWait&) = delete;
    CallWait& operator=(const CallWait&) = delete;

   private:
    friend class Host;
    friend struct State;
    std::shared_ptr<State> state_;
    std::shared_ptr<common::detail::TaskWaiter> waiter_;
    CallWait* previous_ = nullptr;  // the host's registrations, under its lock
    CallWait* next_ = nullptr;
    bool linked_ = false;
  };

  const std::shared_ptr<const runtime::Wendril>& wendril() const;
  const HostSettings& settings() const;
  // The port the HTTPS listener bound (0 before it listens, or without one).
  std::uint16_t https_port() const;
  // Ends the registered calls' waits (CallWait), stops the run loop and
  // waits for it (at most the configured grace and a little more), then the
  // mesh node, whose addresses are free again afterwards; idempotent. The
  // Wendril object stays usable for sends that need no running task (a
  // durable send is queued, not delivered).
  void close();
  bool closed() const;
  // Who closed the host; nothing while it runs.
  std::optional<ClosedBy> closed_by() const;

  explicit Host(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  // CallWait's registration with its host, and its end.
  static void add_wait(CallWait& wait);
  static void remove_wait(CallWait& wait) noexcept;

  std::shared_ptr<State> state_;
};

// Closes every live host of the process (a host's exit hook, before the
// engines close).
VISTREL_EXPORT void close_all_hosts();

// Starts (or, for the same engine and equal settings, finds) the host.
// Blocks while it writes the canonical peers: not on a runtime thread.
VISTREL_EXPORT common::Result<std::shared_ptr<Host>, common::OperationError> start_host(EngineParts parts, HostSettings settings);

}  // namespace wendril::host
