// The outbound queue's operations on both backends: every transition of the
// state table and every refusal of the tables' own (the arguments' checks are
// the engine's service's), acknowledgement matching per destination,
// the sweeps at their time boundaries (driven by a clock the test sets), and
// eight workers (on PostgreSQL spread over two engines) delivering 10,000
// rows exactly once.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/wakeup.hpp"
#include "daskor/store/outbound/handled_messages.hpp"
#include "daskor/store/outbound/outbound_queue.hpp"
#include "dual_backend_support.hpp"
#include "outbound/grouped_writes.hpp"
#include "outbound_test_support.hpp"
#include "sql/postgres_db.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace outbound_queue_test {

using daskor::db::SqlDialect;
using daskor::store::AbandonedReason;
using daskor::store::OutboundEnqueue;
using daskor::store::OutboundError;
using daskor::store::OutboundFilter;
using daskor::store::OutboundQueue;
using daskor::store::OutboundResult;
using daskor::store::OutboundRow;
using daskor::store::OutboundStatus;
using daskor::store::TransportFailureOutcome;
using outbound_test::FakeClock;
using Bytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;
using std::chrono::seconds;

common::UtcTime at(std::string_view text) { return *common::parse_rfc3339_utc(text); }
common::UtcTime after(const common::UtcTime& t, std::chrono::nanoseconds d) { return *t.plus(d); }

const common::UtcTime kStart = at("2026-03-01T12:00:00Z");

// Registers the federation keys the table's references need.
void add_keys(dual_test::Database& db, const std::vector<std::string>& key_ids) {
  for (const std::string& key : key_ids) db.exec(outbound_test::federation_key_sql(key, db.blob_literal(Bytes{0})));
}

OutboundEnqueue envelope(std::string destination = "peer-a", std::uint8_t body = 1) {
  OutboundEnqueue r;
  r.sender_key_id = "sender";
  r.destination_key_id = std::move(destination);
  r.message_type = "accord_event_batch";
  r.wendril_schema_version = "2";
  r.envelope_bytes = outbound_test::envelope_with_body(body);
  r.body_sha256 = outbound_test::body_sha256(body);
  r.body_size_bytes = static_cast<std::int32_t>(r.envelope_bytes.size());
  r.max_attempts = 3;
  r.ttl_seconds = 3600;
  r.next_attempt_after = kStart;
  return r;
}

// Not due before the test is over.
OutboundEnqueue later(OutboundEnqueue r) {
  r.next_attempt_after = after(kStart, std::chrono::hours(24));
  return r;
}

OutboundEnqueue acked(OutboundEnqueue r, std::int64_t timeout = 30) {
  r.requires_ack = true;
  r.ack_timeout_seconds = timeout;
  return r;
}

template <class T>
T ok(OutboundResult<T> result) {
  if (!result) throw std::runtime_error(result.error().message());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

class OutboundQueueTest : public ::testing::TestWithParam<SqlDialect> {
 protected:
  void SetUp() override {
    db_ = dual_test::Database::open(GetParam());
    if (!db_) GTEST_SKIP() << "VISTREL_TEST_PG_DSN is not set";
    add_keys(*db_, {"sender", "peer-a", "peer-b"});
    queue_.emplace(db_->shared_lane(), [clock = clock_] { return clock->now(); });
  }

  template <class T>
  T wait(common::Task<T> task) {
    return db_->wait(std::move(task));
  }
  const OutboundQueue& q() const { return *queue_; }

  std::string enqueue(OutboundEnqueue r) { return ok(wait(q().enqueue_outbound(std::move(r)))); }
  OutboundRow row(const std::string& id) {
    auto found = ok(wait(q().outbound_status(id)));
    if (!found) throw std::runtime_error("no row " + id);
    return *found;
  }
  std::vector<OutboundRow> claim(std::int64_t n = 32, std::int64_t lease = 30) {
    return ok(wait(q().claim_pending_outbound(n, lease, "worker-1")));
  }
  // Enqueued due now and claimed: the row in sending.
  std::string sending(OutboundEnqueue r) {
    r.next_attempt_after = clock_->now();
    const std::string id = enqueue(std::move(r));
    auto claimed = claim(1);
    if (claimed.size() != 1 || claimed[0].queue_id != id) throw std::runtime_error("claim of " + id);
    return id;
  }
  std::string awaiting(OutboundEnqueue r) {
    const std::string id = sending(std::move(r));
    ok(wait(q().mark_transport_delivered(id, "https")));
    return id;
  }
  OutboundResult<TransportFailureOutcome> fail(const std::string& id, common::UtcTime next = kStart) {
    return wait(q().mark_transport_failed(id, "unreachable", "connection refused", "https", next));
  }
  std::string count() { return db_->count("vistrel.wendril_outbound_queue"); }

  std::unique_ptr<dual_test::Database> db_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(kStart);
  std::optional<OutboundQueue> queue_;
};

MATCHER_P(RefusedAs, message, "") {
  if (arg.has_value()) {
    *result_listener << "succeeded";
    return false;
  }
  *result_listener << "failed with " << arg.error().message();
  return arg.error().message() == message;
}

TEST_P(OutboundQueueTest, EnvelopeWithoutAckGoesPendingSendingDelivered) {
  OutboundEnqueue r = envelope();
  r.next_attempt_after = at("2026-03-01T12:00:00.123456789+02:00");
  const std::string id = enqueue(r);
  EXPECT_TRUE(common::parse_uuid(id).has_value()) << id;
  EXPECT_EQ(common::parse_uuid(id)->version(), 4u);

  OutboundRow stored = row(id);
  EXPECT_EQ(stored.status, OutboundStatus::pending);
  EXPECT_EQ(stored.enqueued_at, kStart);
  EXPECT_EQ(stored.next_attempt_after, at("2026-03-01T10:00:00.123456Z")) << "kept in UTC, to the microsecond";
  EXPECT_EQ(stored.envelope_bytes, r.envelope_bytes);
  EXPECT_EQ(stored.body_sha256, r.body_sha256);
  EXPECT_EQ(stored.attempt_count, 0);
  EXPECT_EQ(stored.ack_timeout_seconds, std::nullopt);

  auto claimed = claim(32, 30);
  ASSERT_EQ(claimed.size(), 1u);
  const OutboundRow& c = claimed[0];
  EXPECT_EQ(c.status, OutboundStatus::sending);
  EXPECT_EQ(c.attempt_count, 1);
  EXPECT_EQ(c.last_attempt_at, kStart);
  EXPECT_EQ(c.claimed_until, after(kStart, seconds(30)));
  EXPECT_EQ(c.claimed_by, "worker-1");
  EXPECT_EQ(c, row(id)) << "the claim returns the row as stored";

  clock_->advance(milliseconds(5));
  ASSERT_TRUE(wait(q().mark_transport_delivered(id, "https")).has_value());
  OutboundRow done = row(id);
  EXPECT_EQ(done.status, OutboundStatus::delivered);
  EXPECT_EQ(done.transport_delivered_at, clock_->now());
  EXPECT_EQ(done.delivered_at, clock_->now());
  EXPECT_EQ(done.last_transport, "https");
  EXPECT_EQ(done.claimed_until, std::nullopt);
  EXPECT_EQ(done.claimed_by, std::nullopt);

  EXPECT_THAT(wait(q().mark_transport_delivered(id, "https")),
              RefusedAs(fmt::format("invalid state transition: queue_id {} not in 'sending'", id)));
  EXPECT_EQ(row(id), done);
}

TEST_P(OutboundQueueTest, EnvelopeWithAckWaitsForItsAcknowledgement) {
  const std::string id = awaiting(acked(envelope()));
  OutboundRow waiting = row(id);
  EXPECT_EQ(waiting.status, OutboundStatus::awaiting_ack);
  EXPECT_EQ(waiting.delivered_at, std::nullopt);
  EXPECT_EQ(waiting.transport_delivered_at, kStart);

  auto matched = ok(wait(q().match_ack_to_outbound(outbound_test::body_sha256(1))));
  ASSERT_TRUE(matched.has_value());
  EXPECT_EQ(matched->queue_id, id);
  EXPECT_FALSE(ok(wait(q().match_ack_to_outbound(outbound_test::body_sha256(2)))).has_value());

  clock_->advance(seconds(2));
  ASSERT_TRUE(wait(q().mark_ack_received(id, Bytes{})).has_value());
  OutboundRow done = row(id);
  EXPECT_EQ(done.status, OutboundStatus::delivered);
  EXPECT_EQ(done.ack_envelope_bytes, Bytes{}) << "an empty acknowledgement is kept, not NULL";
  EXPECT_EQ(done.ack_received_at, clock_->now());
  EXPECT_EQ(done.delivered_at, done.ack_received_at);
  EXPECT_FALSE(ok(wait(q().match_ack_to_outbound(outbound_test::body_sha256(1)))).has_value());

  EXPECT_THAT(wait(q().mark_ack_received(id, Bytes{9})),
              RefusedAs(fmt::format("invalid state transition: queue_id {} not in 'awaiting_ack'", id)));
  EXPECT_EQ(row(id).ack_envelope_bytes, Bytes{}) << "the first acknowledgement stays";
}

TEST_P(OutboundQueueTest, OneBodyToTwoPeersIsAcknowledgedPerPeer) {
  const std::string to_a = awaiting(acked(envelope("peer-a", 7)));
  clock_->advance(seconds(1));
  const std::string to_b = awaiting(acked(envelope("peer-b", 7)));

  auto from_b = ok(wait(q().match_ack_to_outbound(outbound_test::body_sha256(7), "peer-b")));
  ASSERT_TRUE(from_b.has_value());
  EXPECT_EQ(from_b->queue_id, to_b) << "the acknowledgement of peer-b finds peer-b's row, not the older one";
  ASSERT_TRUE(wait(q().mark_ack_received(to_b, Bytes{1})).has_value());
  EXPECT_EQ(row(to_a).status, OutboundStatus::awaiting_ack);
  EXPECT_FALSE(ok(wait(q().match_ack_to_outbound(outbound_test::body_sha256(7), "peer-b"))).has_value());

  auto any = ok(wait(q().match_ack_to_outbound(outbound_test::body_sha256(7))));
  ASSERT_TRUE(any.has_value());
  EXPECT_EQ(any->queue_id, to_a);
}

// The enqueue's argument checks are the engine's (test_outbound_service.cpp);
// the store refuses what its tables refuse.
TEST_P(OutboundQueueTest, EnqueueRefusalsStoreNothing) {
  OutboundEnqueue stranger = envelope("nobody");
  auto refused = wait(q().enqueue_outbound(stranger));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is<OutboundError::Backend>());
  // Both dialects name the key id the directory does not hold.
  EXPECT_EQ(refused.error().message(),
            "backend: enqueue_outbound: destination_key_id \"nobody\" is not a key id the directory holds: store its "
            "signed key record first (put_public_key)");
  OutboundEnqueue from_stranger = envelope();
  from_stranger.sender_key_id = "no-sender";
  auto unsent = wait(q().enqueue_outbound(from_stranger));
  ASSERT_FALSE(unsent.has_value());
  EXPECT_EQ(unsent.error().message(),
            "backend: enqueue_outbound: sender_key_id \"no-sender\" is not a key id the directory holds: store its "
            "signed key record first (put_public_key)");
  EXPECT_EQ(count(), "0");

  enqueue(outbound_test::smallest_envelope(envelope()));
  EXPECT_EQ(row(enqueue(outbound_test::largest_envelope(envelope()))).ack_timeout_seconds, 30)
      << "kept though no acknowledgement is asked for";
  EXPECT_EQ(count(), "2");
}

