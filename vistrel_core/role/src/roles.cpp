#include "vistrel_core/role/roles.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/record.hpp"
#include "common/runtime.hpp"
#include "common/sleep.hpp"
#include "common/watch.hpp"
#include "daskor/engine/engine_cell.hpp"
#include "daskor/engine/outbound_service.hpp"
#include "daskor/engine/relay_handler.hpp"
#include "daskor/engine/transport_stores.hpp"
#include "telvane_std/driver/driver.hpp"
#include "vistrel_core/role/read_api.hpp"
#include "wendril/host/mesh.hpp"
#include "wendril/http/server.hpp"
#include "wendril/http/transports.hpp"
#include "wendril/runtime/identity.hpp"
#include "wendril/runtime/typed_handler.hpp"
#include "wendril/runtime/verify_directory.hpp"
#include "wendril/runtime/wendril.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace vistrel_core::role {

std::string RelayError::message() const { return common::case_message(*this); }
std::string NodeError::message() const { return common::case_message(*this); }

namespace {

using namespace std::chrono_literals;
using wendril::http::SocketAddress;
using wendril::runtime::Wendril;

constexpr std::string_view kNodeLogTarget = "vistrel_core::role::node";
constexpr std::chrono::milliseconds kRelayRequestTimeout = 30s;
// How long a start waits for a listener to bind before it gives up.
constexpr std::chrono::milliseconds kBindWait = 10s;
constexpr std::chrono::milliseconds kBindPoll = 2ms;

// ---- the relay handler ---------------------------------------------------------

struct AckBody {
  std::uint32_t trace_events_inserted = 0;
  std::uint32_t trace_llm_calls_inserted = 0;
  std::uint32_t deduplicated = 0;
  static const auto& json_record() {
    using namespace common::json;
    static const auto r =
        record<AckBody>("AccordEventsBatchAck", field("trace_events_inserted", &AckBody::trace_events_inserted),
                        field("trace_llm_calls_inserted", &AckBody::trace_llm_calls_inserted),
                        field("deduplicated", &AckBody::deduplicated));
    return r;
  }
};

wendril::runtime::ErasedHandler relay_handler(std::shared_ptr<daskor::engine::EngineCell> engine) {
  auto handler = std::make_shared<const daskor::engine::VistrelCoreHandler>(std::move(engine));
  return wendril::runtime::typed_handler<daskor::trace::BatchEnvelope, AckBody>(
      [handler](daskor::trace::BatchEnvelope batch, wendril::runtime::InboundContext context,
                Wendril) -> common::Task<common::Result<AckBody, wendril::model::HandlerError>> {
        auto keep = handler;
        // Made before the co_await: g++ 12 destroys twice a braced temporary made inside one.
        daskor::engine::RelayCallContext from{context.sender_key_id};
        auto ack = co_await keep->handle(std::move(batch), std::move(from));
        if (!ack) {
          using daskor::engine::HandlerError;
          namespace he = wendril::model::handler_error;
          if (const auto* schema = ack.error().get_if<HandlerError::SchemaInvalid>())
            co_return tl::unexpected(wendril::model::HandlerError(he::SchemaInvalid{schema->text}));
          co_return tl::unexpected(
              wendril::model::HandlerError(he::Storage{ack.error().get_if<HandlerError::Daskor>()->text}));
        }
        co_return AckBody{ack->trace_events_inserted, ack->trace_llm_calls_inserted, ack->deduplicated};
      });
}

// ---- task ends -------------------------------------------------------------------

// The end of a task started on the runtime, awaitable from another task.
struct TaskEnd {
  TaskEnd() {
    auto [tx, rx] = common::make_watch();
    sender.emplace(std::move(tx));
    receiver.emplace(std::move(rx));
  }
  void finish(std::optional<std::string> why = std::nullopt) {
    {
      std::lock_guard lock(mutex);
      failure = std::move(why);
    }
    ended = true;
    sender->send(true);
  }
  common::Task<void> wait() {
    auto rx = *receiver;
    while (!ended)
      if (!co_await rx.changed()) break;
  }
  std::optional<std::string> failure_text() {
    std::lock_guard lock(mutex);
    return failure;
  }

