/*
 * Exchanges records with peers by running one coroutine per (peer, kind) pair over a shared State.
 * start() builds the State and spawns a task for each configured pair, which begins rounds on a
 * cadence; register_peer adds pairs that answer but begin none. Inbound frames go through
 * receive_frame, which checks and decodes them, queues them in the pair's inbox and pokes its
 * task; the task feeds them to its session and sends what the session returns. stop() sets the
 * stopping flag, pokes the tasks and waits for the running count to reach zero.
 */
#include "wendril/replication/runtime.hpp"

#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/overloaded.hpp"
#include "common/runtime.hpp"
#include "common/watch.hpp"
#include "wendril/replication/kinds.hpp"
#include "wendril/runtime/wendril.hpp"

namespace wendril::replication {

using Clock = std::chrono::steady_clock;

namespace {

// What one (peer, kind) task works on. Callers of receive_frame reach it from outside the task,
// through the inbox, the dropped count and the poke.
struct Pair {
  Pair(std::string peer_key_id, EnvelopeKind kind, bool initiator, std::shared_ptr<runtime::Transport> transport,
       std::shared_ptr<DirectoryBridge> bridge, SessionLimits limits)
      : peer(std::move(peer_key_id)),
        kind(kind),
        initiator(initiator),
        transport(std::move(transport)),
        session(kind, std::move(bridge), limits) {
    auto [tx, rx] = common::make_watch();
    poke = std::make_unique<common::WatchSender>(std::move(tx));
    poked = std::make_unique<common::WatchReceiver>(std::move(rx));
  }

  const std::string peer;
  const EnvelopeKind kind;
  const bool initiator;
  const std::shared_ptr<runtime::Transport> transport;
  CoordinatorSession session;            // the pair's task alone uses it
  std::unique_ptr<common::WatchReceiver> poked;  // likewise

  // Guards inbox and dropped, which receive_frame writes while the pair's task drains them.
  std::mutex mutex;
  std::deque<ReplicationMessage> inbox;
  std::unique_ptr<common::WatchSender> poke;

  // Frames dropped for a full queue since the pair last looked: a round
  // under way lost a reply of the peer's.
  std::size_t dropped = 0;

  std::optional<ReplicationMessage> pop() {
    std::lock_guard lock(mutex);
    if (inbox.empty()) return std::nullopt;
    auto m = std::move(inbox.front());
    inbox.pop_front();
    return m;
  }
  // Reads and clears under one lock, so a drop is reported once and one that comes just after is
  // kept for the next call.
  std::size_t take_dropped() {
    std::lock_guard lock(mutex);
    return std::exchange(dropped, 0);
  }
  // What is queued still of a round that ended without it.
  void forget_queued() {
    // Leaves the dropped count as it is; one_round clears that when the next round begins.
    std::lock_guard lock(mutex);
    inbox.clear();
  }
};

using PairKey = std::pair<std::string, EnvelopeKind>;

struct Counter {
  std::atomic<std::uint64_t> n{0};
  // Relaxed order is enough: the counts are for reporting, and no other data is published through
  // them.
  void add() { n.fetch_add(1, std::memory_order_relaxed); }
  std::uint64_t get() const { return n.load(std::memory_order_relaxed); }
};

}  // namespace

// Owned jointly by the ReplicationRuntime handle and the tasks, so it stays valid for a task that
// outlives the handle.
struct ReplicationRuntime::State {
  // Weak because tasks on that runtime own this State: a strong pointer could make the two keep
  // each other alive.
  std::weak_ptr<common::Runtime> runtime;
  std::shared_ptr<DirectoryBridge> bridge;
  std::vector<std::shared_ptr<runtime::Transport>> transports;
  ReplicationSettings settings;

  // Guards pairs once the tasks run: shared for lookups, exclusive in register_peer. It covers the
  // map, not what is inside a Pair.
  mutable std::shared_mutex registry_mutex;
  std::map<PairKey, std::shared_ptr<Pair>> pairs;

