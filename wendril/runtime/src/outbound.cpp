#include "wendril/runtime/outbound.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <limits>
#include <mutex>
#include <set>

#include "common/log.hpp"
#include "common/runtime.hpp"
#include "common/wakeup.hpp"
#include "daskor/engine/outbound_service.hpp"
#include "daskor/engine/transport_services.hpp"
#include "ids.hpp"
#include "wendril/model/envelope.hpp"
#include "wendril/model/signing.hpp"
#include "wendril/runtime/dispatch_context.hpp"
#include "wendril/runtime/reachability.hpp"
#include "wendril/runtime/transport.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace wendril::runtime {

namespace {

constexpr std::string_view kOutbound = "wendril::outbound";
constexpr std::string_view kWendril = "wendril::wendril";
// The refusal by which a receiver says it already has the envelope.
constexpr std::string_view kReplayDetected = "replay_detected";

using Clock = std::chrono::steady_clock;

bool stop_requested(const common::WatchReceiver& shutdown) { return shutdown.closed() || shutdown.value(); }

// The jitter of a back-off: 0 to kLargestJitter.
constexpr unsigned kLargestJitter = 24;

// The 128-bit value of a fresh UUID modulo 25, one byte at a time.
unsigned backoff_jitter() {
  unsigned jitter = 0;
  for (std::uint8_t b : detail::random_uuid().bytes) jitter = (jitter * 256 + b) % (kLargestJitter + 1);
  return jitter;
}

// The attempt made next, numbered from 1, after `attempt_count` attempts.
std::int32_t next_attempt(std::int32_t attempt_count) {
  return attempt_count == std::numeric_limits<std::int32_t>::max() ? attempt_count : attempt_count + 1;
}

// How often an attempt renews its row's lease: each third of it, so that
// the lease ends only two thirds of a lease after its holder last renewed it.
std::chrono::milliseconds lease_renewal_period(std::uint64_t claim_duration_seconds) {
  return std::max(std::chrono::milliseconds(1),
                  std::chrono::milliseconds(static_cast<std::int64_t>(claim_duration_seconds) * 1000) / 3);
}

// Renews the row's lease each renewal period for as long as its attempt
// runs; ends only when the attempt's end cancels it. A renewal that finds
// the row no longer its holder's (acknowledged or cancelled meanwhile, or
// swept back after the lease lapsed and about to be claimed again, which
// sends nothing beside this attempt: Flights) changes nothing, and the next
// one looks again.
common::Task<void> keep_lease(const daskor::engine::OutboundService& queue, const daskor::outbound::OutboundRow& row,
                              const DispatcherSettings& settings) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  const auto period = lease_renewal_period(settings.claim_duration_seconds);
  const auto lease = static_cast<std::int64_t>(settings.claim_duration_seconds);
  bool warned = false;
  for (;;) {
    timer.expires_after(period);
    auto [waited] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (waited) co_return;  // the attempt ended
    auto renewed = co_await queue.renew_claim(row.queue_id, settings.claimed_by, lease);
    if (renewed) continue;
    if (renewed.error().is<daskor::outbound::OutboundError::InvalidTransition>()) {
      VLOG_DEBUG(kOutbound, {{"queue_id", row.queue_id}}, "dispatcher: the row being sent is no longer leased to it");
    } else if (!warned) {
      warned = true;
      VLOG_WARN(kOutbound, {{"queue_id", row.queue_id}, {"error", renewed.error().message()}},
                "dispatcher: the lease of a row being sent could not be renewed; trying again");
    }
  }
}

// One attempt: the transport's send, however long the transport takes to
// say how it ended (each transport bounds its own sends), the row's lease
// kept meanwhile.
common::Task<SendResult> attempt_keeping_lease(Transport& transport, const daskor::engine::OutboundService& queue,
                                               const daskor::outbound::OutboundRow& row,
                                               const DispatcherSettings& settings, std::vector<std::uint8_t> bytes) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto sent = co_await (transport.send(std::string(row.destination_key_id), std::move(bytes)) ||
                        keep_lease(queue, row, settings));
  // The keeper ends first only when the attempt itself is cancelled (the
  // runtime stops): nothing is reported, and the lease runs out.
  if (sent.index() != 0) throw boost::system::system_error(boost::asio::error::operation_aborted);
  co_return std::get<0>(std::move(sent));
}