  std::atomic<bool> ended{false};
  std::mutex mutex;
  std::optional<std::string> failure;
  std::optional<common::WatchSender> sender;
  std::optional<common::WatchReceiver> receiver;
};

// Runs `task` on the runtime; the TaskEnd tells when it is over and, for a
// task that threw, why.
std::shared_ptr<TaskEnd> start(common::Runtime& runtime, common::Task<void> task) {
  auto end = std::make_shared<TaskEnd>();
  runtime.spawn([](common::Task<void> t, std::shared_ptr<TaskEnd> e) -> common::Task<void> {
    std::optional<std::string> why;
    try {
      co_await std::move(t);
    } catch (const std::exception& ex) {
      why = ex.what();
    } catch (...) {
      why = "unknown exception";
    }
    e->finish(std::move(why));
  }(std::move(task), end));
  return end;
}

// True once `bound()` holds; false when `end` ends first or the wait runs out.
common::Task<bool> wait_bound(std::function<bool()> bound, std::shared_ptr<TaskEnd> end) {
  for (auto waited = 0ms; waited < kBindWait; waited += kBindPoll) {
    if (bound()) co_return true;
    if (end->ended) co_return bound();
    co_await common::sleep_for(kBindPoll);
  }
  co_return bound();
}

// ---- the relay's transport -------------------------------------------------------

// The node's HTTP intake as the Wendril object runs it, with the end of its
// listener observed: the Wendril object only logs a listener that fails, and
// the start must know.
class ObservedTransport final : public wendril::runtime::Transport {
 public:
  explicit ObservedTransport(std::shared_ptr<wendril::http::HttpTransport> inner) : inner_(std::move(inner)) {}
  std::string id() const override { return inner_->id(); }
  common::Task<wendril::runtime::SendResult> send(std::string destination_key_id,
                                                  std::vector<std::uint8_t> envelope_bytes) override {
    return inner_->send(std::move(destination_key_id), std::move(envelope_bytes));
  }
  common::Task<common::Result<void, wendril::runtime::TransportError>> listen(wendril::runtime::InboundSender inbound,
                                                                              common::WatchReceiver shutdown) override {
    auto keep = inner_;
    auto served = co_await keep->listen(std::move(inbound), std::move(shutdown));
    {
      std::lock_guard lock(mutex_);
      if (!served) listen_error_ = served.error().message();
    }
    listen_ended_ = true;
    co_return served;
  }

  std::uint16_t bound_port() const { return inner_->bound_port(); }
  bool listen_ended() const { return listen_ended_; }
  std::string listen_error() const {
    std::lock_guard lock(mutex_);
    return listen_error_.value_or("listener ended");
  }

