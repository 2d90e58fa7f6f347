// The deny-list pruner over a real engine's deny-list: it drops rules whose
// expiry has passed at start and again on each tick, keeps permanent and
// future rules, and ends on the stop signal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "daskor/engine/transport_services.hpp"
#include "runtime_test_fixture.hpp"
#include "wendril/runtime/outbound.hpp"

namespace {

using namespace std::chrono_literals;
using wendril_test::eventually;

class BlackholePruner : public wendril_test::EngineFixture {
 public:
  void SetUp() override {
    EngineFixture::SetUp();
    if (HasFatalFailure()) return;
    rules_ = cell_->transport_services().deny_list;
  }
  static std::vector<std::uint8_t> identity(std::uint8_t n) { return std::vector<std::uint8_t>(16, n); }
  void deny(std::uint8_t n, std::optional<common::UtcTime> until) {
    auto added = runtime()->block_on(rules_->blackhole_upsert(identity(n), until, "test"));
    ASSERT_TRUE(added) << added.error().message();
  }
  // The identities listed, by their first byte.
  std::vector<std::uint8_t> listed() {
    auto rows = runtime()->block_on(rules_->blackhole_list());
    EXPECT_TRUE(rows) << rows.error().message();
    std::vector<std::uint8_t> out;
    if (rows)
      for (const auto& r : *rows) out.push_back(r.identity_hash.front());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::shared_ptr<const daskor::engine::DenyListService> rules_;
  common::WatchSender stop_ = common::make_watch().first;
};

TEST_F(BlackholePruner, DropsExpiredRulesAtStartAndOnEachTickUntilStopped) {
  const auto now = common::utc_now();
  deny(1, *now.plus(-1h));    // expired before the pruner starts
  deny(2, std::nullopt);      // permanent
  deny(3, *now.plus(24h));    // expires tomorrow
  deny(4, *now.plus(600ms));  // expires between the first and second tick
  auto ended = start(wendril::runtime::run_blackhole_pruner(rules_, stop_.subscribe(), 1));
  ASSERT_TRUE(eventually([&] { return listed() == std::vector<std::uint8_t>{2, 3, 4}; }));
  ASSERT_TRUE(eventually([&] { return listed() == std::vector<std::uint8_t>{2, 3}; }));
  EXPECT_FALSE(ended->load());
  stop_.send(true);
  EXPECT_TRUE(eventually([&] { return ended->load(); }));
  EXPECT_EQ(listed(), (std::vector<std::uint8_t>{2, 3}));
}

// An interval of 0 turns the pruner off: it returns at once and prunes nothing.
TEST_F(BlackholePruner, AnIntervalOfZeroPrunesNothing) {
  deny(1, *common::utc_now().plus(-1h));
  auto ended = start(wendril::runtime::run_blackhole_pruner(rules_, stop_.subscribe(), 0));
  ASSERT_TRUE(eventually([&] { return ended->load(); }));
  EXPECT_EQ(listed(), (std::vector<std::uint8_t>{1}));
}

}  // namespace
