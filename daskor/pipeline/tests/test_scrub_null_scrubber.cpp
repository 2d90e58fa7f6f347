// NullScrubber: leaves every batch as it is, and warns once per call when the
// batch's level means content should have been scrubbed.

#include <gtest/gtest.h>

#include "common/log.hpp"
#include "daskor/scrub/scrubber.hpp"

namespace scrub_null_scrubber_test {

using common::log::Level;
using daskor::trace::BatchEnvelope;
using daskor::trace::TraceLevel;

struct LevelCase {
  // Written both to the batch and, through the name below, matched against the logged field.
  TraceLevel level;
  const char* warned_level;  // null: no warning
};

class NullScrubberLevels : public ::testing::TestWithParam<LevelCase> {};

TEST_P(NullScrubberLevels, ScrubsNothingAndWarnsAboveGeneric) {
  // The capture has to be in place before the scrub call, or the warning would be missed.
  common::log::ScopedCapture capture("warn");
  BatchEnvelope batch;
  batch.trace_level = GetParam().level;
  // This copy is what shows that the whole batch, not only its level, is left unchanged.
  const BatchEnvelope before = batch;

  auto scrubbed = daskor::scrub::null_scrubber()->scrub(batch);
  ASSERT_TRUE(scrubbed);
  EXPECT_EQ(*scrubbed, 0u);
  EXPECT_EQ(batch, before);

  const auto events = capture.events();
  // Generic must produce no event at all, so this branch returns before the event checks.
  if (GetParam().warned_level == nullptr) {
    EXPECT_TRUE(events.empty());
    return;
  }
  // A hard assertion guards the indexing of the first event; the null check on the field below
  // guards its dereference in the same way.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, Level::Warn);
  EXPECT_EQ(events[0].target, "daskor::scrub");
  EXPECT_EQ(events[0].message,
            "NullScrubber used at non-GENERIC trace level — content not scrubbed; wire a real Scrubber impl in "
            "production");
  ASSERT_NE(events[0].field("trace_level"), nullptr);
  EXPECT_EQ(*events[0].field("trace_level"), GetParam().warned_level);
}

INSTANTIATE_TEST_SUITE_P(Levels, NullScrubberLevels,
                         ::testing::Values(LevelCase{TraceLevel::Generic, nullptr},
                                           LevelCase{TraceLevel::Detailed, "Detailed"},
                                           LevelCase{TraceLevel::FullTraces, "FullTraces"}));

// Three calls must give three warnings, so the scrubber may not limit itself to warning once per
// process or per batch.
TEST(NullScrubber, EveryCallWarnsAgain) {
  common::log::ScopedCapture capture("warn");
  BatchEnvelope batch;
  batch.trace_level = TraceLevel::Detailed;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(daskor::scrub::null_scrubber()->scrub(batch));
  EXPECT_EQ(capture.count(Level::Warn, "daskor::scrub"), 3u);
}

}  // namespace scrub_null_scrubber_test
