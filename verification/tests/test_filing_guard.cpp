#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>

#include "verification/filing_guard.hpp"

namespace filing_guard_test {

using namespace verification;

constexpr std::uint64_t kWeek = 604'800'000;
constexpr std::uint64_t kT0 = 10 * kWeek;

std::string describe(const tl::expected<void, DosGuardRejection>& r) {
  return admit_filing_result_json(AdmitFilingResult::of(r));
}

TEST(FilingGuardTest, EventCapRefundsTheBudgetCommit) {
  ReconsiderDosGuard guard;
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(guard.admit_filing("e1", fmt::format("actor{}", i), fmt::format("t{}", i), kT0));
  auto refused = guard.admit_filing("e1", "actor10", "t10", kT0);
  EXPECT_EQ(describe(refused),
            R"({"admitted":false,"rejection":{"EventRateLimited":{"event_id":"e1","active":10,"limit":10}}})");
  // The eleventh actor's budget list is as it was: no entry.
  EXPECT_EQ(guard.tracked_actors(), 10u);
  guard.record_outcome("e1", "actor0", FilingOutcome::Rejected);
  EXPECT_TRUE(guard.admit_filing("e1", "actor10", "t10", kT0));
}

TEST(FilingGuardTest, ActorBudgetOverTheRollingWindow) {
  ReconsiderDosGuard guard;
  for (int i = 0; i < 30; ++i)
    ASSERT_TRUE(guard.admit_filing(fmt::format("e{}", i), "alice", fmt::format("t{}", i), kT0 + i));
  const std::string exhausted =
      R"({"admitted":false,"rejection":{"ActorBudgetExhausted":{"requester_id":"alice","used":30,"budget":30,"window_ms":604800000}}})";
  EXPECT_EQ(describe(guard.admit_filing("x", "alice", "tx", kT0 + 100)), exhausted);
  // The oldest time equals the cutoff and still counts; one millisecond later it has left.
  EXPECT_EQ(describe(guard.admit_filing("x", "alice", "tx", kT0 + kWeek)), exhausted);
  EXPECT_TRUE(guard.admit_filing("x", "alice", "tx", kT0 + kWeek + 1));
}

TEST(FilingGuardTest, OutcomesRefundOnlyWhenSuccessful) {
  for (const auto& [outcome, admitted] : std::vector<std::pair<FilingOutcome, bool>>{
           {FilingOutcome::Successful, true}, {FilingOutcome::Rejected, false}}) {
    ReconsiderDosGuard guard;
    for (int i = 0; i < 30; ++i)
      ASSERT_TRUE(guard.admit_filing(fmt::format("e{}", i), "alice", fmt::format("t{}", i), kT0));
    guard.record_outcome("e0", "alice", outcome);
    EXPECT_EQ(guard.admit_filing("e-next", "alice", "t-next", kT0 + 1).has_value(), admitted);
  }
}

TEST(FilingGuardTest, HarassmentCountsDistinctEventsAgainstOneTarget) {
  ReconsiderDosGuard guard;
  ASSERT_TRUE(guard.admit_filing("E1", "alice", "bob", kT0));
  ASSERT_TRUE(guard.admit_filing("E2", "alice", "bob", kT0 + 1));
  EXPECT_EQ(
      describe(guard.admit_filing("E3", "alice", "bob", kT0 + 2)),
      R"({"admitted":false,"rejection":{"HarassmentClusterDetected":{"requester_id":"alice","target_id":"bob","cluster_score":2.0,"threshold":2.0}}})");
  // A filing again on an event already counted passes the harassment check.
  EXPECT_TRUE(guard.admit_filing("E1", "alice", "bob", kT0 + 3));
  // Another target, or the same one after the window, is not a cluster.
  EXPECT_TRUE(guard.admit_filing("E3", "alice", "carol", kT0 + 4));
  EXPECT_EQ(describe(guard.admit_filing("E3", "alice", "bob", kT0 + 1 + kWeek + 1)), R"({"admitted":true})");
}

TEST(FilingGuardTest, EarlyTimesHaveACutoffOfZero) {
  ReconsiderDosGuard guard;
  ASSERT_TRUE(guard.admit_filing("E1", "alice", "bob", 0));
  ASSERT_TRUE(guard.admit_filing("E2", "alice", "bob", 1));
  EXPECT_FALSE(guard.admit_filing("E3", "alice", "bob", kWeek - 1));
}

TEST(FilingGuardTest, UnknownOutcomeChangesNothing) {
  ReconsiderDosGuard guard;
  guard.record_outcome("never", "nobody", FilingOutcome::Successful);
  EXPECT_EQ(guard.tracked_events() + guard.tracked_actors() + guard.tracked_pairs(), 0u);
  ASSERT_TRUE(guard.admit_filing("e", "a", "t", kT0));
  guard.record_outcome("e", "a", FilingOutcome::Successful);
  guard.record_outcome("e", "a", FilingOutcome::Successful);  // twice: nothing left to release
  EXPECT_EQ(guard.tracked_events(), 0u);
  EXPECT_EQ(guard.tracked_actors(), 0u);
}

// A flood of distinct ids, each closed by its outcome, leaves only what is
// live inside the window; the answers match a guard that never forgets.
TEST(FilingGuardTest, FloodOfDistinctIdsStaysBounded) {
  ReconsiderDosGuard guard;
  constexpr int kPerWeek = 3000;
  std::size_t peak = 0;
  for (int i = 0; i < 5 * kPerWeek; ++i) {
    const std::uint64_t now = kT0 + static_cast<std::uint64_t>(i) * (kWeek / kPerWeek);
    const std::string id = fmt::format("id{}", i);
    ASSERT_TRUE(guard.admit_filing(id, id, id, now)) << i;
    guard.record_outcome(id, id, FilingOutcome::Rejected);
    peak = std::max(peak, guard.tracked_actors() + guard.tracked_pairs());
  }
  EXPECT_EQ(guard.tracked_events(), 0u);
  // Live entries: about one week of actors and pairs, at most doubled between sweeps.
  EXPECT_LE(peak, 4u * (kPerWeek + 1));
}

TEST(FilingGuardTest, SweepsDoNotChangeAnswers) {
  ReconsiderDosGuard guard;
  // Enough distinct actors to force sweeps, then an old actor and pair come back.
  for (int i = 0; i < 3000; ++i) {
    const std::string event = fmt::format("e{}", i % 7), actor = fmt::format("a{}", i);
    ASSERT_TRUE(guard.admit_filing(event, actor, "victim", kT0 + i)) << i;
    guard.record_outcome(event, actor, FilingOutcome::Rejected);
  }
  ASSERT_TRUE(guard.admit_filing("x1", "a0", "victim", kT0 + 5000));
  // a0 filed e0 against the victim inside the window, then x1: a third is a cluster.
  EXPECT_FALSE(guard.admit_filing("x2", "a0", "victim", kT0 + 5001));
  for (int i = 0; i < 3000; ++i) {
    const std::string actor = fmt::format("b{}", i);
    ASSERT_TRUE(guard.admit_filing("late", actor, "v2", kT0 + 2 * kWeek + i)) << i;
    guard.record_outcome("late", actor, FilingOutcome::Rejected);
  }
  // The first flood has left the window and been swept.
  EXPECT_LE(guard.tracked_actors(), 3000u + 1);
  // a0's old filings left the window: a third event is no longer a cluster.
  EXPECT_TRUE(guard.admit_filing("x3", "a0", "victim", kT0 + 2 * kWeek + 5000));
  EXPECT_TRUE(guard.admit_filing("x4", "a0", "victim", kT0 + 2 * kWeek + 5001));
  EXPECT_FALSE(guard.admit_filing("x5", "a0", "victim", kT0 + 2 * kWeek + 5002));
}

// The guard's rules with nothing ever forgotten early, as the oracle for the
// sweeping guard.
class ReferenceGuard {
 public:
  bool admit(const std::string& event, const std::string& actor, const std::string& target, std::uint64_t now) {
    const std::uint64_t cutoff = now < kWeek ? 0 : now - kWeek;
    auto& events = pairs_[{actor, target}];
    int score = 0;
    for (const auto& [e, t] : events) score += (t >= cutoff && e != event) ? 1 : 0;
    if (score >= 2) return false;
    auto& times = actors_[actor];
    std::erase_if(times, [&](std::uint64_t t) { return t < cutoff; });
    if (times.size() >= 30) return false;
    times.push_back(now);
    if (events_[event] >= 10) {
      refund(actor);
      return false;
    }
    ++events_[event];
    std::erase_if(events, [&](const auto& e) { return e.second < cutoff; });
    events[event] = now;
    return true;
  }
  void outcome(const std::string& event, const std::string& actor, FilingOutcome o) {
    if (auto it = events_.find(event); it != events_.end()) {
      if (it->second <= 1)
        events_.erase(it);
      else
        --it->second;
    }
    if (o == FilingOutcome::Successful) refund(actor);
  }