TEST_P(OutboundQueueTest, ClaimTakesDueRowsEarliestFirst) {
  EXPECT_TRUE(claim(0).empty());
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    OutboundEnqueue r = envelope();
    r.next_attempt_after = after(kStart, seconds(-10 + 2 * i));
    ids.push_back(enqueue(r));
  }
  OutboundEnqueue later = envelope();
  later.next_attempt_after = after(kStart, milliseconds(1));
  const std::string not_yet = enqueue(later);

  EXPECT_TRUE(claim(0).empty());
  auto first = claim(2);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].queue_id, ids[0]);
  EXPECT_EQ(first[1].queue_id, ids[1]);
  auto rest = claim(32);
  ASSERT_EQ(rest.size(), 3u) << "the row due one millisecond from now waits";
  EXPECT_EQ(rest[2].queue_id, ids[4]);
  EXPECT_EQ(row(not_yet).status, OutboundStatus::pending);
  EXPECT_TRUE(claim(32).empty()) << "rows in sending are not claimed again";

  EXPECT_THAT(
      wait(q().claim_pending_outbound(5, std::int64_t{1} << 60, "w")),
      RefusedAs(fmt::format("invalid argument: claim_duration_seconds out of range: {}", std::int64_t{1} << 60)));
  clock_->advance(milliseconds(1));
  EXPECT_THAT(wait(q().claim_pending_outbound(5, 300000000000, "w")),
              RefusedAs("invalid argument: claim_duration_seconds out of range: 300000000000"));
  EXPECT_EQ(row(not_yet).status, OutboundStatus::pending) << "a refused claim takes nothing";
  ASSERT_EQ(claim(5).size(), 1u);
}

TEST_P(OutboundQueueTest, FailedAttemptsRetryUntilTheLimit) {
  const std::string id = sending(envelope());
  const common::UtcTime past = after(kStart, seconds(-60));
  EXPECT_EQ(ok(fail(id, past)), (TransportFailureOutcome{false, 1}));
  OutboundRow retried = row(id);
  EXPECT_EQ(retried.status, OutboundStatus::pending);
  EXPECT_EQ(retried.next_attempt_after, past) << "stored as given, even in the past";
  EXPECT_EQ(retried.last_error_class, "unreachable");
  EXPECT_EQ(retried.last_error_detail, "connection refused");
  EXPECT_EQ(retried.last_transport, "https");
  EXPECT_EQ(retried.claimed_by, std::nullopt);

  ASSERT_EQ(claim().size(), 1u) << "a past next attempt is due at once";
  EXPECT_EQ(ok(fail(id)), (TransportFailureOutcome{false, 2}));
  ASSERT_EQ(claim().size(), 1u);
  EXPECT_EQ(ok(fail(id)), (TransportFailureOutcome{true, 3}));
  OutboundRow given_up = row(id);
  EXPECT_EQ(given_up.status, OutboundStatus::abandoned);
  EXPECT_EQ(given_up.abandoned_reason, AbandonedReason::max_attempts);
  EXPECT_EQ(given_up.abandoned_at, kStart);
  EXPECT_EQ(given_up.next_attempt_after, kStart) << "the abandon leaves the next attempt alone";
  EXPECT_THAT(fail(id), RefusedAs(fmt::format("invalid state transition: queue_id {} not in 'sending'", id)));
}

TEST_P(OutboundQueueTest, FailedAttemptAfterTheLifetimeIsAbandoned) {
  struct Case {
    std::string name;
    std::chrono::nanoseconds age;
    std::int32_t max_attempts;
    std::optional<AbandonedReason> reason;
  };
  const std::vector<Case> cases = {
      {"age exactly the lifetime", seconds(60), 3, std::nullopt},
      {"one millisecond more", seconds(60) + milliseconds(1), 3, AbandonedReason::ttl_expired},
      {"attempts spent as well", seconds(61), 1, AbandonedReason::ttl_expired},
      {"attempts spent alone", seconds(1), 1, AbandonedReason::max_attempts},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock_->set(kStart);
    OutboundEnqueue r = envelope();
    r.ttl_seconds = 60;
    r.max_attempts = c.max_attempts;
    const std::string id = sending(r);
    clock_->set(after(kStart, c.age));
    auto outcome = ok(fail(id, after(kStart, std::chrono::hours(24))));
    EXPECT_EQ(outcome.abandoned, c.reason.has_value());
    EXPECT_EQ(row(id).abandoned_reason, c.reason);
  }
}

TEST_P(OutboundQueueTest, ReportsOnRowsInAnotherStateChangeNothing) {
  const std::string pending = enqueue(later(envelope()));
  clock_->advance(milliseconds(1));
  const std::string waiting = awaiting(acked(envelope("peer-b", 2)));
  const std::string delivered = sending(envelope("peer-a", 3));
  ok(wait(q().mark_transport_delivered(delivered, "https")));
  const std::string cancelled = enqueue(later(envelope("peer-a", 4)));
  ok(wait(q().cancel_outbound(cancelled)));
  const std::vector<std::string> ids = {
      pending, waiting, delivered, cancelled, "00000000-0000-4000-8000-00000000dead", "not-a-uuid"};
  std::map<std::string, std::optional<OutboundRow>> before;
  for (const auto& id : ids) before[id] = ok(wait(q().outbound_status(id)));

  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    const std::string not_sending = fmt::format("invalid state transition: queue_id {} not in 'sending'", id);
    EXPECT_THAT(wait(q().mark_transport_delivered(id, "https")), RefusedAs(not_sending));
    EXPECT_THAT(fail(id), RefusedAs(not_sending));
    if (id != waiting) {
      EXPECT_THAT(wait(q().mark_ack_received(id, Bytes{1})),
                  RefusedAs(fmt::format("invalid state transition: queue_id {} not in 'awaiting_ack'", id)));
    }
    if (id != cancelled) {
      EXPECT_THAT(wait(q().replay_abandoned(id)),
                  RefusedAs(fmt::format("invalid state transition: queue_id {} not in 'abandoned' or 'failed'", id)));
    }
    EXPECT_EQ(ok(wait(q().outbound_status(id))), before[id]);
  }
  EXPECT_EQ(before["not-a-uuid"], std::nullopt);

  // The receiver's "already have it" finishes any live row and leaves the rest.
  for (const auto& id : ids) ok(wait(q().mark_replay_resolved(id)));
  EXPECT_EQ(row(pending).status, OutboundStatus::delivered);
  EXPECT_EQ(row(pending).delivered_at, clock_->now());
  EXPECT_EQ(row(waiting).status, OutboundStatus::delivered);
  EXPECT_EQ(row(waiting).ack_envelope_bytes, std::nullopt);
  EXPECT_EQ(row(delivered), *before[delivered]);
  EXPECT_EQ(row(cancelled), *before[cancelled]);
}

TEST_P(OutboundQueueTest, AckTimeoutSweepRetriesOrAbandonsAtItsBoundary) {
  EXPECT_EQ(ok(wait(q().sweep_ack_timeouts())), 0u) << "an empty queue";
  OutboundEnqueue retry = acked(envelope("peer-a", 1), 30);
  OutboundEnqueue last_try = acked(envelope("peer-a", 2), 30);
  last_try.max_attempts = 1;
  OutboundEnqueue old = acked(envelope("peer-b", 3), 30);
  old.ttl_seconds = 20;
  old.max_attempts = 1;
  const std::string retried = awaiting(retry);
  const std::string exhausted = awaiting(last_try);
  const std::string expired = awaiting(old);
  OutboundEnqueue patient = acked(envelope("peer-b", 4), 3600);
  const std::string waiting = awaiting(patient);

  clock_->set(after(kStart, seconds(30)));
  EXPECT_EQ(ok(wait(q().sweep_ack_timeouts())), 0u) << "a wait exactly the time-out has not run out";
  clock_->set(after(kStart, seconds(30) + milliseconds(1)));
  EXPECT_EQ(ok(wait(q().sweep_ack_timeouts())), 3u);

  OutboundRow r = row(retried);
  EXPECT_EQ(r.status, OutboundStatus::pending);
  EXPECT_EQ(r.next_attempt_after, after(clock_->now(), seconds(60)));
  EXPECT_EQ(r.last_error_class, "ack_timeout");
  EXPECT_EQ(r.last_error_detail,
            "no ACK before ack_timeout_seconds expired: the receiver acknowledges a text only once its handler "
            "returned (not when its handler raised, when it has no URL for this node, or when it refused the "
            "text), or the answer was lost; the receiver's log says which");
  EXPECT_EQ(r.transport_delivered_at, kStart);
  EXPECT_EQ(r.attempt_count, 1);
  EXPECT_EQ(row(exhausted).abandoned_reason, AbandonedReason::max_attempts);
  EXPECT_EQ(row(expired).abandoned_reason, AbandonedReason::ttl_expired) << "a spent lifetime wins";
  EXPECT_EQ(row(expired).last_error_class, "ack_timeout");
  EXPECT_EQ(row(waiting).status, OutboundStatus::awaiting_ack);
  EXPECT_EQ(ok(wait(q().sweep_ack_timeouts())), 0u);
  EXPECT_THAT(wait(q().mark_ack_received(retried, Bytes{1})),
              RefusedAs(fmt::format("invalid state transition: queue_id {} not in 'awaiting_ack'", retried)));
  // A sweeper told a shorter wait puts the row back that much later.
  const std::string soon = awaiting(acked(envelope("peer-a", 5), 30));
  clock_->advance(seconds(31));
  EXPECT_EQ(ok(wait(q().sweep_ack_timeouts(5))), 1u);
  EXPECT_EQ(row(soon).next_attempt_after, after(clock_->now(), seconds(5)));
}

