#pragma once
// The Wendril object: the transport's runtime. It owns the transports, the
// configuration, the envelope signer, the engine's outbound service (the
// durable queue and the ledger of handled messages) and the shared
// state the send paths, the run loop and inbound dispatch use (handlers,
// inline-text subscribers, events, reachability, metrics).
//
//   auto w = Wendril::builder()
//                .directory(engine_verify_directory(cell->directory()))
//                .directory_service(cell->directory())
//                .queue(std::make_shared<const daskor::engine::OutboundService>(cell))
//                .signer(*LocalSigner::from_engine(cell->local_signer()))
//                .runtime(cell->runtime())
//                .transport(https)
//                .build();                                  // Result<Wendril, WendrilError>
//   auto sent = co_await w->send_envelope("peer", MessageType::InlineText, body, std::nullopt);
//   auto queued = co_await w->send_durable("peer", "hello", std::nullopt);   // queue_id, body hash, message id
//   auto [stop, watching] = common::make_watch();
//   runtime->spawn(w->run(watching));  ... stop.send(true);   // run returns within shutdown_grace
//
// Sends report success as a value: SendOutcome for a direct send (the peer
// accepted it), the queue id for a durable one; every failure is a
// WendrilError.
//
// run() starts one listener per transport, the outbound dispatcher, the
// sweeper and (with a deny-list and an interval) the pruner, then hands each
// received envelope to inbound dispatch (dispatch_inbound, inbound.hpp,
// unless the builder installed another): envelopes of one sender one after
// the other in arrival order, at most 64 at once, at most 1,024 taken from
// the transports ahead of their dispatch and, of all those, at most
// `inbound_budget_bytes` (config.hpp) plus one envelope; beyond that the
// transports wait, first come first taken. An envelope is taken on the task
// its transport hands it over on (the HTTPS transport's request task; the
// mesh transport's one hand-over task, which its event loop queues envelopes
// to so that it never waits here), and one taken is dispatched to its end,
// also past the stop; from the stop on none is taken (the transports hear
// that the inbound channel closed). The stop signal reaches every task,
// listeners included; run waits for them at most `shutdown_grace` and returns.
//
// Ownership: copies share everything (the state is reference-counted).
// Thread-safety: every member from any thread and task.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/export.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "common/task.hpp"
#include "common/uuid.hpp"
#include "common/watch.hpp"
#include "daskor/trace/scope.hpp"
#include "wendril/model/envelope.hpp"
#include "wendril/model/wendril_error.hpp"
#include "wendril/runtime/config.hpp"
#include "wendril/runtime/content_fetches.hpp"
#include "wendril/runtime/direct_send.hpp"
#include "wendril/runtime/events.hpp"
#include "wendril/runtime/handlers.hpp"
#include "wendril/runtime/inbound.hpp"
#include "wendril/runtime/reachability.hpp"
#include "wendril/runtime/transport.hpp"
#include "wendril/runtime/verified_feed.hpp"

namespace common {
class Runtime;
}
namespace daskor::ingest {
struct PipelineContext;
class PipelineError;
}
namespace daskor::engine {
class DirectoryService;
class OutboundService;
class DenyListService;
class DetectionEventService;
class TrustScoringService;
}  // namespace daskor::engine
namespace wendril::model {
class EnvelopeSigner;
}

namespace wendril::runtime {

class LocalSigner;
class VerifyDirectory;
class ProbePatternObserver;
class InboundVerifier;
class SendsInFlight;
class DeliveriesInProgress;
class AttestationWaits;

using model::WendrilError;

// A durable send once queued: its row, the SHA-256 of its body (what the
// receiver's acknowledgement names) and the message's own id (what ties its
// attempts together at the receiver).
struct DurableQueued {
  std::string queue_id;
  model::Digest32 body_sha256{};
  common::Uuid message_id;
};

// The node's speak pipeline: stages run over an outgoing inline text before
// it is signed, noting in the run's fresh context what they did (reported in
// the debug event "speak_pipeline ran"). Failures become storage
// "speak_pipeline: {}".
using SpeakPipeline = std::function<common::Result<void, daskor::ingest::PipelineError>(
    std::string& text, daskor::ingest::PipelineContext& context)>;

class Wendril;

// One inbound dispatch task's work: it is given the envelope and the object
// itself. The default is dispatch_inbound (wendril/runtime/inbound.hpp) over
// the object's dispatch context; tests install their own.
using InboundDispatch = std::function<common::Task<void>(InboundEnvelope envelope, const Wendril& wendril)>;

class WendrilBuilder {
 public:
  WendrilBuilder();
  ~WendrilBuilder();
  WendrilBuilder(WendrilBuilder&&) noexcept;
  WendrilBuilder& operator=(WendrilBuilder&&) noexcept;