// How an attempt ended, as its row and the counters record it.
struct AttemptReport {
  std::optional<std::string> error_class;  // none: taken (or already held by the receiver)
  std::string error_detail;
  bool final = false;     // the receiver refused it for a reason no attempt of the text can pass
  bool replay = false;    // the receiver already had it
};

AttemptReport report_of(const SendResult& result) {
  AttemptReport r;
  if (!result) {
    r.error_class = std::string(result.error().kind());
    r.error_detail = result.error().message();
  } else if (const auto& refusal = result->refusal) {
    const daskor::outbound::RefusalMove move = refusal_move(*refusal);
    r.replay = move == daskor::outbound::RefusalMove::resolve;
    if (!r.replay) {
      r.error_class = refusal->code;
      r.error_detail = refusal->detail;
      r.final = move == daskor::outbound::RefusalMove::fail;
    }
  }
  return r;
}

// Whether a report refused as an invalid transition found its row
// delivered: its acknowledgement came while the send was under way (the
// receiver answered before its proof of the transfer reached this side).
common::Task<bool> acknowledged_meanwhile(const daskor::engine::OutboundService& queue, const std::string& queue_id,
                                          const daskor::outbound::OutboundError& error) {
  if (!error.is<daskor::outbound::OutboundError::InvalidTransition>()) co_return false;
  auto row = co_await queue.outbound_status(queue_id);
  co_return row && *row && (*row)->status == daskor::outbound::OutboundStatus::delivered;
}

common::Task<void> report_row(Transport& transport, const std::string& transport_id,
                              const daskor::outbound::OutboundRow& row, const DispatcherSettings& settings,
                              const daskor::engine::OutboundService& queue, ReachabilityTracker* reachability) {
  // (Named before the wait: a temporary made inside a co_await's arguments
  // is not one GCC 12 destroys exactly once.)
  std::vector<std::uint8_t> bytes = row.envelope_bytes;
  if (settings.signer)
    if (auto fresh = fresh_attempt(*settings.signer, row, common::utc_now(), settings.fresh_attempt_age))
      bytes = std::move(*fresh);
  const std::uint64_t size = bytes.size();
  const SendResult sent = co_await attempt_keeping_lease(transport, queue, row, settings, std::move(bytes));
  const std::int32_t n = next_attempt(row.attempt_count);
  const AttemptReport report = report_of(sent);
  // A send whose proof went with its link tells nothing of the peer's reach.
  if (reachability != nullptr && !(sent && sent->proof_lost_with_link))
    reachability->record_now(row.destination_key_id, transport_id,
                             report.error_class ? ReachabilityOutcome::failure(*report.error_class)
                                                : ReachabilityOutcome::success());
  if (settings.metrics) {
    if (report.error_class)
      settings.metrics->record_send_failure(transport_id, *report.error_class);
    else if (!report.replay)
      settings.metrics->add_transport_bytes_out(transport_id, size);
  }
  common::Result<void, daskor::outbound::OutboundError> marked;
  std::string_view operation;
  if (!report.error_class && !report.replay) {
    operation = "mark_transport_delivered";
    marked = co_await queue.mark_transport_delivered(row.queue_id, transport_id);
  } else if (!report.error_class) {
    operation = "mark_replay_resolved";
    marked = co_await queue.mark_replay_resolved(row.queue_id);
  } else if (report.final) {
    VLOG_WARN(kOutbound,
              {{"queue_id", row.queue_id},
               {"destination_key_id", row.destination_key_id},
               {"reason", *report.error_class},
               {"error", report.error_detail}},
              "dispatcher: the receiver refused the envelope for good; not sent again");
    operation = "mark_transport_refused";
    marked = co_await queue.mark_transport_refused(row.queue_id, *report.error_class, report.error_detail,
                                                   transport_id);
  } else {
    const common::UtcTime next = backoff_next_attempt(n, settings.backoff_base, settings.backoff_max);
    operation = "mark_transport_failed";
    auto failed =
        co_await queue.mark_transport_failed(row.queue_id, *report.error_class, report.error_detail, transport_id, next);
    if (!failed) marked = tl::unexpected(std::move(failed.error()));
  }
  if (!marked && co_await acknowledged_meanwhile(queue, row.queue_id, marked.error())) {
    VLOG_DEBUG(kOutbound, {{"queue_id", row.queue_id}, {"operation", operation}},
               "dispatcher: the row was acknowledged while its send was under way");
  } else if (!marked) {
    VLOG_ERROR(kOutbound, {{"queue_id", row.queue_id}, {"error", marked.error().message()}}, "dispatcher: {} failed",
               operation);
  }
}

