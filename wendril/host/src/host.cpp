#include "wendril/host/host.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/display_text.hpp"
#include "common/encoding.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "common/watch.hpp"
#include "daskor/content/blob_body.hpp"
#include "daskor/engine/engine_cell.hpp"
#include "daskor/engine/local_signer.hpp"
#include "daskor/engine/outbound_service.hpp"
#include "daskor/errors.hpp"
#include "daskor/rules/text_bounds.hpp"
#include "telvane_std/driver/driver.hpp"
#include "wendril/ffi/c_abi/slot.hpp"
#include "wendril/host/calls.hpp"
#include "wendril/host/mesh.hpp"
#include "wendril/http/transports.hpp"
#include "wendril/model/content.hpp"
#include "wendril/runtime/handlers.hpp"
#include "wendril/runtime/identity.hpp"
#include "wendril/runtime/verify_directory.hpp"
#include "wendril/runtime/wendril.hpp"
#include "wendril/telvane/telvane_transport.hpp"

namespace wendril::host {

namespace {

constexpr std::string_view kLog = "wendril::host";

// Why a certificate its operator brings would not admit this node where
// peers judge it by its directory key (their mutual TLS, their clients of its
// server): it must carry the engine's federation key and name its key id.
// None when it does; the file's own failures are the transport's to report.
std::optional<std::string> why_not_the_federation_key(const std::string& path,
                                                      const daskor::engine::LocalSigner& local) {
  auto chain = http::load_cert_chain(path);
  if (!chain || chain->empty()) return std::nullopt;
  auto identity = http::read_federation_cert(http::CertHolder::server, chain->front());
  if (!identity) return identity.error().message();
  if (identity->name != local.key_id())
    return fmt::format("its CN {} is not the engine's key id {}", common::debug_quoted(identity->name),
                       common::debug_quoted(local.key_id()));
  if (identity->ed25519_key != local.public_key())
    return fmt::format("its key {} is not the engine's federation key {}",
                       common::base64_encode(identity->ed25519_key), common::base64_encode(local.public_key()));
  return std::nullopt;
}

using common::OperationError;
OperationError value_error(std::string text) { return OperationError::InvalidInput{std::move(text)}; }
OperationError runtime_error(std::string text) { return OperationError::Failed{std::move(text)}; }

common::Result<runtime::AgentMode, OperationError> agent_mode_of(const std::string& text) {
  if (text == "client") return runtime::AgentMode::client;
  if (text == "proxy") return runtime::AgentMode::proxy;
  if (text == "server") return runtime::AgentMode::server;
  return tl::unexpected(value_error(fmt::format("agent_mode must be one of 'client'/'proxy'/'server', got {}", quoted_text(text))));
}

common::Result<verification::HybridPolicy, OperationError> hybrid_policy_of(const HostSettings& s) {
  const std::string& p = s.hybrid_policy;
  if (p == "strict" || p == "Strict") return verification::HybridPolicy::strict();
  if (p == "soft" || p == "soft_freshness" || p == "SoftFreshness")
    return verification::HybridPolicy::soft_freshness(
        verification::HybridDuration::from_secs(s.soft_freshness_window_seconds));
  if (p == "ed25519_fallback" || p == "Ed25519Fallback" || p == "fallback")
    return verification::HybridPolicy::ed25519_fallback();
  return tl::unexpected(value_error(fmt::format(
      "unknown hybrid_policy {}; expected one of \"strict\" / \"soft\" / \"ed25519_fallback\"", quoted_text(p))));
}

struct ParsedAddresses {
  http::SocketAddress listen;
  std::vector<http::SocketAddress> bootstrap;
};

common::Result<ParsedAddresses, OperationError> parse_addresses(const HostSettings& s) {
  ParsedAddresses out;
  auto listen = http::parse_socket_address(s.listen_addr);
  if (!listen) return tl::unexpected(value_error(fmt::format("listen_addr parse: {}", listen.error().message())));
  out.listen = *listen;
  std::vector<http::SocketAddress> peers;
  for (const auto& entry : s.bootstrap_peers) {
    auto peer = http::parse_socket_address(entry);
    if (!peer)
      return tl::unexpected(
          value_error(fmt::format("bootstrap_peers entry {} parse: {}", quoted_text(entry), peer.error().message())));
    peers.push_back(*peer);
  }
  auto distinct = distinct_bootstrap_peers(peers);
  if (!distinct) return tl::unexpected(value_error(distinct.error().message()));
  out.bootstrap = std::move(*distinct);
  return out;
}

// A path the system would cut at a NUL, or one longer than any path.
common::Result<void, OperationError> check_path(std::string_view name, const std::optional<std::string>& path) {
  if (!path) return {};
  if (auto refusal = daskor::rules::text_refusal(fmt::format("{}_path", name), *path))
    return tl::unexpected(value_error(std::move(*refusal)));
  return {};
}

common::Result<std::optional<http::HttpsInitParams>, OperationError> https_params(const HostSettings& s) {
  auto params = http::HttpsInitParams::parse(s.https_listen_addr, s.https_tls_cert_path, s.https_tls_key_path,
                                            s.https_mtls_required, s.https_bearer_secret, s.https_dev_self_signed);
  if (!params) return tl::unexpected(value_error(params.error().message()));
  // A listener needs a certificate: a pair of paths or the development pair.
  if (*params && !(*params)->tls_cert_path && !(*params)->dev_self_signed)
    return tl::unexpected(value_error(
        "https_listen_addr needs a certificate: give https_tls_cert_path and https_tls_key_path, or set "
        "https_dev_self_signed=True"));
  return std::move(*params);
}

// The engine's one host, by its directory (one per engine cell).
struct Registry {
  std::mutex mutex;
  std::map<const void*, std::weak_ptr<Host>> hosts;
};
Registry& registry() {
  static Registry r;
  return r;
}

// What an operator does for a start that the directory refused because it
// holds one of the canonical peers otherwise than its entry gives it: the
// first peer, in list order, whose stored key or live peer row differs from
// its entry (none when the rows moved meanwhile, under another engine).
common::Task<std::optional<std::string>> conflict_mend(const daskor::engine::DirectoryService& directory,
                                                       const std::vector<CanonicalBootstrapPeer>& peers) {
  for (const auto& peer : peers) {
    const std::string key_id = common::debug_quoted(peer.key_id);
    auto key = co_await directory.lookup_public_key(peer.key_id);
    if (key && *key && (*key)->pubkey_ed25519_base64 != peer.pubkey_ed25519_base64)
      co_return fmt::format(
          "the directory holds another Ed25519 key for {0} ({1}) than its canonical_bootstrap_peers entry gives "
          "({2}); if the peer made new keys, put its new signed record in the row's place first "
          "(engine.put_public_key(json.dumps({{\"record\": record}}), replace=True)), then start with the entry of "
          "its new key",
          key_id, common::shown_echo((*key)->pubkey_ed25519_base64), common::shown_echo(peer.pubkey_ed25519_base64));
    auto row = co_await directory.peer_metadata_for(peer.key_id);
    if (row && *row && !(*row)->removed_at && (*row)->transport_identity != peer.transport_hint)
      co_return fmt::format(
          "the directory holds the peer {0} under another transport_hint (its URL) than its "
          "canonical_bootstrap_peers entry gives; if the peer moved, let its peer row go first with "
          "engine.remove_peer_record({0}, False), which keeps its key and drops its alias, trust, notes and "
          "policy (set them again once started), then start with the new entry (docs/peers.md)",
          key_id);
  }
  co_return std::nullopt;
}

// The canonical peers written into the directory whole: every peer is judged
// before any is written, and a refusal of one leaves none of them behind. A
// refusal because the directory holds a peer otherwise names the mend.
common::Task<common::Result<void, OperationError>> reseed(daskor::engine::DirectoryService directory,
                                                          std::vector<CanonicalBootstrapPeer> peers) {
  std::vector<daskor::engine::DirectoryService::PeerSeed> seeds;
  seeds.reserve(peers.size());
  for (const auto& peer : peers) {
    daskor::engine::DirectoryService::PeerSeed seed;
    seed.key_id = peer.key_id;
    seed.pubkey_ed25519_base64 = peer.pubkey_ed25519_base64;
    seed.identity_type = "agent";
    seed.transport_identity = peer.transport_hint;
    if (!peer.alias.empty()) seed.alias = peer.alias;
    seed.notes = peer.description;
    seeds.push_back(std::move(seed));
  }
  auto added = co_await directory.add_peers(std::move(seeds));
  if (!added) {
    const daskor::FederationError& e = added.error();
    std::string text = fmt::format("reseed_canonical_bootstrap_peers: {} (kind={})", e.message(), e.kind());
    if (e.is<daskor::FederationError::Conflict>()) {
      if (auto mend = co_await conflict_mend(directory, peers)) text += fmt::format(": {}", *mend);
    }
    co_return tl::unexpected(runtime_error(std::move(text)));
  }
  co_return common::Result<void, OperationError>{};
}

// Answers a peer's ContentFetch from the engine's blob store: the bytes of a
// blob held inline, otherwise a miss (a body held elsewhere or in chunks is
// not served through the transport).
runtime::ErasedHandler content_fetch_answerer(std::shared_ptr<const daskor::engine::HeldContentService> held_content) {
  return [held_content](model::WendrilEnvelope envelope, runtime::InboundContext context,
                        runtime::Wendril w) -> common::Task<runtime::HandlerResult> {
    auto request = model::read_content_fetch(envelope.body);
    if (!request)
      co_return runtime::HandlerResult(tl::unexpected(model::HandlerError(
          model::handler_error::SchemaInvalid{fmt::format("ContentFetch body: {}", request.error().message())})));
    auto held = co_await held_content->get_blob(request->sha256);
    if (!held)
      co_return runtime::HandlerResult(tl::unexpected(
          model::HandlerError(model::handler_error::Storage{fmt::format("get_blob: {}", held.error().message())})));
    std::optional<common::Result<runtime::SendOutcome, model::WendrilError>> sent;
    if (*held && std::holds_alternative<daskor::content::InlineBytes>(**held)) {
      model::ContentBody body{request->sha256, std::get<daskor::content::InlineBytes>(**held), std::nullopt};
      sent = co_await w.send_envelope(context.sender_key_id, model::MessageType::ContentBody, model::to_value(body),
                                      std::nullopt);
    } else {
      model::ContentMiss miss{request->sha256, model::MissReason::NotHeld};
      sent = co_await w.send_envelope(context.sender_key_id, model::MessageType::ContentMiss, model::to_value(miss),
                                      std::nullopt);
    }
    if (!*sent)
      co_return runtime::HandlerResult(tl::unexpected(
          model::HandlerError(model::handler_error::Storage{fmt::format("content answer: {}", sent->error().message())})));
    co_return runtime::HandlerResult(std::vector<std::uint8_t>{});
  };
}

// The mesh transport over the engine's directory and deny-list: it roots a
// peer's announce through the directory's provenance chains and signs its
// own announces' attestation with the federation key. Blocks while the mesh
// node starts (the caller is off the runtime's workers).
struct MeshParts {
  const HostSettings& settings;
  const ParsedAddresses& addresses;
  std::shared_ptr<const runtime::LocalSigner> signer;
  verification::HybridPolicy policy;
  const EngineParts& engine;
  std::shared_ptr<runtime::EventBus> events;
};

common::Result<std::shared_ptr<telvane::TelvaneTransport>, OperationError> mesh_transport_for(const MeshParts& in) {
  MeshTransportParts parts;
  parts.identity_path = in.settings.identity_path;
  for (const auto& peer : in.addresses.bootstrap) parts.bootstrap.push_back({peer.ip, peer.port});
  parts.listen = {in.addresses.listen.ip, in.addresses.listen.port};
  // Seconds beyond what milliseconds hold are as good as never.
  constexpr std::uint64_t kMaxSeconds = std::chrono::milliseconds::max().count() / 1000;
  parts.announce_interval = std::chrono::seconds(std::min(in.settings.announce_interval_seconds, kMaxSeconds));
  parts.local_epoch = in.settings.local_epoch;
  parts.signer = in.signer;
  parts.policy = in.policy;
  parts.runtime = in.engine.runtime;
  parts.directory = in.engine.directory;
  parts.deny_list = in.engine.services.deny_list;
  parts.events = in.events;
  auto made = build_mesh_transport(std::move(parts));
  if (!made) return tl::unexpected(runtime_error(fmt::format("TelvaneTransport::new: {}", made.error().message())));
  return std::move(*made);
}

}  // namespace

common::Result<void, OperationError> check_settings(const HostSettings& s) {
  if (auto checked = check_path("identity", s.identity_path); !checked) return checked;
  // An empty path would put the new identity's files in the working folder.
  if (s.identity_path.empty() && !s.disable_telvane)
    return tl::unexpected(value_error("identity_path is empty: give the file that keeps the mesh identity"));
  if (auto checked = check_path("https_tls_cert", s.https_tls_cert_path); !checked) return checked;
  if (auto checked = check_path("https_tls_key", s.https_tls_key_path); !checked) return checked;
  auto https = https_params(s);
  if (!https) return tl::unexpected(std::move(https.error()));
  if (!*https && s.disable_telvane)
    return tl::unexpected(value_error(
        "disable_telvane=True requires https_listen_addr to be set (a Wendril object with no transports cannot "
        "send or receive)"));
  if (auto mode = agent_mode_of(s.agent_mode); !mode) return tl::unexpected(std::move(mode.error()));
  if (auto policy = hybrid_policy_of(s); !policy) return tl::unexpected(std::move(policy.error()));
  struct Range {
    std::string_view name;
    std::uint64_t value, most;
  };
  for (const Range& r : {Range{"replay_window_seconds", s.replay_window_seconds, 86400},
                         Range{"replay_cache_capacity", s.replay_cache_capacity, 20'000'000},
                         Range{"handled_ledger_capacity", s.handled_ledger_capacity, 1'000'000'000},
                         Range{"durable_ack_timeout_seconds", s.durable_ack_timeout_seconds, 86400}})
    if (r.value < 1 || r.value > r.most)
      return tl::unexpected(value_error(fmt::format("{} must be 1 to {}, got {}", r.name, r.most, r.value)));
  return {};
}

// ---- Host -----------------------------------------------------------------------

struct Host::State {
  pid_t pid = ::getpid();  // a forked child has none of the runtime's threads
  std::shared_ptr<common::Runtime> runtime;
  std::shared_ptr<const runtime::Wendril> wendril;
  std::shared_ptr<http::HttpsTransport> https;
  std::shared_ptr<telvane::TelvaneTransport> mesh;
  // The directory's telling of replaced key rows, at which the mesh's rooted
  // peers and the HTTPS connections authenticated under the old keys are
  // forgotten at once (none without either transport).
  std::shared_ptr<void> key_rows_replaced;
  HostSettings settings;
  std::optional<common::WatchSender> stop;
  // The engine's registration of this host's close (0: none).
  std::shared_ptr<daskor::engine::RuntimeDependents> dependents;
  std::uint64_t dependent_id = 0;

  std::mutex mutex;
  std::condition_variable ended_cv;
  bool ended = false;   // the run loop returned
  bool closed = false;  // the stop was sent
  ClosedBy closed_by = ClosedBy::host;  // once closed

  // The callers' waits registered (CallWait), and whether the close has
  // ended them (later ones end as they register).
  std::mutex waits_mutex;
  Host::CallWait* waits = nullptr;
  std::optional<ClosedBy> waits_ended;  // under waits_mutex

  // Fails every registered wait (and those registered later) with the
  // cause, and cancels their tasks.
  void end_waits(ClosedBy by) {
    std::lock_guard lock(waits_mutex);
    if (waits_ended) return;
    waits_ended = by;
    for (Host::CallWait* wait = waits; wait != nullptr; wait = wait->next_) end_wait(*wait->waiter_, by);
  }
  static void end_wait(common::detail::TaskWaiter& waiter, ClosedBy by) {
    waiter.fail(std::make_exception_ptr(ClosedDuringCall(by)));
    waiter.cancel_task();
  }
};

void Host::add_wait(CallWait& wait) {
  State& state = *wait.state_;
  std::lock_guard lock(state.waits_mutex);
  if (state.waits_ended) {
    State::end_wait(*wait.waiter_, *state.waits_ended);
    return;
  }
  wait.next_ = state.waits;
  if (wait.next_ != nullptr) wait.next_->previous_ = &wait;
  state.waits = &wait;
  wait.linked_ = true;
}

void Host::remove_wait(CallWait& wait) noexcept {
  if (!wait.linked_) return;
  State& state = *wait.state_;
  std::lock_guard lock(state.waits_mutex);
  if (wait.previous_ != nullptr) {
    wait.previous_->next_ = wait.next_;
  } else {
    state.waits = wait.next_;
  }
  if (wait.next_ != nullptr) wait.next_->previous_ = wait.previous_;
}

namespace {

// Waits until the HTTPS listener of a host being started has bound its
// address, or says why it could not.
common::Result<void, std::string> wait_listening(Host::State& state) {
  constexpr auto kBindLimit = std::chrono::seconds(10);
  const auto deadline = std::chrono::steady_clock::now() + kBindLimit;
  for (;;) {
    if (state.https->bound_port() != 0) return {};
    if (auto failure = state.https->listen_failure()) return tl::unexpected(std::move(*failure));
    {
      std::lock_guard lock(state.mutex);
      if (state.ended) return tl::unexpected(std::string("the run loop ended before the listener bound"));
    }
    if (std::chrono::steady_clock::now() >= deadline)
      return tl::unexpected(fmt::format("did not bind within {} s", kBindLimit.count()));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

Host::~Host() {
  if (!state_) return;
  if (state_->runtime && state_->runtime->on_runtime_thread()) {
    // Cannot wait here: the stop reaches the loop, which ends on its own.
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->closed && state_->stop) state_->stop->send(true);
      state_->closed = true;
    }
    state_->end_waits(ClosedBy::host);
    return;
  }
  close();
}

const std::shared_ptr<const runtime::Wendril>& Host::wendril() const { return state_->wendril; }
const HostSettings& Host::settings() const { return state_->settings; }
std::uint16_t Host::https_port() const { return state_->https ? state_->https->bound_port() : 0; }

bool Host::closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

std::optional<ClosedBy> Host::closed_by() const {
  std::lock_guard lock(state_->mutex);
  if (!state_->closed) return std::nullopt;
  return state_->closed_by;
}

namespace {

void close_host(Host::State& state, ClosedBy by) {
  if (state.pid != ::getpid()) return;  // nothing runs here to stop or wait for
  std::unique_lock lock(state.mutex);
  const bool closing = !state.closed;
  if (closing) state.closed_by = by;
  state.closed = true;
  const ClosedBy cause = state.closed_by;
  lock.unlock();
  // The calls waiting on this host end first, in the close's own words: none
  // waits for its peer, nor for the run loop's grace, nor ends in what a
  // transport says of its own stop (the mesh node's ends the sends waiting
  // on it) before its wait was told of the close.
  state.end_waits(cause);
  lock.lock();
  if (closing && state.stop) state.stop->send(true);
  // run() returns within its grace; a little more for the task to unwind.
  const auto limit = state.wendril->config().shutdown_grace + std::chrono::seconds(2);
  state.ended_cv.wait_for(lock, limit, [&] { return state.ended; });
  lock.unlock();
  // The mesh node outlives its listen loop while anything holds the Wendril
  // object; stopping it frees its addresses for a host started after this.
  if (state.mesh) state.mesh->driver()->shutdown();
  if (state.dependents) state.dependents->remove(state.dependent_id);
}

}  // namespace

void Host::close() { close_host(*state_, ClosedBy::host); }

void close_all_hosts() {
  std::vector<std::shared_ptr<Host>> live;
  {
    std::lock_guard lock(registry().mutex);
    for (auto& [key, weak] : registry().hosts)
      if (auto host = weak.lock()) live.push_back(std::move(host));
  }
  for (auto& host : live) host->close();
}

EngineParts engine_parts_of(const daskor::engine::EngineCell& cell) {
  return EngineParts{.runtime = cell.runtime(),
                     .directory = cell.directory(),
                     .outbound = std::make_shared<const daskor::engine::OutboundService>(cell.outbound()),
                     .services = cell.transport_services(),
                     .local_signer = cell.local_signer(),
                     .dependents = cell.dependents()};
}

common::Result<std::shared_ptr<Host>, common::OperationError> start_host(EngineParts parts, HostSettings settings) {
  if (auto checked = check_settings(settings); !checked) return tl::unexpected(std::move(checked.error()));
  const daskor::engine::TransportServices& services = parts.services;
  if (!parts.runtime || !parts.directory || !parts.outbound || !services.deny_list ||
      !services.detection_events || !services.trust || !services.held_content)
    return tl::unexpected(value_error("start_host: the engine's runtime, directory and services are required"));
  if (!parts.local_signer)
    return tl::unexpected(value_error(
        "init_wendril_runtime needs an engine with a local Ed25519 identity (construct daskor.Engine with "
        "local_key_id and local_key_path): envelopes are signed with it, never with the platform signer"));

  auto& reg = registry();
  std::lock_guard reg_lock(reg.mutex);
  const void* engine_key = parts.directory->identity();
  if (auto it = reg.hosts.find(engine_key); it != reg.hosts.end()) {
    if (auto live = it->second.lock(); live && !live->closed()) {
      if (live->settings() == settings) return live;
      return tl::unexpected(value_error(
          "init_wendril_runtime: this engine already runs a Wendril object with other settings (close it first)"));
    }
  }

  auto addresses = parse_addresses(settings);
  if (!addresses) return tl::unexpected(std::move(addresses.error()));
  auto https = https_params(settings);
  if (!https) return tl::unexpected(std::move(https.error()));
  auto mode = agent_mode_of(settings.agent_mode);
  auto policy = hybrid_policy_of(settings);

  auto signer = runtime::LocalSigner::from_engine(parts.local_signer);
  if (!signer) return tl::unexpected(runtime_error(fmt::format("envelope signer: {}", signer.error().message())));
  // A peer under the engine's own key id would put a foreign key where the
  // engine's signatures are checked.
  for (const auto& peer : settings.canonical_bootstrap_peers)
    if (peer.key_id == (*signer)->key_id())
      return tl::unexpected(value_error(fmt::format(
          "canonical_bootstrap_peers[{}]: names this engine's own key id; a peer cannot stand under it",
          quoted_text(peer.key_id))));

  if (!settings.canonical_bootstrap_peers.empty()) {
    auto seeded = parts.runtime->block_on(reseed(*parts.directory, settings.canonical_bootstrap_peers));
    if (!seeded) return tl::unexpected(std::move(seeded.error()));
  }
  auto verify = runtime::engine_verify_directory(*parts.directory);

  runtime::WendrilConfig config;
  config.hybrid_policy = *policy;
  config.apply_agent_mode(*mode);
  if (settings.disk_budget_bytes) config.disk_budget_bytes = *settings.disk_budget_bytes;
  if (settings.trust_recursion_depth) config.trust_recursion_depth = *settings.trust_recursion_depth;
  config.replay_window_seconds = settings.replay_window_seconds;
  config.replay_cache_capacity = settings.replay_cache_capacity;
  config.handled_ledger_capacity = settings.handled_ledger_capacity;
  config.acknowledge_texts_without_message_id = settings.acknowledge_texts_without_message_id;
  // A shorter acknowledgement wait is worth as much only when the sweep that
  // ends it runs that often (the row then goes again after its back-off).
  const auto ack_timeout = static_cast<std::int64_t>(settings.durable_ack_timeout_seconds);
  config.durable_ack_timeout_seconds = ack_timeout;
  config.sweep_ack_timeouts_interval =
      std::min(config.sweep_ack_timeouts_interval, std::chrono::milliseconds(ack_timeout * 1000 / 2));

  auto events = runtime::EventBus::create(config.event_channel_capacity);
  if (!events) return tl::unexpected(runtime_error(events.error().as<model::wendril_error::Config>().detail));
  auto reachability =
      std::make_shared<runtime::ReachabilityTracker>(config.reachability_window_seconds, config.reachability_max_keys);

  auto state = std::make_shared<Host::State>();
  state->runtime = parts.runtime;
  std::shared_ptr<telvane::TelvaneTransport> mesh;
  if (!settings.disable_telvane) {
    auto built = mesh_transport_for(MeshParts{settings, *addresses, *signer, *policy, parts, *events});
    if (!built) return tl::unexpected(std::move(built.error()));
    mesh = std::move(*built);
    state->mesh = mesh;
  }
  if (*https) {
    const http::HttpsInitParams& p = **https;
    http::HttpServerConfig server;
    http::HttpClientOptions client;
    if (p.dev_self_signed) {
      const bool unspecified = p.listen_addr.ip == "0.0.0.0" || p.listen_addr.ip == "::";
      const std::string host_name = unspecified ? "localhost" : p.listen_addr.ip;
      // The pair carries the federation key itself, so that mutual TLS
      // admits this node by its directory key. It stays in memory: no copy
      // of the key is left on disk, whatever ends the process.
      common::Result<std::shared_ptr<const http::PemIdentity>, http::TransportError> pair =
          tl::unexpected(http::TransportError(model::transport_error::Config{"no seed"}));
      auto seeded = parts.local_signer->with_seed([&](std::span<const std::uint8_t, 32> seed) {
        pair = http::mint_dev_self_signed_pair((*signer)->key_id(), host_name, seed);
      });
      if (!seeded) return tl::unexpected(runtime_error(fmt::format("mint_dev_self_signed_pair: {}", seeded.error().message())));
      if (!pair) return tl::unexpected(runtime_error(fmt::format("mint_dev_self_signed_pair: {}", pair.error().message())));
      server.tls_identity = *pair;
      client.client_identity = *pair;
    } else {
      if (auto why = why_not_the_federation_key(*p.tls_cert_path, *parts.local_signer))
        VLOG_WARN(kLog,
                  {{"event", "wendril.https.certificate_not_federation_key"},
                   {"certificate", *p.tls_cert_path},
                   {"key_id", parts.local_signer->key_id()},
                   {"why", *why}},
                  "https_tls_cert_path does not carry this engine's federation key: peers that admit clients by "
                  "mutual TLS, or judge servers by their directory keys, refuse this node; give a certificate of "
                  "the federation key that names its key id (docs/transport-https.md)");
      server.tls_cert_path = *p.tls_cert_path;
      server.tls_key_path = *p.tls_key_path;
      // This node's certificate is its client identity too.
      client.client_cert = *p.tls_cert_path;
      client.client_key = *p.tls_key_path;
    }
    server.listen_addr = p.listen_addr;
    server.directory = verify;
    server.mtls_required = p.mtls_required;
    server.dev_self_signed = p.dev_self_signed;
    if (p.bearer_secret) server.bearer = http::BearerAuth{std::nullopt, verify};
    // Peers' servers are judged by their directory keys when identities are
    // federation keys.
    if (p.dev_self_signed || p.mtls_required) client.server_directory = verify;
    std::vector<http::BootstrapPeer> hints;
    for (const auto& peer : settings.canonical_bootstrap_peers) hints.push_back({peer.key_id, peer.transport_hint});
    auto transport = http::HttpsTransport::create(server, client, http::https_peer_urls(hints));
    if (!transport) return tl::unexpected(runtime_error(fmt::format("HttpsTransport::new: {}", transport.error().message())));
    state->https = *transport;
  }
  if (parts.directory && (mesh || state->https))
    state->key_rows_replaced = parts.directory->on_key_row_replaced(
        [mesh_held = std::weak_ptr<telvane::TelvaneTransport>(mesh),
         https_held = std::weak_ptr<http::HttpsTransport>(state->https)](const std::string& key_id) {
          if (auto held = mesh_held.lock()) held->forget_rooted_peer(key_id);
          if (auto held = https_held.lock()) held->forget_peer(key_id);
        });

  std::vector<std::string> canonical_ids;
  for (const auto& peer : settings.canonical_bootstrap_peers) canonical_ids.push_back(peer.key_id);
  auto builder = runtime::Wendril::builder()
                     .directory(verify)
                     .directory_service(*parts.directory)
                     .queue(parts.outbound)
                     .signer(*signer)
                     .federation_signer(*signer)
                     .event_bus(*events)
                     .reachability(reachability)
                     .detection_events(services.detection_events)
                     .trust_scoring(services.trust)
                     .deny_list(services.deny_list)
                     .canonical_bootstrap_peers(std::move(canonical_ids))
                     .config(config)
                     .runtime(parts.runtime);
  if (mesh) builder = std::move(builder).telvane_transport(mesh);
  if (state->https) builder = std::move(builder).transport(state->https);
  auto built = std::move(builder).build();
  if (!built) return tl::unexpected(runtime_error(fmt::format("Wendril::build: {}", built.error().message())));
  state->wendril = std::make_shared<const runtime::Wendril>(std::move(*built));
  state->wendril->handlers().register_handler(model::MessageType::ContentFetch,
                                              content_fetch_answerer(services.held_content));
  state->settings = std::move(settings);

  auto [stop, watching] = common::make_watch();
  state->stop.emplace(std::move(stop));
  std::weak_ptr<Host::State> weak = state;
  const bool spawned = parts.runtime->spawn(
      [](std::shared_ptr<const runtime::Wendril> w, common::WatchReceiver rx,
         std::weak_ptr<Host::State> owner) -> common::Task<void> {
        // Also when the runtime's shutdown cancels the loop.
        struct MarkEnded {
          std::weak_ptr<Host::State> owner;
          ~MarkEnded() {
            if (auto s = owner.lock()) {
              std::lock_guard lock(s->mutex);
              s->ended = true;
              s->ended_cv.notify_all();
            }
          }
        } mark{std::move(owner)};
        co_await w->run(std::move(rx));
      }(state->wendril, std::move(watching), weak),
      common::SpawnOptions{.name = "wendril host run loop", .at_shutdown = common::AtShutdown::cancel});
  if (!spawned) return tl::unexpected(runtime_error("Wendril::run: the engine's runtime refused the task"));

  if (state->https) {
    // A listener that cannot bind is refused here, as a taken mesh port is,
    // rather than left for the log while a dead port looks alive.
    if (auto listening = wait_listening(*state); !listening) {
      auto refused = runtime_error(fmt::format("HTTPS listener on {}: {}",
                                               quoted_text(*state->settings.https_listen_addr), listening.error()));
      Host(std::move(state)).close();  // the run loop and the mesh node stop with it
      return tl::unexpected(std::move(refused));
    }
  }
  ffi::c_abi::install_wendril(state->wendril);
  if (parts.dependents) {
    // The engine's close stops the run loop in order, before its runtime.
    state->dependents = parts.dependents;
    state->dependent_id = parts.dependents->add([weak] {
      if (auto live = weak.lock()) close_host(*live, ClosedBy::engine);
    });
  }
  auto host = std::make_shared<Host>(std::move(state));
  reg.hosts[engine_key] = host;
  VLOG_INFO(kLog, {{"signing_key_id", host->wendril()->signer()->key_id()}}, "wendril host started");
  return host;
}

}  // namespace wendril::host
