// The outbound dispatcher, sweeper and back-off over a real queue (a SQLite
// engine in a temporary folder) and the in-memory transport.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include "common/encoding.hpp"
#include "common/log.hpp"
#include "postgres_fixture.hpp"
#include "runtime_test_fixture.hpp"
#include "wendril/model/signing.hpp"
#include "wendril/runtime/memory_transport.hpp"
#include "wendril/runtime/outbound.hpp"
#include "wendril/runtime/reachability.hpp"

namespace {

using namespace wendril_test;
using daskor::outbound::AbandonedReason;
using daskor::outbound::OutboundStatus;
using wendril::runtime::backoff_delay_seconds;
using wendril::runtime::DispatcherSettings;
using wendril::runtime::MemoryTransport;
using wendril::runtime::Refusal;
using wendril::runtime::TransportError;

TEST(Backoff, DelaysDoubleFromTheSecondAttemptUpToTheCapWithinTheJitter) {
  struct Case {
    std::int32_t attempt;
    std::int64_t base_ms;
    unsigned jitter;
    std::int64_t seconds;
  };
  const Case cases[] = {
      {1, 1000, 0, 1},       // 1 * 0.88 truncates to 0: at least 1
      {2, 1000, 0, 1},       // 2 * 0.88 = 1.76
      {2, 1000, 24, 2},      // 2 * 1.12 = 2.24
      {3, 1000, 12, 4},      // 4 * 1.00
      {12, 1000, 12, 2048},  // 2^11
      {13, 1000, 0, 3168},   // capped at 3600, * 0.88
      {40, 1000, 24, 4032},  // exponent stops at 20; capped, * 1.12
      {5, 0, 24, 1},         // base 0: every retry a second later
      {2, 1999, 12, 2},      // only whole seconds of the base count
      {-3, 1000, 12, 1},     // nonsense attempt numbers count as the first
  };
  for (const Case& c : cases)
    EXPECT_EQ(backoff_delay_seconds(c.attempt, std::chrono::milliseconds(c.base_ms), std::chrono::hours(1), c.jitter),
              c.seconds)
        << "attempt " << c.attempt << " jitter " << c.jitter;
  for (const Case& c : cases)
    EXPECT_EQ(wendril::runtime::longest_backoff_delay_seconds(c.attempt, std::chrono::milliseconds(c.base_ms),
                                                              std::chrono::hours(1)),
              backoff_delay_seconds(c.attempt, std::chrono::milliseconds(c.base_ms), std::chrono::hours(1), 24))
        << "attempt " << c.attempt << ": the longest is the largest jitter's";
  const auto before = common::utc_now();
  const auto next = wendril::runtime::backoff_next_attempt(13, std::chrono::seconds(1), std::chrono::hours(1));
  const auto delay = std::chrono::duration_cast<std::chrono::seconds>(next - before).count();
  EXPECT_GE(delay, 3168);
  EXPECT_LE(delay, 4033);
}

// A later attempt of an acknowledged row, or any row whose envelope is old,
// goes under a fresh sent_at, nonce and signature over the same body, type,
// destination and reply reference; a first attempt of a fresh envelope, and
// an envelope another key signed, go as stored.
TEST(FreshAttempt, LaterAttemptsAndOldEnvelopesAreSignedAfresh) {
  const auto seed = engine_test::seed_bytes(32, 7);
  auto signer = *wendril::model::KeyPairSigner::from_seeds("node-a", seed, std::nullopt);
  auto other = *wendril::model::KeyPairSigner::from_seeds("node-x", engine_test::seed_bytes(32, 8), std::nullopt);
  const auto now = common::utc_now();
  auto row_signed_by = [&](const wendril::model::EnvelopeSigner& by, common::UtcTime sent_at, std::int32_t attempt,
                           bool requires_ack) {
    wendril::model::Digest32 answered{9};
    auto e = wendril::model::build_envelope_at(wendril::model::MessageType::InlineText, by.key_id(), "node-b",
                                               common::json::Value(nullptr), answered, sent_at, {1, 2, 3});
    e.body = R"({"message_id":"0f8fad5b-d9cb-469f-a165-70867728950e","text":"t"})";
    EXPECT_TRUE(wendril::model::sign_envelope(by, e));
    daskor::outbound::OutboundRow row;
    const std::string bytes = wendril::model::write_envelope(e);
    row.envelope_bytes.assign(bytes.begin(), bytes.end());
    row.attempt_count = attempt;
    row.requires_ack = requires_ack;
    return row;
  };
  struct Case {
    const char* name;
    daskor::outbound::OutboundRow row;
    bool fresh;
  };
  const Case cases[] = {
      {"first attempt", row_signed_by(*signer, now, 1, true), false},
      {"second attempt", row_signed_by(*signer, now, 2, true), true},
      {"second attempt, no acknowledgement asked", row_signed_by(*signer, now, 2, false), false},
      {"first attempt of an old envelope", row_signed_by(*signer, *now.plus(-std::chrono::seconds(31)), 1, false), true},
      {"another key's envelope", row_signed_by(*other, *now.plus(-std::chrono::hours(1)), 5, true), false},
  };
  EXPECT_EQ(wendril::runtime::fresh_attempt_age(300), std::chrono::seconds(30));
  EXPECT_EQ(wendril::runtime::fresh_attempt_age(6), std::chrono::seconds(3));
  EXPECT_EQ(wendril::runtime::fresh_attempt_age(1), std::chrono::seconds(1));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fresh = wendril::runtime::fresh_attempt(*signer, c.row, now, wendril::runtime::fresh_attempt_age(300));
    ASSERT_EQ(fresh.has_value(), c.fresh);
    if (!fresh) continue;
    auto before = *wendril::model::read_envelope(std::string_view(
        reinterpret_cast<const char*>(c.row.envelope_bytes.data()), c.row.envelope_bytes.size()));
    auto after = wendril::model::read_envelope(
        std::string_view(reinterpret_cast<const char*>(fresh->data()), fresh->size()));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->sent_at, now);
    EXPECT_NE(after->nonce, before.nonce);
    EXPECT_NE(after->signature, before.signature);
    EXPECT_EQ(after->body, before.body);
    EXPECT_EQ(wendril::model::body_sha256(*after), wendril::model::body_sha256(before));
    EXPECT_EQ(after->in_reply_to, before.in_reply_to);
    EXPECT_EQ(after->destination_key_id, "node-b");
    EXPECT_EQ(after->message_type, before.message_type);
    const auto key = signer->ed25519_public_key();
    EXPECT_TRUE(wendril::model::verify_envelope_signatures(*after, common::base64_encode(key), std::nullopt,
                                                           verification::HybridPolicy::ed25519_fallback()));
  }
}