 private:
  std::shared_ptr<wendril::http::HttpTransport> inner_;
  std::atomic<bool> listen_ended_{false};
  mutable std::mutex mutex_;
  std::optional<std::string> listen_error_;
};

struct RelayHandle {
  common::WatchSender shutdown;
  std::shared_ptr<TaskEnd> run_task;
};

// Says stop once and waits for `task` to end: a watch keeps a stop sent
// before its loops look at it, so one is enough even mid-start.
common::Task<void> stop_task(common::WatchSender& stop, const std::shared_ptr<TaskEnd>& task) {
  stop.send(true);
  co_await task->wait();
}

// Stops the run task and waits for it.
common::Task<common::Result<void, RelayError>> stop_relay(RelayHandle relay) {
  co_await stop_task(relay.shutdown, relay.run_task);
  if (auto why = relay.run_task->failure_text()) co_return tl::unexpected(RelayError(RelayError::RuntimeTask{*why}));
  co_return common::Result<void, RelayError>{};
}

// The node and the mesh relay keep their Wendril object's queue and
// directory in the engine's SQLite file; nothing is read or built before
// this holds.
common::Result<void, RelayError> require_sqlite(const daskor::engine::EngineCell& engine) {
  if (!daskor::engine::backend_is_sqlite(engine))
    return tl::unexpected(RelayError(RelayError::SqliteRequired{}));
  return {};
}

common::Result<std::shared_ptr<const wendril::runtime::LocalSigner>, RelayError> relay_signer(
    const std::string& key_id, const std::filesystem::path& seed_dir) {
  auto signer = wendril::runtime::LocalSigner::from_seed_dir(seed_dir, key_id);
  if (!signer) return tl::unexpected(RelayError(RelayError::Signer{signer.error().message()}));
  return std::move(*signer);
}

// The role's own Wendril object over the engine's SQLite backend, running.
// Starting the run task is the last step, so a failure leaves nothing running.
common::Result<RelayHandle, RelayError> assemble_relay(const std::shared_ptr<daskor::engine::EngineCell>& engine,
                                                       std::shared_ptr<const wendril::runtime::LocalSigner> signer,
                                                       std::shared_ptr<wendril::runtime::Transport> transport) {
  auto built = Wendril::builder()
                   .directory(wendril::runtime::engine_verify_directory(engine->directory()))
                   .queue(std::make_shared<const daskor::engine::OutboundService>(engine))
                   .signer(std::move(signer))
                   .runtime(engine->runtime())
                   .transport(std::move(transport))
                   .build();
  if (!built) return tl::unexpected(RelayError(RelayError::Wendril{built.error().message()}));
  built->handlers().register_handler(wendril::model::MessageType::AccordEventsBatch, relay_handler(engine));
  auto [stop, watching] = common::make_watch();
  auto run_task = start(*engine->runtime(), [](Wendril w, common::WatchReceiver rx) -> common::Task<void> {
    co_await w.run(std::move(rx));
  }(*built, std::move(watching)));
  return RelayHandle{std::move(stop), std::move(run_task)};
}

// Stops the mesh node and lets go of it on a blocking lane: the stop waits
// for the node's loop, and its TCP server's port is free once this returns.
common::Task<void> release_mesh(common::Runtime& runtime, std::shared_ptr<wendril::telvane::TelvaneTransport> mesh) {
  std::function<void()> stop = [mesh = std::move(mesh)]() mutable {
    mesh->driver()->shutdown();
    mesh.reset();
  };
  co_await runtime.run_blocking(std::move(stop));
}

}  // namespace

// ---- the slot ----------------------------------------------------------------------

struct NodeHandle {
  RelayHandle relay;
  common::WatchSender http_shutdown;
  std::shared_ptr<TaskEnd> http_task;
  SocketAddress api_address;
  SocketAddress relay_address;
};

struct MeshRelayRun {
  SocketAddress listen_addr;
  RelayHandle relay;
  std::shared_ptr<wendril::telvane::TelvaneTransport> mesh;
  std::shared_ptr<common::Runtime> runtime;
};

struct RoleSlot::State {
  std::mutex mutex;
  std::unique_ptr<NodeHandle> node;
  std::unique_ptr<MeshRelayRun> mesh;
  std::shared_ptr<TaskEnd> stopping;  // while a shutdown runs; later ones wait for it
  // The engine's registration of this role's shutdown (0: none yet).
  std::shared_ptr<daskor::engine::RuntimeDependents> dependents;
  std::uint64_t dependent_id = 0;
};

RoleSlot::RoleSlot(std::unique_ptr<NodeHandle> node) : state_(std::make_shared<State>()) {
  state_->node = std::move(node);
}
RoleSlot::RoleSlot(std::unique_ptr<MeshRelayRun> mesh) : state_(std::make_shared<State>()) {
  state_->mesh = std::move(mesh);
}
RoleSlot::~RoleSlot() = default;

std::optional<std::string> RoleSlot::api_address() const {
  std::lock_guard lock(state_->mutex);
  if (!state_->node) return std::nullopt;
  return state_->node->api_address.to_string();
}
std::optional<std::string> RoleSlot::relay_address() const {
  std::lock_guard lock(state_->mutex);
  if (!state_->node) return std::nullopt;
  return state_->node->relay_address.to_string();
}
std::optional<std::string> RoleSlot::ret_listen_address() const {
  std::lock_guard lock(state_->mutex);
  if (!state_->mesh) return std::nullopt;
  return state_->mesh->listen_addr.to_string();
}
bool RoleSlot::running() const {
  std::lock_guard lock(state_->mutex);
  return state_->node || state_->mesh;
}

