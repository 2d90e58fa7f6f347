#pragma once
// The background tasks over the durable outbound queue and the deny-list:
//   - the dispatcher claims due rows in batches under a lease, sends each
//     row's envelope over the first transport, reports the outcome to the
//     queue and feeds the reachability tracker and the metrics. A receiver
//     that refuses the text itself (a final Refusal: malformed, too large,
//     a content hash that fails) ends its row failed with that reason; any
//     other failure, a refusal an operator can mend among them (a key the
//     receiver does not hold yet, a clock out of step), is retried with the
//     back-off until its attempts or lifetime run out. The rows' sends run at once,
//     at most `max_sends_in_flight` of them, each reporting its own outcome;
//     while slots are free and rows may be waiting it claims more. It claims
//     as soon as this process makes a row due (the queue's due_rows()), and
//     otherwise every `poll_interval` (rows another process enqueued into a
//     shared database, retries come due). On its stop signal it claims no
//     more and ends once the sends under way are reported;
//   - the sweeper runs the queue's three sweeps (acknowledgement time-outs,
//     lifetimes, expired leases) on their periods; a row whose
//     acknowledgement did not come is retried with the row's back-off;
//   - the pruner deletes expired deny-list rules.
// Each runs until its stop signal changes or closes (logs: target
// "wendril::outbound", the pruner "wendril::wendril").
//
// A row sent again (an attempt after its first of a row that asks for an
// acknowledgement, or any row whose envelope was signed more than
// `fresh_attempt_age` ago) goes as a new envelope when this node signed it: the
// same body, type, destination, reply reference and scopes under a fresh
// sent_at, nonce and signature (fresh_attempt). The receiver's replay and age
// checks stay as they are, and a durable text's message id in its body ties
// the attempts together there; the row's stored envelope and its body hash
// stay those of the first attempt.
//
// One attempt of a row at a time, its next only once its outcome is known:
// an attempt ends when its transport says how it ended (each transport
// bounds its own sends: Transport), never by a limit of the dispatcher's,
// so no attempt is given up while its bytes may still be delivered. The
// attempt renews its row's lease each third of the lease for as long as it
// runs (OutboundService::renew_claim), and a row this dispatcher claims
// again while its attempt is still under way (the lease lapsed all the
// same, and the expired-claim sweep returned the row) is left to that
// attempt, which reports it. A row the runtime refuses a task for stays
// leased until the expired-claim sweep returns it to pending.
//
// Thread-safety: each task is one sequential loop (the dispatcher's sends
// are tasks of their own); the queue, the transport and the tracker are
// shared and thread-safe.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/export.hpp"
#include "common/task.hpp"
#include "common/time.hpp"
#include "common/watch.hpp"
#include "daskor/outbound/outbound_requests.hpp"
#include "wendril/runtime/keyed_waiters.hpp"

namespace daskor::outbound {
struct OutboundRow;
}
namespace daskor::engine {
class OutboundService;
class DenyListService;
}  // namespace daskor::engine

namespace wendril::model {
class EnvelopeSigner;
}

namespace wendril::runtime {

class Transport;
class ReachabilityTracker;
class WendrilMetrics;
struct Refusal;

// How old a stored envelope may be and still go as it is, for a node whose
// peers allow `replay_window_seconds` of skew: well inside it (30 s of the
// default 300 s; half of a window shorter than a minute), so a receiver's age
// check passes it.
std::chrono::seconds fresh_attempt_age(std::uint64_t replay_window_seconds);

// The body hashes of acknowledged rows whose send is under way (from the
// transport call to the delivery report). An acknowledgement that arrives
// inside that gap finds no row waiting yet; inbound dispatch matches it again
// once the send is reported, and only then. Holds at most one entry per row
// in a dispatcher's hands. Thread-safe.
class SendsInFlight {
 public:
  void add(const std::vector<std::uint8_t>& body_sha256);
  void remove(const std::vector<std::uint8_t>& body_sha256);
  bool contains(const std::vector<std::uint8_t>& body_sha256) const;
  // Waits, woken by the last remove(), until no send of `body_sha256` is
  // under way or `deadline` passes; true when none is.
  common::Task<bool> until_none(std::vector<std::uint8_t> body_sha256, std::chrono::steady_clock::time_point deadline);