// An answer that did not verify ends the attempt of the row it names, sent
// to its signer, at once: as a time-out would, before the wait ran out,
// its last error naming what did not verify; the row of another peer, and
// one no longer awaiting, stay as they are.
TEST_P(OutboundQueueTest, AnUnverifiedAnswerEndsItsRowsAttemptAtOnce) {
  const std::string to_a = awaiting(acked(envelope("peer-a", 7), 3600));
  const std::string to_b = awaiting(acked(envelope("peer-b", 7), 3600));
  OutboundEnqueue last_try = acked(envelope("peer-a", 8), 3600);
  last_try.max_attempts = 1;
  const std::string exhausted = awaiting(last_try);
  const auto delay = [](std::int32_t attempts) { return std::int64_t{10} * attempts; };
  clock_->advance(seconds(2));

  const std::string detail = "peer-a answered, and its answer did not verify: signature_mismatch: bad";
  const auto unverified = [&] {
    return daskor::outbound::AwaitingRefusal{daskor::outbound::RefusalMove::retry,
                                             std::string(daskor::outbound::kAckUnverified), detail, delay};
  };
  EXPECT_EQ(ok(wait(q().refuse_awaiting(outbound_test::body_sha256(7), "peer-a", unverified()))), to_a);
  OutboundRow r = row(to_a);
  EXPECT_EQ(r.status, OutboundStatus::pending);
  EXPECT_EQ(r.next_attempt_after, after(clock_->now(), seconds(10)));
  EXPECT_EQ(r.last_error_class, "ack_unverified");
  EXPECT_EQ(r.last_error_detail, detail);
  EXPECT_EQ(r.attempt_count, 1);
  EXPECT_EQ(row(to_b).status, OutboundStatus::awaiting_ack) << "another peer's row of the same body";
  EXPECT_EQ(row(to_b).last_error_class, std::nullopt);

  EXPECT_EQ(ok(wait(q().refuse_awaiting(outbound_test::body_sha256(7), "peer-a", unverified()))),
            std::nullopt)
      << "no row awaits it any more";
  EXPECT_EQ(row(to_a), r);
  EXPECT_EQ(ok(wait(q().refuse_awaiting(outbound_test::body_sha256(8), "peer-a", unverified()))),
            exhausted);
  EXPECT_EQ(row(exhausted).status, OutboundStatus::abandoned);
  EXPECT_EQ(row(exhausted).abandoned_reason, AbandonedReason::max_attempts);
  EXPECT_EQ(row(exhausted).last_error_class, "ack_unverified");
}

TEST_P(OutboundQueueTest, TtlSweepAbandonsLiveRowsOnly) {
  EXPECT_EQ(ok(wait(q().sweep_ttl_expired())), 0u);
  auto short_lived = [](std::uint8_t body) {
    OutboundEnqueue r = envelope("peer-a", body);
    r.ttl_seconds = 10;
    return r;
  };
  const std::string pending = enqueue(later(short_lived(1)));
  const std::string in_flight = sending(short_lived(2));
  const std::string waiting = awaiting(acked(short_lived(3)));
  const std::string delivered = sending(short_lived(4));
  ok(wait(q().mark_transport_delivered(delivered, "https")));
  const std::string cancelled = enqueue(later(short_lived(5)));
  ok(wait(q().cancel_outbound(cancelled)));
  OutboundEnqueue long_lived = short_lived(6);
  long_lived.ttl_seconds = 9223372036854775807;  // beyond any instant: never runs out
  const std::string forever = enqueue(later(long_lived));

  clock_->set(after(kStart, seconds(10)));
  EXPECT_EQ(ok(wait(q().sweep_ttl_expired())), 0u) << "an age exactly the lifetime is not spent";
  clock_->set(after(kStart, seconds(10) + milliseconds(1)));
  EXPECT_EQ(ok(wait(q().sweep_ttl_expired())), 3u);
  for (const auto& id : {pending, in_flight, waiting}) {
    OutboundRow r = row(id);
    EXPECT_EQ(r.status, OutboundStatus::abandoned);
    EXPECT_EQ(r.abandoned_reason, AbandonedReason::ttl_expired);
    EXPECT_EQ(r.abandoned_at, clock_->now());
    EXPECT_EQ(r.claimed_until, std::nullopt);
  }
  EXPECT_EQ(row(delivered).status, OutboundStatus::delivered);
  EXPECT_EQ(row(cancelled).abandoned_reason, AbandonedReason::operator_cancel);
  EXPECT_EQ(row(forever).status, OutboundStatus::pending);
  EXPECT_THAT(wait(q().mark_transport_delivered(in_flight, "https")),
              RefusedAs(fmt::format("invalid state transition: queue_id {} not in 'sending'", in_flight)));
}

// A lost attempt (its lease ran out) counts, and its outcome is unknown: the
// failure an earlier attempt recorded is not kept as the last attempt's.
TEST_P(OutboundQueueTest, ExpiredLeaseReturnsTheRowForAnotherAttempt) {
  EXPECT_EQ(ok(wait(q().sweep_expired_claims())), 0u);
  const std::string id = enqueue(envelope());
  ASSERT_EQ(claim(1, 30).size(), 1u);
  ok(wait(q().mark_transport_failed(id, "accord_refused", "HTTP 403 Forbidden: accord_refused: ...", "https",
                                    kStart)));
  ASSERT_EQ(row(id).last_error_class, "accord_refused");
  ASSERT_EQ(claim(1, 30).size(), 1u);
  EXPECT_EQ(row(id).last_error_class, "accord_refused") << "the last attempt that ended, while one is under way";
  clock_->set(after(kStart, seconds(30)));
  EXPECT_EQ(ok(wait(q().sweep_expired_claims())), 0u) << "a lease that ends now still holds";
  EXPECT_TRUE(claim().empty()) << "a row under an expired lease waits for the sweep";
  clock_->advance(milliseconds(1));
  EXPECT_EQ(ok(wait(q().sweep_expired_claims())), 1u);
  OutboundRow released = row(id);
  EXPECT_EQ(released.status, OutboundStatus::pending);
  EXPECT_EQ(released.claimed_until, std::nullopt);
  EXPECT_EQ(released.attempt_count, 2) << "the lost attempt counts";
  EXPECT_EQ(released.last_error_class, std::nullopt);
  EXPECT_EQ(released.last_error_detail, std::nullopt);

  auto again = claim();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].attempt_count, 3);
}

// A lease renewed while its row is being sent holds past its first end, and
// the expired-claim sweep leaves the row; only its holder renews it, and only
// while the row is still sending under it.
TEST_P(OutboundQueueTest, ARenewedLeaseHoldsTheRowUntilItsNewEnd) {
  const std::string id = enqueue(envelope());
  ASSERT_EQ(claim(1, 30).size(), 1u);
  clock_->set(after(kStart, seconds(20)));
  ok(wait(q().renew_claim(id, "worker-1", 30)));
  EXPECT_EQ(row(id).claimed_until, after(kStart, seconds(50)));
  const std::string not_sending = fmt::format("invalid state transition: queue_id {} not in 'sending'", id);
  EXPECT_THAT(wait(q().renew_claim(id, "worker-2", 30)), RefusedAs(not_sending)) << "another claimer's";
  clock_->set(after(kStart, seconds(45)));
  EXPECT_EQ(ok(wait(q().sweep_expired_claims())), 0u) << "past the first lease, within the renewed one";
  EXPECT_EQ(row(id).status, OutboundStatus::sending);
  EXPECT_EQ(row(id).attempt_count, 1);
  clock_->set(after(kStart, seconds(51)));
  EXPECT_EQ(ok(wait(q().sweep_expired_claims())), 1u);
  EXPECT_THAT(wait(q().renew_claim(id, "worker-1", 30)), RefusedAs(not_sending)) << "swept back: pending";
  EXPECT_EQ(row(id).status, OutboundStatus::pending);
  ASSERT_EQ(claim(1, 30).size(), 1u);
  ok(wait(q().mark_transport_delivered(id, "https")));
  EXPECT_THAT(wait(q().renew_claim(id, "worker-1", 30)), RefusedAs(not_sending)) << "reported";
  EXPECT_EQ(row(id).claimed_until, std::nullopt);
  EXPECT_THAT(wait(q().renew_claim("no such row", "worker-1", 30)),
              RefusedAs("invalid state transition: queue_id no such row not in 'sending'"));
}

TEST_P(OutboundQueueTest, OperatorCancelAndReplay) {
  const std::string id = sending(envelope());
  ok(wait(q().cancel_outbound(id)));
  OutboundRow cancelled = row(id);
  EXPECT_EQ(cancelled.status, OutboundStatus::abandoned);
  EXPECT_EQ(cancelled.abandoned_reason, AbandonedReason::operator_cancel);
  EXPECT_EQ(cancelled.claimed_by, std::nullopt);
  clock_->advance(seconds(1));
  ok(wait(q().cancel_outbound(id)));
  EXPECT_EQ(row(id), cancelled) << "a second cancel keeps the first one's time";
  EXPECT_THAT(wait(q().mark_transport_delivered(id, "https")),
              RefusedAs(fmt::format("invalid state transition: queue_id {} not in 'sending'", id)));

  ok(wait(q().replay_abandoned(id)));
  OutboundRow replayed = row(id);
  EXPECT_EQ(replayed.status, OutboundStatus::pending);
  EXPECT_EQ(replayed.attempt_count, 0);
  EXPECT_EQ(replayed.next_attempt_after, clock_->now());
  EXPECT_EQ(replayed.abandoned_at, std::nullopt);
  EXPECT_EQ(replayed.abandoned_reason, std::nullopt);
  EXPECT_EQ(replayed.last_attempt_at, kStart);
  EXPECT_THAT(wait(q().replay_abandoned(id)),
              RefusedAs(fmt::format("invalid state transition: queue_id {} not in 'abandoned' or 'failed'", id)));
  ok(wait(q().cancel_outbound(id)));

  const std::string done = sending(envelope("peer-b", 2));
  ok(wait(q().mark_transport_delivered(done, "https")));
  const OutboundRow delivered = row(done);
  ok(wait(q().cancel_outbound(done)));
  EXPECT_EQ(row(done), delivered);
  ok(wait(q().cancel_outbound("00000000-0000-4000-8000-00000000dead")));
}