namespace {

// What one shutdown took out of the slot: the role to stop, or nothing when
// an earlier shutdown already did (this one waited for it to finish).
struct SlotClaim {
  std::shared_ptr<RoleSlot::State> state;
  std::unique_ptr<NodeHandle> node;
  std::unique_ptr<MeshRelayRun> mesh;
  std::shared_ptr<TaskEnd> mine;
  // Lets a later shutdown of the slot go on: it finds the slot empty.
  void done() {
    if (!mine) return;
    std::shared_ptr<daskor::engine::RuntimeDependents> dependents;
    std::uint64_t id = 0;
    {
      std::lock_guard lock(state->mutex);
      state->stopping.reset();
      dependents = std::exchange(state->dependents, nullptr);
      id = state->dependent_id;
    }
    if (dependents) dependents->remove(id);
    mine->finish();
  }
};

enum class RoleKind { node, mesh };

// Has the engine's close shut the role down first, as its handle's shutdown
// would, before the engine's runtime goes.
template <class Error>
void stop_before_engine(RoleSlot& slot, const std::shared_ptr<daskor::engine::EngineCell>& engine,
                        common::Task<common::Result<void, Error>> (*shutdown)(RoleSlot&)) {
  std::weak_ptr<RoleSlot::State> weak = slot.state();
  std::weak_ptr<common::Runtime> runtime = engine->runtime();
  auto dependents = engine->dependents();
  const std::uint64_t id = dependents->add([weak, runtime, shutdown] {
    auto state = weak.lock();
    auto on = runtime.lock();
    if (!state || !on) return;
    RoleSlot view(state);
    try {
      (void)on->block_on(shutdown(view));
    } catch (const std::exception& e) {
      VLOG_WARN("vistrel_core::role", {{"error", std::string(e.what())}}, "role shutdown before the engine's close");
    }
  });
  std::lock_guard lock(slot.state()->mutex);
  slot.state()->dependents = std::move(dependents);
  slot.state()->dependent_id = id;
}

// Takes only a role of `kind`: a shutdown for the other kind leaves the slot
// as it is.
common::Task<SlotClaim> claim_slot(std::shared_ptr<RoleSlot::State> state, RoleKind kind) {
  SlotClaim claim{state, nullptr, nullptr, nullptr};
  std::shared_ptr<TaskEnd> earlier;
  {
    std::lock_guard lock(state->mutex);
    if (state->stopping) {
      earlier = state->stopping;
    } else if (kind == RoleKind::node ? state->node != nullptr : state->mesh != nullptr) {
      claim.node = std::move(state->node);
      claim.mesh = std::move(state->mesh);
      claim.mine = state->stopping = std::make_shared<TaskEnd>();
    }
  }
  if (earlier) co_await earlier->wait();
  co_return claim;
}

}  // namespace

// ---- relay and node ------------------------------------------------------------------

namespace relay {

common::Task<common::Result<void, RelayError>> run(Wendril wendril,
                                                   std::shared_ptr<daskor::engine::EngineCell> engine) {
  // A second registration would silently replace the first one's engine.
  if (wendril.handlers().handler_for(wendril::model::MessageType::AccordEventsBatch))
    co_return tl::unexpected(RelayError(RelayError::Wendril{
        "a handler for AccordEventsBatch is already registered on this Wendril object"}));
  wendril.handlers().register_handler(wendril::model::MessageType::AccordEventsBatch, relay_handler(std::move(engine)));
  co_return common::Result<void, RelayError>{};
}

}  // namespace relay