// A deferred acknowledgement waits for the last send of its body to end:
// one of two sends of the same body ending is not enough.
TEST(SendsInFlight, AWaitEndsAtTheLastSendOfItsBodyOrAtItsDeadline) {
  auto rt = common::Runtime::create({.worker_threads = 2});
  wendril::runtime::SendsInFlight in_flight;
  const std::vector<std::uint8_t> body(32, 7);
  const std::vector<std::uint8_t> other(32, 8);
  auto until_none = [&](std::chrono::steady_clock::duration limit) {
    return std::async(std::launch::async, [&, limit] {
      return rt->block_on(in_flight.until_none(body, std::chrono::steady_clock::now() + limit));
    });
  };
  EXPECT_TRUE(rt->block_on(in_flight.until_none(body, std::chrono::steady_clock::now())));  // none at all

  in_flight.add(body);
  in_flight.add(body);
  in_flight.add(other);
  EXPECT_FALSE(until_none(30ms).get());  // still sending when the deadline passed

  auto waiting = until_none(1h);  // an hour: a missed wake holds the test until ctest's limit
  in_flight.remove(body);
  in_flight.remove(other);
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);  // one of the two is still under way
  in_flight.remove(body);
  EXPECT_TRUE(waiting.get());
}

class Dispatcher : public EngineFixture {
 public:
  DispatcherSettings settings() {
    DispatcherSettings s;
    s.claimed_by = "test-dispatcher";
    s.poll_interval = 20ms;
    s.backoff_base = 0ms;  // every retry due a second later
    return s;
  }
  std::shared_ptr<std::atomic<bool>> run_dispatcher(std::shared_ptr<MemoryTransport> transport, DispatcherSettings s) {
    return start(
        wendril::runtime::run_outbound_dispatcher({transport}, std::move(s), queue_, stop_.subscribe(), reachability_));
  }
  void TearDown() override {
    stop_.send(true);
    EngineFixture::TearDown();
  }

  common::WatchSender stop_ = common::make_watch().first;
  std::shared_ptr<wendril::runtime::ReachabilityTracker> reachability_ =
      *wendril::runtime::ReachabilityTracker::create(300);
};