  WendrilBuilder&& directory(std::shared_ptr<VerifyDirectory> d) &&;
  // The engine's outbound service: the durable queue the dispatcher drains
  // and the ledger of handled durable messages, by which a retry of a
  // handled text whose acknowledgement was lost is answered, not handed on
  // again.
  WendrilBuilder&& queue(std::shared_ptr<const daskor::engine::OutboundService> q) &&;
  WendrilBuilder&& signer(std::shared_ptr<const LocalSigner> s) &&;
  WendrilBuilder&& transport(std::shared_ptr<Transport> t) &&;  // appends
  // Appends the mesh transport and keeps it as the object's mesh transport.
  WendrilBuilder&& telvane_transport(std::shared_ptr<MeshTransport> t) &&;
  // The engine's directory service: the peer metadata inbound dispatch
  // judges a sender's cohort scope by, and the directory replication keeps
  // in step. Without it a sender's recorded scope is Public and replication
  // refuses to start.
  WendrilBuilder&& directory_service(daskor::engine::DirectoryService d) &&;
  WendrilBuilder&& federation_signer(std::shared_ptr<const LocalSigner> s) &&;
  WendrilBuilder&& event_bus(std::shared_ptr<EventBus> bus) &&;
  WendrilBuilder&& reachability(std::shared_ptr<ReachabilityTracker> r) &&;
  // Where the probe-pattern observer stores its verdicts; without it they
  // are only logged.
  WendrilBuilder&& detection_events(std::shared_ptr<const daskor::engine::DetectionEventService> events) &&;
  // The engine's trust judgement, which inbound dispatch asks when the
  // short-circuit is on and the threshold above 0; without it nobody is
  // dropped for trust.
  WendrilBuilder&& trust_scoring(std::shared_ptr<const daskor::engine::TrustScoringService> trust) &&;
  // The engine's deny-list, whose expired rules the pruner deletes.
  WendrilBuilder&& deny_list(std::shared_ptr<const daskor::engine::DenyListService> deny_list) &&;
  WendrilBuilder&& canonical_bootstrap_peers(std::vector<std::string> key_ids) &&;
  WendrilBuilder&& config(WendrilConfig c) &&;
  WendrilBuilder&& runtime(std::shared_ptr<common::Runtime> r) &&;
  WendrilBuilder&& inbound_dispatch(InboundDispatch dispatch) &&;
  WendrilBuilder&& speak_pipeline(SpeakPipeline pipeline) &&;

  // Config errors, first failure first: "directory not set", "outbound
  // queue not set", "local signer not set", "no transport configured",
  // "runtime not set", then the settings' own checks.
  common::Result<Wendril, WendrilError> build() &&;

  struct Parts;

 private:
  std::unique_ptr<Parts> parts_;
};

class Wendril {
 public:
  static WendrilBuilder builder() { return WendrilBuilder(); }