  std::atomic<bool> stopping{false};
  // Tells the first stop() from later ones. The stopping flag can't serve for that, since a failed
  // start() sets it too.
  std::atomic<bool> stop_called{false};
  // Tasks spawned and not yet ended. It is raised before the spawn and lowered by TaskEnd, or by
  // the spawner when the spawn is refused.
  std::atomic<std::size_t> running{0};
  std::mutex done_mutex;
  common::WatchSender done{common::make_watch().first};

  Counter queued, unauthenticated, unknown_pair, undecodable, queue_full;
  Counter completed, timed_out, failed, refused;

  // Poked at stop, for the task that logs the refusal summaries.
  common::WatchSender stop_signal{common::make_watch().first};
};

namespace {

using State = ReplicationRuntime::State;

constexpr std::chrono::milliseconds kLeastRoundSpacing{500};

// Sends in order and gives up at the first failure, so later messages stay unsent. A send can fail
// in two ways, by a transport error or by a refusal inside a successful result, and both come back
// as text. An empty list succeeds.
common::Task<common::Result<void, std::string>> send_all(Pair& pair, std::vector<ReplicationMessage> messages) {
  for (auto& message : messages) {
    auto frame = model::encode_replication_frame(message, model::frame_version_of(pair.kind));
    auto sent = co_await pair.transport->send(pair.peer, std::move(frame));
    if (!sent) co_return common::unexpected(ReplicationProtocolError(protocol_error::Transport{sent.error().message()}).message());
    if (sent->refusal)
      co_return common::unexpected(
          ReplicationProtocolError(protocol_error::Transport{
                                       fmt::format("peer refused: {}: {}", sent->refusal->code, sent->refusal->detail)})
              .message());
  }
  co_return common::Result<void, std::string>{};
}

enum class Wait : std::uint8_t { message, timed_out, stopped, overflowed };

// The pair's next message, waiting at most `limit`; none once a frame of
// the pair was dropped for a full queue (the reply it waits for may be that
// one).
common::Task<std::pair<Wait, std::optional<ReplicationMessage>>> next_reply(State& st, Pair& pair,
                                                                           std::chrono::milliseconds limit) {
  // Fixed once, before the loop, so that pokes which bring no message don't lengthen the wait.
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // Checked before the inbox: after a drop, the messages still queued may lack the one the round
    // needs.
    if (pair.take_dropped() > 0) co_return std::pair{Wait::overflowed, std::nullopt};
    // Checked before the stopping flag, so a reply that is already queued is still handed over
    // during a stop.
    if (auto m = pair.pop()) co_return std::pair{Wait::message, std::move(m)};
    if (st.stopping) co_return std::pair{Wait::stopped, std::nullopt};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The cast drops fractions, so with 0.4 ms left the count is 0 and the wait ends as timed out.
    if (left.count() <= 0) co_return std::pair{Wait::timed_out, std::nullopt};
    co_await pair.poked->changed_within(left);
  }
}

// Drives the session as initiator: each Send step is sent, one reply is awaited and handled, and
// the result is the next step, until the session completes or refuses or something fails. The
// caller must call end_round afterwards, whatever the result.
common::Task<RoundResult> one_round(State& st, Pair& pair) {
  // Frames dropped before the round were of none of its replies.
  pair.take_dropped();
  Step step = co_await pair.session.begin_round();
  for (;;) {
    if (auto* done = std::get_if<Completed>(&step)) {
      // A completed step may still carry messages for the peer. If they can't be sent, the round
      // counts as failed although the session had finished.
      auto sent = co_await send_all(pair, std::move(done->messages));
      if (!sent) co_return RoundFailed{sent.error()};
      co_return done->outcome;
    }
    if (std::holds_alternative<Refused>(step)) co_return Refused{};
    auto sent = co_await send_all(pair, std::move(std::get<Send>(step).messages));
    if (!sent) co_return RoundFailed{sent.error()};
    // The timeout is for each reply, not for the round: with 10 s, a round that needs three
    // replies may wait up to 30 s in all.
    auto [wait, reply] = co_await next_reply(st, pair, st.settings.round_timeout);
    if (wait == Wait::timed_out) co_return RoundTimedOut{};
    if (wait == Wait::stopped) co_return RoundFailed{"stopped"};
    if (wait == Wait::overflowed) {
      // The rest of its replies answer nothing once it has ended.
      pair.forget_queued();
      co_return RoundFailed{fmt::format(
          "the peer's replies came faster than they were handled: past the {} frames a pair queues, one was dropped, "
          "so the round ends without it",
          st.settings.max_queued_frames)};
    }
    // The reply is set here, because the other values of Wait have returned above.
    auto handled = co_await pair.session.handle(std::move(*reply), pair.peer);
    if (!handled) co_return RoundFailed{handled.error().message()};
    step = std::move(*handled);
  }
}

// Adds to exactly one of the four round counters for each result, so their sum is the number of
// rounds ended.
void log_round(State& st, const Pair& pair, const RoundResult& result) {
  const std::string peer = pair.peer;
  const std::string kind(log_name(pair.kind));
  std::visit(common::Overloaded{
                 [&](const RoundOutcome& o) {
                   st.completed.add();
                   VLOG_DEBUG(kSchedulerLogTarget,
                              {{"peer", peer}, {"kind", kind}, {"applied", std::to_string(o.applied)},
                               {"rejected", std::to_string(o.rejected)}},
                              "anti_entropy_round completed");
                 },
                 [&](const Refused&) {
                   st.refused.add();
                   VLOG_WARN(kSchedulerLogTarget, {{"peer", peer}, {"kind", kind}}, "round refused; resetting session");
                 },
                 [&](const RoundTimedOut&) {
                   st.timed_out.add();
                   VLOG_WARN(kSchedulerLogTarget, {{"peer", peer}, {"kind", kind}},
                             "round timed out waiting for peer reply");
                 },
                 [&](const RoundFailed& f) {
                   // Counted before the check for stop, so a round that stop cut short is in
                   // rounds_failed too, though it is logged at debug level.
                   st.failed.add();
                   if (st.stopping) {  // a round cut short by stop is no fault of the peer's
                     VLOG_DEBUG(kSchedulerLogTarget, {{"peer", peer}, {"kind", kind}, {"error", f.error}},
                                "round ended by stop");
                     return;
                   }
                   VLOG_WARN(kSchedulerLogTarget, {{"peer", peer}, {"kind", kind}, {"error", f.error}},
                             "coordinator error during round");
                 },
             },
             result);
}

// A message of an exchange the peer began.
common::Task<void> answer(Pair& pair, ReplicationMessage message) {
  // Runs between the pair's own rounds; a message that arrives during a round is handled by
  // one_round instead. Nothing waits here for a reply to what is sent: the peer's next message
  // comes through the inbox like any other.
  auto handled = co_await pair.session.handle(std::move(message), pair.peer);
  if (!handled) {
    VLOG_WARN(kSchedulerLogTarget, {{"peer", pair.peer}, {"error", handled.error().message()}},
              "coordinator error answering peer");
    co_return;
  }
  if (auto* send = std::get_if<Send>(&*handled)) {
    auto sent = co_await send_all(pair, std::move(send->messages));
    if (!sent)
      VLOG_WARN(kSchedulerLogTarget, {{"peer", pair.peer}, {"error", sent.error()}}, "coordinator error answering peer");
  } else if (std::holds_alternative<Refused>(*handled)) {
    VLOG_WARN(kSchedulerLogTarget, {{"peer", pair.peer}, {"kind", std::string(log_name(pair.kind))}},
              "peer message refused");
  }
}

// A task of the runtime's that ends: what stop() waits for.
struct TaskEnd {
  // A destructor does the counting so that it happens on each way out of the coroutine, an
  // exception included. The reference stays valid because the coroutine's shared_ptr parameter
  // outlives its locals.
  State& st;
  ~TaskEnd() {
    // Lowered before the send, so that a stop() woken by it reads the new count.
    st.running.fetch_sub(1);
    // Several tasks may end at the same time, and stop() subscribes to the same sender.
    std::lock_guard lock(st.done_mutex);
    st.done.send(true);
  }
};

// The loop of one pair: answer what is queued, run a round if one is due, then sleep until a poke
// or the next tick. Messages and rounds take turns in this one coroutine, which is why the session
// needs no lock.
common::Task<void> pair_task(std::shared_ptr<State> st, std::shared_ptr<Pair> pair) {
  TaskEnd end{*st};
  const auto period = st->settings.cadence;
  const auto start = Clock::now();
  auto next_tick = start;  // the first round starts at once
  bool realign = false;
  for (;;) {
    // The flag is read before each message, so a stop leaves the rest of the queue unanswered
    // instead of working through it.
    while (!st->stopping) {
      auto m = pair->pop();
      if (!m) break;
      co_await answer(*pair, std::move(*m));
    }
    if (st->stopping) break;
    const auto now = Clock::now();
    if (pair->initiator && now >= next_tick) {
      VSPAN_INFO(round_span, kSchedulerLogTarget, "anti_entropy_round",
                 {{"peer", pair->peer}, {"kind", log_name(pair->kind)}});
      const auto began = Clock::now();
      RoundResult result = co_await one_round(*st, *pair);
      const auto elapsed = Clock::now() - began;
      // Done after failures and timeouts as well, before the next queued message reaches the
      // session.
      pair->session.end_round();
      // Must come before the report, which moves the result away.
      log_round(*st, *pair, result);
      // The callback runs inside the pair's task, so a slow one holds up this pair's answers and
      // its next round.
      if (st->settings.on_report) st->settings.on_report(RoundReport{pair->peer, pair->kind, std::move(result), elapsed});
      // Missed ticks are dropped: one overdue tick runs at once, then the
      // schedule set at the start resumes.
      const auto after = Clock::now();
      if (realign) {
        // Integer division counts the whole periods since the start. With a period of 10 s and a
        // round that ends at 27 s, 27 / 10 gives 2, so the next tick is 30 s.
        next_tick = start + period * ((after - start) / period + 1);
        realign = false;
      } else {
        next_tick += period;
        if (next_tick <= after) {
          // With a period of 10 s, a first round that ends at 25 s has missed the ticks at 10 and
          // 20. One round runs at once, at 25 s, and realign then brings the one after it back to
          // a multiple of 10.
          next_tick = after;
          realign = true;
        }
      }
      // A peer of an earlier release answers digests at most once every
      // 250 ms (it could not tell an answer from digests that open a round):
      // a round begun sooner after the last would get none back from it.
      next_tick = std::max(next_tick, began + kLeastRoundSpacing);
      // Back to the top, so that messages queued during the round are answered before another
      // round can begin.
      continue;
    }
    // A responder's work comes only with a frame, and its end with stop():
    // both poke it, so it waits for nothing else.
    if (!pair->initiator) {
      // A frame may be queued after the last pop and before this wait. The wait has no time limit,
      // so it depends on the receiver still noticing that earlier poke.
      co_await pair->poked->changed();
      continue;
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - now);
    // A remainder below 1 ms is cast to 0; waiting at least 1 ms keeps the loop from spinning
    // until the tick.
    co_await pair->poked->changed_within(std::max(wait, std::chrono::milliseconds(1)));
  }
}

// Each peer's refusals since its last summary, as one line.
void log_refusal_summaries(State& st) {
  // Gives "a=2,b=1" for the counts a: 2 and b: 1, in the map's name order, and an empty string for
  // no counts.
  auto joined = [](const std::map<std::string, std::uint64_t>& counts) {
    std::string out;
    for (const auto& [name, n] : counts) out += fmt::format("{}{}={}", out.empty() ? "" : ",", name, n);
    return out;
  };
  for (const auto& summary : st.bridge->refusal_warnings().take_summaries()) {
    const auto of = [&](RefusalStanding standing) {
      return std::to_string(summary.by_standing[static_cast<std::size_t>(standing)]);
    };
    // One refusal for good raises the whole line to a warning; a summary of 12 waiting records and
    // none for good is logged as info.
    const bool for_good = summary.by_standing[static_cast<std::size_t>(RefusalStanding::for_good)] > 0;
    VLOG(for_good ? common::log::Level::Warn : common::log::Level::Info, kRefusalLogTarget,
         {{"peer", summary.peer},
          {"refused", std::to_string(summary.refused)},
          {"for_good", of(RefusalStanding::for_good)},
          {"waiting", of(RefusalStanding::waiting)},
          {"for_now", of(RefusalStanding::for_now)},
          {"kinds", joined(summary.kinds)},
          {"reasons", joined(summary.reasons)}},
         "delivered records refused since the last summary");
  }
}

common::Task<void> refusal_summaries_task(std::shared_ptr<State> st, common::WatchReceiver stopped) {
  TaskEnd end{*st};
  while (!st->stopping) {
    // Wakes at the interval or at stop's poke. The summaries are logged either way, so a stop
    // doesn't lose those of a part interval.
    co_await stopped.changed_within(st->settings.refusal_summary_interval);
    log_refusal_summaries(*st);
  }
}

// Returns false when the runtime is gone or refuses the task; the pair then has no task to read
// its inbox, and the caller must undo what it registered.
bool spawn_pair(const std::shared_ptr<State>& st, const std::shared_ptr<Pair>& pair) {
  auto rt = st->runtime.lock();
  if (!rt) return false;
  // Raised before the spawn, because the task may run and end on another thread before spawn
  // returns. Counting afterwards could take the unsigned count below zero or let stop() miss the
  // task.
  st->running.fetch_add(1);
  common::SpawnOptions options;
  options.name = "replication pair";
  options.at_shutdown = common::AtShutdown::cancel;
  if (rt->spawn(pair_task(st, pair), options)) return true;
  st->running.fetch_sub(1);
  return false;
}

}  // namespace

