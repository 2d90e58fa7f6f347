#pragma once
// What inbound dispatch (inbound.hpp) reaches of the transport that
// received an envelope, and nothing more: the settings and the verifier it
// judges by, the counters and feeds it reports to, the engine's services its
// steps ask, the state a message kind's step completes (content fetches,
// durable texts in progress, the sends awaiting their acknowledgement or
// their attestation), the consumers it hands envelopes to, and how it
// answers (the signer, the direct send). The Wendril object makes one and
// lends it to every dispatch (Wendril::dispatch_context).
//
// Ownership: every member is borrowed from the object that made the
// context, which also owns the context; `self` shares that owner, so a task
// dispatch leaves running keeps it (and so the context) alive with hold().
// Thread-safety: every service it names is safe from any thread; the
// context itself is read only.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "common/task.hpp"
#include "wendril/model/envelope.hpp"
#include "wendril/runtime/direct_send.hpp"
#include "wendril/runtime/handlers.hpp"
#include "wendril/runtime/verified_feed.hpp"

namespace common {
class Runtime;
}
namespace daskor::engine {
class DirectoryService;
class OutboundService;
class TrustScoringService;
}  // namespace daskor::engine
namespace wendril::model {
class EnvelopeSigner;
}

namespace wendril::runtime {

struct WendrilConfig;
class InboundVerifier;
class EventBus;
class ProbePatternObserver;
class SendsInFlight;
class ContentFetches;
class AttestationWaits;

// Calls a registered handler with the object it is registered on, which
// dispatch does not know.
using HandlerCall = std::function<common::Task<HandlerResult>(const ErasedHandler& handler,
                                                              model::WendrilEnvelope envelope, InboundContext context)>;

// Which refusals are logged, dispatch's own and those its transports made
// before dispatch saw the envelope (a body past the limit, a client
// certificate whose key the directory does not hold): anyone can make them
// at will, so at most one a second is logged, and the line before it counts
// those that were not. Every one is counted in the metrics all the same.
// The outbound dispatcher tells its failed claims by the same rule.
// Thread-safe.
class RefusalLines {
 public:
  static constexpr std::chrono::seconds kInterval{1};
  // None: count this one only. Else log it, after a line for the number
  // given when it is not 0.
  std::optional<std::uint64_t> admit();

 private:
  std::mutex mutex_;
  std::chrono::steady_clock::time_point next_line_{};  // under mutex_
  std::uint64_t unlogged_ = 0;                         // under mutex_
};

struct DispatchContext {
  const WendrilConfig& config;
  const InboundVerifier& verifier;
  WendrilMetrics& metrics;
  RefusalLines& refusal_lines;
  // The handled texts whose record failed (the database away, a full disk),
  // told by the same rule: at most one line a second, then a count.
  RefusalLines& unrecorded_lines;
  VerifiedFeed& verified_feed;
  EventBus& events;
  ReachabilityTracker& reachability;
  ProbePatternObserver* probe_observer;  // null: nobody watches for probes
  // The engine's directory, by which a sender's claimed cohort scope is
  // judged; null: none is recorded for anyone.
  const daskor::engine::DirectoryService* directory;
  const daskor::engine::TrustScoringService* trust_scoring;  // null: nobody is dropped for trust
  // The durable queue (what dispatch emits, the rows an acknowledgement
  // settles) and the ledger of handled durable texts.
  const daskor::engine::OutboundService& queue;
  SendsInFlight& sends_in_flight;
  const model::EnvelopeSigner& signer;  // what dispatch emits and acknowledges is signed with it
  DirectSendPath direct_send;           // an acknowledgement goes this way
  ContentFetches& fetches;
  AttestationWaits& attestations;  // the ephemeral texts waiting for their receiver's attestation
  DeliveriesInProgress& deliveries;
  const HandlerRegistry& handlers;
  InlineTextSubscribers& subscribers;
  common::Runtime& runtime;  // the tasks dispatch leaves running
  HandlerCall call_handler;
  std::weak_ptr<const DispatchContext> self;

  // The context, kept alive: for a task that outlives the dispatch. Never
  // null while a dispatch runs (its caller keeps the owner).
  std::shared_ptr<const DispatchContext> hold() const { return self.lock(); }
};

}  // namespace wendril::runtime