 private:
  void refund(const std::string& actor) {
    auto it = actors_.find(actor);
    if (it == actors_.end()) return;
    if (!it->second.empty()) it->second.pop_back();
    if (it->second.empty()) actors_.erase(it);
  }
  std::map<std::string, std::uint64_t> events_;
  std::map<std::string, std::vector<std::uint64_t>> actors_;
  std::map<std::pair<std::string, std::string>, std::map<std::string, std::uint64_t>> pairs_;
};

TEST(FilingGuardTest, SameAnswersAsAGuardThatNeverSweeps) {
  std::mt19937_64 rng(7);
  ReconsiderDosGuard guard;
  ReferenceGuard reference;
  std::uint64_t now = kT0;
  for (int i = 0; i < 40000; ++i) {
    now += rng() % (kWeek / 2000);
    // Some ids recur (budgets, caps and clusters bite), many are new (sweeps run).
    auto id = [&](const char* kind, int hot) {
      return rng() % 2 ? fmt::format("{}{}", kind, rng() % hot) : fmt::format("{}-new{}", kind, i);
    };
    const std::string event = id("e", 20), actor = id("a", 5), target = id("t", 3);
    const bool admitted = guard.admit_filing(event, actor, target, now).has_value();
    ASSERT_EQ(admitted, reference.admit(event, actor, target, now)) << i;
    if (admitted && rng() % 3 != 0) {
      const auto o = rng() % 2 ? FilingOutcome::Successful : FilingOutcome::Rejected;
      guard.record_outcome(event, actor, o);
      reference.outcome(event, actor, o);
    }
  }
}

}  // namespace filing_guard_test