std::string start_error::NotWired::message() const { return fmt::format("wendril has no {} wired", part); }
std::string start_error::ShutDown::message() const { return std::string(common::kRuntimeShutDownText); }
std::string start_error::AlreadyRunning::message() const {
  return "replication already runs on this Wendril object: give every (peer_key_id, kind) pair to one "
         "start_replication, add the pairs a peer begins rounds for with its handle's register_peer, or stop() it "
         "before starting again";
}
std::string StartError::message() const { return common::case_message(*this); }

common::Result<std::shared_ptr<ReplicationRuntime>, StartError> ReplicationRuntime::start(
    std::shared_ptr<common::Runtime> runtime, std::optional<DirectoryBridge::Directory> directory,
    std::vector<std::shared_ptr<runtime::Transport>> transports, ReplicationSettings settings) {
  using Refused = tl::unexpected<StartError>;
  using start_error::InvalidSettings;
  // The checks come before any State or task exists, so a refusal up to the null runtime check
  // leaves nothing to undo.
  if (!directory) return Refused(start_error::NotWired{"federation_directory"});
  if (transports.empty()) return Refused(start_error::NotWired{"transport"});
  // 999 ms is refused and 1000 ms is accepted.
  if (settings.cadence < std::chrono::seconds(1)) return Refused(InvalidSettings{"cadence must be at least 1 second"});
  if (settings.round_timeout.count() <= 0) return Refused(InvalidSettings{"round timeout must be positive"});
  if (settings.refusal_summary_interval.count() <= 0)
    return Refused(InvalidSettings{"refusal summary interval must be positive"});
  for (const auto& p : settings.pairs)
    if (p.transport >= transports.size())
      return Refused(InvalidSettings{
          fmt::format("pair {} names transport {} of {}", p.peer_key_id, p.transport, transports.size())});
  if (!runtime) return Refused(start_error::ShutDown{});

  auto st = std::make_shared<State>();
  st->runtime = runtime;
  st->transports = std::move(transports);
  // Without a key id source, the peers of the configured pairs are used. The list is copied now,
  // so peers added later by register_peer are not in it.
  if (!settings.key_ids) {
    std::vector<std::string> peers;
    for (const auto& p : settings.pairs) peers.push_back(p.peer_key_id);
    settings.key_ids = [peers] { return peers; };
  }
  // One bridge serves all the pairs. It must be built before settings is moved into the State
  // below, since it reads its fields.
  st->bridge = std::make_shared<DirectoryBridge>(std::move(*directory), settings.key_ids, settings.cache_capacity,
                                                 settings.page_limit, settings.org_admission, settings.listing_max_age,
                                                 settings.refused_records, settings.listing_reuse_per_record);
  st->settings = std::move(settings);
  std::vector<std::shared_ptr<Pair>> initiators;
  for (const auto& p : st->settings.pairs) {
    auto pair = std::make_shared<Pair>(p.peer_key_id, p.kind, true, st->transports[p.transport], st->bridge,
                                       st->settings.session);
    // The first of two entries with the same peer and kind wins, even if the second names another
    // transport; the second gets no task.
    if (st->pairs.try_emplace(PairKey{p.peer_key_id, p.kind}, pair).second) initiators.push_back(pair);
  }
  for (const auto& pair : initiators) {
    if (!spawn_pair(st, pair)) {
      // Tasks spawned earlier in this loop own the State and would go on without a handle, so they
      // are told to stop. The flag is set before the pokes, so that a woken task sees it.
      st->stopping = true;
      for (const auto& [key, p] : st->pairs) p->poke->send(true);
      st->stop_signal.send(true);
      return Refused(start_error::ShutDown{});
    }
  }
  st->running.fetch_add(1);
  common::SpawnOptions options;
  options.name = "replication refusal summaries";
  options.at_shutdown = common::AtShutdown::cancel;
  if (!runtime->spawn(refusal_summaries_task(st, st->stop_signal.subscribe()), options)) {
    st->running.fetch_sub(1);
    st->stopping = true;
    for (const auto& [key, p] : st->pairs) p->poke->send(true);
    return Refused(start_error::ShutDown{});
  }
  return std::make_shared<ReplicationRuntime>(std::move(st));
}