// A row whose text its receiver refused as final ends failed with the
// reason and stays so: no sweep, cancel or replay report moves it, and it no
// longer counts as on its way, until an operator replays it, which sends it
// again with a fresh attempt budget.
TEST_P(OutboundQueueTest, ARowRefusedForGoodStaysFailed) {
  const std::string refused = sending(acked(envelope("peer-a", 1)));
  const std::string waiting = awaiting(acked(envelope("peer-a", 2)));
  enqueue(later(envelope("peer-b", 3)));
  OutboundEnqueue elsewhere = later(envelope("peer-b", 4));
  elsewhere.sender_key_id = "peer-a";
  enqueue(std::move(elsewhere));
  EXPECT_EQ(ok(wait(q().live_outbound_count("sender"))), 3);
  ok(wait(q().mark_transport_refused(refused, "pqc_pending_strict_reject", "HTTP 403 Forbidden: why", "https")));
  const OutboundRow failed = row(refused);
  EXPECT_EQ(failed.status, OutboundStatus::failed);
  EXPECT_EQ(failed.last_error_class, "pqc_pending_strict_reject");
  EXPECT_EQ(failed.last_error_detail, "HTTP 403 Forbidden: why");
  EXPECT_EQ(failed.last_transport, "https");
  EXPECT_EQ(failed.claimed_until, std::nullopt);
  EXPECT_EQ(failed.delivered_at, std::nullopt);
  EXPECT_EQ(failed.abandoned_at, std::nullopt);
  EXPECT_EQ(ok(wait(q().live_outbound_count("sender"))), 2);
  EXPECT_THAT(wait(q().mark_transport_refused(waiting, "unknown_key", "", "https")),
              RefusedAs(fmt::format("invalid state transition: queue_id {} not in 'sending'", waiting)));
  ok(wait(q().cancel_outbound(refused)));
  ok(wait(q().mark_replay_resolved(refused)));
  clock_->set(after(kStart, std::chrono::hours(2)));
  EXPECT_EQ(ok(wait(q().sweep_ttl_expired())), 3u) << "the live rows only";
  EXPECT_EQ(row(refused), failed);
  OutboundFilter only_failed;
  only_failed.status = OutboundStatus::failed;
  auto listed = ok(wait(q().list_outbound(only_failed, 10)));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].queue_id, refused);
  EXPECT_EQ(ok(wait(q().live_outbound_count("sender"))), 0);

  // The operator mended the cause: the row goes again, due now.
  ok(wait(q().replay_abandoned(refused)));
  const OutboundRow replayed = row(refused);
  EXPECT_EQ(replayed.status, OutboundStatus::pending);
  EXPECT_EQ(replayed.attempt_count, 0);
  EXPECT_EQ(replayed.next_attempt_after, clock_->now());
  EXPECT_EQ(replayed.last_error_class, std::nullopt);
  EXPECT_EQ(replayed.last_error_detail, std::nullopt);
  EXPECT_EQ(replayed.last_transport, "https");
  EXPECT_EQ(ok(wait(q().live_outbound_count("sender"))), 1);
  EXPECT_THAT(wait(q().replay_abandoned(refused)),
              RefusedAs(fmt::format("invalid state transition: queue_id {} not in 'abandoned' or 'failed'", refused)));
  auto claimed = ok(wait(q().claim_pending_outbound(10, 30, "w")));
  ASSERT_EQ(claimed.size(), 1u);
  EXPECT_EQ(claimed[0].queue_id, refused);
  EXPECT_EQ(claimed[0].attempt_count, 1);
}

// A receiver's refusal heard while the row waits for its acknowledgement
// moves the row as its move says, with the refusal's reason as the last
// error; the retry's delay is the sender's, by the row's attempts. A refusal
// of another destination, or of a body no row awaits, moves nothing.
TEST_P(OutboundQueueTest, ARefusalHeardWhileTheRowAwaitsItsAcknowledgementMovesIt) {
  using daskor::outbound::AwaitingRefusal;
  using daskor::outbound::RefusalMove;
  // Ten seconds a made attempt: the delay tells the attempts it was given.
  const auto ten_per_attempt = [](std::int32_t attempts) { return std::int64_t{10} * attempts; };
  const auto refusal = [&](RefusalMove move) {
    return AwaitingRefusal{move, "no_consumer", "no handler or subscriber takes InlineText yet; retry later",
                           ten_per_attempt};
  };
  struct Case {
    std::string name;
    RefusalMove move;
    std::int32_t max_attempts;
    std::int64_t ttl_seconds;
    OutboundStatus status;
    std::optional<AbandonedReason> reason;
  };
  const std::vector<Case> cases = {
      {"for now, attempts left", RefusalMove::retry, 3, 3600, OutboundStatus::pending, std::nullopt},
      {"for now, attempts spent", RefusalMove::retry, 1, 3600, OutboundStatus::abandoned,
       AbandonedReason::max_attempts},
      {"for now, lifetime spent", RefusalMove::retry, 3, 1, OutboundStatus::abandoned, AbandonedReason::ttl_expired},
      {"for good", RefusalMove::fail, 3, 3600, OutboundStatus::failed, std::nullopt},
      {"the receiver had it", RefusalMove::resolve, 3, 3600, OutboundStatus::delivered, std::nullopt},
  };
  std::uint8_t body = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock_->set(kStart);
    OutboundEnqueue r = acked(envelope("peer-a", ++body), 600);
    r.max_attempts = c.max_attempts;
    r.ttl_seconds = c.ttl_seconds;
    const std::string id = awaiting(r);
    const OutboundRow before = row(id);
    clock_->advance(seconds(2));
    EXPECT_EQ(ok(wait(q().refuse_awaiting(outbound_test::body_sha256(body), "peer-a", refusal(c.move)))), id);
    const OutboundRow moved = row(id);
    EXPECT_EQ(moved.status, c.status);
    EXPECT_EQ(moved.abandoned_reason, c.reason);
    EXPECT_EQ(moved.attempt_count, before.attempt_count);
    EXPECT_EQ(moved.transport_delivered_at, before.transport_delivered_at);
    if (c.move == RefusalMove::resolve) {
      EXPECT_EQ(moved.delivered_at, clock_->now());
      EXPECT_EQ(moved.ack_envelope_bytes, std::nullopt);
      EXPECT_EQ(moved.last_error_class, std::nullopt);
    } else {
      EXPECT_EQ(moved.last_error_class, "no_consumer");
      EXPECT_EQ(moved.last_error_detail, "no handler or subscriber takes InlineText yet; retry later");
      EXPECT_EQ(moved.delivered_at, std::nullopt);
    }
    const common::UtcTime next =
        c.status == OutboundStatus::pending ? after(clock_->now(), seconds(10)) : before.next_attempt_after;
    EXPECT_EQ(moved.next_attempt_after, next);
    EXPECT_EQ(moved.abandoned_at, c.reason ? std::optional(clock_->now()) : std::nullopt);
    // A copy of the same refusal, or an acknowledgement after it, finds no row waiting.
    EXPECT_EQ(ok(wait(q().refuse_awaiting(outbound_test::body_sha256(body), "peer-a", refusal(c.move)))), std::nullopt);
    EXPECT_EQ(ok(wait(q().acknowledge_outbound(outbound_test::body_sha256(body), "peer-a", Bytes{1}))), std::nullopt);
    EXPECT_EQ(row(id), moved);
  }

  // Of two rows of one body to one peer, the earlier delivered moves first;
  // a row of that body to another peer, in sending, or pending, never.
  clock_->set(kStart);
  const std::string first = awaiting(acked(envelope("peer-a", 1)));
  clock_->advance(seconds(1));
  const std::string second = awaiting(acked(envelope("peer-a", 1)));
  const std::string elsewhere = awaiting(acked(envelope("peer-b", 1)));
  const std::string in_flight = sending(acked(envelope("peer-a", 1)));
  const std::string waiting = enqueue(later(acked(envelope("peer-a", 1))));
  std::map<std::string, OutboundRow> before;
  for (const auto& id : {second, elsewhere, in_flight, waiting}) before.emplace(id, row(id));
  EXPECT_EQ(ok(wait(q().refuse_awaiting(outbound_test::body_sha256(1), "peer-a", refusal(RefusalMove::fail)))), first);
  EXPECT_EQ(ok(wait(q().refuse_awaiting(outbound_test::body_sha256(9), "peer-a", refusal(RefusalMove::fail)))),
            std::nullopt);
  EXPECT_EQ(ok(wait(q().refuse_awaiting(outbound_test::body_sha256(1), "sender", refusal(RefusalMove::fail)))),
            std::nullopt);
  for (const auto& [id, was] : before) EXPECT_EQ(row(id), was) << id;
}

// An acknowledgement heard before its row waited for it (its send still
// being reported), or once its attempt was given up (the row pending
// again), settles the row all the same, and a row being sent loses its
// lease, so that its send's report finds it delivered: of a peer's live rows
// of one body, the one awaiting first, then the one being sent, then a
// pending one; never a row that ended, nor another peer's.
TEST_P(OutboundQueueTest, AnAcknowledgementSettlesItsRowInAnyLiveState) {
  auto acknowledge = [&](std::uint8_t body, const std::string& peer) {
    return ok(wait(q().acknowledge_live_outbound(outbound_test::body_sha256(body), peer, Bytes{body})));
  };
  const std::string pending = enqueue(later(acked(envelope("peer-a", 1))));
  const std::string in_flight = sending(acked(envelope("peer-a", 1)));
  const std::string waiting = awaiting(acked(envelope("peer-a", 1)));
  const std::string elsewhere = awaiting(acked(envelope("peer-b", 1)));
  std::string finished = sending(acked(envelope("peer-a", 1)));
  (void)ok(fail(finished));  // pending, due now: claimed and failed again until abandoned
  clock_->advance(seconds(1));
  ASSERT_EQ(claim(1).size(), 1u);
  (void)ok(fail(finished));
  ASSERT_EQ(claim(1).size(), 1u);
  (void)ok(fail(finished));
  ASSERT_EQ(row(finished).status, OutboundStatus::abandoned);
  const OutboundRow abandoned = row(finished);

  clock_->advance(seconds(2));
  EXPECT_EQ(acknowledge(1, "peer-a"), waiting);
  EXPECT_EQ(acknowledge(1, "peer-a"), in_flight);
  EXPECT_EQ(acknowledge(1, "peer-a"), pending);
  EXPECT_EQ(acknowledge(1, "peer-a"), std::nullopt);
  EXPECT_EQ(acknowledge(2, "peer-a"), std::nullopt);
  for (const auto& id : {waiting, in_flight, pending}) {
    const OutboundRow done = row(id);
    EXPECT_EQ(done.status, OutboundStatus::delivered) << id;
    EXPECT_EQ(done.ack_envelope_bytes, Bytes{1}) << id;
    EXPECT_EQ(done.ack_received_at, clock_->now()) << id;
    EXPECT_EQ(done.delivered_at, clock_->now()) << id;
    EXPECT_EQ(done.claimed_until, std::nullopt) << id;
    EXPECT_EQ(done.claimed_by, std::nullopt) << id;
  }
  EXPECT_EQ(row(elsewhere).status, OutboundStatus::awaiting_ack);
  EXPECT_EQ(row(finished), abandoned);
  // The send of the row acknowledged while it went finds it delivered.
  EXPECT_THAT(wait(q().mark_transport_delivered(in_flight, "https")),
              RefusedAs(fmt::format("invalid state transition: queue_id {} not in 'sending'", in_flight)));
  EXPECT_EQ(row(in_flight).status, OutboundStatus::delivered);
}