  // --- sending ---------------------------------------------------------------
  // Checks the recipient's cohort scope, builds, signs, serialises and size
  // checks the envelope, hands it to the first transport and records the
  // outcome (reachability, metrics). A peer's refusal is destination
  // unreachable, refused: "refused by the receiver: {reason}: {text}"; a
  // transport failure the transport case.
  // An InlineText over a transport that proves only the bytes' arrival (the
  // mesh) is sent once its receiver attests it (attestation_waits.hpp); the
  // whole call, the transport's send and the answer's wait, takes at most
  // durable_ack_timeout_seconds from its start. The receiver's refusal is
  // "refused by the receiver: {reason}: {text}", counted in
  // send_failures_total as "{transport}:{reason}"; a transport failure
  // before any answer came is the transport case, at once when none of the
  // text had left on any attempt (the transport's time-out "...: nothing was
  // sent") or its transfer failed (SendProgress::unanswerable), else once
  // the bound passed without a late answer; no
  // answer in time is destination unreachable "no delivery attestation from
  // {} within {}: the text may or may not have arrived (...)", counted as
  // "{transport}:no_attestation", when some of the text left, else the
  // transport case Timeout "transport timeout after {bound}: nothing was
  // sent", counted as "{transport}:timeout". At most kMaxAttestationWaits wait at once;
  // a text beyond them is config "{} texts wait for their delivery
  // attestation already; this one was not sent", and nothing is sent.
  // Over every transport an InlineText goes out through
  // Transport::send_unacknowledged, since its caller waits on the answer to
  // the receiver's verdict alone: HTTPS's own answer, or over the mesh the
  // attestation that the receiver's dispatch took it.
  common::Task<common::Result<SendOutcome, WendrilError>> send_envelope(
      std::string recipient_key_id, model::MessageType message_type, common::json::Value body,
      std::optional<daskor::trace::CohortScope> cohort_scope) const;
  // An InlineText envelope put into the durable queue (acknowledged, 20
  // attempts, 24 h), its body carrying a fresh message id. Works without any
  // transport. The dispatcher signs each later attempt afresh (outbound.hpp).
  common::Task<common::Result<DurableQueued, WendrilError>> send_durable(
      std::string recipient_key_id, std::string text, std::optional<daskor::trace::CohortScope> cohort_scope) const;
  common::Task<common::Result<void, WendrilError>> check_recipient_cohort_scope(
      const std::string& recipient_key_id, const std::optional<daskor::trace::CohortScope>& scope) const;
  // Hands already signed envelope bytes to the first transport once and
  // records the outcome, as send_envelope does after signing. Without
  // `body_sha256` the bytes are read back to find it.
  common::Task<common::Result<SendOutcome, WendrilError>> send_signed(
      std::string recipient_key_id, model::MessageType message_type, std::string envelope_bytes,
      std::optional<model::Digest32> body_sha256 = std::nullopt) const;
  // Asks `peer_key_id` for the content whose SHA-256 is `sha256` (a
  // ContentFetch envelope) and waits at most `timeout` for its answer. Only
  // that peer's ContentBody or ContentMiss completes the wait. Failures:
  // config "content fetch already pending for this hash" / "too many content
  // fetches pending ({})", the send's own failure, config "fetch_content
  // timeout after {}" (the time-out as "30s", "1.5s", "250ms", "0ns").
  common::Task<common::Result<FetchedContent, WendrilError>> fetch_content(std::string peer_key_id,
                                                                           model::Digest32 sha256,
                                                                           std::chrono::milliseconds timeout) const;
  // Runs the speak pipeline over `text` in place; without one, nothing changes.
  common::Result<void, WendrilError> speak_pipeline(std::string& text) const;

  // --- running ---------------------------------------------------------------
  common::Task<void> run(common::WatchReceiver shutdown) const;

  // --- handlers and subscribers ----------------------------------------------
  HandlerRegistry& handlers() const;
  VISTREL_EXPORT InlineTextSubscribers& inline_text_subscribers() const;