ReplicationRuntime::~ReplicationRuntime() = default;

// Each frame meets the checks in a fixed order, and the first that fails decides the verdict:
// stopped, sender, decoding, pair, queue space. It never waits for the pair's task, so a queued
// verdict says nothing of how the message is handled later.
FrameVerdict ReplicationRuntime::receive_frame(InboundFrame frame) {
  auto& st = *state_;
  if (st.stopping) return FrameVerdict::stopped;
  // An empty key id counts as no sender. This comes before decoding, so bytes from an
  // unauthenticated sender are not parsed here.
  if (!frame.authenticated_peer || frame.authenticated_peer->empty()) {
    st.unauthenticated.add();
    VLOG_WARN(kSchedulerLogTarget, {{"transport", frame.transport_id}},
              "replication frame from an unauthenticated sender refused");
    return FrameVerdict::unauthenticated;
  }
  auto decoded = model::decode_replication_frame(frame.bytes);
  if (!decoded) {
    st.undecodable.add();
    VLOG_WARN(kSchedulerLogTarget, {{"peer", *frame.authenticated_peer}, {"error", decoded.error().message()}},
              "replication frame refused");
    return FrameVerdict::undecodable;
  }
  // The kind comes from the message but the peer from the transport's authentication, so a frame
  // can't choose another peer's pair by its content.
  const EnvelopeKind kind = model::kind_of(decoded->message);
  std::shared_ptr<Pair> pair;
  {
    // Held for the lookup alone; the copied shared_ptr keeps the pair alive after the lock is
    // released.
    std::shared_lock lock(st.registry_mutex);
    auto it = st.pairs.find(PairKey{*frame.authenticated_peer, kind});
    if (it != st.pairs.end()) pair = it->second;
  }
  if (!pair) {
    st.unknown_pair.add();
    VLOG_WARN(kSchedulerLogTarget, {{"peer", *frame.authenticated_peer}, {"kind", std::string(log_name(kind))}},
              "replication frame for no registered pair refused");
    return FrameVerdict::unknown_pair;
  }
  {
    std::lock_guard lock(pair->mutex);
    // With a limit of 64, the frame that finds 64 queued is dropped. The newest is lost, and those
    // already queued keep their order.
    if (pair->inbox.size() >= st.settings.max_queued_frames) {
      st.queue_full.add();
      // A round waiting for the peer's replies ends at once: this may be one.
      ++pair->dropped;
      // Without this poke, a waiting round would notice the drop only at a later poke or its
      // timeout.
      pair->poke->send(true);
      return FrameVerdict::queue_full;
    }
    pair->inbox.push_back(std::move(decoded->message));
    pair->poke->send(true);
  }
  st.queued.add();
  return FrameVerdict::queued;
}