TEST_F(Dispatcher, DrainsDueRowsThroughTheFirstTransportAndRecordsReachability) {
  auto first = MemoryTransport::sink("mem");
  auto second = MemoryTransport::sink("other");
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(enqueue(row_for(i, 5, i % 2 == 0)));
  auto ended = start(
      wendril::runtime::run_outbound_dispatcher({first, second}, settings(), queue_, stop_.subscribe(), reachability_));
  for (int i = 0; i < 5; ++i)
    EXPECT_TRUE(reaches(ids[i], i % 2 == 0 ? OutboundStatus::awaiting_ack : OutboundStatus::delivered));
  EXPECT_EQ(first->accepted(), 5u);
  EXPECT_EQ(second->started(), 0u);
  EXPECT_EQ(status(ids[1])->last_transport, "mem");
  auto peer = reachability_->peer_snapshot("peer");
  ASSERT_EQ(peer.size(), 1u);
  EXPECT_EQ(peer.at("mem").successes, 5u);
  stop_.send(true);
  EXPECT_TRUE(eventually([&] { return ended->load(); }));
}

void retried_then_abandoned(Dispatcher& t) {
  auto transport = MemoryTransport::sink("mem");
  transport->fail_next(TransportError(wendril::model::transport_error::Unreachable{"peer down"}), 2);
  const auto id = t.enqueue(t.row_for(1, 2));
  t.run_dispatcher(transport, t.settings());
  ASSERT_TRUE(eventually([&] { return transport->started() >= 1; }));
  ASSERT_TRUE(t.reaches(id, OutboundStatus::pending));
  auto row = t.status(id);
  EXPECT_EQ(row->last_error_class, "unreachable");
  EXPECT_EQ(row->last_error_detail, "destination unreachable: peer down");
  EXPECT_GE(row->next_attempt_after, *common::utc_now().plus(-2s));
  ASSERT_TRUE(t.reaches(id, OutboundStatus::abandoned));
  EXPECT_EQ(t.status(id)->abandoned_reason, AbandonedReason::max_attempts);
  EXPECT_EQ(transport->started(), 2u);
  EXPECT_EQ(transport->accepted(), 0u);
  EXPECT_EQ(t.reachability_->peer_snapshot("peer").at("mem").last_error, "unreachable");
}

TEST_F(Dispatcher, AFailedSendIsRetriedAfterTheBackOffAndAbandonedAtItsLimit) { retried_then_abandoned(*this); }

// A row whose next attempt a clock an hour ahead wrote (its attempt failed
// an hour "later" than now): the dispatcher's claims bound every row's wait
// by its back-off, so it is sent within that back-off, not an hour later.
void a_row_written_ahead_goes_within_its_backoff(Dispatcher& t) {
  auto transport = MemoryTransport::sink("mem");
  const auto id = t.enqueue(t.row_for(7, 5));
  auto claimed = t.runtime()->block_on(t.queue().claim_pending_outbound(1, 30, "the clock that ran ahead"));
  ASSERT_TRUE(claimed && claimed->size() == 1u);
  const auto an_hour_ahead = *common::utc_now().plus(std::chrono::hours(1));
  ASSERT_TRUE(t.runtime()->block_on(t.queue().mark_transport_failed(id, "unreachable", "down", "mem", an_hour_ahead)));
  t.run_dispatcher(transport, t.settings());
  ASSERT_TRUE(t.reaches(id, OutboundStatus::delivered));
  EXPECT_EQ(transport->accepted(), 1u);
}

TEST_F(Dispatcher, ARowWrittenByAClockAheadGoesWithinItsBackOff) { a_row_written_ahead_goes_within_its_backoff(*this); }