common::Task<void> dispatch_row(Transport& transport, const std::string& transport_id,
                                const daskor::outbound::OutboundRow& row, const DispatcherSettings& settings,
                                const daskor::engine::OutboundService& queue, ReachabilityTracker* reachability) {
  SendsInFlight* in_flight = row.requires_ack ? settings.in_flight.get() : nullptr;
  if (in_flight) in_flight->add(row.body_sha256);
  try {
    co_await report_row(transport, transport_id, row, settings, queue, reachability);
  } catch (...) {
    if (in_flight) in_flight->remove(row.body_sha256);
    throw;
  }
  if (in_flight) in_flight->remove(row.body_sha256);
}

// The dispatcher's sends under way. Each send holds this, so one the
// dispatcher no longer waits for (a run() that left after its grace) still
// has everything it uses. One attempt of a row at a time: a row claimed
// again while its attempt is still under way (its lease lapsed, and the
// expired-claim sweep returned it meanwhile) is not sent beside it; the
// attempt under way keeps the new lease, which is this dispatcher's too,
// and reports the row.
struct Flights : std::enable_shared_from_this<Flights> {
  Flights(std::shared_ptr<Transport> t, DispatcherSettings s, std::shared_ptr<const daskor::engine::OutboundService> q,
          std::shared_ptr<ReachabilityTracker> r)
      : transport(std::move(t)),
        transport_id(transport->id()),
        settings(std::move(s)),
        queue(std::move(q)),
        reachability(std::move(r)) {}

  std::shared_ptr<Transport> transport;
  std::string transport_id;
  DispatcherSettings settings;
  std::shared_ptr<const daskor::engine::OutboundService> queue;
  std::shared_ptr<ReachabilityTracker> reachability;
  std::atomic<std::size_t> in_air{0};
  common::Wakeup landed;  // as each send ends; only the dispatcher waits on it
  std::mutex rows_mutex;
  std::set<std::string> rows_in_air;  // their queue ids

  std::size_t running() const { return in_air.load(); }

  // Starts the row's send as a task of its own; false when the runtime
  // takes no more tasks (the row stays leased for the sweep). A row whose
  // attempt is under way already is left to it (true).
  bool take_off(common::Runtime& runtime, daskor::outbound::OutboundRow row);
  void landed_row(const std::string& queue_id) {
    {
      std::lock_guard lock(rows_mutex);
      rows_in_air.erase(queue_id);
    }
    in_air.fetch_sub(1);
    landed.wake();
  }
};

common::Task<void> fly(std::shared_ptr<Flights> flights, daskor::outbound::OutboundRow row) {
  struct Landing {
    Flights& f;
    const std::string& queue_id;
    ~Landing() { f.landed_row(queue_id); }
  } landing{*flights, row.queue_id};
  co_await dispatch_row(*flights->transport, flights->transport_id, row, flights->settings, *flights->queue,
                        flights->reachability.get());
}

bool Flights::take_off(common::Runtime& runtime, daskor::outbound::OutboundRow row) {
  {
    std::lock_guard lock(rows_mutex);
    if (!rows_in_air.insert(row.queue_id).second) {
      VLOG_INFO(kOutbound, {{"queue_id", row.queue_id}},
                "dispatcher: the row's earlier attempt is still under way; it is not sent again beside it");
      return true;
    }
  }
  in_air.fetch_add(1);
  const std::string queue_id = row.queue_id;
  // (A task does not start before it is spawned: a refused one never counts down.)
  if (runtime.spawn(fly(shared_from_this(), std::move(row)), common::SpawnOptions{"wendril outbound send"}))
    return true;
  landed_row(queue_id);
  return false;
}

}  // namespace

