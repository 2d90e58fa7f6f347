// The table of ephemeral texts waiting for their receiver's answer: its
// bound, which wait an attestation or a refusal ends, that a wait leaves
// nothing behind however it ends, and that an answer after it gave up is
// told late.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "common/runtime.hpp"
#include "wendril/runtime/attestation_waits.hpp"

namespace {

using namespace std::chrono_literals;
using wendril::runtime::AttestationWaits;
using Match = AttestationWaits::Match;
using Clock = std::chrono::steady_clock;

wendril::model::Digest32 body(std::uint8_t n) {
  wendril::model::Digest32 d{};
  d.fill(n);
  return d;
}

class AttestationWaitsTest : public ::testing::Test {
 protected:
  std::shared_ptr<common::Runtime> runtime_ = common::Runtime::create({.worker_threads = 1});

  std::optional<AttestationWaits::Answer> answer_within(AttestationWaits::Place& place, Clock::duration limit) {
    return runtime_->block_on(place.answered_by(Clock::now() + limit));
  }
  bool attested_within(AttestationWaits::Place& place, Clock::duration limit) {
    auto answer = answer_within(place, limit);
    return answer && !answer->refusal;
  }
};

TEST_F(AttestationWaitsTest, AtMostItsCapacityWaitAndAPlaceGivenBackMakesRoom) {
  AttestationWaits table(3);
  std::vector<AttestationWaits::Place> held;
  for (std::uint8_t n = 0; n < 3; ++n) {
    auto place = table.begin("peer", body(n));
    ASSERT_TRUE(place);
    held.push_back(std::move(*place));
  }
  EXPECT_EQ(table.size(), 3u);
  EXPECT_FALSE(table.begin("peer", body(9)));
  held.pop_back();
  EXPECT_EQ(table.size(), 2u);
  EXPECT_TRUE(table.begin("peer", body(9)));
  // The Wendril object's table holds kMaxAttestationWaits.
  EXPECT_EQ(AttestationWaits().capacity(), wendril::runtime::kMaxAttestationWaits);
}

TEST_F(AttestationWaitsTest, AnAttestationEndsTheLongestWaitingTextOfItsPeerAndBody) {
  AttestationWaits table;
  auto first = table.begin("peer", body(1));
  auto second = table.begin("peer", body(1));
  ASSERT_TRUE(first && second);
  // Another peer's attestation of the body, or the peer's of another body,
  // ends neither.
  EXPECT_EQ(table.attest("other-peer", body(1)), Match::none);
  EXPECT_EQ(table.attest("peer", body(2)), Match::none);
  // Attested before the wait: kept for it.
  EXPECT_EQ(table.attest("peer", body(1)), Match::ended);
  EXPECT_TRUE(attested_within(*first, 1h));
  EXPECT_FALSE(answer_within(*second, 20ms));
  // A refusal ends the next one, with its reason.
  EXPECT_EQ(table.refuse("peer", body(1), wendril::runtime::Refusal{"consumer_full", "full", false}), Match::ended);
  auto refused = answer_within(*second, 1h);
  ASSERT_TRUE(refused && refused->refusal);
  EXPECT_EQ(refused->refusal->code, "consumer_full");
  // A third answer of the same text finds nobody waiting, and none gave up.
  EXPECT_EQ(table.attest("peer", body(1)), Match::none);
}

TEST_F(AttestationWaitsTest, AnAttestationWakesAWaitUnderWay) {
  AttestationWaits table;
  auto place = table.begin("peer", body(3));
  ASSERT_TRUE(place);
  std::thread attester([&] {
    // Most likely once the wait below is under way (an attestation before it
    // is kept for it all the same).
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(table.attest("peer", body(3)), Match::ended);
  });
  // An hour: a wake that the wait misses holds the test until ctest's limit.
  EXPECT_TRUE(attested_within(*place, 1h));
  attester.join();
}

TEST_F(AttestationWaitsTest, AWaitThatEndsOrIsCancelledLeavesNoPlaceAndItsLateAnswerIsToldLate) {
  AttestationWaits table(2);
  {
    auto place = table.begin("peer", body(4));
    ASSERT_TRUE(place);
    EXPECT_FALSE(answer_within(*place, 10ms));
  }
  EXPECT_EQ(table.size(), 0u);
  // Its answer comes late, once; a wait that was answered leaves no key.
  EXPECT_EQ(table.refuse("peer", body(4), wendril::runtime::Refusal{"no_consumer", "", false}), Match::late);
  EXPECT_EQ(table.attest("peer", body(4)), Match::none);
  // The keys of waits that gave up are bounded by the capacity: the oldest
  // goes first.
  for (std::uint8_t n = 10; n < 13; ++n) (void)table.begin("peer", body(n));
  EXPECT_EQ(table.attest("peer", body(10)), Match::none);
  EXPECT_EQ(table.attest("peer", body(11)), Match::late);
  EXPECT_EQ(table.attest("peer", body(12)), Match::late);
  // Cancelled while it waits (its caller gave up first): it ends, and its
  // place goes with it.
  runtime_->block_on([](AttestationWaits& t) -> common::Task<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto place = t.begin("peer", body(5));
    boost::asio::steady_timer soon(co_await boost::asio::this_coro::executor, 10ms);
    (void)co_await (place->answered_by(Clock::now() + 1h) || soon.async_wait(boost::asio::use_awaitable));
  }(table));
  EXPECT_EQ(table.size(), 0u);
}

}  // namespace