// What each answer does to its row, the peer's reachability and the
// counters: taken is delivered (or awaits its acknowledgement) and counts
// its bytes out; the exact replay code is delivered; a final refusal (the
// text at fault) ends the row failed with its reason, never sent again; any
// other refusal, one an operator can mend included, is retried. Every
// failure counts under its reason.
void refusals_are_outcomes(Dispatcher& t) {
  struct Case {
    std::optional<Refusal> answer;  // none: taken
    OutboundStatus status;
  };
  const std::vector<Case> cases = {
      {Refusal{"replay_detected", "HTTP 409"}, OutboundStatus::delivered},
      {Refusal{"replay_detected ", "HTTP 429"}, OutboundStatus::pending},
      {Refusal{"Replay_detected", "HTTP 429"}, OutboundStatus::pending},
      {Refusal{"rate_limited", "HTTP 429"}, OutboundStatus::pending},
      {Refusal{"consumer_full", "HTTP 503 Service Unavailable: consumer_full: ...", false}, OutboundStatus::pending},
      {Refusal{"pqc_pending_strict_reject", "HTTP 403 Forbidden: pqc_pending_strict_reject: ...", false},
       OutboundStatus::pending},
      {Refusal{"schema_invalid", "HTTP 400 Bad Request: schema_invalid: ...", true}, OutboundStatus::failed},
      {std::nullopt, OutboundStatus::awaiting_ack},  // the refusals handed out, the sink takes it
  };
  auto transport = MemoryTransport::sink("mem");
  std::vector<std::string> ids;
  std::uint64_t bytes_taken = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto row = t.row_for(static_cast<int>(i) + 10, 5, true);
    if (cases[i].answer)
      transport->refuse_next(*cases[i].answer);
    else
      bytes_taken += row.envelope_bytes.size();
    ids.push_back(t.enqueue(std::move(row)));
  }
  // The transport hands out its refusals in the order the sends reach it,
  // which concurrent sends would not keep; retries wait an hour.
  auto one_at_a_time = t.settings();
  one_at_a_time.max_sends_in_flight = 1;
  one_at_a_time.backoff_base = 3600s;
  one_at_a_time.metrics = std::make_shared<wendril::runtime::WendrilMetrics>();
  t.run_dispatcher(transport, one_at_a_time);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string code = cases[i].answer ? cases[i].answer->code : "taken";
    // A retried row is pending before its attempt as after it: its attempt
    // is what tells them apart.
    ASSERT_TRUE(eventually([&] {
      auto seen = t.status(ids[i]);
      return seen && seen->status == cases[i].status && seen->attempt_count >= 1;
    })) << code;
    auto row = t.status(ids[i]);
    EXPECT_EQ(row->attempt_count, 1) << code;
    if (cases[i].status == OutboundStatus::pending || cases[i].status == OutboundStatus::failed) {
      EXPECT_EQ(row->last_error_class, code);
      EXPECT_EQ(row->last_error_detail, cases[i].answer->detail);
    }
  }
  const auto metrics = one_at_a_time.metrics->snapshot();
  EXPECT_EQ(metrics.send_failures_total,
            (std::map<std::string, std::uint64_t>{{"mem:Replay_detected", 1},
                                                  {"mem:consumer_full", 1},
                                                  {"mem:pqc_pending_strict_reject", 1},
                                                  {"mem:rate_limited", 1},
                                                  {"mem:replay_detected ", 1},
                                                  {"mem:schema_invalid", 1}}));
  EXPECT_EQ(metrics.transport_bytes_out_total, (std::map<std::string, std::uint64_t>{{"mem", bytes_taken}}));
  auto peer = t.reachability_->peer_snapshot("peer").at("mem");
  EXPECT_EQ(peer.successes, 2u) << "taken, and the replay";
  EXPECT_EQ(peer.attempts, cases.size());
}

TEST_F(Dispatcher, EachAnswerMovesItsRowAndIsCounted) { refusals_are_outcomes(*this); }

// A transport slower than the lease: each attempt renews its row's lease
// while it runs, so with the expired-claim sweep running all the while
// every envelope reaches the peer exactly once and is delivered, however
// long past its lease its send took.
void slow_transport_sends_once(Dispatcher& t) {
  auto transport = MemoryTransport::sink("mem");
  transport->set_send_delay(2500ms);
  constexpr int kRows = 16;
  std::vector<std::string> ids;
  for (int i = 0; i < kRows; ++i) ids.push_back(t.enqueue(t.row_for(i + 100)));
  auto s = t.settings();
  s.claim_duration_seconds = 1;
  s.batch_size = 32;
  t.run_dispatcher(transport, s);
  wendril::runtime::SweeperSettings sweeps{50ms, 50ms, 50ms};
  t.start(wendril::runtime::run_outbound_sweeper(t.queue_, t.stop_.subscribe(), sweeps));
  for (const auto& id : ids) EXPECT_TRUE(t.reaches(id, OutboundStatus::delivered));
  EXPECT_EQ(transport->largest_accepted_count(), 1u);
  EXPECT_EQ(transport->accepted(), static_cast<std::uint64_t>(kRows));
  EXPECT_EQ(transport->started(), static_cast<std::uint64_t>(kRows));
}