std::chrono::seconds fresh_attempt_age(std::uint64_t replay_window_seconds) {
  return std::chrono::seconds(std::clamp<std::uint64_t>(replay_window_seconds / 2, 1, 30));
}

std::optional<std::vector<std::uint8_t>> fresh_attempt(const model::EnvelopeSigner& signer,
                                                       const daskor::outbound::OutboundRow& row,
                                                       const common::UtcTime& now, std::chrono::seconds max_age) {
  auto envelope = model::read_envelope(
      std::string_view(reinterpret_cast<const char*>(row.envelope_bytes.data()), row.envelope_bytes.size()));
  if (!envelope || envelope->signing_key_id != signer.key_id()) return std::nullopt;
  // row.attempt_count already counts the attempt being made.
  const bool again = row.requires_ack && row.attempt_count > 1;
  const bool stale = envelope->sent_at < *now.plus(-max_age);
  if (!again && !stale) return std::nullopt;
  auto nonce = model::random_uuid_v4_bytes();
  if (!nonce) {
    VLOG_WARN(kOutbound, {{"queue_id", row.queue_id}, {"error", nonce.error().message()}},
              "dispatcher: no fresh nonce; the stored envelope goes as it is");
    return std::nullopt;
  }
  envelope->sent_at = now;
  envelope->nonce = *nonce;
  envelope->signature.clear();
  envelope->signature_pqc.reset();
  if (auto signed_ok = model::sign_envelope(signer, *envelope); !signed_ok) {
    VLOG_WARN(kOutbound, {{"queue_id", row.queue_id}, {"error", signed_ok.error().message()}},
              "dispatcher: signing a fresh attempt failed; the stored envelope goes as it is");
    return std::nullopt;
  }
  const std::string bytes = model::write_envelope(*envelope);
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

void SendsInFlight::add(const std::vector<std::uint8_t>& body_sha256) {
  std::lock_guard lock(mutex_);
  ++counts_[body_sha256];
}
void SendsInFlight::remove(const std::vector<std::uint8_t>& body_sha256) {
  {
    std::lock_guard lock(mutex_);
    auto it = counts_.find(body_sha256);
    if (it == counts_.end() || --it->second != 0) return;
    counts_.erase(it);
  }
  waiters_.wake(body_sha256);
}
bool SendsInFlight::contains(const std::vector<std::uint8_t>& body_sha256) const {
  std::lock_guard lock(mutex_);
  return counts_.contains(body_sha256);
}
common::Task<bool> SendsInFlight::until_none(std::vector<std::uint8_t> body_sha256,
                                             std::chrono::steady_clock::time_point deadline) {
  KeyedWaiters<std::vector<std::uint8_t>>::Place place(waiters_, body_sha256);
  while (contains(body_sha256))
    if (!co_await place.wait_until(deadline)) co_return !contains(body_sha256);
  co_return true;
}

std::int64_t backoff_delay_seconds(std::int32_t attempt, std::chrono::milliseconds base, std::chrono::milliseconds max,
                                   unsigned jitter) {
  const int e = std::min(attempt >= 2 ? attempt - 1 : 0, 20);
  const auto base_s = static_cast<std::uint64_t>(std::max<std::int64_t>(0, base.count() / 1000));
  const auto max_s = static_cast<std::uint64_t>(std::max<std::int64_t>(0, max.count() / 1000));
  const std::uint64_t factor = std::uint64_t{1} << e;
  const std::uint64_t raw = base_s > std::numeric_limits<std::uint64_t>::max() / factor
                                ? std::numeric_limits<std::uint64_t>::max()
                                : base_s * factor;
  std::uint64_t capped = std::min(raw, max_s);
  capped = std::min<std::uint64_t>(capped, std::numeric_limits<std::int64_t>::max() / 112);
  const std::int64_t delay = static_cast<std::int64_t>((88 + std::min(jitter, kLargestJitter)) * capped / 100);
  return delay < 2 ? 1 : delay;
}

std::int64_t longest_backoff_delay_seconds(std::int32_t attempt, std::chrono::milliseconds base,
                                           std::chrono::milliseconds max) {
  return backoff_delay_seconds(attempt, base, max, kLargestJitter);
}

common::UtcTime backoff_next_attempt(std::int32_t attempt, std::chrono::milliseconds base,
                                     std::chrono::milliseconds max) {
  const std::int64_t delay = backoff_delay_seconds(attempt, base, max, backoff_jitter());
  const common::UtcTime now = common::utc_now();
  common::UtcTime next = now;
  next.seconds = now.seconds > std::numeric_limits<std::int64_t>::max() - delay ? now.seconds : now.seconds + delay;
  return next;
}

daskor::outbound::RefusalMove refusal_move(const Refusal& refusal) {
  using daskor::outbound::RefusalMove;
  if (refusal.code == kReplayDetected) return RefusalMove::resolve;
  return refusal.final ? RefusalMove::fail : RefusalMove::retry;
}

daskor::outbound::AckRetryDelay retry_backoff(std::chrono::milliseconds base, std::chrono::milliseconds max) {
  return [base, max](std::int32_t attempt_count) {
    return backoff_delay_seconds(next_attempt(attempt_count), base, max, backoff_jitter());
  };
}

common::Task<void> run_outbound_dispatcher(std::vector<std::shared_ptr<Transport>> transports,
                                           DispatcherSettings settings,
                                           std::shared_ptr<const daskor::engine::OutboundService> queue,
                                           common::WatchReceiver shutdown,
                                           std::shared_ptr<ReachabilityTracker> reachability) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (transports.empty()) {
    VLOG_WARN(kOutbound, "dispatcher: no transports configured; outbound loop idle");
    co_return;
  }
  auto runtime = common::Runtime::current();
  const std::size_t slots = std::max<std::size_t>(settings.max_sends_in_flight, 1);
  const auto flights = std::make_shared<Flights>(transports.front(), std::move(settings), queue, std::move(reachability));
  const DispatcherSettings& s = flights->settings;
  // Subscribed before the first claim: a row made due while a claim runs
  // is claimed by the next one rather than left for the poll.
  common::WatchReceiver due = queue->due_rows();
  // What no row waits beyond after a clock was put back: this dispatcher's
  // longest delay for the attempt a row makes next.
  const daskor::outbound::LongestBackoff backoff = [base = s.backoff_base, max = s.backoff_max](std::int32_t count) {
    return longest_backoff_delay_seconds(next_attempt(count), base, max);
  };
  // Whether rows may be waiting: after a wake-up, a poll, or a claim that
  // filled every place it asked for.
  bool look = true;
  // While the database is away every claim fails, one a poll: the failure is
  // logged at most once a second, and each such line counts the failures
  // told at DEBUG since the line before.
  RefusalLines claim_failure_lines;
  for (;;) {
    if (stop_requested(shutdown)) {
      VLOG_INFO(kOutbound, "dispatcher: shutdown signal received");
      break;
    }
    const std::size_t free = slots - flights->running();
    if (look && free > 0) {
      const auto want = static_cast<std::int64_t>(std::min<std::uint64_t>(s.batch_size, free));
      auto rows = co_await queue->claim_pending_outbound(want, static_cast<std::int64_t>(s.claim_duration_seconds),
                                                         s.claimed_by, backoff);
      if (!rows) {
        const auto unlogged = claim_failure_lines.admit();
        VLOG(unlogged ? common::log::Level::Error : common::log::Level::Debug, kOutbound,
             {{"error", rows.error().message()}, {"unlogged", unlogged.value_or(0)}},
             "dispatcher: claim_pending_outbound failed");
        look = false;
        continue;
      }
      look = static_cast<std::int64_t>(rows->size()) == want;
      std::size_t started = 0;
      for (auto& row : *rows) {
        if (!runtime || !flights->take_off(*runtime, std::move(row))) break;
        ++started;
      }
      if (started < rows->size())
        VLOG_WARN(kOutbound, {{"left", rows->size() - started}},
                  "dispatcher: the runtime takes no more sends; the rest of the batch waits for the expired-claim "
                  "sweep");
      continue;
    }
    if (look) {
      // Every slot taken: the next claim waits for a send to end.
      (void)co_await (flights->landed.wait() || shutdown.changed());
      continue;
    }
    // A closed signal would answer at once for ever: the poll alone is left.
    if (due.closed())
      (void)co_await shutdown.changed_within(s.poll_interval);
    else
      (void)co_await (due.changed_within(s.poll_interval) || shutdown.changed());
    look = true;
  }
  // Each send ends when its transport reports it, within the transport's
  // own bound; the rows it reports are not left leased until the sweep.
  while (flights->running() > 0) co_await flights->landed.wait();
}