// Adds a pair that answers the peer but begins no rounds. It returns without a word when stopping,
// when the transport index is out of range or when the pair exists; an existing pair keeps its
// role and transport.
void ReplicationRuntime::register_peer(std::string peer_key_id, EnvelopeKind kind, std::size_t transport) {
  auto& st = *state_;
  if (st.stopping || transport >= st.transports.size()) return;
  std::shared_ptr<Pair> pair;
  {
    std::unique_lock lock(st.registry_mutex);
    // Copies the peer id, since the Pair's constructor takes the original by move below.
    PairKey key{peer_key_id, kind};
    if (st.pairs.contains(key)) return;
    pair = std::make_shared<Pair>(std::move(peer_key_id), kind, false, st.transports[transport], st.bridge,
                                  st.settings.session);
    st.pairs.emplace(std::move(key), pair);
  }
  // Spawned after the registry lock is released. If that fails, the entry is removed, so that
  // frames aren't queued for a pair without a task.
  if (!spawn_pair(state_, pair)) {
    std::unique_lock lock(st.registry_mutex);
    st.pairs.erase(PairKey{pair->peer, kind});
  }
}

// True as soon as the flag is set, which is before the tasks have ended.
bool ReplicationRuntime::stopped() const { return state_->stopping; }

// Counts initiating and answering pairs alike. After a stop it gives 0, although the map keeps its
// entries.
std::size_t ReplicationRuntime::registered_count() const {
  if (state_->stopping) return 0;
  std::shared_lock lock(state_->registry_mutex);
  return state_->pairs.size();
}

