#include "wendril/runtime/wendril.hpp"

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "common/display_text.hpp"
#include "common/log.hpp"
#include "common/record.hpp"
#include "common/runtime.hpp"
#include "common/utf8.hpp"
#include "common/wakeup.hpp"
#include "daskor/engine/directory_service.hpp"
#include "daskor/engine/outbound_service.hpp"
#include "daskor/engine/transport_services.hpp"
#include "daskor/ingest/envelope_stages.hpp"
#include "answers.hpp"
#include "dispatch_steps.hpp"
#include "ids.hpp"
#include "queue_row.hpp"
#include "wendril/model/content.hpp"
#include "wendril/model/replication.hpp"
#include "wendril/model/signing.hpp"
#include "wendril/runtime/attestation_waits.hpp"
#include "wendril/runtime/deliveries.hpp"
#include "wendril/runtime/identity.hpp"
#include "wendril/runtime/inbound.hpp"
#include "wendril/runtime/outbound.hpp"
#include "wendril/runtime/probe_observer.hpp"
#include "wendril/runtime/verify_directory.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace wendril::runtime {

namespace {

constexpr std::string_view kTarget = "wendril::wendril";
// The run's inbound channel carries nothing: each envelope is taken on its
// transport's own task (RunIntake), only while dispatch has room (its count
// and its byte budget), so every envelope held past its transport is counted
// against the budget and none waits for another task to pass it on.
constexpr std::size_t kInboundCapacity = 0;
// At most this many envelopes are in dispatch at once, of one sender or of
// many, each dispatch task taking the next envelope waiting when its own is
// done. One sender's envelopes overlap: only their texts reach the
// subscribers in the order they arrived (ArrivalOrder).
constexpr std::size_t kMaxDispatches = 64;
// Taken from the transports, waiting or in dispatch, at most; past it the
// transports wait.
constexpr std::size_t kMaxTaken = 1024;
// What the durable send writes for an InlineText row (its acknowledgement
// wait comes from the configuration).
constexpr std::int32_t kDurableMaxAttempts = 20;

WendrilError build_config_error(std::string text) { return model::wendril_error::Config{std::move(text)}; }

// The startup note: 1 to 256 bytes of trimmed UTF-8 text, else none.
std::optional<std::string> read_startup_note(const std::optional<std::string>& path) {
  if (!path) return std::nullopt;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::nullopt;
  // Read at most a little more than the longest note kept.
  std::string text(4096, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (!in.eof()) return std::nullopt;  // longer than any note kept
  if (!common::utf8::is_valid(text)) return std::nullopt;
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::size_t b = 0, e = text.size();
  while (b < e && blank(text[b])) ++b;
  while (e > b && blank(text[e - 1])) --e;
  text = text.substr(b, e - b);
  if (text.empty() || text.size() > 256) return std::nullopt;
  return text;
}

// Counts the tasks run() started, and wakes run() when one ends.
struct TaskCount {
  std::atomic<std::size_t> running{0};
  common::Wakeup ended;
};

common::Task<void> counted(common::Task<void> task, std::shared_ptr<TaskCount> count) {
  try {
    co_await std::move(task);
  } catch (...) {
    // A task's failure does not stop the others; the runtime logs it.
    count->running.fetch_sub(1);
    count->ended.wake();
    throw;
  }
  count->running.fetch_sub(1);
  count->ended.wake();
}

common::Task<void> run_listener(std::shared_ptr<Transport> transport, InboundSender inbound,
                                common::WatchReceiver shutdown) {
  auto served = co_await transport->listen(std::move(inbound), std::move(shutdown));
  if (!served)
    VLOG_ERROR(kTarget, {{"transport", transport->id()}, {"error", served.error().message()}},
               "transport listen exited");
}

// An envelope taken from the transports, with its place in its sender's order.
struct Taken {
  InboundEnvelope envelope;
  std::shared_ptr<ArrivalTurn> turn;  // none: its signer claim could not be read
};

// The dispatch slots of one run: the envelopes taken, first come first
// dispatched, by at most kMaxDispatches tasks. The transports' tasks that
// found no room wait in `parked`, first come first taken: one entry per
// task, and a transport's task hands over one envelope at a time, so the
// transports' own bounds on what they serve at once bound it.
struct DispatchSlots {
  std::mutex mutex;
  std::deque<Taken> waiting;
  std::size_t dispatching = 0;   // tasks
  std::size_t outstanding = 0;   // waiting or in dispatch
  std::uint64_t held_bytes = 0;  // their bytes
  bool closed = false;           // the stop came: nothing more is taken
  std::deque<std::shared_ptr<common::Wakeup>> parked;
  const std::shared_ptr<ArrivalOrder> order = std::make_shared<ArrivalOrder>();

  const std::uint64_t budget_bytes;

  explicit DispatchSlots(std::uint64_t budget) : budget_bytes(budget) {}
  // Under the lock.
  bool has_room() const { return outstanding < kMaxTaken && held_bytes < budget_bytes; }
  // An envelope finished or was dropped: the first transport waiting looks again.
  void made_room(std::size_t envelopes, std::uint64_t bytes) {
    std::shared_ptr<common::Wakeup> first;
    {
      std::lock_guard lock(mutex);
      outstanding -= envelopes;
      held_bytes -= bytes;
      if (!parked.empty()) first = parked.front();
    }
    if (first) first->wake();
  }
};

// An envelope is JSON text: it never starts with the frame magic.
bool is_replication_frame(const InboundEnvelope& envelope) {
  const auto& b = envelope.envelope_bytes;
  return b.size() >= model::kReplicationFrameMagic.size() &&
         std::equal(model::kReplicationFrameMagic.begin(), model::kReplicationFrameMagic.end(), b.begin());
}

// The signer it claims, read no further than to the claim (every envelope
// is read so); none for an envelope whose claim cannot be read, or that
// dispatch refuses unread for its size: such an envelope takes no turn.
std::optional<std::string> claimed_signer(const InboundEnvelope& envelope, std::uint64_t max_envelope_bytes) {
  if (envelope.envelope_bytes.size() > max_envelope_bytes) return std::nullopt;
  return model::claimed_signing_key_id(
      std::string_view(reinterpret_cast<const char*>(envelope.envelope_bytes.data()), envelope.envelope_bytes.size()));
}

void start_slot(const std::shared_ptr<DispatchSlots>& slots, const InboundDispatch& dispatch, const Wendril& wendril,
                const std::optional<boost::asio::any_io_executor>& beside);

// One dispatch slot: dispatches the envelopes waiting, one after the other,
// until none waits. `dispatch` empty: the object's own dispatch_inbound. A
// slot started beside a transport's task dispatches one envelope there and
// hands the slot on to a task of its own when more wait: the transport's
// task is not to wait for other envelopes' dispatches before it answers.
common::Task<void> dispatch_waiting(std::shared_ptr<DispatchSlots> slots, InboundDispatch dispatch, Wendril wendril,
                                    bool one_then_hand_on) {
  for (bool first = true;; first = false) {
    Taken next;
    {
      std::lock_guard lock(slots->mutex);
      if (slots->waiting.empty()) {
        --slots->dispatching;
        co_return;
      }
      if (first || !one_then_hand_on) {
        next = std::move(slots->waiting.front());
        slots->waiting.pop_front();
      }
    }
    if (!first && one_then_hand_on) {
      start_slot(slots, dispatch, wendril, std::nullopt);
      co_return;
    }
    const std::size_t bytes = next.envelope.envelope_bytes.size();
    std::optional<std::string> failure;
    try {
      InboundEnvelope& in = next.envelope;
      std::optional<std::string> declined_by;
      if (in.acknowledgement_unwanted && in.authenticated_peer) declined_by = in.authenticated_peer->key_id;
      if (dispatch)
        co_await dispatch(std::move(in), wendril);
      else
        (void)co_await dispatch_inbound(wendril.dispatch_context(), std::move(in.transport_id),
                                        std::move(in.envelope_bytes), in.received_at, std::move(in.verdict),
                                        std::move(next.turn), std::move(in.answer_route), std::move(declined_by),
                                        in.acknowledgement_unwanted);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (failure) {
      // One the stop cut (a wait the runtime's shutdown cancelled, a lane
      // it closed, the run's stop come meanwhile) is what a stop does: its
      // sender's recovery answers for the text.
      bool stopping = common::Runtime::cancelled_at_shutdown(co_await boost::asio::this_coro::cancellation_state) ||
                      !wendril.runtime()->accepting();
      {
        std::lock_guard lock(slots->mutex);
        stopping = stopping || slots->closed;
      }
      if (stopping)
        VLOG_DEBUG(kTarget, {{"error", *failure}}, "inbound dispatch cut by the stop");
      else
        VLOG_ERROR(kTarget, {{"error", *failure}}, "inbound dispatch failed");
    }
    next.turn.reset();  // another dispatch knows nothing of turns: its end passes it
    slots->made_room(1, bytes);
  }
}

// Starts a dispatch slot counted in `slots->dispatching` already: on the
// strand `beside` when the runtime runs tasks there, else on one of its own.
// Refused (the runtime stops), the slot is given back, and when it was the
// last, the envelopes waiting are dropped (their senders retry).
void start_slot(const std::shared_ptr<DispatchSlots>& slots, const InboundDispatch& dispatch, const Wendril& wendril,
                const std::optional<boost::asio::any_io_executor>& beside) {
  common::Runtime& runtime = *wendril.runtime();
  const common::SpawnOptions options{"wendril.dispatch_inbound"};
  const bool there = beside && runtime.runs_tasks_on(*beside);
  auto slot = dispatch_waiting(slots, dispatch, wendril, there);
  if (there ? runtime.spawn_beside(*beside, std::move(slot), options) : runtime.spawn(std::move(slot), options)) return;
  std::deque<Taken> dropped;
  std::uint64_t bytes = 0;
  {
    std::lock_guard lock(slots->mutex);
    if (--slots->dispatching == 0) dropped.swap(slots->waiting);
  }
  for (const auto& d : dropped) bytes += d.envelope.envelope_bytes.size();
  if (!dropped.empty()) slots->made_room(dropped.size(), bytes);
}

}  // namespace

// What the builder is handed and the object then holds.
struct Handles {
  WendrilConfig config;
  std::vector<std::shared_ptr<Transport>> transports;
  std::shared_ptr<MeshTransport> telvane_transport;  // also among the transports
  std::shared_ptr<VerifyDirectory> directory;
  std::optional<daskor::engine::DirectoryService> directory_service;
  std::shared_ptr<const daskor::engine::OutboundService> queue;
  std::shared_ptr<const LocalSigner> signer;
  std::shared_ptr<const LocalSigner> federation_signer;
  std::shared_ptr<EventBus> event_bus;
  std::shared_ptr<ReachabilityTracker> reachability;
  std::shared_ptr<const daskor::engine::DenyListService> deny_list;
  std::shared_ptr<common::Runtime> runtime;
  std::shared_ptr<const daskor::engine::TrustScoringService> trust_scoring;
  InboundDispatch inbound_dispatch;
  SpeakPipeline speak_pipeline;
};

struct WendrilBuilder::Parts : Handles {
  std::vector<std::string> bootstrap_peers;
  std::shared_ptr<const daskor::engine::DetectionEventService> detection_events;  // the observer's
};

struct Wendril::State : Handles {
  std::shared_ptr<ProbePatternObserver> probe_observer;
  std::shared_ptr<InboundVerifier> verifier;
  std::shared_ptr<VerifiedFeed> feed;
  std::shared_ptr<SendsInFlight> sends_in_flight = std::make_shared<SendsInFlight>();
  mutable DeliveriesInProgress deliveries;
  mutable ContentFetches fetches;
  mutable AttestationWaits attestations;
  std::set<std::string> bootstrap_peers;
  std::optional<std::string> startup_note;
  std::mutex intake_mutex;
  std::shared_ptr<const Wendril::FrameIntake> frame_intake;
  mutable HandlerRegistry handlers;
  mutable InlineTextSubscribers subscribers;
  mutable WendrilMetrics metrics;
  mutable RefusalLines refusal_lines;
  mutable RefusalLines unrecorded_lines;
  // Made last, over the members above (dispatch_context.hpp).
  std::optional<DispatchContext> dispatch;
};

namespace {

// A transport's task waiting for room; it leaves the line however its wait
// ends (cancelled included), and the next in line looks in its place.
struct ParkedTake {
  std::shared_ptr<DispatchSlots> slots;
  std::shared_ptr<common::Wakeup> wakeup;  // none: not in line
  ~ParkedTake() {
    if (!wakeup) return;
    std::shared_ptr<common::Wakeup> next;
    {
      std::lock_guard lock(slots->mutex);
      auto it = std::find(slots->parked.begin(), slots->parked.end(), wakeup);
      if (it == slots->parked.end()) return;
      const bool was_first = it == slots->parked.begin();
      slots->parked.erase(it);
      if (was_first && !slots->parked.empty() && slots->has_room()) next = slots->parked.front();
    }
    if (next) next->wake();
  }
};

// The run's intake: takes each envelope on its transport's own task into the
// dispatch slots, while they have room, and starts a dispatch task for it
// when fewer than kMaxDispatches run. A transport whose task then waits for
// the envelope's verdict (the HTTPS endpoint's connection, which answers
// from it) has that dispatch task started beside its own, on its strand,
// when no other dispatch runs: the task has nothing to do until the verdict
// comes, so the dispatch runs on the thread that read the envelope, and the
// verdict wakes the waiting task on the same strand, where a dispatch of its
// own would wake a worker to start and another to answer; envelopes that
// overlap keep a dispatch task each, on a strand of its own, which any
// worker may take beside the others. Its turn in its sender's order is
// given as it is taken, in the order the transports' tasks were taken in.
// "Taken" (what send() answering true tells the transport) means counted
// against the bounds and queued for a dispatch task that runs it to its end,
// the stop notwithstanding; the one exception is a runtime that refuses
// every new task (it is stopping itself), which drops what waits. A
// replication frame is handed to the frame intake instead (it takes room
// while there is some, and holds none). Holds the object only weakly: a
// transport may keep its sender past the run.
class RunIntake final : public InboundIntake {
 public:
  RunIntake(std::weak_ptr<Wendril::State> state, std::shared_ptr<DispatchSlots> slots, InboundDispatch dispatch,
            std::uint64_t max_envelope_bytes)
      : state_(std::move(state)),
        slots_(std::move(slots)),
        dispatch_(std::move(dispatch)),
        max_envelope_bytes_(max_envelope_bytes) {}

  common::Task<bool> take(InboundEnvelope envelope) override {
    auto state = state_.lock();
    if (!state) co_return false;
    const bool frame = is_replication_frame(envelope);
    std::optional<std::string> signer;
    if (!frame) signer = claimed_signer(envelope, max_envelope_bytes_);
    ParkedTake parked{slots_, nullptr};
    const bool awaits_verdict = envelope.verdict != nullptr;
    bool taken = false;
    bool starts_slot = false;
    bool alone = false;
    std::shared_ptr<common::Wakeup> next;
    while (!taken) {
      {
        std::lock_guard lock(slots_->mutex);
        if (slots_->closed) co_return false;
        const bool first = slots_->parked.empty() || slots_->parked.front() == parked.wakeup;
        if (first && slots_->has_room()) {
          taken = true;
          if (parked.wakeup) {
            slots_->parked.pop_front();
            parked.wakeup.reset();
          }
          if (!frame) {
            std::shared_ptr<ArrivalTurn> turn;
            if (signer) turn = slots_->order->take(std::move(*signer));
            slots_->held_bytes += envelope.envelope_bytes.size();
            ++slots_->outstanding;
            if (slots_->dispatching < kMaxDispatches) {
              // Beside the transport's task only while no other dispatch
              // runs: envelopes in flight at once keep a task each, which
              // any worker may take.
              alone = slots_->dispatching == 0;
              ++slots_->dispatching;
              starts_slot = true;
            }
            slots_->waiting.push_back(Taken{std::move(envelope), std::move(turn)});
          }
          if (!slots_->parked.empty() && slots_->has_room()) next = slots_->parked.front();
        } else if (!parked.wakeup) {
          parked.wakeup = std::make_shared<common::Wakeup>();
          slots_->parked.push_back(parked.wakeup);
        }
      }
      if (!taken) co_await parked.wakeup->wait();
    }
    if (next) next->wake();
    if (frame) {
      take_frame(*state, std::move(envelope));
    } else if (starts_slot) {
      std::optional<boost::asio::any_io_executor> beside;
      if (awaits_verdict && alone) beside = co_await boost::asio::this_coro::executor;
      start_slot(slots_, dispatch_, Wendril(std::move(state)), beside);
    }
    co_return true;
  }

  void refused_unread(std::string_view transport_id, const DispatchRefusal& refusal, RefusalTold told) override {
    auto state = state_.lock();
    if (!state || !state->dispatch) return;
    if (told == RefusalTold::by_transport)
      dispatch::record_refusal(*state->dispatch, refusal);
    else
      dispatch::report_refusal(*state->dispatch, transport_id, refusal);
  }

  void closed_before_answer(std::string peer_key_id, std::array<std::uint8_t, 32> body_sha256,
                            TransportError why) override {
    auto state = state_.lock();
    if (!state || !state->dispatch) return;
    const DispatchContext& context = *state->dispatch;
    // Refused (the runtime stops), the row waits for its acknowledgement's
    // time-out as before.
    (void)context.runtime.spawn(
        dispatch::resend_unanswered(context.hold(), std::move(peer_key_id), body_sha256, std::move(why)),
        common::SpawnOptions{"wendril row sent again: its way closed"});
  }

  // At the stop: nothing more is taken, and the transports waiting hear so.
  void close() {
    std::deque<std::shared_ptr<common::Wakeup>> line;
    {
      std::lock_guard lock(slots_->mutex);
      slots_->closed = true;
      line.swap(slots_->parked);
    }
    for (const auto& w : line) w->wake();
  }

 private:
  void take_frame(Wendril::State& state, InboundEnvelope envelope) const {
    // A frame is not dispatched: its sender hears at once that it was taken.
    if (envelope.verdict) envelope.verdict->set(DispatchVerdict::Kind::taken);
    std::shared_ptr<const Wendril::FrameIntake> intake;
    {
      std::lock_guard lock(state.intake_mutex);
      intake = state.frame_intake;
    }
    if (intake)
      (*intake)(std::move(envelope));
    else
      VLOG_DEBUG(kTarget, {{"transport", envelope.transport_id}}, "replication frame with no intake dropped");
  }

  std::weak_ptr<Wendril::State> state_;
  const std::shared_ptr<DispatchSlots> slots_;
  const InboundDispatch dispatch_;
  const std::uint64_t max_envelope_bytes_;
};

// The key envelopes are signed with: the federation identity when it is the
// same key as the local signer.
const model::EnvelopeSigner& envelope_signer_of(const Handles& h) {
  if (h.federation_signer && h.federation_signer->key_id() == h.signer->key_id()) return *h.federation_signer;
  return *h.signer;
}

// A handler is called with the object it is registered on; a dispatch (or
// the task of a durable text's handler) holds the object meanwhile.
HandlerCall handler_call(std::weak_ptr<Wendril::State> weak) {
  return [weak = std::move(weak)](const ErasedHandler& handler, model::WendrilEnvelope envelope,
                                  InboundContext context) {
    return handler(std::move(envelope), std::move(context), Wendril(weak.lock()));
  };
}

void install_dispatch_context(const std::shared_ptr<Wendril::State>& state) {
  Wendril::State& s = *state;
  s.dispatch.emplace(DispatchContext{
      .config = s.config,
      .verifier = *s.verifier,
      .metrics = s.metrics,
      .refusal_lines = s.refusal_lines,
      .unrecorded_lines = s.unrecorded_lines,
      .verified_feed = *s.feed,
      .events = *s.event_bus,
      .reachability = *s.reachability,
      .probe_observer = s.probe_observer.get(),
      .directory = s.directory_service ? &*s.directory_service : nullptr,
      .trust_scoring = s.trust_scoring.get(),
      .queue = *s.queue,
      .sends_in_flight = *s.sends_in_flight,
      .signer = envelope_signer_of(s),
      .direct_send = DirectSendPath{s.transports, *s.reachability, s.metrics},
      .fetches = s.fetches,
      .attestations = s.attestations,
      .deliveries = s.deliveries,
      .handlers = s.handlers,
      .subscribers = s.subscribers,
      .runtime = *s.runtime,
      .call_handler = handler_call(state),
      .self = {},
  });
  s.dispatch->self = std::shared_ptr<const DispatchContext>(state, &*s.dispatch);
}

}  // namespace

WendrilBuilder::WendrilBuilder() : parts_(std::make_unique<Parts>()) {}
WendrilBuilder::~WendrilBuilder() = default;
WendrilBuilder::WendrilBuilder(WendrilBuilder&&) noexcept = default;
WendrilBuilder& WendrilBuilder::operator=(WendrilBuilder&&) noexcept = default;

#define WENDRIL_SETTER(name, type, member)          \
  WendrilBuilder&& WendrilBuilder::name(type v)&& { \
    parts_->member = std::move(v);                  \
    return std::move(*this);                        \
  }
WENDRIL_SETTER(directory, std::shared_ptr<VerifyDirectory>, directory)
WENDRIL_SETTER(queue, std::shared_ptr<const daskor::engine::OutboundService>, queue)
WENDRIL_SETTER(signer, std::shared_ptr<const LocalSigner>, signer)
WENDRIL_SETTER(directory_service, daskor::engine::DirectoryService, directory_service)
WENDRIL_SETTER(federation_signer, std::shared_ptr<const LocalSigner>, federation_signer)
WENDRIL_SETTER(event_bus, std::shared_ptr<EventBus>, event_bus)
WENDRIL_SETTER(reachability, std::shared_ptr<ReachabilityTracker>, reachability)
WENDRIL_SETTER(detection_events, std::shared_ptr<const daskor::engine::DetectionEventService>, detection_events)
WENDRIL_SETTER(trust_scoring, std::shared_ptr<const daskor::engine::TrustScoringService>, trust_scoring)
WENDRIL_SETTER(deny_list, std::shared_ptr<const daskor::engine::DenyListService>, deny_list)
WENDRIL_SETTER(canonical_bootstrap_peers, std::vector<std::string>, bootstrap_peers)
WENDRIL_SETTER(config, WendrilConfig, config)
WENDRIL_SETTER(runtime, std::shared_ptr<common::Runtime>, runtime)
WENDRIL_SETTER(inbound_dispatch, InboundDispatch, inbound_dispatch)
WENDRIL_SETTER(speak_pipeline, SpeakPipeline, speak_pipeline)
#undef WENDRIL_SETTER

WendrilBuilder&& WendrilBuilder::transport(std::shared_ptr<Transport> t) && {
  parts_->transports.push_back(std::move(t));
  return std::move(*this);
}

WendrilBuilder&& WendrilBuilder::telvane_transport(std::shared_ptr<MeshTransport> t) && {
  parts_->transports.push_back(t);
  parts_->telvane_transport = std::move(t);
  return std::move(*this);
}

common::Result<Wendril, WendrilError> WendrilBuilder::build() && {
  auto parts = std::move(parts_);
  if (!parts->directory) return tl::unexpected(build_config_error("directory not set"));
  if (!parts->queue) return tl::unexpected(build_config_error("outbound queue not set"));
  if (!parts->signer) return tl::unexpected(build_config_error("local signer not set"));
  if (parts->transports.empty()) return tl::unexpected(build_config_error("no transport configured"));
  if (!parts->runtime) return tl::unexpected(build_config_error("runtime not set"));
  const WendrilConfig& c = parts->config;
  if (c.dispatcher_claim_duration_seconds == 0 ||
      c.dispatcher_claim_duration_seconds > WendrilConfig::kMaxClaimLeaseSeconds)
    return tl::unexpected(
        build_config_error(fmt::format("dispatcher_claim_duration_seconds must be 1 to {}, got {}",
                                       WendrilConfig::kMaxClaimLeaseSeconds, c.dispatcher_claim_duration_seconds)));
  if (c.dispatcher_batch_size == 0 || c.dispatcher_batch_size > WendrilConfig::kMaxBatchSize)
    return tl::unexpected(build_config_error(fmt::format("dispatcher_batch_size must be 1 to {}, got {}",
                                                         WendrilConfig::kMaxBatchSize, c.dispatcher_batch_size)));
  if (c.inbound_budget_bytes == 0) return tl::unexpected(build_config_error("inbound_budget_bytes must be above 0"));
  if (c.probe_pattern.window_secs > kMaxWindowSeconds)
    return tl::unexpected(
        build_config_error(fmt::format("window_secs {} exceeds {}", c.probe_pattern.window_secs, kMaxWindowSeconds)));

  auto state = std::make_shared<Wendril::State>();
  static_cast<Handles&>(*state) = std::move(static_cast<Handles&>(*parts));
  if (!state->event_bus) {
    auto bus = EventBus::create(state->config.event_channel_capacity);
    if (!bus) return tl::unexpected(std::move(bus.error()));
    state->event_bus = std::move(*bus);
  }
  state->startup_note = read_startup_note(state->config.startup_note_path);
  if (!state->reachability) {
    auto tracker = ReachabilityTracker::create(state->config.reachability_window_seconds,
                                               static_cast<std::size_t>(state->config.reachability_max_keys));
    if (!tracker) return tl::unexpected(std::move(tracker.error()));
    state->reachability = std::move(*tracker);
  }
  for (auto& peer : parts->bootstrap_peers) state->bootstrap_peers.insert(std::move(peer));
  if (state->config.replay_window_seconds > kMaxWindowSeconds)
    return tl::unexpected(build_config_error(
        fmt::format("replay_window_seconds {} exceeds {}", state->config.replay_window_seconds, kMaxWindowSeconds)));
  state->feed = VerifiedFeed::create(static_cast<std::size_t>(state->config.event_channel_capacity));
  state->verifier = std::make_shared<InboundVerifier>(
      state->directory, state->config.hybrid_policy, state->signer->key_id(), state->config.max_body_bytes,
      state->config.replay_window_seconds, static_cast<std::size_t>(state->config.replay_cache_capacity));
  // Now, not at the first text: a window that cannot have its storage would
  // refuse every text for its own memory.
  if (!state->verifier->reserve_replay_window())
    return tl::unexpected(build_config_error(
        fmt::format("replay_cache_capacity {}: the replay window's storage ({} bytes) cannot be reserved; lower "
                    "replay_cache_capacity or give the process more memory",
                    state->config.replay_cache_capacity,
                    ReplayWindow::storage_bytes(static_cast<std::size_t>(state->config.replay_cache_capacity)))));
  if (state->config.probe_pattern_observer_enabled) {
    ProbePatternConfig params = state->config.probe_pattern;
    params.active = true;
    state->probe_observer = std::make_shared<ProbePatternObserver>(state->directory, std::move(params),
                                                                   state->signer->key_id(), parts->detection_events);
  }
  install_dispatch_context(state);
  return Wendril(std::move(state));
}

// --- accessors ------------------------------------------------------------------

HandlerRegistry& Wendril::handlers() const { return state_->handlers; }
InlineTextSubscribers& Wendril::inline_text_subscribers() const { return state_->subscribers; }
const WendrilConfig& Wendril::config() const { return state_->config; }
const std::vector<std::shared_ptr<Transport>>& Wendril::transports() const { return state_->transports; }
const std::shared_ptr<MeshTransport>& Wendril::telvane_transport() const { return state_->telvane_transport; }
std::optional<std::array<std::uint8_t, 16>> Wendril::telvane_dest_hash() const {
  if (!state_->telvane_transport) return std::nullopt;
  return state_->telvane_transport->destination_hash();
}
const std::shared_ptr<const LocalSigner>& Wendril::signer() const { return state_->signer; }
const std::shared_ptr<VerifyDirectory>& Wendril::directory() const { return state_->directory; }
const std::shared_ptr<const daskor::engine::OutboundService>& Wendril::queue() const { return state_->queue; }
const daskor::engine::DirectoryService* Wendril::directory_service() const {
  return state_->directory_service ? &*state_->directory_service : nullptr;
}
const std::shared_ptr<EventBus>& Wendril::event_bus() const { return state_->event_bus; }
const std::shared_ptr<ReachabilityTracker>& Wendril::reachability() const { return state_->reachability; }
WendrilMetrics& Wendril::metrics() const { return state_->metrics; }

common::Task<common::Result<WendrilMetricsSnapshot, WendrilError>> Wendril::metrics_snapshot() const {
  using R = common::Result<WendrilMetricsSnapshot, WendrilError>;
  auto state = state_;
  state->metrics.refresh_reachability(*state->reachability);
  WendrilMetricsSnapshot snapshot = state->metrics.snapshot();
  auto live = co_await state->queue->live_outbound_count(envelope_signer().key_id());
  if (!live)
    co_return R(tl::unexpected(
        WendrilError(model::wendril_error::Storage{fmt::format("live_outbound_count: {}", live.error().message())})));
  snapshot.durable_queue_depth = {{std::string(delivery_class_name(DeliveryClass::durable)),
                                   static_cast<std::uint64_t>(std::max<std::int64_t>(*live, 0))}};
  co_return R(std::move(snapshot));
}
const std::shared_ptr<common::Runtime>& Wendril::runtime() const { return state_->runtime; }

void Wendril::set_frame_intake(FrameIntake intake) const {
  auto held = intake ? std::make_shared<const FrameIntake>(std::move(intake)) : nullptr;
  std::lock_guard lock(state_->intake_mutex);
  state_->frame_intake = std::move(held);
}
std::optional<std::string> Wendril::startup_note() const { return state_->startup_note; }
const std::shared_ptr<ProbePatternObserver>& Wendril::probe_observer() const { return state_->probe_observer; }
const std::shared_ptr<InboundVerifier>& Wendril::verifier() const { return state_->verifier; }
VerifiedFeed::Receiver Wendril::subscribe_feed() const { return state_->feed->subscribe(); }
const std::shared_ptr<VerifiedFeed>& Wendril::verified_feed() const { return state_->feed; }
const std::shared_ptr<SendsInFlight>& Wendril::sends_in_flight() const { return state_->sends_in_flight; }
DeliveriesInProgress& Wendril::deliveries() const { return state_->deliveries; }
AttestationWaits& Wendril::attestation_waits() const { return state_->attestations; }
const std::shared_ptr<const daskor::engine::TrustScoringService>& Wendril::trust_scoring() const {
  return state_->trust_scoring;
}

bool Wendril::is_canonical_bootstrap_peer(const std::string& key_id) const {
  return state_->bootstrap_peers.contains(key_id);
}

const model::EnvelopeSigner& Wendril::envelope_signer() const { return envelope_signer_of(*state_); }
const DispatchContext& Wendril::dispatch_context() const { return *state_->dispatch; }

common::Result<void, WendrilError> Wendril::speak_pipeline(std::string& text) const {
  if (!state_->speak_pipeline) return {};
  std::string copy = text;
  daskor::ingest::PipelineContext context;
  auto ran = state_->speak_pipeline(copy, context);
  if (!ran)
    return tl::unexpected(WendrilError(model::wendril_error::Storage{fmt::format("speak_pipeline: {}", ran.error())}));
  VLOG_DEBUG(kTarget,
             {{"stages", common::debug_quoted_list(context.stages)},
              {"fields_modified", context.fields_modified},
              {"pii_scrubbed", context.pii_scrubbed}},
             "speak_pipeline ran");
  text = std::move(copy);
  return {};
}

// --- cohort scope -----------------------------------------------------------------

common::Task<common::Result<void, WendrilError>> Wendril::check_recipient_cohort_scope(
    const std::string& recipient_key_id, const std::optional<daskor::trace::CohortScope>& scope) const {
  namespace cs = daskor::trace::cohort_scope;
  if (!scope || std::holds_alternative<cs::Public>(*scope)) co_return common::Result<void, WendrilError>{};
  bool authorized = false;
  if (std::holds_alternative<cs::SelfOnly>(*scope)) {
    authorized = recipient_key_id == state_->signer->key_id();
  } else {
    daskor::trace::CohortScope declared = cs::Public{};
    if (state_->directory_service) {
      auto row = co_await state_->directory_service->peer_metadata_for(recipient_key_id);
      if (!row) {
        VLOG_WARN(kTarget,
                  {{"event", "wendril.cohort_scope.daskor_lookup_failed"},
                   {"key_id", recipient_key_id},
                   {"error", row.error().message()}},
                  "peer_metadata_for failed; treating peer as Public");
      } else {
        daskor::engine::RecordedCohortScope recorded = daskor::engine::recorded_cohort_scope(*row);
        if (recorded.scope) {
          declared = std::move(*recorded.scope);
        } else if (recorded.malformed) {
          VLOG_WARN(kTarget,
                    {{"event", "wendril.cohort_scope.malformed_policy_blob"},
                     {"key_id", recipient_key_id},
                     {"error", *recorded.malformed},
                     {"cohort_value", recorded.member_text}},
                    "policy_blob.cohort_scope failed to deserialize; treating peer as Public");
        }
      }
    }
    authorized = declared == *scope;
  }
  if (authorized) co_return common::Result<void, WendrilError>{};
  switch (state_->config.cohort_enforcement) {
    case CohortEnforcement::off: co_return common::Result<void, WendrilError>{};
    case CohortEnforcement::warn_only:
      VLOG_WARN(kTarget,
                {{"event", "wendril.cohort_scope.warn_only"},
                 {"enforcement", "warn_only"},
                 {"cohort_scope", model::cohort_scope_debug(*scope)},
                 {"recipient_key_id", recipient_key_id}},
                "cohort_scope recipient refusal bypassed (WarnOnly mode)");
      co_return common::Result<void, WendrilError>{};
    case CohortEnforcement::strict: break;
  }
  co_return tl::unexpected(WendrilError(model::wendril_error::RecipientRefusal{*scope, recipient_key_id}));
}

// --- sends ---------------------------------------------------------------------------

common::Task<common::Result<Wendril::Prepared, WendrilError>> Wendril::prepare(
    const std::string& recipient_key_id, model::MessageType type, common::json::Value body,
    const std::optional<daskor::trace::CohortScope>& scope) const {
  using R = common::Result<Prepared, WendrilError>;
  auto allowed = co_await check_recipient_cohort_scope(recipient_key_id, scope);
  if (!allowed) co_return R(tl::unexpected(std::move(allowed.error())));
  const model::EnvelopeSigner& signer = envelope_signer();
  auto envelope = model::build_envelope(type, signer.key_id(), recipient_key_id, body, std::nullopt);
  if (!envelope) co_return R(tl::unexpected(build_config_error(fmt::format("body serialize: {}", envelope.error()))));
  if (auto signed_ok = model::sign_envelope(signer, *envelope); !signed_ok)
    co_return R(tl::unexpected(std::move(signed_ok.error())));
  std::string bytes = model::write_envelope(*envelope);
  if (bytes.size() > state_->config.max_body_bytes)
    co_return R(tl::unexpected(build_config_error(
        fmt::format("envelope {} bytes exceeds max_body_bytes {}", bytes.size(), state_->config.max_body_bytes))));
  co_return R(Prepared{std::move(bytes), model::body_sha256(*envelope)});
}

common::Task<common::Result<SendOutcome, WendrilError>> Wendril::send_envelope(
    std::string recipient_key_id, model::MessageType message_type, common::json::Value body,
    std::optional<daskor::trace::CohortScope> cohort_scope) const {
  using R = common::Result<SendOutcome, WendrilError>;
  VSPAN_INFO(span, kTarget, "wendril.send",
             {{"destination_key_id", recipient_key_id},
              {"recipient_key_id", recipient_key_id},
              {"message_type", model::wire_name(message_type)},
              {"delivery_class", delivery_class_name(DeliveryClass::ephemeral)},
              {"signing_key_id", envelope_signer().key_id()}});
  // An attested text's bound counts from the call.
  const auto bound = std::chrono::seconds(std::max<std::int64_t>(0, state_->config.durable_ack_timeout_seconds));
  const auto deadline = std::chrono::steady_clock::now() + bound;
  auto prepared = co_await prepare(recipient_key_id, message_type, std::move(body), cohort_scope);
  if (!prepared) co_return R(tl::unexpected(std::move(prepared.error())));
  // An InlineText that answers nothing is what a receiver attests. Over a
  // transport whose answer is the receiver's verdict, that answer is all the
  // caller waits for: the receiver is told it need not acknowledge the text.
  const auto& transports = state_->transports;
  const bool text = message_type == model::MessageType::InlineText;
  if (text && !transports.empty() && transports.front()->proves_arrival_only())
    co_return co_await send_attested(std::move(recipient_key_id), std::move(*prepared), deadline);
  co_return co_await send_signed_bytes(state_->dispatch->direct_send, std::move(recipient_key_id), message_type,
                                       std::move(prepared->bytes), prepared->body_sha256, nullptr, text);
}

common::Task<common::Result<SendOutcome, WendrilError>> Wendril::send_attested(
    std::string recipient_key_id, Prepared prepared, std::chrono::steady_clock::time_point deadline) const {
  using R = common::Result<SendOutcome, WendrilError>;
  using namespace boost::asio::experimental::awaitable_operators;
  // Taken before the send: the answer may come before the transport
  // reports the send.
  auto place = state_->attestations.begin(recipient_key_id, prepared.body_sha256);
  if (!place)
    co_return R(tl::unexpected(
        build_config_error(fmt::format("{} texts wait for their delivery attestation already; this one was not sent",
                                       state_->attestations.capacity()))));
  const std::string transport_id = state_->transports.front()->id();
  const SendOutcome attested{transport_id, prepared.bytes.size(), prepared.body_sha256};
  // The send and the wait for the answer side by side, both within the
  // call's bound: the receiver answers when its dispatch took the text,
  // which may come before the transport reports its own proof.
  // The receiver is told the text waits on that answer alone: it attests
  // the text when its dispatch takes it, and spares its acknowledgement.
  SendProgress progress;
  auto raced =
      co_await (send_signed_bytes(state_->dispatch->direct_send, recipient_key_id, model::MessageType::InlineText,
                                  std::move(prepared.bytes), prepared.body_sha256, nullptr, true, &progress) ||
                place->answered_by(deadline));
  std::optional<AttestationWaits::Answer> answer;
  if (raced.index() == 0) {
    auto sent = std::get<0>(std::move(raced));
    // A failed send may yet have carried the text: an answer that came
    // meanwhile says so, and so may one that comes later, within the bound,
    // when the transfer went out and only its end was lost (its link closed
    // at the proof, the proof never came): the receiver that handled the
    // text answers it the other way. A failure that sent nothing (the
    // transport says so, or fails before any transfer), or whose transfer
    // failed (no answer follows it), is the call's at once.
    const auto* failed = sent ? nullptr : sent.error().get_if<model::wendril_error::Transport>();
    const bool may_have_arrived = failed != nullptr && !progress.nothing_sent() && !progress.unanswerable() &&
                                  (failed->error.is<model::transport_error::Io>() ||
                                   failed->error.is<model::transport_error::Timeout>());
    answer = co_await place->answered_by(sent || may_have_arrived ? deadline : std::chrono::steady_clock::time_point{});
    if (!sent && !answer) co_return sent;
  } else {
    answer = std::get<1>(std::move(raced));
    // The answer came first: the send it ended recorded nothing.
    if (answer) {
      state_->metrics.add_transport_bytes_out(transport_id, attested.envelope_bytes);
      state_->metrics.record_envelope_sent(model::wire_name(model::MessageType::InlineText));
    }
  }
  const auto bound = std::chrono::seconds(std::max<std::int64_t>(0, state_->config.durable_ack_timeout_seconds));
  if (!answer && progress.nothing_sent()) {
    // The bound passed before any of the text left (its link never came
    // up, or its turn on the link never came): said as the transport's own
    // time-out would say it.
    TransportError timed_out(
        model::transport_error::Timeout{std::chrono::duration_cast<std::chrono::nanoseconds>(bound),
                                        model::transport_error::Timeout::Sent::nothing});
    const std::string error_class(timed_out.error_class());
    state_->metrics.record_send_failure(transport_id, error_class);
    state_->reachability->record_now(recipient_key_id, transport_id, ReachabilityOutcome::failure(error_class));
    co_return R(tl::unexpected(WendrilError(model::wendril_error::Transport{std::move(timed_out)})));
  }
  if (answer && !answer->refusal) co_return R(attested);
  if (answer) {
    const Refusal& refusal = *answer->refusal;
    state_->metrics.record_send_failure(transport_id, refusal.code);
    state_->reachability->record_now(recipient_key_id, transport_id, ReachabilityOutcome::failure(refusal.code));
    co_return R(tl::unexpected(WendrilError(
        model::wendril_error::DestinationUnreachable{fmt::format("{}: {}", refusal.code, refusal.detail), true})));
  }
  state_->metrics.record_send_failure(transport_id, "no_attestation");
  const auto waited = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(bound).count());
  co_return R(tl::unexpected(WendrilError(model::wendril_error::DestinationUnreachable{fmt::format(
      "no delivery attestation from {} within {}: the text may or may not have arrived (an ephemeral text is not "
      "sent again; a durable one is retried until it is acknowledged)",
      recipient_key_id, verification::duration_text(verification::HybridDuration::from_millis(waited)))})));
}

common::Task<common::Result<SendOutcome, WendrilError>> Wendril::send_signed(
    std::string recipient_key_id, model::MessageType message_type, std::string envelope_bytes,
    std::optional<model::Digest32> body_sha256) const {
  co_return co_await send_signed_bytes(state_->dispatch->direct_send, std::move(recipient_key_id), message_type,
                                       std::move(envelope_bytes), body_sha256);
}

// --- content fetches ------------------------------------------------------------------

common::Task<common::Result<FetchedContent, WendrilError>> Wendril::fetch_content(
    std::string peer_key_id, model::Digest32 sha256, std::chrono::milliseconds timeout) const {
  using R = common::Result<FetchedContent, WendrilError>;
  auto ticket = state_->fetches.begin(sha256, peer_key_id);
  if (!ticket) co_return R(tl::unexpected(std::move(ticket.error())));
  model::ContentFetch request;
  request.sha256 = sha256;
  auto sent =
      co_await send_envelope(peer_key_id, model::MessageType::ContentFetch, model::to_value(request), std::nullopt);
  if (!sent) {
    state_->fetches.forget(*ticket);
    co_return R(tl::unexpected(std::move(sent.error())));
  }
  co_return co_await state_->fetches.wait(std::move(*ticket), timeout);
}

common::Task<common::Result<DurableQueued, WendrilError>> Wendril::send_durable(
    std::string recipient_key_id, std::string text, std::optional<daskor::trace::CohortScope> cohort_scope) const {
  using R = common::Result<DurableQueued, WendrilError>;
  VSPAN_INFO(span, kTarget, "wendril.send_durable",
             {{"destination_key_id", recipient_key_id},
              {"recipient_key_id", recipient_key_id},
              {"message_type", model::wire_name(model::MessageType::InlineText)},
              {"delivery_class", delivery_class_name(DeliveryClass::durable)},
              {"signing_key_id", envelope_signer().key_id()}});
  // Every attempt of the message carries this id, whatever signature it
  // goes under, so the receiver hands it on once.
  const common::Uuid message_id = detail::random_uuid();
  // (Named before the wait: a temporary made inside a co_await's arguments
  // is not one GCC 12 destroys exactly once.)
  model::InlineText inline_text{std::move(text), message_id};
  common::json::Value body = model::to_value(inline_text);
  auto prepared =
      co_await prepare(recipient_key_id, model::MessageType::InlineText, std::move(body), cohort_scope);
  if (!prepared) co_return R(tl::unexpected(std::move(prepared.error())));
  auto envelope = model::read_envelope(prepared->bytes);
  if (!envelope)
    co_return R(
        tl::unexpected(build_config_error(fmt::format("re-parse own envelope: {}", envelope.error().message()))));
  const model::Digest32 body_hash = model::body_sha256(*envelope);
  daskor::outbound::OutboundEnqueue row = detail::queue_row(envelope->signing_key_id, recipient_key_id,
                                                            model::MessageType::InlineText, prepared->bytes, body_hash);
  row.requires_ack = true;
  row.ack_timeout_seconds = state_->config.durable_ack_timeout_seconds;
  row.max_attempts = kDurableMaxAttempts;
  row.ttl_seconds = kDurableTextTtlSeconds;
  auto queued = co_await state_->queue->enqueue_outbound(std::move(row));
  if (!queued)
    co_return R(tl::unexpected(
        WendrilError(model::wendril_error::Storage{fmt::format("enqueue_outbound: {}", queued.error().message())})));
  state_->metrics.record_envelope_sent(model::wire_name(model::MessageType::InlineText));
  state_->metrics.record_durable_enqueue(DeliveryClass::durable);
  const double depth = static_cast<double>(state_->metrics.durable_queue_depth(DeliveryClass::durable));
  state_->event_bus->publish_resource(NetworkEvent::resource_pressure(
      "durable_queue_depth", "count", EventSeverity::info, depth, "durable enqueue"));
  co_return R(DurableQueued{std::move(*queued), body_hash, message_id});
}

// --- run -----------------------------------------------------------------------------

common::Task<void> Wendril::run(common::WatchReceiver shutdown) const {
  using namespace boost::asio::experimental::awaitable_operators;
  const auto& s = *state_;
  auto& runtime = *s.runtime;
  auto count = std::make_shared<TaskCount>();
  auto start = [&](common::Task<void> task, std::string name) {
    count->running.fetch_add(1);
    if (!runtime.spawn(counted(std::move(task), count), common::SpawnOptions{std::move(name)}))
      count->running.fetch_sub(1);
  };
  // An envelope's verdict is dispatch's, given once its signature held: the
  // transport answers its sender no sooner, so a sender never hears taken
  // of an envelope dispatch then refuses.
  auto slots = std::make_shared<DispatchSlots>(s.config.inbound_budget_bytes);
  auto intake = std::make_shared<RunIntake>(state_, slots, s.inbound_dispatch, verifier()->max_envelope_bytes());
  auto [inbound_tx, inbound_rx] = make_inbound_channel(runtime, kInboundCapacity, nullptr, intake);
  for (const auto& transport : s.transports)
    start(run_listener(transport, inbound_tx, shutdown), "wendril listener " + transport->id());
  {
    auto dropped = std::move(inbound_tx);
  }
  DispatcherSettings dispatcher{s.config.dispatcher_claimed_by,   s.config.dispatcher_poll_interval,
                                s.config.dispatcher_backoff_base, s.config.dispatcher_backoff_max,
                                s.config.dispatcher_batch_size,   s.config.dispatcher_claim_duration_seconds,
                                s.sends_in_flight};
  // Later attempts go under fresh signatures of this object's own key (the
  // handle shares the object's state, which owns the signer).
  dispatcher.signer = std::shared_ptr<const model::EnvelopeSigner>(state_, &envelope_signer());
  dispatcher.fresh_attempt_age = fresh_attempt_age(s.config.replay_window_seconds);
  dispatcher.metrics = std::shared_ptr<WendrilMetrics>(state_, &state_->metrics);
  start(run_outbound_dispatcher(s.transports, std::move(dispatcher), s.queue, shutdown, s.reachability),
        "wendril outbound dispatcher");
  SweeperSettings sweeps{s.config.sweep_ack_timeouts_interval, s.config.sweep_ttl_expired_interval,
                         s.config.sweep_expired_claims_interval, s.config.dispatcher_backoff_base,
                         s.config.dispatcher_backoff_max};
  start(run_outbound_sweeper(s.queue, shutdown, sweeps), "wendril outbound sweeper");
  if (s.config.blackhole_prune_interval_seconds != 0 && s.deny_list)
    start(run_blackhole_pruner(s.deny_list, shutdown, s.config.blackhole_prune_interval_seconds),
          "wendril blackhole pruner");

  // Envelopes are taken on the transports' tasks (RunIntake) until the stop.
  // The stop is read as a value too: one that came before this task first
  // looked is already marked seen.
  while (!shutdown.closed() && !shutdown.value()) (void)co_await shutdown.changed();
  intake->close();
  VLOG_INFO(kTarget, "wendril: shutdown signal received");
  inbound_rx.close();

  // Every task watches the same signal; wait for them, but not for ever.
  boost::asio::steady_timer grace(co_await boost::asio::this_coro::executor, s.config.shutdown_grace);
  while (count->running.load() > 0) {
    auto woke = co_await (count->ended.wait() || grace.async_wait(boost::asio::use_awaitable));
    if (woke.index() == 1) {
      VLOG_WARN(kTarget, {{"tasks", count->running.load()}},
                "wendril: tasks still running after the shutdown grace; run returns without them");
      break;
    }
  }
}

common::Task<DispatchOutcome> dispatch_inbound(const Wendril& wendril, std::string transport_id,
                                               std::vector<std::uint8_t> bytes, common::UtcTime arrival_time,
                                               std::shared_ptr<DispatchVerdict> verdict,
                                               std::shared_ptr<ArrivalTurn> turn,
                                               std::shared_ptr<AnswerRoute> answer_route,
                                               std::optional<std::string> acknowledgement_declined_by,
                                               bool answer_awaited) {
  return dispatch_inbound(wendril.dispatch_context(), std::move(transport_id), std::move(bytes), arrival_time,
                          std::move(verdict), std::move(turn), std::move(answer_route),
                          std::move(acknowledgement_declined_by), answer_awaited);
}

extern "C" const char* wendril_version() { return "2.2.2"; }

}  // namespace wendril::runtime

VISTREL_FRAME_DELETE_WARNING_ON
