// A transport's waits for dispatch's verdicts, one timer for all of them:
// each ends with its verdict or, at its own limit, with none, whatever the
// other waits' limits; and none leaves anything behind, however it ends.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "common/runtime.hpp"
#include "runtime_test_support.hpp"
#include "wendril/runtime/transport.hpp"

namespace test_verdict_waits {

using namespace std::chrono_literals;
using common::testing::eventually;
using wendril::runtime::DispatchVerdict;
using wendril::runtime::VerdictWaits;
using Kind = DispatchVerdict::Kind;
using Outcome = std::optional<Kind>;

class VerdictWaitsTest : public ::testing::Test {
 protected:
  std::shared_ptr<common::Runtime> runtime_ = common::Runtime::create({.worker_threads = 2});
  VerdictWaits waits_;

  // The wait started on the runtime; the caller waits for it with get().
  std::shared_ptr<common::detail::BlockingWait<Outcome>> wait(const DispatchVerdict& verdict,
                                                              std::chrono::milliseconds limit) {
    return runtime_->start_waited(waits_.within(verdict.awaited(), limit));
  }
  bool done(const std::shared_ptr<common::detail::BlockingWait<Outcome>>& waiting) { return waiting->wait_for(0ms); }
};

// Before or while it waits, the verdict is what the wait returns; one that
// does not come ends the wait at its limit, and is told by the verdict
// still when it comes later.
TEST_F(VerdictWaitsTest, AWaitEndsWithItsVerdictOrAtItsLimit) {
  struct Case {
    const char* name;
    bool before;  // given before the wait began, else while it waits; none when neither
    std::optional<Kind> given;
  };
  const Case cases[] = {
      {"taken before", true, Kind::taken},
      {"refused before", true, Kind::refused},
      {"taken while waiting", false, Kind::taken},
      {"retry later while waiting", false, Kind::retry_later},
      {"never", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DispatchVerdict verdict;
    if (c.before) verdict.set(*c.given, "reason", "text");
    // A limit that only the wait for no verdict reaches.
    const auto limit = c.given ? 30s : 20ms;
    auto waiting = wait(verdict, std::chrono::duration_cast<std::chrono::milliseconds>(limit));
    if (c.given && !c.before) {
      ASSERT_TRUE(eventually([&] { return waits_.waiting() == 1; }));
      EXPECT_FALSE(done(waiting));
      verdict.set(*c.given, "reason", "text");
    }
    EXPECT_EQ(waiting->get(), c.given);
    EXPECT_EQ(waits_.waiting(), 0u);
    if (!c.given) {
      verdict.set(Kind::taken);
      EXPECT_EQ(verdict.awaited().kind(), Kind::taken);
    }
  }
}

// The timer is armed for the earliest limit still waited for: a wait begun
// after one of a later limit, with an earlier limit of its own, ends at its
// own, and the other goes on waiting for its verdict.
TEST_F(VerdictWaitsTest, AnEarlierLimitBegunLaterEndsItsWaitFirst) {
  DispatchVerdict patient, hasty;
  auto long_wait = wait(patient, 60s);
  ASSERT_TRUE(eventually([&] { return waits_.waiting() == 1; }));
  auto short_wait = wait(hasty, 20ms);
  EXPECT_EQ(short_wait->get(), std::nullopt);
  EXPECT_FALSE(done(long_wait));
  patient.set(Kind::taken);
  EXPECT_EQ(long_wait->get(), Kind::taken);
  // Later waits find the timer as the others left it.
  DispatchVerdict again;
  EXPECT_EQ(wait(again, 20ms)->get(), std::nullopt);
  EXPECT_EQ(waits_.waiting(), 0u);
}

// Many waits at once, of one limit, some answered and some not, and waits
// whose task gave up on them (the connection's task cancelled): every one
// ends as it should and none is left behind.
TEST_F(VerdictWaitsTest, ManyWaitsEndAndLeaveNothingBehind) {
  constexpr int kWaits = 60;
  std::vector<std::unique_ptr<DispatchVerdict>> verdicts;
  std::vector<std::shared_ptr<common::detail::BlockingWait<Outcome>>> waiting;
  for (int i = 0; i < kWaits; ++i) {
    verdicts.push_back(std::make_unique<DispatchVerdict>());
    waiting.push_back(wait(*verdicts.back(), i % 3 == 0 ? 50ms : 30000ms));
  }
  ASSERT_TRUE(eventually([&] { return waits_.waiting() == kWaits; }));
  for (int i = 0; i < kWaits; ++i)
    if (i % 3 != 0) verdicts[static_cast<std::size_t>(i)]->set(i % 3 == 1 ? Kind::taken : Kind::refused);
  for (int i = 0; i < kWaits; ++i) {
    const Outcome expected = i % 3 == 0 ? Outcome{} : Outcome{i % 3 == 1 ? Kind::taken : Kind::refused};
    EXPECT_EQ(waiting[static_cast<std::size_t>(i)]->get(), expected) << i;
  }
  EXPECT_EQ(waits_.waiting(), 0u);

  // Given up: the wait raced against a short timer that wins.
  DispatchVerdict unanswered;
  auto abandoned = [](const VerdictWaits& waits, DispatchVerdict::Awaited verdict) -> common::Task<bool> {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer soon(co_await boost::asio::this_coro::executor, 20ms);
    auto raced = co_await (waits.within(verdict, 30000ms) || soon.async_wait(boost::asio::use_awaitable));
    co_return raced.index() == 1;
  };
  EXPECT_TRUE(runtime_->block_on(abandoned(waits_, unanswered.awaited())));
  EXPECT_EQ(waits_.waiting(), 0u);
}

}  // namespace test_verdict_waits