common::Task<void> ReplicationRuntime::stop() {
  // The coroutine keeps its own share of the State, so it can finish even if the handle is dropped
  // while it waits.
  auto st = state_;
  // A second call returns at once and does not wait for the first to finish.
  if (st->stop_called.exchange(true)) co_return;
  // Subscribed before the flag is set, so that the task ends it causes come after the
  // subscription.
  common::WatchReceiver done = [&] {
    std::lock_guard lock(st->done_mutex);
    return st->done.subscribe();
  }();
  // Set before the pokes: a task woken first would read false and go back to waiting.
  st->stopping = true;
  {
    std::shared_lock lock(st->registry_mutex);
    for (const auto& [key, pair] : st->pairs) {
      std::lock_guard pair_lock(pair->mutex);
      pair->poke->send(true);
    }
  }
  st->stop_signal.send(true);
  while (st->running.load() > 0) co_await done.changed_within(std::chrono::milliseconds(100));
  // What the last rounds refused, told before stop returns.
  log_refusal_summaries(*st);
}

// Reads the counters one after another while tasks may change them, so the figures needn't agree
// exactly with each other.
ReplicationStats ReplicationRuntime::stats() const {
  const auto& st = *state_;
  ReplicationStats s;
  s.frames_queued = st.queued.get();
  s.refused_unauthenticated = st.unauthenticated.get();
  s.refused_unknown_pair = st.unknown_pair.get();
  s.refused_undecodable = st.undecodable.get();
  s.dropped_queue_full = st.queue_full.get();
  s.rounds_completed = st.completed.get();
  s.rounds_timed_out = st.timed_out.get();
  s.rounds_failed = st.failed.get();
  s.rounds_refused = st.refused.get();
  const auto& refused = st.bridge->refused_records();
  s.records_refused = refused.refusals();
  s.records_refused_for_good = refused.refusals(RefusalStanding::for_good);
  s.records_waiting = refused.refusals(RefusalStanding::waiting);
  return s;
}