TEST_F(Dispatcher, WithASlowTransportNothingIsSentTwice) { slow_transport_sends_once(*this); }

// The same over PostgreSQL, where the claim locks rows FOR UPDATE SKIP
// LOCKED (VISTREL_TEST_PG_DSN; skipped without it).
using DispatcherPostgres = wendril_test::OnPostgres<Dispatcher>;

TEST_F(DispatcherPostgres, AFailedSendIsRetriedAfterTheBackOffAndAbandonedAtItsLimit) { retried_then_abandoned(*this); }
TEST_F(DispatcherPostgres, ARowWrittenByAClockAheadGoesWithinItsBackOff) {
  a_row_written_ahead_goes_within_its_backoff(*this);
}
TEST_F(DispatcherPostgres, WithASlowTransportNothingIsSentTwice) { slow_transport_sends_once(*this); }
TEST_F(DispatcherPostgres, EachAnswerMovesItsRowAndIsCounted) { refusals_are_outcomes(*this); }

// A row whose lease lapsed while its attempt was still under way, returned
// to pending (here by the report a sweep's release amounts to) and claimed
// again: the dispatcher does not send it beside the attempt under way, which
// keeps the new lease and reports the row once it ends.
void claimed_again_while_sent(Dispatcher& t) {
  common::log::ScopedCapture capture("wendril::outbound=info");
  auto transport = MemoryTransport::sink("mem");
  transport->hold_sends(true);
  const auto id = t.enqueue(t.row_for(7));
  t.run_dispatcher(transport, t.settings());
  ASSERT_TRUE(eventually([&] { return transport->started() == 1; }));
  ASSERT_TRUE(t.runtime()->block_on(t.queue().mark_transport_failed(id, "timeout", "lease lapsed", "mem",
                                                                     common::utc_now())));
  ASSERT_TRUE(eventually([&] {
    auto row = t.status(id);
    return row && row->status == OutboundStatus::sending && row->attempt_count == 2;
  }));
  EXPECT_TRUE(eventually([&] {
    return capture.contains(common::log::Level::Info, "wendril::outbound",
                            "dispatcher: the row's earlier attempt is still under way; it is not sent again beside it");
  }));
  EXPECT_EQ(transport->started(), 1u);
  transport->hold_sends(false);
  EXPECT_TRUE(t.reaches(id, OutboundStatus::delivered));
  EXPECT_EQ(transport->started(), 1u);
  EXPECT_EQ(transport->accepted(), 1u);
}

// While an attempt runs its row's lease moves on (a third of the lease at a
// time), so the expired-claim sweep never finds it ended.
void lease_renewed_while_sent(Dispatcher& t) {
  auto transport = MemoryTransport::sink("mem");
  transport->hold_sends(true);
  const auto id = t.enqueue(t.row_for(8));
  auto s = t.settings();
  s.claim_duration_seconds = 1;
  t.run_dispatcher(transport, s);
  ASSERT_TRUE(eventually([&] { return transport->started() == 1; }));
  const auto claimed = t.status(id);
  ASSERT_TRUE(claimed && claimed->claimed_until);
  EXPECT_TRUE(eventually([&] {
    auto row = t.status(id);
    return row && row->status == OutboundStatus::sending && row->claimed_until &&
           *row->claimed_until > *claimed->claimed_until;
  }));
  transport->hold_sends(false);
  EXPECT_TRUE(t.reaches(id, OutboundStatus::delivered));
  EXPECT_EQ(transport->started(), 1u);
}

TEST_F(Dispatcher, ALeaseIsRenewedWhileItsAttemptRuns) { lease_renewed_while_sent(*this); }
TEST_F(DispatcherPostgres, ALeaseIsRenewedWhileItsAttemptRuns) { lease_renewed_while_sent(*this); }
TEST_F(Dispatcher, ARowClaimedAgainWhileItsAttemptRunsIsNotSentBesideIt) { claimed_again_while_sent(*this); }
TEST_F(DispatcherPostgres, ARowClaimedAgainWhileItsAttemptRunsIsNotSentBesideIt) { claimed_again_while_sent(*this); }

TEST_F(Dispatcher, WithoutATransportItLogsOnceAndNeverClaims) {
  common::log::ScopedCapture capture("wendril::outbound=warn");
  const auto id = enqueue(row_for(3));
  auto ended =
      start(wendril::runtime::run_outbound_dispatcher({}, settings(), queue_, stop_.subscribe(), reachability_));
  ASSERT_TRUE(eventually([&] { return ended->load(); }));
  EXPECT_TRUE(capture.contains(common::log::Level::Warn, "wendril::outbound",
                               "dispatcher: no transports configured; outbound loop idle"));
  EXPECT_EQ(status(id)->status, OutboundStatus::pending);
}