 private:
  mutable std::mutex mutex_;
  std::map<std::vector<std::uint8_t>, std::size_t> counts_;
  KeyedWaiters<std::vector<std::uint8_t>> waiters_;  // by body hash
};

struct DispatcherSettings {
  std::string claimed_by;
  std::chrono::milliseconds poll_interval{500};
  std::chrono::milliseconds backoff_base{1000};
  std::chrono::milliseconds backoff_max{3600 * 1000};
  std::uint64_t batch_size = 32;
  std::uint64_t claim_duration_seconds = 30;
  std::shared_ptr<SendsInFlight> in_flight;  // optional
  // Signs later attempts afresh; without it every attempt sends the stored bytes.
  std::shared_ptr<const model::EnvelopeSigner> signer;
  std::chrono::seconds fresh_attempt_age{30};
  // Counts each attempt's failure by its class or the receiver's reason, and
  // the bytes of each one taken; none counts nothing.
  std::shared_ptr<WendrilMetrics> metrics;
  // Sends under way at once, at least 1 (a value of 0 counts as 1). Each
  // holds its row (its envelope included) until it is reported.
  std::size_t max_sends_in_flight = kMaxSendsInFlight;
  static constexpr std::size_t kMaxSendsInFlight = 64;
};

struct SweeperSettings {
  std::chrono::milliseconds ack_timeouts{30000};
  std::chrono::milliseconds ttl_expired{60000};
  std::chrono::milliseconds expired_claims{30000};
  // A row whose acknowledgement did not come (its receiver's consumer
  // failed, the acknowledgement was lost) goes again after the row's
  // back-off, as after any failed attempt: backoff_delay_seconds of the
  // attempts it made, with the dispatcher's base and cap.
  std::chrono::milliseconds backoff_base{1000};
  std::chrono::milliseconds backoff_max{3600 * 1000};
};

// The bytes this attempt of `row` goes as, when it goes as a new envelope
// (see above); none to send the stored bytes: the first attempt of a fresh
// envelope, an envelope another key signed or that does not read, or a
// signing that failed (logged).
std::optional<std::vector<std::uint8_t>> fresh_attempt(const model::EnvelopeSigner& signer,
                                                       const daskor::outbound::OutboundRow& row,
                                                       const common::UtcTime& now, std::chrono::seconds max_age);

// The retry delay in whole seconds of a failed `attempt` (the attempt number
// made, from 1): min(max, base * 2^min(attempt-1, 20)) in whole seconds,
// times (88 + jitter)/100 with jitter 0..24, truncated, at least 1.
std::int64_t backoff_delay_seconds(std::int32_t attempt, std::chrono::milliseconds base, std::chrono::milliseconds max,
                                   unsigned jitter);
// The longest delay backoff_next_attempt gives `attempt`: its largest jitter.
// The dispatcher's claims bring forward every row that waits longer than
// this from now (a clock put back).
std::int64_t longest_backoff_delay_seconds(std::int32_t attempt, std::chrono::milliseconds base,
                                           std::chrono::milliseconds max);
// Now plus backoff_delay_seconds with a fresh random jitter.
common::UtcTime backoff_next_attempt(std::int32_t attempt, std::chrono::milliseconds base,
                                     std::chrono::milliseconds max);

// Where a receiver's refusal of a durable row's text moves the row: the one
// rule, whatever transport brought the refusal (HTTPS's answer to the
// attempt, or the mesh's refusal attestation, heard while the row awaits
// its acknowledgement). replay_detected says the receiver had the text
// (resolve: delivered); a final refusal ends the row failed; any other is
// retried with the row's back-off until its attempts or lifetime are spent.
daskor::outbound::RefusalMove refusal_move(const Refusal& refusal);

// The wait, in whole seconds, after which a row that made `attempt_count`
// attempts goes again when it is sent back while it awaits its
// acknowledgement (its wait ran out, or its receiver refused it): the
// back-off of its next attempt, with a fresh jitter each time.
daskor::outbound::AckRetryDelay retry_backoff(std::chrono::milliseconds base, std::chrono::milliseconds max);

common::Task<void> run_outbound_dispatcher(std::vector<std::shared_ptr<Transport>> transports,
                                           DispatcherSettings settings,
                                           std::shared_ptr<const daskor::engine::OutboundService> queue,
                                           common::WatchReceiver shutdown,
                                           std::shared_ptr<ReachabilityTracker> reachability);

common::Task<void> run_outbound_sweeper(std::shared_ptr<const daskor::engine::OutboundService> queue,
                                        common::WatchReceiver shutdown, SweeperSettings settings);

common::Task<void> run_blackhole_pruner(std::shared_ptr<const daskor::engine::DenyListService> rules,
                                        common::WatchReceiver shutdown, std::uint64_t interval_seconds);

}  // namespace wendril::runtime