const std::shared_ptr<DirectoryBridge>& ReplicationRuntime::bridge() const { return state_->bridge; }

InboundFrame frame_of(runtime::InboundEnvelope envelope) {
  InboundFrame frame;
  frame.bytes = std::move(envelope.envelope_bytes);
  frame.transport_id = std::move(envelope.transport_id);
  // Left unset when the envelope names no peer, which receive_frame then refuses as
  // unauthenticated.
  if (envelope.authenticated_peer) frame.authenticated_peer = std::move(envelope.authenticated_peer->key_id);
  return frame;
}

namespace {

// The replication each Wendril object runs, held weakly: a replication whose
// handles are all dropped has ended, and its object may start another.
struct RunningReplications {
  std::mutex mutex;
  // owner_less compares ownership rather than the pointer's value, so a key keeps its place in the
  // map after its object is gone.
  std::map<std::weak_ptr<runtime::Wendril::State>, std::weak_ptr<ReplicationRuntime>,
           std::owner_less<std::weak_ptr<runtime::Wendril::State>>>
      by_object;  // under mutex
};
RunningReplications& running_replications() {
  static RunningReplications* const running = new RunningReplications;  // never destroyed: used at exit
  return *running;
}

}  // namespace

common::Result<std::shared_ptr<ReplicationRuntime>, StartError> start_replication(const runtime::Wendril& wendril,
                                                                                  ReplicationSettings settings) {
  auto& running = running_replications();
  // Held through the whole start, so that two calls for the same object can't both find no entry
  // and start twice.
  std::lock_guard lock(running.mutex);
  // Ended entries go first; one left by a stopped replication would make the check below refuse a
  // restart.
  std::erase_if(running.by_object, [](const auto& entry) {
    auto replication = entry.second.lock();
    return entry.first.expired() || !replication || replication->stopped();
  });
  if (running.by_object.contains(wendril.weak_state())) return tl::unexpected(StartError(start_error::AlreadyRunning{}));
  auto directory = wendril.directory_service() ? std::optional(*wendril.directory_service()) : std::nullopt;
  auto started =
      ReplicationRuntime::start(wendril.runtime(), std::move(directory), wendril.transports(), std::move(settings));
  if (!started) return started;
  running.by_object.emplace(wendril.weak_state(), *started);
  // The intake holds the runtime weakly: dropping every handle ends it.
  std::weak_ptr<ReplicationRuntime> weak = *started;
  // Set after a successful start, so a failed one leaves the former intake in place. Frames that
  // arrive once the replication is gone are dropped, and the verdict of receive_frame is not
  // passed on.
  wendril.set_frame_intake([weak](runtime::InboundEnvelope envelope) {
    if (auto replication = weak.lock()) replication->receive_frame(frame_of(std::move(envelope)));
  });
  return started;
}

