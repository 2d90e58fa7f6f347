// The probe-pattern observer: its window measures, when it scores and what
// a verdict becomes, against the engine's directory and detection-event table.
#include <gtest/gtest.h>

#include <set>

#include "common/log.hpp"
#include "daskor/engine/ops/derived.hpp"
#include "daskor/engine/transport_services.hpp"
#include "daskor/engine/engine_cell.hpp"
#include "runtime_test_fixture.hpp"
#include "wendril/runtime/probe_observer.hpp"

namespace {

using namespace wendril_test;
using wendril::model::MessageType;
using wendril::runtime::ProbeEntry;
using wendril::runtime::ProbePatternObserver;

std::deque<ProbeEntry> window_of(std::vector<std::pair<MessageType, std::int64_t>> at_ms) {
  std::deque<ProbeEntry> w;
  for (auto [type, ms] : at_ms) w.push_back(ProbeEntry{"mem", common::UtcTime::from_unix_millis(ms), type});
  return w;
}

TEST(ProbeMeasures, EntropyHistogramAndIntervalScores) {
  using M = MessageType;
  EXPECT_EQ(wendril::runtime::message_type_entropy({}), 0.0);
  EXPECT_EQ(wendril::runtime::message_type_entropy(window_of({{M::InlineText, 0}, {M::InlineText, 5}})), 0.0);
  EXPECT_NEAR(wendril::runtime::message_type_entropy(window_of({{M::InlineText, 0}, {M::ContentFetch, 5}})),
              std::log(2.0), 1e-12);
  std::array<double, 12> slots{};
  wendril::runtime::message_type_histogram(
      window_of({{M::GoalDeclaration, 0}, {M::Withdraws, 1}, {M::InlineText, 2}, {M::AccordEventsBatch, 3}}), slots);
  EXPECT_EQ(slots[11], 2.0);
  EXPECT_EQ(slots[7], 1.0);
  EXPECT_EQ(slots[0], 1.0);
  EXPECT_EQ(wendril::runtime::interval_scores(window_of({{M::InlineText, 0}})), 1.0);
  EXPECT_EQ(wendril::runtime::interval_scores(window_of({{M::InlineText, 7}, {M::InlineText, 7}, {M::InlineText, 7}})),
            0.0);
  // Evenly spaced gaps are far from exponential arrivals: a small p-value.
  std::vector<std::pair<MessageType, std::int64_t>> even;
  for (int i = 0; i < 40; ++i) even.emplace_back(M::InlineText, i * 1000);
  EXPECT_LT(wendril::runtime::interval_scores(window_of(even)), 0.05);
}

class Observer : public EngineFixture {
 protected:
  std::shared_ptr<ProbePatternObserver> observer(
      std::shared_ptr<const daskor::engine::DetectionEventService> sink = nullptr, std::size_t max_senders = 100) {
    return std::make_shared<ProbePatternObserver>(
        wendril::runtime::engine_verify_directory(cell_->directory()),
        wendril::runtime::ProbePatternConfig{}, "sender", std::move(sink), max_senders);
  }
  void consider(ProbePatternObserver& o, const std::string& key, int times,
                MessageType type = MessageType::InlineText) {
    for (int i = 0; i < times; ++i) runtime()->block_on(o.consider(key, "mem", type));
  }
};

TEST_F(Observer, ScoresAnUnknownSenderFromItsTenthEnvelopeOn) {
  auto o = observer();
  consider(*o, "stranger", 9);
  EXPECT_FALSE(o->evaluate("stranger"));
  o->observe("stranger", "mem", MessageType::InlineText);
  auto verdict = o->evaluate("stranger");
  ASSERT_TRUE(verdict);
  EXPECT_EQ(verdict->message_count, 10u);
  EXPECT_DOUBLE_EQ(verdict->rate_zscore, 10.0);  // baseline mean 0, variance 1
  EXPECT_EQ(verdict->shape_entropy, 0.0);
  EXPECT_EQ(verdict->features_16[4 + 7], 10.0);
}

TEST_F(Observer, AKnownSenderIsNeverObserved) {
  common::log::ScopedCapture capture("wendril::detector::verdict=warn");
  auto o = observer();
  consider(*o, "peer", 20);
  EXPECT_FALSE(o->evaluate("peer"));
  EXPECT_EQ(capture.count(common::log::Level::Warn, "wendril::detector::verdict"), 0u);
}

TEST_F(Observer, WithoutASinkAVerdictIsOneWarning) {
  common::log::ScopedCapture capture("wendril::detector::verdict=warn");
  auto o = observer();
  consider(*o, "stranger", 10);
  EXPECT_EQ(capture.count(common::log::Level::Warn, "wendril::detector::verdict"), 1u);
}

// A sender the directory never held is what the observer watches for, and
// its verdict is stored although no key row names it; so is one whose key is
// no longer in force.
TEST_F(Observer, VerdictsGoToTheEngineTableWhateverTheSubject) {
  auto expired = store_test::contract_key("lapsed");
  expired.valid_until = *common::utc_now().plus(-std::chrono::hours(1));
  ASSERT_TRUE(runtime()->block_on(cell_->directory().put_public_key(expired)));
  common::log::ScopedCapture capture("wendril::detector::verdict=warn");
  auto o = observer(cell_->transport_services().detection_events);
  consider(*o, "lapsed", 10);
  consider(*o, "stranger", 10);
  EXPECT_EQ(capture.count(common::log::Level::Warn, "wendril::detector::verdict"), 0u);
  auto stored = runtime()->block_on(daskor::engine::ops::get_wendril_detection_events(cell_, {}));
  ASSERT_TRUE(stored) << stored.error().message();
  std::set<std::string> subjects;
  for (const auto& e : *stored) subjects.insert(e.subject_key_id);
  EXPECT_EQ(subjects, (std::set<std::string>{"lapsed", "stranger"}));
}

// The class follows the directory: a sender registered after its first
// envelopes is known from then on and its window goes.
TEST_F(Observer, ClassesBySenderAreLookedUpAfresh) {
  auto o = observer();
  consider(*o, "newcomer", 5);
  EXPECT_EQ(o->tracked_senders(), 1u);
  register_key("newcomer");
  EXPECT_EQ(runtime()->block_on(o->sender_class("newcomer")), wendril::runtime::SenderClass::Known);
  EXPECT_EQ(o->tracked_senders(), 0u);
  consider(*o, "newcomer", 10);
  EXPECT_FALSE(o->evaluate("newcomer"));
}

// A sender that keeps meeting the rule is reported once per window, and
// senders made up in numbers at most kProbeMaxVerdictsPerMinute a minute.
TEST_F(Observer, StoredVerdictsAreBoundedPerSenderAndPerMinute) {
  auto o = observer(cell_->transport_services().detection_events, 1000);
  consider(*o, "stranger", 30);
  for (int i = 0; i < 70; ++i) consider(*o, "made-up-" + std::to_string(i), 10);
  auto stored = runtime()->block_on(daskor::engine::ops::get_wendril_detection_events(cell_, {}));
  ASSERT_TRUE(stored) << stored.error().message();
  std::set<std::string> subjects;
  for (const auto& e : *stored) subjects.insert(e.subject_key_id);
  EXPECT_EQ(subjects.size(), stored->size());  // one each
  EXPECT_TRUE(subjects.contains("stranger"));
  // Within one minute at most 60 in all; the minute may turn during the run.
  EXPECT_LE(stored->size(), 2u * wendril::runtime::kProbeMaxVerdictsPerMinute);
  EXPECT_GE(o->suppressed_verdicts(), 20u);
}

TEST_F(Observer, RemembersAtMostItsSenderLimit) {
  auto o = observer(nullptr, 3);
  for (int i = 0; i < 10; ++i) consider(*o, "stranger-" + std::to_string(i), 1);
  EXPECT_EQ(o->tracked_senders(), 3u);
}

}  // namespace