// While the database is away each claim fails, one a poll: the failure is
// logged at ERROR at most once a second, each such line counting the ones
// told at DEBUG since the line before it.
TEST_F(Dispatcher, AClaimThatKeepsFailingIsLoggedAtMostOnceASecondWithACount) {
  common::log::ScopedCapture capture("wendril::outbound=debug");
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(dir_.file("engine.db").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "ALTER TABLE wendril_outbound_queue RENAME TO queue_away", nullptr, nullptr, nullptr),
            SQLITE_OK);
  const auto started = std::chrono::steady_clock::now();
  run_dispatcher(MemoryTransport::sink("mem"), settings());
  auto failures = [&] {
    std::vector<common::log::Event> seen;
    for (auto& e : capture.events()) {
      if (e.message == "dispatcher: claim_pending_outbound failed") seen.push_back(std::move(e));
    }
    return seen;
  };
  auto logged = [&] {
    auto seen = failures();
    return std::count_if(seen.begin(), seen.end(),
                         [](const auto& e) { return e.level == common::log::Level::Error; });
  };
  ASSERT_TRUE(eventually([&] { return logged() >= 3; }, 30s));
  stop_.send(true);
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
  ASSERT_EQ(sqlite3_exec(other, "ALTER TABLE queue_away RENAME TO wendril_outbound_queue", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(other);
  const auto seen = failures();
  EXPECT_LE(logged(), seconds + 2);
  std::uint64_t quiet = 0;
  bool first = true;
  for (const auto& e : seen) {
    if (e.level != common::log::Level::Error) {
      ++quiet;
      continue;
    }
    ASSERT_NE(e.field("unlogged"), nullptr);
    if (!first) {
      EXPECT_EQ(*e.field("unlogged"), std::to_string(quiet));
    }
    EXPECT_NE(e.field("error")->find("queue"), std::string::npos) << *e.field("error");
    first = false;
    quiet = 0;
  }
  EXPECT_GT(seen.size(), static_cast<std::size_t>(logged())) << "the polls between the lines are told at DEBUG";
}

TEST_F(Dispatcher, AStopSignalAlreadyGivenEndsItBeforeAnyClaim) {
  auto transport = MemoryTransport::sink("mem");
  const auto id = enqueue(row_for(4));
  stop_.send(true);
  auto ended = run_dispatcher(transport, settings());
  ASSERT_TRUE(eventually([&] { return ended->load(); }));
  EXPECT_EQ(status(id)->status, OutboundStatus::pending);
  EXPECT_EQ(transport->started(), 0u);
}

// Holds every send until `gate` of them are held at once (or open() is
// called), then lets them all go, and every later send straight through;
// counts the most held at once.
class GateTransport final : public wendril::runtime::Transport {
 public:
  explicit GateTransport(std::size_t gate) : gate_(gate) {}
  std::string id() const override { return "gate"; }
  common::Task<wendril::runtime::SendResult> send(std::string, std::vector<std::uint8_t>) override {
    common::WatchReceiver opened = open_.subscribe();
    {
      std::lock_guard lock(mutex_);
      peak_ = std::max(peak_, ++held_);
      if (held_ >= gate_) open_.send(true);
    }
    // (Not one condition: g++ 12 runs a co_await on the right of && even
    // when the left side is false.)
    while (!opened.value())
      if (!co_await opened.changed()) break;
    {
      std::lock_guard lock(mutex_);
      --held_;
    }
    co_return wendril::runtime::SendAccepted{};
  }
  common::Task<common::Result<void, TransportError>> listen(wendril::runtime::InboundSender,
                                                             common::WatchReceiver shutdown) override {
    (void)co_await shutdown.changed();
    co_return common::Result<void, TransportError>{};
  }
  void open() { open_.send(true); }
  std::size_t held() const {
    std::lock_guard lock(mutex_);
    return held_;
  }
  std::size_t peak() const {
    std::lock_guard lock(mutex_);
    return peak_;
  }

 private:
  const std::size_t gate_;
  mutable std::mutex mutex_;
  std::size_t held_ = 0;
  std::size_t peak_ = 0;
  common::WatchSender open_ = common::make_watch().first;
};

// The rows' sends run at once, up to the limit: a gate that opens only when
// that many are held proves they are (one at a time, the first send would
// wait for ever), whether they came in one claim or in several made while
// the first sends were still under way; with fewer slots than rows, no more
// than the limit are ever held.
TEST_F(Dispatcher, TheRowsSendsRunAtOnceUpToTheLimit) {
  struct Case {
    std::string name;
    int rows;
    std::uint64_t batch;
    std::size_t limit;
    std::size_t gate;  // 0: opened by the test once `limit` are held
  };
  const std::vector<Case> cases = {
      {"one claim", 8, 32, 64, 8},
      {"claims while sending", 6, 2, 64, 6},
      {"the limit", 10, 32, 3, 0},
  };
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const auto& c = cases[k];
    SCOPED_TRACE(c.name);
    std::vector<std::string> ids;
    for (int i = 0; i < c.rows; ++i) ids.push_back(enqueue(row_for(static_cast<int>(k) * 100 + i + 1000, 5, true)));
    auto transport = std::make_shared<GateTransport>(c.gate == 0 ? std::numeric_limits<std::size_t>::max() : c.gate);
    auto s = settings();
    s.batch_size = c.batch;
    s.max_sends_in_flight = c.limit;
    common::WatchSender stop = common::make_watch().first;
    auto ended = start(wendril::runtime::run_outbound_dispatcher({transport}, s, queue_, stop.subscribe(), reachability_));
    if (c.gate == 0) {
      ASSERT_TRUE(eventually([&] { return transport->held() == c.limit; }));
      std::this_thread::sleep_for(100ms);  // room for a send past the limit to show
      EXPECT_EQ(transport->held(), c.limit);
      transport->open();
    }
    for (const auto& id : ids) EXPECT_TRUE(reaches(id, OutboundStatus::awaiting_ack));
    EXPECT_EQ(transport->peak(), c.gate == 0 ? c.limit : c.gate);
    stop.send(true);
    EXPECT_TRUE(eventually([&] { return ended->load(); }));
  }
}