// Whichever way a row ends delivered, it names no error of an attempt that
// failed before; a row that still waits for its acknowledgement names it.
TEST_P(OutboundQueueTest, ADeliveredRowNamesNoEarlierAttemptsError) {
  using Delivery = std::function<void(const std::string& id, std::uint8_t body)>;
  const auto resend = [&](const std::string& id) {
    clock_->advance(seconds(1));
    const auto claimed = claim(1);
    ASSERT_EQ(claimed.size(), 1u);
    ASSERT_EQ(claimed[0].queue_id, id);
  };
  struct Case {
    const char* name;
    bool requires_ack;
    Delivery deliver;
  };
  const Case cases[] = {
      {"sent again, no acknowledgement asked", false,
       [&](const std::string& id, std::uint8_t) {
         resend(id);
         ok(wait(q().mark_transport_delivered(id, "https")));
       }},
      {"sent again and acknowledged", true,
       [&](const std::string& id, std::uint8_t body) {
         resend(id);
         ok(wait(q().mark_transport_delivered(id, "https")));
         EXPECT_EQ(row(id).last_error_class, "unreachable") << "awaiting its acknowledgement";
         EXPECT_EQ(ok(wait(q().acknowledge_outbound(outbound_test::body_sha256(body), "peer-a", Bytes{1}))), id);
       }},
      {"acknowledged by its id", true,
       [&](const std::string& id, std::uint8_t) {
         resend(id);
         ok(wait(q().mark_transport_delivered(id, "https")));
         ok(wait(q().mark_ack_received(id, Bytes{1})));
       }},
      {"acknowledged before it went again", true,
       [&](const std::string& id, std::uint8_t body) {
         EXPECT_EQ(ok(wait(q().acknowledge_live_outbound(outbound_test::body_sha256(body), "peer-a", Bytes{1}))),
                   id);
       }},
      {"the receiver had it already", true,
       [&](const std::string& id, std::uint8_t) { ok(wait(q().mark_replay_resolved(id))); }},
      {"the receiver had it already, heard while awaiting", true,
       [&](const std::string& id, std::uint8_t body) {
         resend(id);
         ok(wait(q().mark_transport_delivered(id, "https")));
         daskor::outbound::AwaitingRefusal had{daskor::outbound::RefusalMove::resolve, "replay_detected", "had it",
                                               [](std::int32_t) { return std::int64_t{0}; }};
         EXPECT_EQ(ok(wait(q().refuse_awaiting(outbound_test::body_sha256(body), "peer-a", had))), id);
       }},
  };
  std::uint8_t body = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++body;
    OutboundEnqueue request = envelope("peer-a", body);
    if (c.requires_ack) request = acked(std::move(request));
    const std::string id = sending(std::move(request));
    ok(fail(id, clock_->now()));
    ASSERT_EQ(row(id).last_error_class, "unreachable");
    c.deliver(id, body);
    const OutboundRow done = row(id);
    EXPECT_EQ(done.status, OutboundStatus::delivered);
    EXPECT_EQ(done.last_error_class, std::nullopt);
    EXPECT_EQ(done.last_error_detail, std::nullopt);
  }
}

TEST_P(OutboundQueueTest, ListFiltersAndOrders) {
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    ids.push_back(enqueue(envelope(i % 2 ? "peer-b" : "peer-a", static_cast<std::uint8_t>(i))));
    clock_->advance(seconds(1));
  }
  ok(wait(q().cancel_outbound(ids[1])));
  ok(wait(q().cancel_outbound(ids[2])));
  auto ids_of = [](const std::vector<OutboundRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.queue_id);
    return out;
  };
  auto list = [&](OutboundFilter f, std::int64_t limit = 100) { return ids_of(ok(wait(q().list_outbound(f, limit)))); };

  EXPECT_EQ(list({}), ids);
  EXPECT_EQ(list({}, 2), (std::vector<std::string>{ids[0], ids[1]}));
  EXPECT_TRUE(list({}, 0).empty());
  EXPECT_EQ(list({.status = OutboundStatus::abandoned, .destination_key_id = "peer-b"}),
            std::vector<std::string>{ids[1]});
  EXPECT_EQ(list({.sender_key_id = "sender",
                  .message_type = "accord_event_batch",
                  .enqueued_after = after(kStart, seconds(2))}),
            (std::vector<std::string>{ids[2], ids[3]}))
      << "enqueued_after is inclusive";
  EXPECT_TRUE(list({.message_type = "other"}).empty());
}

// Eight workers claim batches of 32 and report each row delivered until the
// queue is empty; on PostgreSQL half of them go through a second engine.
TEST_P(OutboundQueueTest, EightWorkersDeliverEveryRowExactlyOnce) {
  constexpr int kRows = 10000;
  constexpr int kWorkers = 8;
  std::vector<OutboundQueue> engines{OutboundQueue(db_->shared_lane())};
  std::shared_ptr<daskor::db::PostgresBackend> second;
  if (!db_->is_sqlite()) {
    auto opened =
        dual_test::runtime()->block_on(daskor::db::open_postgres_backend(dual_test::runtime(), db_->postgres_dsn()));
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    second = *opened;
    engines.emplace_back(daskor::db::make_postgres_lane(second));
  }
  {
    std::vector<std::thread> fillers;
    for (int t = 0; t < kWorkers; ++t)
      fillers.emplace_back([&, t] {
        for (int i = t; i < kRows; i += kWorkers) {
          OutboundEnqueue r = envelope(i % 2 ? "peer-b" : "peer-a", static_cast<std::uint8_t>(i));
          r.next_attempt_after = common::utc_now();
          ok(db_->wait(engines[0].enqueue_outbound(std::move(r))));
        }
      });
    for (auto& f : fillers) f.join();
  }

  std::vector<std::vector<std::string>> delivered(kWorkers);
  std::vector<std::string> failures(kWorkers);
  {
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w)
      workers.emplace_back([&, w] {
        const OutboundQueue& queue = engines[static_cast<std::size_t>(w) % engines.size()];
        const std::string me = fmt::format("worker-{}", w);
        for (;;) {
          auto batch = db_->wait(queue.claim_pending_outbound(32, 300, me));
          if (!batch) {
            failures[w] = batch.error().message();
            return;
          }
          if (batch->empty()) return;
          for (const OutboundRow& r : *batch) {
            if (r.claimed_by != me || r.attempt_count != 1) failures[w] = "claimed twice: " + r.queue_id;
            auto done = db_->wait(queue.mark_transport_delivered(r.queue_id, me));
            if (!done) failures[w] = done.error().message();
            delivered[w].push_back(r.queue_id);
          }
        }
      });
    for (auto& w : workers) w.join();
  }
  for (int w = 0; w < kWorkers; ++w) EXPECT_EQ(failures[w], "") << "worker " << w;
  std::set<std::string> unique;
  std::size_t total = 0;
  for (const auto& ids : delivered) {
    total += ids.size();
    unique.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(total, static_cast<std::size_t>(kRows));
  EXPECT_EQ(unique.size(), static_cast<std::size_t>(kRows));
  EXPECT_EQ(db_->text("SELECT count(*) FROM vistrel.wendril_outbound_queue WHERE status = 'delivered' AND "
                      "attempt_count = 1"),
            std::to_string(kRows));
  if (second) second->close();
}

// The receiver's ledger of handled durable messages: the newest max_rows
// kept, a row gone once it expires, a second record of a message keeping the
// first.
TEST_P(OutboundQueueTest, HandledMessagesKeepTheNewestRowsUntilTheyExpire) {
  daskor::store::HandledMessages ledger(db_->shared_lane(), [clock = clock_] { return clock->now(); });
  auto handled = [&](int n, std::chrono::seconds lifetime = std::chrono::hours(24)) {
    return daskor::store::HandledMessage{
        "peer-a",      fmt::format("message-{}", n),   outbound_test::body_sha256(static_cast<std::uint8_t>(n)),
        clock_->now(), after(clock_->now(), lifetime), clock_->now()};
  };
  auto found = [&](int n) { return ok(wait(ledger.find_handled("peer-a", fmt::format("message-{}", n)))); };
  for (int n = 1; n <= 5; ++n) {
    clock_->advance(seconds(1));
    ok(wait(ledger.record_handled(handled(n), 3)));
  }
  EXPECT_EQ(ok(wait(ledger.handled_count())), 3);
  EXPECT_FALSE(found(1));
  EXPECT_FALSE(found(2));
  ASSERT_TRUE(found(3));
  EXPECT_EQ(found(3)->body_sha256, outbound_test::body_sha256(3));
  EXPECT_EQ(found(3)->handled_at, after(kStart, seconds(3)));
  EXPECT_FALSE(ok(wait(ledger.find_handled("peer-b", "message-3")))) << "another sender's message of that id";

  clock_->advance(seconds(1));
  ok(wait(ledger.record_handled(handled(5), 3)));  // again: the first record stays
  EXPECT_EQ(found(5)->handled_at, after(kStart, seconds(5)));
  EXPECT_EQ(ok(wait(ledger.handled_count())), 3);

  ok(wait(ledger.record_handled(handled(6, seconds(10)), 10)));
  clock_->advance(seconds(10));
  EXPECT_TRUE(found(6)) << "at its expiry instant the row still counts";
  clock_->advance(milliseconds(1));
  EXPECT_FALSE(found(6));
  ok(wait(ledger.record_handled(handled(7), 10)));  // the next record drops what has expired
  EXPECT_EQ(ok(wait(ledger.handled_count())), 4);
}

