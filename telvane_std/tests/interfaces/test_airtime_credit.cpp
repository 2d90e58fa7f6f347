/*
 * Checks two pieces of interface bookkeeping with time passed in as plain values, so nothing
 * sleeps. AirtimeCredit is a bucket of milliseconds: elapsed time refills it up to a cap, and each
 * admitted packet debits its airtime as long as the balance stays at or above a negative floor.
 * InterfaceCounters turns byte totals into rates between two samples.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "telvane_std/interfaces/interface_handle.hpp"

namespace {

using telvane_std::interfaces::AirtimeCredit;
using telvane_std::interfaces::InterfaceCounters;

AirtimeCredit serial_radio() { return AirtimeCredit(564, 125000, 7, 5); }

TEST(AirtimeCredit, BucketAdmitsThreeReferencePacketsAndTellsWhenTheFourthFits) {
  AirtimeCredit credit = serial_radio();
  const std::int64_t a = static_cast<std::int64_t>(credit.airtime_of(564));
  ASSERT_GT(a, 0);
  EXPECT_EQ(credit.cap_ms, 2 * a);
  EXPECT_EQ(credit.floor_ms, -a);
  // From floor -a to cap 2a is 3a, so a refill over 3a reaches the cap. Three debits then leave a,
  // 0 and -a, and a fourth needs another a of waiting.
  const std::uint64_t t = 3 * static_cast<std::uint64_t>(a);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(credit.admit(564, t)) << i;
  EXPECT_EQ(credit.ready_at_ms(564, t), t + static_cast<std::uint64_t>(a));

  const AirtimeCredit before = credit;
  EXPECT_FALSE(credit.admit(564, t));
  EXPECT_EQ(credit.balance_ms, before.balance_ms);
  EXPECT_EQ(credit.last_update_ms, before.last_update_ms);

  // The answer of ready_at_ms is exactly when admit starts to succeed.
  const std::uint64_t ready = credit.ready_at_ms(564, t);
  EXPECT_FALSE(credit.admit(564, ready - 1));
  EXPECT_TRUE(credit.admit(564, ready));
}

TEST(AirtimeCredit, TimeBeforeTheLastUpdateRefillsNothing) {
  AirtimeCredit credit = serial_radio();
  const std::int64_t a = static_cast<std::int64_t>(credit.airtime_of(564));
  ASSERT_TRUE(credit.admit(564, 10'000));
  const std::int64_t balance = credit.balance_ms;
  ASSERT_TRUE(credit.admit(564, 5'000));  // earlier: no refill, just the debit
  EXPECT_EQ(credit.balance_ms, balance - a);
}

TEST(AirtimeCredit, PacketLongerThanTheWholeBudgetIsNeverAdmitted) {
  AirtimeCredit credit(10, 125000, 7, 5);  // tiny reference: a big packet exceeds three of them
  // Cap minus floor is three reference airtimes, so a longer packet would pass the floor even from
  // a full bucket, however long it waits.
  ASSERT_GT(credit.airtime_of(500), 3 * credit.airtime_of(10));
  for (std::uint64_t now : {0ull, 1'000ull, 1'000'000'000ull}) {
    EXPECT_FALSE(credit.admit(500, now));
    EXPECT_GT(credit.ready_at_ms(500, now), now);
  }
  // A zero bandwidth (never let through by the settings check) must not admit anything either.
  AirtimeCredit broken(564, 0, 7, 5);
  EXPECT_FALSE(broken.admit(10, 1'000'000));
}

TEST(InterfaceCounters, SampleGivesBitsPerSecondAndSkipsZeroIntervals) {
  const auto start = InterfaceCounters::Clock::time_point{} + std::chrono::seconds(100);
  InterfaceCounters counters(start);
  counters.rx_bytes += 1000;
  counters.tx_bytes += 250;
  counters.sample(start);  // no time elapsed: nothing changes
  EXPECT_EQ(counters.rates().rx_bps, 0.0);
  counters.sample(start + std::chrono::seconds(2));
  // 1000 bytes * 8 bits / 2 s = 4000; the skipped sample must not have used up those bytes.
  EXPECT_DOUBLE_EQ(counters.rates().rx_bps, 4000.0);
  EXPECT_DOUBLE_EQ(counters.rates().tx_bps, 1000.0);
  counters.sample(start + std::chrono::seconds(3));
  // Rates cover the last interval alone: no bytes came in this second.
  EXPECT_DOUBLE_EQ(counters.rates().rx_bps, 0.0);
  EXPECT_EQ(counters.last_sample(), start + std::chrono::seconds(3));
}

}  // namespace