// Each send's report waits for the queue's group commit, and no more of
// them wait than there are sends in flight: the dispatcher's limit is what
// bounds the changes waiting for a group. The gate lets the limit's sends
// end together, so their reports come at once.
TEST_F(Dispatcher, NoMoreReportsWaitForTheQueueThanSendsAreInFlight) {
  constexpr std::size_t kLimit = 3;
  std::vector<std::string> ids;
  for (int i = 0; i < 12; ++i) ids.push_back(enqueue(row_for(500 + i, 5, true)));
  auto transport = std::make_shared<GateTransport>(kLimit);
  auto s = settings();
  s.max_sends_in_flight = kLimit;
  common::WatchSender stop = common::make_watch().first;
  auto ended = start(wendril::runtime::run_outbound_dispatcher({transport}, s, queue_, stop.subscribe(), reachability_));
  for (const auto& id : ids) EXPECT_TRUE(reaches(id, OutboundStatus::awaiting_ack));
  const auto groups = queue().write_groups();
  EXPECT_GE(groups.changes, ids.size() * 2) << "every enqueue and every report went through the groups";
  EXPECT_LE(groups.most_waiting, kLimit);
  stop.send(true);
  EXPECT_TRUE(eventually([&] { return ended->load(); }));
}

// An enqueue wakes a dispatcher whose poll is a minute away: the row is sent
// long before (within the wait's safety limit), also when it comes while the
// dispatcher is idle after claims that found nothing.
TEST_F(Dispatcher, AnEnqueueWakesItLongBeforeItsPoll) {
  auto transport = MemoryTransport::sink("mem");
  auto s = settings();
  s.poll_interval = 60s;
  run_dispatcher(transport, s);
  for (int i = 0; i < 3; ++i) {
    const auto id = enqueue(row_for(200 + i));
    EXPECT_TRUE(reaches(id, OutboundStatus::delivered));
  }
  EXPECT_EQ(transport->accepted(), 3u);
}