// The ledger keeps the messages sent last. After a restart copies of old
// attempts come again, their pairs unknown to a new replay window: one the
// ledger let go is handed on and recorded again, and its record, sent before
// every row held, takes the place of none of them (recorded in sent order,
// each would push out the oldest held, whose copy would then be handed on
// again in its turn, and so on through every one).
TEST_P(OutboundQueueTest, AMessageSentBeforeEveryRowHeldPushesOutNoneSentAfterIt) {
  daskor::store::HandledMessages ledger(db_->shared_lane(), [clock = clock_] { return clock->now(); });
  constexpr int kLedger = 4;
  auto handled = [&](int n) {
    return daskor::store::HandledMessage{"peer-a",
                                         fmt::format("message-{}", n),
                                         outbound_test::body_sha256(static_cast<std::uint8_t>(n)),
                                         clock_->now(),
                                         after(clock_->now(), std::chrono::hours(24)),
                                         after(kStart, seconds(n))};
  };
  auto held = [&] {
    std::set<int> out;
    for (int n = 0; n < 12; ++n)
      if (ok(wait(ledger.find_handled("peer-a", fmt::format("message-{}", n))))) out.insert(n);
    return out;
  };
  for (int n = 0; n < 6; ++n) {
    clock_->advance(seconds(1));
    ok(wait(ledger.record_handled(handled(n), kLedger)));
  }
  ASSERT_EQ(held(), (std::set<int>{2, 3, 4, 5}));
  // The copies after a restart, oldest first: 0 and 1 are handed on again.
  for (int n : {0, 1}) {
    clock_->advance(seconds(1));
    ok(wait(ledger.record_handled(handled(n), kLedger)));
    EXPECT_EQ(held(), (std::set<int>{2, 3, 4, 5})) << "the record of copy " << n << " pushed out a later message";
  }
  // A message sent after them goes first as before, the oldest held going.
  clock_->advance(seconds(1));
  ok(wait(ledger.record_handled(handled(6), kLedger)));
  EXPECT_EQ(held(), (std::set<int>{3, 4, 5, 6}));
  // One sent between the oldest held and the newest is recorded among them.
  ok(wait(ledger.record_handled(handled(7), kLedger + 1)));
  EXPECT_EQ(ok(wait(ledger.handled_count())), kLedger + 1);
  // With room in the ledger, an old one is kept, before the rest.
  ok(wait(ledger.record_handled(handled(1), kLedger + 2)));
  EXPECT_EQ(held(), (std::set<int>{1, 3, 4, 5, 6, 7}));
  ok(wait(ledger.record_handled(handled(8), kLedger + 2)));
  EXPECT_EQ(held(), (std::set<int>{3, 4, 5, 6, 7, 8}));
}

// The texts sent last are kept whatever order they arrive in: their
// senders' clocks, retries and a peer's several connections reorder them.
TEST_P(OutboundQueueTest, TheLedgerKeepsTheMessagesSentLastInWhateverOrderTheyArrive) {
  daskor::store::HandledMessages ledger(db_->shared_lane(), [clock = clock_] { return clock->now(); });
  constexpr int kLedger = 4;
  struct Case {
    const char* name;
    std::vector<int> arrival;  // message n was sent at kStart + n seconds
  };
  const Case cases[] = {
      {"in the order sent", {0, 1, 2, 3, 4, 5, 6, 7}},
      {"newest first", {7, 6, 5, 4, 3, 2, 1, 0}},
      {"one sent last arrives between older ones", {0, 1, 3, 7, 2, 4, 5, 6}},
      {"shuffled", {2, 6, 0, 4, 7, 1, 5, 3}},
      {"two late ones", {0, 2, 4, 6, 7, 5, 3, 1}},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round's messages sent after the last round's, which they push out.
    const auto sent_from = after(kStart, seconds(100 * round++));
    const std::string sender = std::string("peer-") + c.name;
    auto handled = [&](int n) {
      return daskor::store::HandledMessage{sender,
                                           fmt::format("message-{}", n),
                                           outbound_test::body_sha256(static_cast<std::uint8_t>(n)),
                                           clock_->now(),
                                           after(clock_->now(), std::chrono::hours(24)),
                                           after(sent_from, seconds(n))};
    };
    for (int n : c.arrival) {
      clock_->advance(seconds(1));
      ok(wait(ledger.record_handled(handled(n), kLedger)));
    }
    std::set<int> held;
    for (int n = 0; n < 8; ++n)
      if (ok(wait(ledger.find_handled(sender, fmt::format("message-{}", n))))) held.insert(n);
    EXPECT_EQ(held, (std::set<int>{4, 5, 6, 7}));
    EXPECT_EQ(ok(wait(ledger.handled_count())), kLedger);
  }
}

// However the messages arrive, and whichever engine over the database
// records them, the ledger holds the messages sent last up to its capacity
// (by sent_at, then the order their rows were recorded in), and never more
// rows than its capacity and a batch of a thirty-second of it, less one: its
// rows go a batch at a time. Copies of held messages recorded again (each
// draws a number and writes no row) do not put a batch off; a copy of one
// the ledger let go is recorded afresh, ranked by its sent_at, and pushes
// out no message sent after it.
TEST_P(OutboundQueueTest, TheLedgerHoldsItsCapacitySentLastAndAtMostABatchLessOneMore) {
  constexpr int kLedger = 320;
  constexpr std::int64_t kMostRows = kLedger + (kLedger + 31) / 32 - 1;
  constexpr int kMessages = 1000;
  auto clock = [clock = clock_] { return clock->now(); };
  std::vector<daskor::store::HandledMessages> engines{daskor::store::HandledMessages(db_->shared_lane(), clock)};
  std::shared_ptr<daskor::db::PostgresBackend> second;
  if (db_->is_sqlite()) {
    engines.emplace_back(db_->shared_lane(), clock);
  } else {
    auto opened =
        dual_test::runtime()->block_on(daskor::db::open_postgres_backend(dual_test::runtime(), db_->postgres_dsn()));
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    second = *opened;
    engines.emplace_back(daskor::db::make_postgres_lane(second), clock);
  }
  std::vector<int> shuffled(kMessages);
  std::iota(shuffled.begin(), shuffled.end(), 0);
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(112));
  struct Case {
    const char* name;
    // The i-th message to arrive was sent at the round's start plus sent(i)
    // seconds.
    std::function<int(int)> sent;
    // Whether copies of messages come between them; without, every record
    // writes a row, and the ledger reaches its most rows before each batch.
    bool copies = true;
  };
  const Case cases[] = {
      {"shuffled", [&](int i) { return shuffled[static_cast<std::size_t>(i)]; }},
      {"all sent at one instant", [](int) { return 0; }},
      {"newest first", [](int i) { return kMessages - i; }},
      {"in the order sent", [](int i) { return i; }},
      {"in runs of one instant, each run out of order", [](int i) { return (i / 40) % 2 == 0 ? i / 40 : 50 - i / 40; }},
      {"shuffled, no copies", [&](int i) { return shuffled[static_cast<std::size_t>(i)]; }, false},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round's messages sent after the last round's; the ledger starts
    // each round empty, so that its first rows are this round's.
    const auto sent_from = after(kStart, std::chrono::hours(24 * round++));
    const std::string sender = std::string("peer-") + c.name;
    clock_->advance(std::chrono::hours(25));
    auto handled = [&](int i) {
      return daskor::store::HandledMessage{sender,
                                           fmt::format("message-{}", i),
                                           outbound_test::body_sha256(static_cast<std::uint8_t>(i)),
                                           clock_->now(),
                                           after(clock_->now(), std::chrono::hours(24)),
                                           after(sent_from, seconds(c.sent(i)))};
    };
    auto held = [&](int i) { return ok(wait(engines[0].find_handled(sender, fmt::format("message-{}", i)))).has_value(); };
    // The rank each message's row has (its sent time, then the order the rows
    // were written in), as the ledger is to order them; a message whose row
    // the ledger let go gets a new one when it is recorded again.
    std::map<int, std::pair<int, int>> rank;
    int rows_written = 0;
    auto record = [&](int i, std::size_t engine) {
      const bool was_held = rank.contains(i) && held(i);
      ok(wait(engines[engine].record_handled(handled(i), kLedger)));
      if (!was_held) rank[i] = {c.sent(i), rows_written++};
    };
    // Whether each of the kLedger messages ranked highest is held.
    auto sent_last_held = [&]() -> std::optional<int> {
      std::vector<std::pair<std::pair<int, int>, int>> ranked;
      for (const auto& [i, r] : rank) ranked.emplace_back(r, i);
      std::sort(ranked.rbegin(), ranked.rend());
      for (std::size_t k = 0; k < ranked.size() && k < static_cast<std::size_t>(kLedger); ++k)
        if (!held(ranked[k].second)) return ranked[k].second;
      return std::nullopt;
    };
    int newest = -1;
    std::int64_t most_rows = 0;
    for (int i = 0; i < kMessages; ++i) {
      clock_->advance(milliseconds(10));
      record(i, static_cast<std::size_t>(i % 2));
      if (newest < 0 || c.sent(i) >= c.sent(newest)) newest = i;
      // A copy of the one sent last, which the ledger holds, and of the first
      // to arrive, which it may have let go.
      if (c.copies && i % 3 == 0) record(newest, static_cast<std::size_t>(1 - i % 2));
      if (c.copies && i % 7 == 0) record(0, static_cast<std::size_t>(1 - i % 2));
      const std::int64_t rows = ok(wait(engines[0].handled_count()));
      most_rows = std::max(most_rows, rows);
      ASSERT_LE(rows, kMostRows) << "after " << i + 1 << " messages";
      ASSERT_GE(rows, std::min<std::int64_t>(static_cast<std::int64_t>(rank.size()), kLedger));
      if (i % 50 == 49) {
        const auto missing = sent_last_held();
        ASSERT_FALSE(missing) << "message " << *missing << " let go after " << i + 1 << " messages";
      }
    }
    if (!c.copies) {
      EXPECT_EQ(most_rows, kMostRows) << "the rows held before a batch goes";
    }
  }
  if (second) second->close();
}

// A claimer's back-off in these tests: 10 s more per attempt made.
std::int64_t ten_more_per_attempt(std::int32_t attempt_count) { return 10 * (std::int64_t{attempt_count} + 1); }