  // --- shared state ------------------------------------------------------------
  VISTREL_EXPORT const WendrilConfig& config() const;
  VISTREL_EXPORT const std::vector<std::shared_ptr<Transport>>& transports() const;
  // The mesh transport the builder was given (telvane_transport), or null;
  // and the destination hash it announces, none without one.
  VISTREL_EXPORT const std::shared_ptr<MeshTransport>& telvane_transport() const;
  VISTREL_EXPORT std::optional<std::array<std::uint8_t, 16>> telvane_dest_hash() const;
  VISTREL_EXPORT const std::shared_ptr<const LocalSigner>& signer() const;
  const std::shared_ptr<VerifyDirectory>& directory() const;
  VISTREL_EXPORT const std::shared_ptr<const daskor::engine::OutboundService>& queue() const;
  // The directory service the builder was given, or null.
  VISTREL_EXPORT const daskor::engine::DirectoryService* directory_service() const;
  const std::shared_ptr<EventBus>& event_bus() const;
  VISTREL_EXPORT const std::shared_ptr<ReachabilityTracker>& reachability() const;
  VISTREL_EXPORT const std::shared_ptr<common::Runtime>& runtime() const;
  WendrilMetrics& metrics() const;
  // The counters as a host reads them: the reachability ratios refreshed
  // from the tracker, and durable_queue_depth the queue's own count of this
  // node's rows still on their way (its "durable" entry), not the enqueues
  // the metrics count. Fails as the queue's count does ("live_outbound_count: {}").
  common::Task<common::Result<WendrilMetricsSnapshot, WendrilError>> metrics_snapshot() const;
  std::optional<std::string> startup_note() const;
  // The verified feed (event_channel_capacity items kept for a slow reader,
  // which is then told how many it lost); sees what is verified after the call.
  VerifiedFeed::Receiver subscribe_feed() const;
  const std::shared_ptr<VerifiedFeed>& verified_feed() const;
  // What dispatch checks every envelope against, the replay window included.
  const std::shared_ptr<InboundVerifier>& verifier() const;
  // The engine's trust judgement, or null.
  const std::shared_ptr<const daskor::engine::TrustScoringService>& trust_scoring() const;
  // The acknowledged rows this object's dispatcher is sending right now.
  const std::shared_ptr<SendsInFlight>& sends_in_flight() const;
  // The durable texts handed to this node's consumers and not yet answered.
  DeliveriesInProgress& deliveries() const;
  // The ephemeral texts this node sent that wait for their attestation.
  AttestationWaits& attestation_waits() const;
  // The key envelopes are signed with (the federation identity when it is
  // the same key as the local signer).
  const model::EnvelopeSigner& envelope_signer() const;
  // Present when the configuration enables the probe-pattern observer.
  const std::shared_ptr<ProbePatternObserver>& probe_observer() const;
  // What inbound dispatch reaches of this object (dispatch_context.hpp),
  // made once by the builder: a dispatch over it needs this object alive.
  const DispatchContext& dispatch_context() const;
  bool is_canonical_bootstrap_peer(const std::string& key_id) const;

  // Replication frames (bytes starting with the frame magic) travel outside
  // signed envelopes: run() hands each to the intake installed here instead
  // of inbound dispatch, on the task of the transport that received it (the
  // intake must not block).
  // Without one they are dropped. A later call replaces it; an empty
  // function removes it.
  using FrameIntake = std::function<void(InboundEnvelope envelope)>;
  void set_frame_intake(FrameIntake intake) const;

  struct State;
  explicit Wendril(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // The object, held without keeping it alive.
  std::weak_ptr<State> weak_state() const { return state_; }

 private:
  // An envelope signed and serialised, with the SHA-256 of its body.
  struct Prepared {
    std::string bytes;
    model::Digest32 body_sha256{};
  };
  common::Task<common::Result<Prepared, WendrilError>> prepare(
      const std::string& recipient_key_id, model::MessageType type, common::json::Value body,
      const std::optional<daskor::trace::CohortScope>& scope) const;
  common::Task<common::Result<SendOutcome, WendrilError>> send_attested(
      std::string recipient_key_id, Prepared prepared, std::chrono::steady_clock::time_point deadline) const;
  std::shared_ptr<State> state_;
};

// Inbound dispatch (inbound.hpp) over the object's dispatch context; the
// object outlives the dispatch (the caller holds it).
common::Task<DispatchOutcome> dispatch_inbound(const Wendril& wendril, std::string transport_id,
                                               std::vector<std::uint8_t> bytes, common::UtcTime arrival_time,
                                               std::shared_ptr<DispatchVerdict> verdict = nullptr,
                                               std::shared_ptr<ArrivalTurn> turn = nullptr,
                                               std::shared_ptr<AnswerRoute> answer_route = nullptr,
                                               std::optional<std::string> acknowledgement_declined_by = std::nullopt,
                                               bool answer_awaited = false);

// The library's version text, "2.2.2".
extern "C" VISTREL_EXPORT const char* wendril_version();

}  // namespace wendril::runtime
