// The outbound service's argument checks on a SQLite file and on PostgreSQL:
// each refused before the queue or the ledger is asked, the same on both
// backends, storing nothing; the value just inside each bound reaches the
// store.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "crypto/sha.hpp"
#include "daskor/engine/engine_cell.hpp"
#include "daskor/engine/ops/outbound.hpp"
#include "daskor/engine/outbound_service.hpp"
#include "directory_test_support.hpp"
#include "engine_test_support.hpp"
#include "outbound_test_support.hpp"
#include "pg_test_support.hpp"

namespace outbound_service_test {

using daskor::engine::OutboundEnqueue;
using daskor::engine::OutboundResult;
using Bytes = std::vector<std::uint8_t>;

// Shared base instant of both helpers below. The parse result is dereferenced without a check, so
// the literal has to stay valid RFC 3339.
const common::UtcTime kStart = *common::parse_rfc3339_utc("2026-03-01T12:00:00Z");

// A request that passes the argument checks, so a case can spoil one field and know which check
// answered. Size and hash both follow from body 1: changing the envelope without them makes the
// size or hash check answer instead of the one under test.
OutboundEnqueue envelope() {
  OutboundEnqueue r;
  r.sender_key_id = "sender";
  r.destination_key_id = "peer-a";
  r.message_type = "accord_event_batch";
  r.wendril_schema_version = "2";
  r.envelope_bytes = outbound_test::envelope_with_body(1);
  r.body_sha256 = outbound_test::body_sha256(1);
  // The size counts the whole envelope, while body_sha256 covers just the body member inside it.
  r.body_size_bytes = static_cast<std::int32_t>(r.envelope_bytes.size());
  r.max_attempts = 3;
  r.ttl_seconds = 3600;
  r.next_attempt_after = kStart;
  return r;
}

// The first instant of the year 10000, past the years the store writes.
common::UtcTime past_the_stored_years() {
  common::UtcTime t = kStart;
  // Seconds since the Unix epoch. One less is still the last second of the year 9999, so this is
  // the first whole second to be refused. The rest of t keeps kStart's value.
  t.seconds = 253402300800;
  return t;
}

// No keys are registered here, unlike in OutboundServiceWakes below, so even a valid enqueue ends
// in a refusal by the store. That is how the tests tell that a request got past the argument
// checks.
class OutboundServiceChecks : public engine_test::EngineOnBackend {
 protected:
  // Lists with an empty filter and at most 100 rows, so the answer is capped at 100. A failed
  // listing returns 0 but has already failed the test through the EXPECT.
  std::size_t queued() {
    auto rows = wait(daskor::engine::ops::list_outbound(cell_, {}, 100));
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? rows->size() : 0;
  }
};

// Turns either outcome into text, so one EXPECT_EQ covers both. An accepted call reads
// "succeeded", which matches no expected refusal and shows up as a plain mismatch, without asking
// a success for its error.
template <class T>
std::string refusal(const OutboundResult<T>& result) {
  if (result) return "succeeded";
  return result.error().message();
}

// Each case spoils a fresh valid request and compares the full refusal text, so a refusal by a
// different check fails too. The last part then sends the smallest and largest valid requests to
// show that the bounds themselves are accepted.
TEST_P(OutboundServiceChecks, EnqueueRefusalsStoreNothing) {
  struct Case {
    std::string name;
    std::function<void(OutboundEnqueue&)> change;
    std::string message;
  };
  // Stores `text` as the envelope, its size declared right.
  const auto with_envelope = [](std::string text) {
    // The text is captured by copy because the returned lambda outlives the parameter; a reference
    // would dangle once with_envelope returns. The hash stays that of body 1.
    return [text](OutboundEnqueue& r) {
      r.envelope_bytes.assign(text.begin(), text.end());
      r.body_size_bytes = static_cast<std::int32_t>(text.size());
    };
  };
  // Rows that break two rules pin the order of the checks: the first has neither attempts nor a
  // body, and the attempts must be the ones named.
  const std::vector<Case> cases = {
      {"no attempts, and no body either: the attempts are named first",
       [](auto& r) {
         r.max_attempts = 0;
         r.body_size_bytes = 0;
       },
       "invalid argument: max_attempts + ttl_seconds must be > 0"},
      {"no lifetime", [](auto& r) { r.ttl_seconds = 0; }, "invalid argument: max_attempts + ttl_seconds must be > 0"},
      {"empty body", [](auto& r) { r.body_size_bytes = 0; }, "invalid argument: body_size_bytes out of range: 0"},
      {"body past 8 MiB", [](auto& r) { r.body_size_bytes = 8388609; },
       "invalid argument: body_size_bytes out of range: 8388609"},
      {"ack without time-out", [](auto& r) { r.requires_ack = true; },
       "invalid argument: ack_timeout_seconds required when requires_ack=true"},
      {"ack with a zero time-out",
       [](auto& r) {
         // Zero is answered like a missing time-out. The "must be > 0" text belongs to the row
         // further down that sets a time-out without asking for an acknowledgement.
         r.requires_ack = true;
         r.ack_timeout_seconds = 0;
       },
       "invalid argument: ack_timeout_seconds required when requires_ack=true"},
      {"short hash", [](auto& r) { r.body_sha256 = Bytes(31, 1); },
       "invalid argument: body_sha256 must be 32 bytes, got 31"},
      {"negative ack time-out without an acknowledgement", [](auto& r) { r.ack_timeout_seconds = -5; },
       "invalid argument: ack_timeout_seconds must be > 0, got -5"},
      {"10 MiB of envelope declared as 2 bytes",
       [](auto& r) {
         // Pads with spaces, which JSON allows after the object, to 10485760 bytes. The declared 2
         // is within range, so a check of the declared number alone would let an envelope past 8
         // MiB through; the comparison with the real size has to catch it.
         r.envelope_bytes.resize(10 * 1024 * 1024, ' ');
         r.body_size_bytes = 2;
       },
       fmt::format("invalid argument: body_size_bytes 2 does not match the {} envelope bytes", 10 * 1024 * 1024)},
      {"size one short", [](auto& r) { --r.body_size_bytes; },
       fmt::format("invalid argument: body_size_bytes {} does not match the {} envelope bytes",
                   envelope().envelope_bytes.size() - 1, envelope().envelope_bytes.size())},
      {"hash of another body", [](auto& r) { r.body_sha256 = outbound_test::body_sha256(2); },
       "invalid argument: body_sha256 does not match the SHA-256 of the envelope's body"},
      {"hash of the whole envelope",
       [](auto& r) {
         // A genuine 32-byte digest, so it passes the length check and is refused only because it
         // covers the whole envelope and not its body.
         const auto digest = crypto::sha256(r.envelope_bytes);
         r.body_sha256.assign(digest.begin(), digest.end());
       },
       "invalid argument: body_sha256 does not match the SHA-256 of the envelope's body"},
      {"envelope not JSON", with_envelope("{\x01}"),
       "invalid argument: envelope_bytes must be one JSON object with one body member"},
      {"envelope without a body", with_envelope(R"({"message_type":"x"})"),
       "invalid argument: envelope_bytes must be one JSON object with one body member"},
      {"envelope with two bodies, the second the hashed one", with_envelope(R"({"body":[9],"body":[1]})"),
       "invalid argument: envelope_bytes must be one JSON object with one body member"},
      {"next attempt past the stored years", [](auto& r) { r.next_attempt_after = past_the_stored_years(); },
       fmt::format("invalid argument: next_attempt_after out of range: {}", past_the_stored_years())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new copy per case; a shared request would carry one case's damage into the next.
    OutboundEnqueue r = envelope();
    c.change(r);
    EXPECT_EQ(refusal(wait(daskor::engine::ops::enqueue_outbound(cell_, r))), c.message);
  }
  // Counted once after the loop, so a row stored by any of the cases would show here.
  EXPECT_EQ(queued(), 0u);
  // Requests at the bounds pass every check and reach the queue, whose table
  // refuses the keys this database does not hold.
  for (const OutboundEnqueue& r : {envelope(), outbound_test::smallest_envelope(envelope()),
                                   outbound_test::largest_envelope(envelope())}) {
    auto unknown_keys = wait(daskor::engine::ops::enqueue_outbound(cell_, r));
    // Must stop here on a success, since the next line reads the error.
    ASSERT_FALSE(unknown_keys);
    // Asks for the kind and not the text: the test runs on two databases, and what counts is that
    // the store answered and not an argument check.
    EXPECT_TRUE(unknown_keys.error().is<daskor::outbound::OutboundError::Backend>())
        << unknown_keys.error().message();
  }
}

// The other operations' bounds, each refused with its text and the value at
// the bound answered by the store.
TEST_P(OutboundServiceChecks, BoundsOfTheQueueAndTheLedgerAreRefusedBeforeTheStoreIsAsked) {
  using namespace daskor::engine::ops;
  // Minus one is refused here and zero accepted further down, so the lower bound of the batch size
  // is inclusive. For the lease, zero is already too small and one is the first accepted value.
  EXPECT_EQ(refusal(wait(claim_pending_outbound(cell_, -1, 30, "w"))),
            "invalid argument: batch_size must not be negative: -1");
  // The elements are spelled as int64 because a braced list in a range-for needs one common type.
  // The smallest int64 is included because negating it overflows; the refusal has to print it
  // unchanged.
  for (const std::int64_t lease : {std::int64_t{0}, std::int64_t{-1}, std::numeric_limits<std::int64_t>::min()}) {
    SCOPED_TRACE(lease);
    EXPECT_EQ(refusal(wait(claim_pending_outbound(cell_, 5, lease, "w"))),
              fmt::format("invalid argument: claim_duration_seconds must be > 0, got {}", lease));
  }
  // Both arguments sit at their lowest accepted value. Asking for no rows is a success with an
  // empty list, not an error.
  auto none_claimed = wait(claim_pending_outbound(cell_, 0, 1, "w"));
  ASSERT_TRUE(none_claimed) << none_claimed.error().message();
  EXPECT_TRUE(none_claimed->empty());

  // Listing and counting share one limit rule and one text. Zero is accepted, as the listing below
  // shows.
  EXPECT_EQ(refusal(wait(list_outbound(cell_, {}, -1))), "invalid argument: limit must not be negative: -1");
  EXPECT_EQ(refusal(wait(count_undelivered_outbound(cell_, -1))), "invalid argument: limit must not be negative: -1");
  auto none_listed = wait(list_outbound(cell_, {}, 0));
  ASSERT_TRUE(none_listed) << none_listed.error().message();

  EXPECT_EQ(refusal(wait(match_ack_to_outbound(cell_, Bytes(31, 1), std::nullopt))),
            "invalid argument: in_reply_to_sha256 must be 32 bytes, got 31");
  // A hash of the right length that no row carries. Finding no match is a success holding an empty
  // optional, so the result and the optional inside it are checked separately.
  auto unmatched = wait(match_ack_to_outbound(cell_, outbound_test::body_sha256(1), std::nullopt));
  ASSERT_TRUE(unmatched) << unmatched.error().message();
  EXPECT_FALSE(unmatched->has_value());

  // Checked before the row is looked for: an unknown row with a bad instant
  // is the instant's refusal, not the transition's.
  EXPECT_EQ(refusal(wait(mark_transport_failed(cell_, "6f1c1f9e-8a31-4d7e-9a55-0d4c4a1b2c3d", "unreachable", "",
                                               "https", past_the_stored_years()))),
            fmt::format("invalid argument: next_attempt_after out of range: {}", past_the_stored_years()));

  // From here on the calls go to the service held by the cell instead of the free functions in
  // ops. The reference is good only while cell_ lives.
  const daskor::engine::OutboundService& service = cell_->outbound();
  // The queue is empty, so this id names no row, yet the lease is what gets refused: it is checked
  // before the row is looked for.
  for (const std::int64_t lease : {std::int64_t{0}, std::int64_t{-1}}) {
    SCOPED_TRACE(lease);
    EXPECT_EQ(refusal(wait(service.renew_claim("0f8fad5b-d9cb-469f-a165-70867728950e", "w", lease))),
              fmt::format("invalid argument: claim_duration_seconds must be > 0, got {}", lease));
  }
  using daskor::outbound::AwaitingRefusal;
  using daskor::outbound::RefusalMove;
  // A retry delay of 1 whatever it is given. Calls that pass it cannot be refused for a missing
  // delay.
  const auto soon = [](std::int32_t) { return std::int64_t{1}; };
  // A refusal of kind fail passes an empty delay without complaint about it; what is wrong here is
  // the 31-byte hash.
  EXPECT_EQ(
      refusal(wait(service.refuse_awaiting(Bytes(31, 1), "peer-a", {RefusalMove::fail, "schema_invalid", "", {}}))),
      "invalid argument: body_sha256 must be 32 bytes, got 31");
  EXPECT_EQ(refusal(wait(
                service.refuse_awaiting(outbound_test::body_sha256(1), "peer-a", {RefusalMove::retry, "", "", soon}))),
            "invalid argument: error_class must not be empty");
  // Hash and error class are good, so the empty delay function is the one thing left to refuse.
  EXPECT_EQ(refusal(wait(service.refuse_awaiting(outbound_test::body_sha256(1), "peer-a",
                                                 {RefusalMove::retry, "no_consumer", "", {}}))),
            "invalid argument: a refusal to retry needs its retry delay");
  // Well-formed in all its arguments, but no row awaits an acknowledgement: a success without a
  // row.
  auto none_refused = wait(service.refuse_awaiting(outbound_test::body_sha256(1), "peer-a",
                                                   AwaitingRefusal{RefusalMove::retry, "no_consumer", "", soon}));
  ASSERT_TRUE(none_refused) << none_refused.error().message();
  EXPECT_FALSE(none_refused->has_value());
  // Zero seconds is a valid delay, used just below on an empty queue, where the sweep moves 0
  // rows.
  EXPECT_EQ(refusal(wait(service.sweep_ack_timeouts(-1))),
            "invalid argument: retry_after_seconds must not be negative: -1");
  auto swept = wait(service.sweep_ack_timeouts(0));
  ASSERT_TRUE(swept) << swept.error().message();
  EXPECT_EQ(*swept, 0u);

  // A valid ledger entry. The cases copy and spoil it, and the original is recorded at the end to
  // show that it was acceptable all along.
  daskor::engine::HandledMessage handled;
  handled.sender_key_id = "peer-a";
  handled.message_id = "message-1";
  handled.body_sha256 = outbound_test::body_sha256(1);
  // Kept past the test: the ledger drops rows expired by its own clock.
  handled.handled_at = common::utc_now();
  handled.expires_at = *handled.handled_at.plus(std::chrono::hours(1));
  // The change also receives max_rows, since that limit is an argument of record_handled and not a
  // field of the message.
  struct Case {
    std::string name;
    std::function<void(daskor::engine::HandledMessage&, std::int64_t&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"short digest", [](auto& m, auto&) { m.body_sha256.pop_back(); },
       "invalid argument: body_sha256 must be 32 bytes, got 31"},
      {"no sender", [](auto& m, auto&) { m.sender_key_id.clear(); },
       "invalid argument: sender_key_id and message_id must not be empty"},
      {"no message id", [](auto& m, auto&) { m.message_id.clear(); },
       "invalid argument: sender_key_id and message_id must not be empty"},
      {"no room", [](auto&, auto& max_rows) { max_rows = 0; }, "invalid argument: max_rows must be at least 1, got 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto message = handled;
    // Reset to a valid limit for each case, so only the "no room" case gets it wrong.
    std::int64_t max_rows = 3;
    c.change(message, max_rows);
    EXPECT_EQ(refusal(wait(service.record_handled(message, max_rows))), c.message);
  }
  auto counted = wait(service.handled_count());
  ASSERT_TRUE(counted) << counted.error().message();
  EXPECT_EQ(*counted, 0);
  // A limit of 1 is the smallest accepted. The ledger was just counted as empty, so the entry fits
  // and the count goes from 0 to 1.
  auto recorded = wait(service.record_handled(handled, 1));
  ASSERT_TRUE(recorded) << recorded.error().message();
  EXPECT_EQ(*wait(service.handled_count()), 1);
}

INSTANTIATE_TEST_SUITE_P(Backends, OutboundServiceChecks, ::testing::Values(false, true), engine_test::backend_name);

// The moves this process makes are told as they happen: a row made due
// changes due_rows(), a delivery ends the wait for that row.
class OutboundServiceWakes : public engine_test::EngineOnBackend {
 protected:
  void SetUp() override {
    EngineOnBackend::SetUp();
    // A skip or a fatal failure in the base SetUp returns only from that function. Without this
    // check the code would go on to use a cell_ that may be null.
    if (IsSkipped() || !cell_) return;
    // The two key ids that envelope() names. Without them the store refuses the enqueue, as the
    // checks above show.
    for (const char* key : {"sender", "peer-a"})
      ASSERT_TRUE(wait(cell_->directory().put_public_key(store_test::contract_key(key))));
  }
  const daskor::engine::OutboundService& service() { return cell_->outbound(); }
  // Returns the new row's id, or an empty string after a recorded failure. ASSERT cannot be used
  // here because it returns without a value.
  std::string enqueue(bool requires_ack) {
    auto r = envelope();
    r.requires_ack = requires_ack;
    // An acknowledgement asked for without a time-out would be refused.
    if (requires_ack) r.ack_timeout_seconds = 60;
    auto id = wait(service().enqueue_outbound(r));
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : std::string();
  }
  // The row claimed and sent: delivered, or awaiting its acknowledgement.
  void sent(const std::string& id) {
    // Claims up to 10 rows but expects exactly one, so callers must leave no other row due. In the
    // loop below each case settles its row before the next one is queued.
    auto claimed = wait(service().claim_pending_outbound(10, 30, "w"));
    ASSERT_TRUE(claimed && claimed->size() == 1);
    ASSERT_EQ(claimed->front().queue_id, id);
    ASSERT_TRUE(wait(service().mark_transport_delivered(id, "https")));
  }
  // Runs the wait on its own thread so the test can move the row meanwhile. The future comes from
  // std::async, so its destructor blocks until the wait ends: a test that leaves early is still
  // held up to `within`.
  std::future<OutboundResult<std::optional<daskor::engine::OutboundRow>>> await_delivered(
      const std::string& id, std::chrono::milliseconds within) {
    return std::async(std::launch::async,
                      [this, id, within] { return wait(service().await_delivered(id, within)); });
  }
};

TEST_P(OutboundServiceWakes, AnEnqueueAndAReplayChangeTheDueSignalARefusalDoesNot) {
  // Taken before any move, so what it reports later was caused by the calls in this test.
  auto due = service().due_rows();
  EXPECT_FALSE(due.has_changed());
  auto refused = envelope();
  refused.max_attempts = 0;
  EXPECT_FALSE(wait(service().enqueue_outbound(refused)));
  EXPECT_FALSE(due.has_changed());
  const auto id = enqueue(false);
  EXPECT_TRUE(due.has_changed());
  // Takes in the enqueue's change without waiting, so the signal reads unchanged again below.
  // Otherwise the check after the cancel would still see the enqueue.
  EXPECT_EQ(wait(due.changed_within(std::chrono::milliseconds(0))), common::WatchWake::changed);
  ASSERT_TRUE(wait(service().cancel_outbound(id)));
  EXPECT_FALSE(due.has_changed());
  // Brings back the row just cancelled, which makes it due a second time.
  ASSERT_TRUE(wait(service().replay_abandoned(id)));
  EXPECT_TRUE(due.has_changed());
}

// Each way a row comes to be delivered, or to fail for good, ends a wait
// far shorter than its limit (a missed wake would hold it the full minute
// and fail); a move to awaiting the acknowledgement does not end it.
TEST_P(OutboundServiceWakes, ADeliveryEndsTheWaitForItsRowAtOnce) {
  using namespace std::chrono_literals;
  using daskor::outbound::OutboundStatus;
  using daskor::outbound::RefusalMove;
  struct Case {
    std::string name;
    bool requires_ack;
    std::function<OutboundResult<void>(const std::string&)> deliver;
    OutboundStatus ends = OutboundStatus::delivered;
  };
  // The receiver's refusal, heard while the row waits for its acknowledgement.
  const auto refused = [&](RefusalMove move) {
    // The move is captured by copy because the parameter is gone once `refused` returns; the rest
    // is used while the test still runs. Neither fail nor resolve needs a retry delay, hence the
    // empty one.
    return [&, move](const std::string& id) -> OutboundResult<void> {
      auto moved =
          wait(service().refuse_awaiting(outbound_test::body_sha256(1), "peer-a", {move, "schema_invalid", "", {}}));
      if (!moved) return common::make_unexpected(moved.error());
      // The row is found by body hash and peer, and the rows of all cases share both, so the id
      // proves that this case's row moved and not an earlier, settled one.
      EXPECT_EQ(moved->value_or("none"), id);
      return {};
    };
  };
  const std::vector<Case> cases = {
      {"acknowledged", true,
       [&](const std::string& id) { return wait(service().mark_ack_received(id, Bytes{'{', '}'})); }},
      {"sent without an acknowledgement asked", false, [&](const std::string& id) {
         // With no acknowledgement asked, sending is itself the delivery.
         sent(id);
         return OutboundResult<void>{};
       }},
      {"replay resolved", true, [&](const std::string& id) { return wait(service().mark_replay_resolved(id)); }},
      {"acknowledged, matched and marked in one write", true,
       [&](const std::string& id) -> OutboundResult<void> {
         auto settled = wait(service().acknowledge_outbound(outbound_test::body_sha256(1), "peer-a", Bytes{'{', '}'}));
         if (!settled) return common::make_unexpected(settled.error());
         EXPECT_EQ(settled->value_or("none"), id);
         return {};
       }},
      {"refused for good while awaiting the acknowledgement", true, refused(RefusalMove::fail), OutboundStatus::failed},
      {"refused as had already while awaiting the acknowledgement", true, refused(RefusalMove::resolve)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = enqueue(c.requires_ack);
    // Nothing orders this thread against the moves below. Where no acknowledgement is asked, the
    // row may be delivered before the wait begins, and the wait must still answer at once.
    auto waiting = await_delivered(id, 60s);
    if (c.requires_ack) {
      sent(id);  // awaiting_ack: not what the wait is for
      EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    }
    ASSERT_TRUE(c.deliver(id));
    // 20 s leaves room for a slow machine yet stays well below the 60 s limit, so a wait that ends
    // only by its limit is not ready here.
    ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
    auto row = waiting.get();
    // Two layers can be empty: the call may fail, or succeed without a row. The message tells
    // which.
    ASSERT_TRUE(row && *row) << (row ? "no row" : row.error().message());
    EXPECT_EQ((*row)->status, c.ends);
  }
}

// Without a delivery the wait ends at its limit with the row as it stands,
// an unknown row as none.
TEST_P(OutboundServiceWakes, WithoutADeliveryTheWaitAnswersTheRowAsItStandsAtItsLimit) {
  using namespace std::chrono_literals;
  // Queued but never sent, so the row stays pending through both waits.
  const auto id = enqueue(true);
  auto row = wait(service().await_delivered(id, 0ms));
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->status, daskor::outbound::OutboundStatus::pending);
  row = wait(service().await_delivered(id, 30ms));
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->status, daskor::outbound::OutboundStatus::pending);
  auto unknown = wait(service().await_delivered("6f1c1f9e-8a31-4d7e-9a55-0d4c4a1b2c3d", 10ms));
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
}

INSTANTIATE_TEST_SUITE_P(Backends, OutboundServiceWakes, ::testing::Values(false, true), engine_test::backend_name);

}  // namespace outbound_service_test