// A sender whose clock ran an hour ahead wrote next attempts an hour ahead;
// once its clock is put right, a claim that names its back-off brings every
// attempted row forward to now plus that back-off, also the row of a report
// that was made with the earlier clock and lands after the correction, and a
// row never attempted back with its enqueue time, so it keeps the delay it
// was enqueued with; a row within its back-off is left as it is, and a claim
// without one leaves every row.
TEST_P(OutboundQueueTest, NoRowWaitsLongerThanItsBackoffOnceAClockRunAheadIsPutBack) {
  const common::UtcTime ahead = after(kStart, std::chrono::hours(1));
  clock_->set(ahead);
  auto claim_with_backoff = [&] {
    return ok(wait(q().claim_pending_outbound(32, 30, "worker-1", ten_more_per_attempt)));
  };
  const std::string failed = enqueue(envelope("peer-a", 1));
  const std::string in_flight = enqueue(envelope("peer-a", 2));
  OutboundEnqueue delayed = envelope("peer-a", 3);
  delayed.next_attempt_after = after(ahead, seconds(600));
  const std::string asked_to_wait = enqueue(delayed);
  ASSERT_EQ(claim_with_backoff().size(), 2u);
  ok(fail(failed, after(ahead, seconds(20))));
  OutboundEnqueue sent_now = envelope("peer-b", 4);
  sent_now.next_attempt_after = ahead;
  const std::string fresh = enqueue(sent_now);

  clock_->set(kStart);
  ASSERT_TRUE(claim().empty());
  EXPECT_EQ(row(failed).next_attempt_after, after(ahead, seconds(20))) << "a claim without a back-off looks at nothing";
  auto first = claim_with_backoff();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].queue_id, fresh) << "enqueued due at once, it is due at once";
  EXPECT_EQ(first[0].enqueued_at, kStart);
  EXPECT_EQ(row(failed).next_attempt_after, after(kStart, seconds(20)));
  EXPECT_EQ(row(asked_to_wait).next_attempt_after, after(kStart, seconds(600)));
  EXPECT_EQ(row(asked_to_wait).enqueued_at, kStart);
  // Reported after the correction, with a next attempt of the earlier clock.
  ok(fail(in_flight, after(ahead, seconds(20))));
  const std::string within = sending(envelope("peer-b", 5));
  ok(fail(within, after(kStart, seconds(15))));
  clock_->advance(seconds(5));
  ASSERT_TRUE(claim_with_backoff().empty());
  EXPECT_EQ(row(in_flight).next_attempt_after, after(kStart, seconds(25)));
  EXPECT_EQ(row(within).next_attempt_after, after(kStart, seconds(15))) << "within its back-off: left as it is";

  EXPECT_EQ(row(asked_to_wait).next_attempt_after, after(kStart, seconds(600)));

  clock_->set(after(kStart, seconds(25)));
  std::set<std::string> claimed;
  for (const OutboundRow& r : claim_with_backoff()) claimed.insert(r.queue_id);
  EXPECT_EQ(claimed, (std::set<std::string>{failed, in_flight, within}));
  EXPECT_EQ(row(asked_to_wait).status, OutboundStatus::pending);
}

// After a restart: rows a clock that ran ahead wrote before it are brought
// forward by the first claim that names its back-off, with the clock right.
TEST_P(OutboundQueueTest, RowsWrittenAheadBeforeARestartGoWithinTheirBackoff) {
  const common::UtcTime ahead = after(kStart, std::chrono::hours(24));
  auto before_restart = std::make_shared<FakeClock>(ahead);
  const OutboundQueue earlier(db_->shared_lane(), [before_restart] { return before_restart->now(); });
  OutboundEnqueue r = envelope();
  r.next_attempt_after = ahead;
  const std::string id = ok(wait(earlier.enqueue_outbound(r)));
  ASSERT_EQ(ok(wait(earlier.claim_pending_outbound(1, 30, "worker-0"))).size(), 1u);
  ok(wait(earlier.mark_transport_failed(id, "unreachable", "down", "https", after(ahead, seconds(20)))));

  ASSERT_TRUE(ok(wait(q().claim_pending_outbound(32, 30, "worker-1", ten_more_per_attempt))).empty());
  EXPECT_EQ(row(id).next_attempt_after, after(kStart, seconds(20)));
  clock_->advance(seconds(20));
  ASSERT_EQ(ok(wait(q().claim_pending_outbound(32, 30, "worker-1", ten_more_per_attempt))).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Backends, OutboundQueueTest, dual_test::kBothDialects, dual_test::dialect_name);

// --- group commit -----------------------------------------------------------

// Whether `done()` holds within a minute (a limit that only a fault reaches).
bool eventually(const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

template <class T>
std::string answer(const OutboundResult<T>& result) {
  if (!result) return result.error().message();
  if constexpr (std::is_same_v<T, TransportFailureOutcome>)
    return fmt::format("abandoned={} attempt={}", result->abandoned, result->attempt);
  else if constexpr (std::is_same_v<T, std::optional<std::string>>)
    return result->value_or("none");
  else if constexpr (std::is_same_v<T, std::string>)
    return "queued";
  else
    return "ok";
}

// A lane whose commits are refused, as a full disk would refuse them; every
// other call reaches the database.
class RefusedCommitLane final : public daskor::db::DbLane {
 public:
  explicit RefusedCommitLane(std::shared_ptr<daskor::db::DbLane> inner) : inner_(std::move(inner)) {}
  SqlDialect dialect() const noexcept override { return inner_->dialect(); }

 protected:
  common::Task<daskor::db::DbResult<void>> run_job(std::function<void(daskor::db::Db&)> job) override {
    auto body = [job = std::move(job)](daskor::db::Db& db) {
      Refusing refusing(db);
      job(refusing);
      return true;
    };
    auto ran = co_await inner_->run(std::move(body));
    if (!ran) co_return common::make_unexpected(std::move(ran).error());
    co_return daskor::db::DbResult<void>{};
  }

 private:
  class Refusing final : public daskor::db::Db {
   public:
    explicit Refusing(daskor::db::Db& db) : db_(db) {}
    using Db::execute;
    SqlDialect dialect() const noexcept override { return db_.dialect(); }
    daskor::db::DbResult<std::int64_t> execute(std::string_view sql, const daskor::db::SqlValues& values) override {
      return db_.execute(sql, values);
    }
    daskor::db::DbResult<void> execute_batch(std::string_view sql) override { return db_.execute_batch(sql); }
    daskor::db::DbResult<void> query(std::string_view sql, const daskor::db::SqlValues& values,
                                     const daskor::db::RowVisitor& visit) override {
      return db_.query(sql, values, visit);
    }
    daskor::db::DbResult<void> begin() override { return db_.begin(); }
    daskor::db::DbResult<void> commit() override {
      return common::make_unexpected(
          daskor::db::DbError(daskor::db::DbError::Statement{"disk I/O error", std::nullopt, {}}));
    }
    void rollback_quietly() noexcept override { db_.rollback_quietly(); }

   private:
    daskor::db::Db& db_;
  };
  std::shared_ptr<daskor::db::DbLane> inner_;
};

class OutboundGroupTest : public OutboundQueueTest {
 protected:
  // A queue id no row has: a change of it takes the lane and, while the
  // table is held, waits there for the lock.
  static constexpr std::string_view kNoRow = "6f1c1f9e-8a31-4d7e-9a55-0d4c4a1b2c3d";

  // Another connection's write lock on the queue's table, until now() or
  // the end of its scope: declared before the futures a test waits for, a
  // failed assertion lets the lock go before they are waited for.
  class HeldQueue {
   public:
    explicit HeldQueue(dual_test::Database& db) : db_(db) { db_.hold_writes("vistrel.wendril_outbound_queue"); }
    HeldQueue(const HeldQueue&) = delete;
    HeldQueue& operator=(const HeldQueue&) = delete;
    ~HeldQueue() { now(); }
    void now() {
      if (held_) db_.release_writes();
      held_ = false;
    }

   private:
    dual_test::Database& db_;
    bool held_ = true;
  };

  // Runs `changes` (each a call that blocks until its answer) while the
  // queue's table is locked by another connection: a first change, a
  // cancel of no row, takes the lane and waits for the lock, and the lock
  // goes only once all of `changes` wait behind it, so they are written in
  // as few groups as the bound allows.
  void while_held(const OutboundQueue& queue, const std::vector<std::function<void()>>& changes,
                  const std::function<void()>& before_release = {}) {
    // Declared before the lock's release, so a failed assertion lets the
    // lock go before these are waited for.
    std::future<OutboundResult<void>> leader;
    std::vector<std::future<void>> waiting;
    const auto before = queue.grouped_counts();
    HeldQueue release(*db_);
    leader = std::async(std::launch::async, [&] { return wait(queue.cancel_outbound(std::string(kNoRow))); });
    ASSERT_TRUE(eventually([&] { return queue.grouped_counts().groups == before.groups + 1; }));
    for (const auto& change : changes) waiting.push_back(std::async(std::launch::async, change));
    ASSERT_TRUE(eventually([&] { return queue.grouped_counts().waiting == changes.size(); }));
    if (before_release) before_release();
    release.now();
    EXPECT_TRUE(leader.get());
    for (auto& w : waiting) w.get();
  }
};

// One group of changes, some of them refused or failing: each answer is the
// one the change has alone, and the refused ones leave their neighbours'
// work in place.
TEST_P(OutboundGroupTest, EachChangeOfAGroupHasItsOwnAnswerAndAFailureKeepsItsNeighboursWork) {
  const std::string to_deliver = sending(acked(envelope("peer-a", 1)));
  const std::string to_fail = sending(envelope("peer-a", 2));
  const std::string to_acknowledge = awaiting(acked(envelope("peer-b", 3)));
  const std::string pending = enqueue(later(envelope("peer-a", 4)));
  const std::string delivered = awaiting(envelope("peer-a", 5));
  const std::string before = count();
  struct Case {
    std::string name;
    std::function<std::string()> change;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"delivered", [&] { return answer(wait(q().mark_transport_delivered(to_deliver, "https"))); }, "ok"},
      {"delivered, but pending",
       [&] { return answer(wait(q().mark_transport_delivered(pending, "https"))); },
       fmt::format("invalid state transition: queue_id {} not in 'sending'", pending)},
      {"failed", [&] { return answer(wait(q().mark_transport_failed(to_fail, "unreachable", "no", "https", kStart))); },
       "abandoned=false attempt=1"},
      {"acknowledged",
       [&] {
         return answer(wait(q().acknowledge_outbound(outbound_test::body_sha256(3), "peer-b", Bytes{'{', '}'})));
       },
       to_acknowledge},
      {"acknowledged, but by another peer",
       [&] { return answer(wait(q().acknowledge_outbound(outbound_test::body_sha256(3), "peer-a", Bytes{}))); },
       "none"},
      {"acknowledgement of a delivered row",
       [&] { return answer(wait(q().mark_ack_received(delivered, Bytes{}))); },
       fmt::format("invalid state transition: queue_id {} not in 'awaiting_ack'", delivered)},
      {"enqueued to an unknown key, which the table refuses",
       [&] {
         auto refused = wait(q().enqueue_outbound(envelope("nobody", 6)));
         return refused ? std::string("queued") : std::string(refused.error().kind());
       },
       "outbound_backend"},
      {"enqueued", [&] { return answer(wait(q().enqueue_outbound(later(envelope("peer-b", 7))))); }, "queued"},
  };
  std::vector<std::string> answers(cases.size());
  std::vector<std::function<void()>> changes;
  for (std::size_t i = 0; i < cases.size(); ++i) changes.push_back([&, i] { answers[i] = cases[i].change(); });
  const auto counted = q().grouped_counts();
  while_held(q(), changes);
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(answers[i], cases[i].answer) << cases[i].name;
  const auto after_group = q().grouped_counts();
  EXPECT_EQ(after_group.groups - counted.groups, 2u) << "the leader's change, then every other in one group";
  EXPECT_EQ(after_group.largest, cases.size());

  EXPECT_EQ(row(to_deliver).status, OutboundStatus::awaiting_ack);
  EXPECT_EQ(row(to_fail).status, OutboundStatus::pending);
  EXPECT_EQ(row(to_fail).last_error_class, "unreachable");
  EXPECT_EQ(row(to_acknowledge).status, OutboundStatus::delivered);
  EXPECT_EQ(row(to_acknowledge).ack_envelope_bytes, (Bytes{'{', '}'}));
  EXPECT_EQ(row(pending).status, OutboundStatus::pending);
  EXPECT_EQ(row(delivered).ack_envelope_bytes, std::nullopt);
  EXPECT_EQ(count(), std::to_string(std::stoi(before) + 1)) << "the refused enqueue stored nothing";
}

// A commit that fails fails every change of its group with its cause, each
// under its own operation's name, and keeps none of their work.
TEST_P(OutboundGroupTest, AFailedCommitFailsEveryChangeOfItsGroup) {
  const std::string to_deliver = sending(acked(envelope("peer-a", 1)));
  const std::string pending = enqueue(later(envelope("peer-a", 2)));
  const std::string before = count();
  const OutboundQueue refusing(std::make_shared<RefusedCommitLane>(db_->shared_lane()));
  std::string delivered, refused, queued;
  while_held(refusing, {
                           [&] { delivered = answer(wait(refusing.mark_transport_delivered(to_deliver, "https"))); },
                           [&] { refused = answer(wait(refusing.mark_transport_delivered(pending, "https"))); },
                           [&] { queued = answer(wait(refusing.enqueue_outbound(later(envelope("peer-b", 3))))); },
                       });
  EXPECT_EQ(delivered, "backend: mark_transport_delivered: disk I/O error");
  EXPECT_EQ(refused, "backend: mark_transport_delivered: disk I/O error");
  EXPECT_EQ(queued, "backend: enqueue_outbound: disk I/O error");
  EXPECT_EQ(row(to_deliver).status, OutboundStatus::sending);
  EXPECT_EQ(count(), before);
}

// A caller hears its answer only once the group is committed: a reader on
// another connection, asked the moment the answer comes, sees the change.
TEST_P(OutboundGroupTest, AnAnswerComesOnlyOnceItsChangeIsCommitted) {
  constexpr int kRows = 24;
  std::vector<std::string> ids;
  for (int i = 0; i < kRows; ++i) ids.push_back(sending(acked(envelope("peer-a", static_cast<std::uint8_t>(i)))));
  std::vector<std::string> seen(kRows);
  std::vector<std::function<void()>> changes;
  for (int i = 0; i < kRows; ++i)
    changes.push_back([&, i] {
      if (!wait(q().mark_transport_delivered(ids[i], "https"))) return;
      seen[i] = db_->committed_text(
                       fmt::format("SELECT status FROM vistrel.wendril_outbound_queue WHERE queue_id = '{}'", ids[i]))
                    .value_or("");
    });
  while_held(q(), changes);
  for (int i = 0; i < kRows; ++i) EXPECT_EQ(seen[i], "awaiting_ack") << ids[i];
}

// Many concurrent changes take few transactions, none of more than the
// bound: 150 waiting changes are three groups (64, 64, 22).
TEST_P(OutboundGroupTest, ManyChangesTakeFewTransactionsOfAtMostTheBound) {
  constexpr std::size_t kChanges = 150;
  static_assert(kChanges > 2 * daskor::store::GroupedWrites::kMostPerGroup);
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < kChanges; ++i)
    ids.push_back(enqueue(later(envelope("peer-a", static_cast<std::uint8_t>(i)))));
  std::vector<std::string> answers(kChanges);
  std::vector<std::function<void()>> changes;
  for (std::size_t i = 0; i < kChanges; ++i)
    changes.push_back([&, i] { answers[i] = answer(wait(q().cancel_outbound(ids[i]))); });
  const auto before = q().grouped_counts();
  while_held(q(), changes);
  const auto after_all = q().grouped_counts();
  EXPECT_EQ(after_all.groups - before.groups, 4u) << "the leader's change, then 64 + 64 + 22";
  EXPECT_EQ(after_all.changes - before.changes, kChanges + 1);
  EXPECT_EQ(after_all.largest, daskor::store::GroupedWrites::kMostPerGroup);
  EXPECT_EQ(after_all.waiting, 0u);
  for (std::size_t i = 0; i < kChanges; ++i) EXPECT_EQ(answers[i], "ok");
  EXPECT_EQ(db_->text("SELECT count(*) FROM vistrel.wendril_outbound_queue WHERE status = 'abandoned'"),
            std::to_string(kChanges));
}