common::Task<void> run_outbound_sweeper(std::shared_ptr<const daskor::engine::OutboundService> queue,
                                        common::WatchReceiver shutdown, SweeperSettings settings) {
  using Sweep = std::function<common::Task<daskor::outbound::OutboundResult<std::uint64_t>>()>;
  struct Timer {
    Sweep sweep;
    std::chrono::milliseconds period;
    std::string_view failed;
    Clock::time_point due;
  };
  const auto start = Clock::now();
  const daskor::engine::OutboundService& q = *queue;
  std::array<Timer, 3> timers{{
      {[&q, retry_after = retry_backoff(settings.backoff_base, settings.backoff_max)] {
         return q.sweep_ack_timeouts(retry_after);
       },
       settings.ack_timeouts, "sweep_ack_timeouts failed", start},
      {[&q] { return q.sweep_ttl_expired(); }, settings.ttl_expired, "sweep_ttl_expired failed", start},
      {[&q] { return q.sweep_expired_claims(); }, settings.expired_claims, "sweep_expired_claims failed", start},
  }};
  for (;;) {
    if (shutdown.has_changed()) co_return;
    auto next =
        std::min_element(timers.begin(), timers.end(), [](const Timer& a, const Timer& b) { return a.due < b.due; });
    const auto now = Clock::now();
    if (next->due > now) {
      const auto wait =
          std::chrono::duration_cast<std::chrono::milliseconds>(next->due - now) + std::chrono::milliseconds(1);
      if (co_await shutdown.changed_within(wait) != common::WatchWake::timed_out) co_return;
      continue;
    }
    // A late tick is caught up one per turn; the period stays anchored to the start.
    next->due += next->period;
    auto swept = co_await next->sweep();
    if (!swept) VLOG_WARN(kOutbound, {{"error", swept.error().message()}}, "{}", next->failed);
  }
}