namespace node {

common::Task<common::Result<std::shared_ptr<RoleSlot>, NodeError>> run(NodeConfig config) {
  using Failed = tl::unexpected<NodeError>;
  auto relay_failed = [](RelayError e) { return Failed(NodeError(NodeError::Relay{std::move(e)})); };
  const auto& engine = config.engine;
  if (auto sqlite = require_sqlite(*engine); !sqlite) co_return relay_failed(std::move(sqlite).error());
  if (config.listen_addr.port == 65535)
    co_return relay_failed(RelayError(RelayError::Transport{
        fmt::format("listen port 65535 leaves no port after it for the relay ({})", config.listen_addr.to_string())}));
  const SocketAddress relay_address{config.listen_addr.ip, static_cast<std::uint16_t>(config.listen_addr.port + 1)};

  wendril::http::HttpTransportConfig transport_config;
  transport_config.listen_addr = relay_address;
  for (const auto& key : config.upstream) transport_config.peer_urls.emplace(key, std::string());
  transport_config.timeout = kRelayRequestTimeout;
  auto signer = relay_signer(config.key_id, config.seed_dir);
  if (!signer) co_return relay_failed(std::move(signer).error());
  auto http = wendril::http::HttpTransport::create(std::move(transport_config));
  if (!http) co_return relay_failed(RelayError(RelayError::Transport{http.error().message()}));
  auto observed = std::make_shared<ObservedTransport>(*http);

  auto relay = assemble_relay(engine, std::move(*signer), observed);
  if (!relay) co_return relay_failed(std::move(relay).error());
  // Made outside the co_await expressions: g++ 12 destroys twice a
  // capturing lambda made inside one.
  std::function<bool()> relay_bound = [observed] { return observed->bound_port() != 0 || observed->listen_ended(); };
  const bool relay_listening = co_await wait_bound(std::move(relay_bound), relay->run_task);
  if (!relay_listening || observed->bound_port() == 0) {
    std::string why = observed->listen_ended() ? observed->listen_error()
                                               : fmt::format("{} did not bind in time", relay_address.to_string());
    (void)co_await stop_relay(std::move(*relay));
    co_return relay_failed(RelayError(RelayError::Transport{std::move(why)}));
  }

  NodeApiState state;
  state.api_root = config.api_root;
  state.peer_acl = std::make_shared<const std::vector<std::string>>(config.peer_acl);
  state.engine = engine;
  state.directory = wendril::runtime::engine_verify_directory(engine->directory());
  state.orvel_calibration_version = config.orvel_calibration_version;
  wendril::http::ServeOptions options;
  options.routes.push_back({"*", "*", read_api_router(std::move(state))});
  auto status = std::make_shared<wendril::http::ServeStatus>();
  options.status = status;
  auto [http_stop, http_watch] = common::make_watch();
  auto serve_error = std::make_shared<std::optional<std::string>>();
  auto http_task = start(*engine->runtime(),
                         [](SocketAddress at, wendril::http::ServeOptions o, common::WatchReceiver rx,
                            std::shared_ptr<std::optional<std::string>> error) -> common::Task<void> {
                           auto served = co_await wendril::http::serve_http(at, std::move(o), std::move(rx));
                           if (!served) *error = served.error().text;
                           // Said once per node whose listener was bound.
                           if (served || served.error().stage != wendril::http::ServeError::Stage::bind)
                             VLOG_INFO(kNodeLogTarget, {{"listen_addr", at.to_string()}}, "node read API stopped");
                         }(config.listen_addr, std::move(options), std::move(http_watch), serve_error));
  std::function<bool()> api_bound = [status] { return status->port.load() != 0; };
  const bool api_listening = co_await wait_bound(std::move(api_bound), http_task);
  if (!api_listening) {
    co_await stop_task(http_stop, http_task);
    (void)co_await stop_relay(std::move(*relay));
    std::string why = serve_error->value_or(
        http_task->failure_text().value_or(fmt::format("{} did not bind in time", config.listen_addr.to_string())));
    co_return Failed(NodeError(NodeError::Listen{std::move(why)}));
  }

  VLOG_INFO(kNodeLogTarget, {{"listen_addr", config.listen_addr.to_string()}}, "node read API listening");
  auto handle = std::make_unique<NodeHandle>(
      NodeHandle{std::move(*relay), std::move(http_stop), std::move(http_task), config.listen_addr, relay_address});
  auto slot = std::make_shared<RoleSlot>(std::move(handle));
  stop_before_engine(*slot, engine, &node::shutdown);
  co_return slot;
}

common::Task<common::Result<void, NodeError>> shutdown(RoleSlot& slot) {
  auto claim = co_await claim_slot(slot.state(), RoleKind::node);
  if (!claim.node) {
    claim.done();
    co_return common::Result<void, NodeError>{};
  }
  // The read API stops first: open requests finish, then the relay goes.
  co_await stop_task(claim.node->http_shutdown, claim.node->http_task);
  auto stopped = co_await stop_relay(std::move(claim.node->relay));
  claim.done();
  if (!stopped) co_return tl::unexpected(NodeError(NodeError::Relay{std::move(stopped).error()}));
  co_return common::Result<void, NodeError>{};
}

}  // namespace node