// Cancels `queue`'s cancel of `id` once `stop` is woken; true when the stop
// came first (the caller gave up while its change waited).
common::Task<bool> cancel_given_up(const OutboundQueue& queue, std::string id, std::shared_ptr<common::Wakeup> stop) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto first = co_await (queue.cancel_outbound(std::move(id)) || stop->wait());
  co_return first.index() == 1;
}

// A caller cancelled while its change waits for its group fails that change
// only: the change is left out (its row stays as it was) and the others of
// the group are written.
TEST_P(OutboundGroupTest, ACallerCancelledWhileItsChangeWaitsFailsThatChangeOnly) {
  std::vector<std::string> ids;
  for (std::uint8_t i = 1; i <= 3; ++i) ids.push_back(enqueue(later(envelope("peer-a", i))));
  auto stop = std::make_shared<common::Wakeup>();
  std::string first, last;
  bool gave_up = false;
  std::atomic<bool> given_up{false};
  const auto before = q().grouped_counts();
  while_held(
      q(),
      {
          [&] { first = answer(wait(q().cancel_outbound(ids[0]))); },
          [&] {
            gave_up = wait(cancel_given_up(q(), ids[1], stop));
            given_up = true;
          },
          [&] { last = answer(wait(q().cancel_outbound(ids[2]))); },
      },
      [&] {
        stop->wake();
        ASSERT_TRUE(eventually([&] { return given_up.load(); }));
      });
  EXPECT_TRUE(gave_up);
  EXPECT_EQ(first, "ok");
  EXPECT_EQ(last, "ok");
  EXPECT_EQ(row(ids[0]).status, OutboundStatus::abandoned);
  EXPECT_EQ(row(ids[1]).status, OutboundStatus::pending) << "the cancelled caller's change was written";
  EXPECT_EQ(row(ids[2]).status, OutboundStatus::abandoned);
  EXPECT_EQ(q().grouped_counts().changes - before.changes, 3u) << "the leader's change and the two kept";
}

// Two engines on one PostgreSQL database write groups over the same rows in
// opposite orders while a sweep moves the same rows: each transaction holds
// rows another waits for, and PostgreSQL fails one to break the deadlock.
// The one failed runs once more; no caller hears of the deadlock.
TEST_P(OutboundGroupTest, TwoEnginesGroupsAndASweepOverTheSameRowsEndWithoutADeadlockReachingACaller) {
  if (db_->is_sqlite()) GTEST_SKIP() << "one SQLite file takes one writer at a time";
  const OutboundQueue other(db_->other_engine_lane(), [clock = clock_] { return clock->now(); });
  constexpr std::uint8_t kRows = 24;
  std::vector<std::string> ids;
  for (std::uint8_t i = 1; i <= kRows; ++i) {
    OutboundEnqueue r = later(envelope("peer-a", i));
    r.ttl_seconds = 10;
    ids.push_back(enqueue(std::move(r)));
  }
  clock_->set(after(kStart, seconds(11)));
  std::vector<std::string> answers(2 * kRows);
  std::string swept;
  std::vector<std::future<void>> running;
  HeldQueue release(*db_);
  // Each engine's first change leads and waits for the lock; the rest queue
  // behind it as one group.
  const auto ours_before = q().grouped_counts();
  const auto theirs_before = other.grouped_counts();
  for (const OutboundQueue* queue : {&q(), &other})
    running.push_back(std::async(std::launch::async, [this, queue] {
      (void)wait(queue->cancel_outbound(std::string(kNoRow)));
    }));
  ASSERT_TRUE(eventually([&] {
    return q().grouped_counts().groups == ours_before.groups + 1 &&
           other.grouped_counts().groups == theirs_before.groups + 1;
  }));
  for (std::size_t i = 0; i < kRows; ++i) {
    running.push_back(std::async(std::launch::async, [&, i] { answers[i] = answer(wait(q().cancel_outbound(ids[i]))); }));
    running.push_back(std::async(std::launch::async, [&, i] {
      answers[kRows + i] = answer(wait(other.cancel_outbound(ids[kRows - 1 - i])));
    }));
  }
  running.push_back(std::async(std::launch::async, [&] {
    auto moved = wait(q().sweep_ttl_expired());
    swept = moved ? "ok" : moved.error().message();
  }));
  ASSERT_TRUE(eventually([&] {
    return q().grouped_counts().waiting == kRows && other.grouped_counts().waiting == kRows;
  }));
  release.now();
  for (auto& r : running) r.get();
  for (std::size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(answers[i], "ok") << i;
  EXPECT_EQ(swept, "ok");
  for (const auto& id : ids) EXPECT_EQ(row(id).status, OutboundStatus::abandoned) << id;
}

INSTANTIATE_TEST_SUITE_P(Backends, OutboundGroupTest, dual_test::kBothDialects, dual_test::dialect_name);


}  // namespace outbound_queue_test

VISTREL_FRAME_DELETE_WARNING_ON