common::Task<void> run_blackhole_pruner(std::shared_ptr<const daskor::engine::DenyListService> rules,
                                        common::WatchReceiver shutdown, std::uint64_t interval_seconds) {
  if (interval_seconds == 0) co_return;
  const std::chrono::milliseconds period{
      static_cast<std::int64_t>(std::min<std::uint64_t>(interval_seconds, 1ULL << 40)) * 1000};
  const auto start = Clock::now();
  auto due = start;
  for (;;) {
    const auto now = Clock::now();
    if (due > now || shutdown.has_changed()) {
      const auto wait =
          due > now ? std::chrono::duration_cast<std::chrono::milliseconds>(due - now) + std::chrono::milliseconds(1)
                    : std::chrono::milliseconds(0);
      if (co_await shutdown.changed_within(wait) != common::WatchWake::timed_out) {
        VLOG_INFO(kWendril, "blackhole pruner: shutdown");
        co_return;
      }
      if (Clock::now() < due) continue;
    }
    auto pruned = co_await rules->blackhole_prune_expired(common::utc_now());
    if (!pruned)
      VLOG_WARN(kWendril, {{"error", pruned.error().message()}}, "blackhole pruner: prune failed");
    else if (*pruned > 0)
      VLOG_INFO(kWendril, {{"pruned", *pruned}}, "blackhole pruner: dropped expired rules");
    // Missed ticks are skipped: the next falls on the next multiple of the period.
    const auto elapsed = Clock::now() - start;
    due = start + period * (elapsed / period + 1);
  }
}

}  // namespace wendril::runtime

VISTREL_FRAME_DELETE_WARNING_ON