namespace ret_relay {

namespace {
constexpr std::chrono::milliseconds kAnnounceInterval = 300s;
}

common::Task<common::Result<RetRelayHandle, RelayError>> run(RetRelayConfig config) {
  using Failed = tl::unexpected<RelayError>;
  const auto engine = config.engine;
  if (auto sqlite = require_sqlite(*engine); !sqlite) co_return Failed(std::move(sqlite).error());
  // Before the mesh transport: its start creates the identity file.
  auto signer = relay_signer(config.key_id, config.seed_dir);
  if (!signer) co_return Failed(std::move(signer).error());

  wendril::host::MeshTransportParts parts;
  parts.identity_path = config.ret_identity_path;
  parts.listen = {config.ret_listen_addr.ip, config.ret_listen_addr.port};
  auto bootstrap = wendril::host::distinct_bootstrap_peers(config.ret_bootstrap_peers);
  if (!bootstrap) co_return Failed(RelayError(RelayError::Transport{bootstrap.error().message()}));
  for (const auto& peer : *bootstrap) parts.bootstrap.push_back({peer.ip, peer.port});
  parts.announce_interval = kAnnounceInterval;
  parts.signer = *signer;
  parts.runtime = engine->runtime();
  parts.directory = engine->directory();
  parts.deny_list = engine->transport_services().deny_list;
  // The node's start blocks (it binds and connects): off the workers. A
  // void job, as the release is, so the exported lane gains no new member.
  std::optional<common::Result<std::shared_ptr<wendril::telvane::TelvaneTransport>, wendril::runtime::TransportError>>
      made;
  std::function<void()> build = [&made, parts = std::move(parts)]() mutable {
    made.emplace(wendril::host::build_mesh_transport(std::move(parts)));
  };
  co_await engine->runtime()->run_blocking(std::move(build));
  auto& mesh = *made;
  if (!mesh) co_return Failed(RelayError(RelayError::Transport{mesh.error().message()}));

  RetRelayHandle handle;
  handle.ret_listen_addr = config.ret_listen_addr;
  const auto& keys = (*mesh)->transport_public_key();
  std::copy(keys.begin(), keys.begin() + 32, handle.transport_x25519_pubkey.begin());
  std::copy(keys.begin() + 32, keys.end(), handle.transport_ed25519_pubkey.begin());
  handle.dest_hash = (*mesh)->destination_hash();

  auto relay = assemble_relay(engine, std::move(*signer), *mesh);
  if (!relay) {
    co_await release_mesh(*engine->runtime(), std::move(*mesh));
    co_return Failed(std::move(relay).error());
  }
  handle.relay = std::make_shared<RoleSlot>(std::make_unique<MeshRelayRun>(
      MeshRelayRun{config.ret_listen_addr, std::move(*relay), std::move(*mesh), engine->runtime()}));
  stop_before_engine(*handle.relay, engine, &ret_relay::shutdown);
  co_return handle;
}

common::Task<common::Result<void, RelayError>> shutdown(RoleSlot& slot) {
  auto claim = co_await claim_slot(slot.state(), RoleKind::mesh);
  if (!claim.mesh) {
    claim.done();
    co_return common::Result<void, RelayError>{};
  }
  auto stopped = co_await stop_relay(std::move(claim.mesh->relay));
  // The run loop's end leaves the node up while anything holds the
  // transport; stopping it here frees its port now.
  co_await release_mesh(*claim.mesh->runtime, std::move(claim.mesh->mesh));
  claim.done();
  co_return std::move(stopped);
}

}  // namespace ret_relay

}  // namespace vistrel_core::role

VISTREL_FRAME_DELETE_WARNING_ON