// Feeds a replication from a transport whose link itself tells who the peer is. The caller must
// know that linked_peer is at the other end, because frames without a sender are credited to it.
common::Task<common::Result<void, runtime::TransportError>> serve_linked_frames(
    std::shared_ptr<common::Runtime> runtime, std::shared_ptr<runtime::Transport> transport, std::string linked_peer,
    std::shared_ptr<ReplicationRuntime> replication, common::WatchReceiver shutdown) {
  auto [sender, receiver] = runtime::make_inbound_channel(*runtime, 64);
  auto listened = std::make_shared<std::optional<common::Result<void, runtime::TransportError>>>();
  // Takes what it needs as parameters and captures nothing: parameters are kept in the coroutine's
  // frame, while captures would be lost with the lambda object.
  auto listen = [](std::shared_ptr<runtime::Transport> t, runtime::InboundSender s, common::WatchReceiver stop,
                   std::shared_ptr<std::optional<common::Result<void, runtime::TransportError>>> out)
      -> common::Task<void> { *out = co_await t->listen(std::move(s), std::move(stop)); };
  runtime->spawn(listen(transport, std::move(sender), std::move(shutdown), listened));
  while (auto envelope = co_await receiver.receive()) {
    // A sender the transport has already authenticated is kept; the link's peer fills in where
    // there is none.
    if (!envelope->authenticated_peer)
      envelope->authenticated_peer = runtime::AuthenticatedPeer{linked_peer, runtime::PeerAuthentication::rooted_link};
    replication->receive_frame(frame_of(std::move(*envelope)));
  }
  if (*listened && !**listened) co_return common::unexpected((*listened)->error());
  co_return common::Result<void, runtime::TransportError>{};
}

}  // namespace wendril::replication