// The stop ends an idle dispatcher at once, however far its poll; with sends
// under way it ends once they are reported, leaving no row leased; a row
// enqueued after it ended stays queued.
TEST_F(Dispatcher, TheStopEndsItOnceItsSendsAreReported) {
  auto idle = MemoryTransport::sink("mem");
  auto s = settings();
  s.poll_interval = 60s;
  common::WatchSender stop_idle = common::make_watch().first;
  auto idle_ended =
      start(wendril::runtime::run_outbound_dispatcher({idle}, s, queue_, stop_idle.subscribe(), reachability_));
  stop_idle.send(true);
  ASSERT_TRUE(eventually([&] { return idle_ended->load(); }));
  const auto late = enqueue(row_for(300));
  EXPECT_EQ(status(late)->status, OutboundStatus::pending);
  ASSERT_TRUE(runtime()->block_on(queue().cancel_outbound(late)));

  auto slow = MemoryTransport::sink("mem");
  slow->set_send_delay(300ms);
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(enqueue(row_for(310 + i)));
  auto busy_ended = run_dispatcher(slow, s);
  ASSERT_TRUE(eventually([&] { return slow->started() == 4; }));
  stop_.send(true);
  ASSERT_TRUE(eventually([&] { return busy_ended->load(); }));
  for (const auto& id : ids) EXPECT_EQ(status(id)->status, OutboundStatus::delivered);
}

class Sweeper : public Dispatcher {};

// The three sweeps run at start and then on their periods: a lapsed lease
// goes back to pending, a spent lifetime is abandoned, and an
// acknowledgement that never came sends the row round again.
TEST_F(Sweeper, TimesOutLeasesLifetimesAndAcknowledgements) {
  auto leased = row_for(20);
  const auto leased_id = enqueue(leased);
  auto claimed = runtime()->block_on(queue().claim_pending_outbound(1, 1, "gone-worker"));
  ASSERT_TRUE(claimed && claimed->size() == 1u);
  auto short_lived = row_for(21);
  short_lived.ttl_seconds = 1;
  short_lived.next_attempt_after = *common::utc_now().plus(1h);  // never claimed
  const auto ttl_id = enqueue(short_lived);
  auto acked = row_for(22, 5, true);
  acked.ack_timeout_seconds = 1;
  const auto ack_id = enqueue(acked);
  auto to_ack = runtime()->block_on(queue().claim_pending_outbound(1, 30, "w"));
  ASSERT_TRUE(to_ack && to_ack->size() == 1u);
  ASSERT_TRUE(runtime()->block_on(queue().mark_transport_delivered(ack_id, "mem")));

  const common::UtcTime before_sweeps = common::utc_now();
  start(wendril::runtime::run_outbound_sweeper(queue_, stop_.subscribe(),
                                               wendril::runtime::SweeperSettings{50ms, 50ms, 50ms}));
  EXPECT_TRUE(reaches(leased_id, OutboundStatus::pending));
  EXPECT_TRUE(reaches(ttl_id, OutboundStatus::abandoned));
  EXPECT_EQ(status(ttl_id)->abandoned_reason, AbandonedReason::ttl_expired);
  EXPECT_TRUE(reaches(ack_id, OutboundStatus::pending));
  // It goes again after the row's back-off, as after any failed attempt
  // (its first: 2 s, give or take 12 %), not after a fixed minute.
  const auto retried = status(ack_id);
  EXPECT_EQ(retried->last_error_class, "ack_timeout");
  EXPECT_EQ(retried->attempt_count, 1);
  EXPECT_LE(retried->next_attempt_after.unix_millis(), common::utc_now().unix_millis() + 2240);
  EXPECT_GE(retried->next_attempt_after.unix_millis(), before_sweeps.unix_millis() + 1000);
}

TEST_F(Sweeper, RunsEachSweepOnceAtStartAndEndsOnTheStopSignal) {
  auto leased = row_for(30);
  const auto id = enqueue(leased);
  auto claimed = runtime()->block_on(queue().claim_pending_outbound(1, 1, "gone-worker"));
  ASSERT_TRUE(claimed && claimed->size() == 1u);
  // The shortest lease the queue grants, a second; the sweep releases it once that has passed.
  const auto lease_end = *claimed->front().claimed_until;
  ASSERT_TRUE(eventually([&] { return common::utc_now().unix_millis() > lease_end.unix_millis() + 1; }));
  // Periods far longer than the test: only the start's sweeps can release it.
  auto ended = start(
      wendril::runtime::run_outbound_sweeper(queue_, stop_.subscribe(), wendril::runtime::SweeperSettings{1h, 1h, 1h}));
  ASSERT_TRUE(eventually([&] {
    auto row = status(id);
    return row && row->status == OutboundStatus::pending;
  }));
  stop_.send(false);
  EXPECT_TRUE(eventually([&] { return ended->load(); }));
}

}  // namespace
