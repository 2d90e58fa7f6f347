#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "telvane_core/loranode/radio.hpp"
#include "telvane_std/interfaces/loranode_pacing.hpp"

namespace loranode_pacing_test {

using namespace telvane_std::interfaces::loranode;

QueuedFrame frame(std::uint8_t tag, bool high = false, std::uint64_t airtime = 10) {
  return QueuedFrame{{0xC0, 0x00, tag, 0xC0}, 1, high, airtime};
}

std::uint8_t tag_of(const QueuedFrame& f) { return f.frame[2]; }

// Runs the pacer on a fake clock until `until_ms`, one millisecond at a time,
// and returns the send times of the frames by tag.
std::vector<std::pair<std::uint64_t, std::uint8_t>> run(SendPacer& pacer, std::uint64_t from_ms,
                                                        std::uint64_t until_ms) {
  std::vector<std::pair<std::uint64_t, std::uint8_t>> sent;
  for (std::uint64_t now = from_ms; now <= until_ms; ++now) {
    auto step = pacer.step(now);
    if (step.send) sent.emplace_back(now, tag_of(*step.send));
  }
  return sent;
}

TEST(LoRaNodePacing, IdleFrameWaitsItsJitterFollowersKeepTheGap) {
  SendPacer pacer(PacerSettings{1462});
  const auto first = pacer.push(frame(1), 1000, 1462 * 7 + 300);  // jitter 300
  ASSERT_EQ(first.jitter_ms, std::optional<std::uint64_t>(300));
  const auto second = pacer.push(frame(2), 1001, 5);
  EXPECT_FALSE(second.jitter_ms.has_value());  // a timer already runs
  pacer.push(frame(3), 1002, 5);
  const auto sent = run(pacer, 1000, 2000);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], std::make_pair(std::uint64_t{1300}, std::uint8_t{1}));
  EXPECT_EQ(sent[1].first, 1350u);
  EXPECT_EQ(sent[2].first, 1400u);
}

TEST(LoRaNodePacing, HighPriorityGoesAheadAndSkipsJitterOnlyWithoutATimer) {
  SendPacer pacer(PacerSettings{1000});
  pacer.push(frame('n'), 0, 400);
  const auto p1 = pacer.push(frame('p', true), 0, 0);
  pacer.push(frame('N'), 0, 0);
  const auto p2 = pacer.push(frame('P', true), 0, 0);
  pacer.push(frame('m'), 0, 0);
  EXPECT_EQ(p1.priority_position, std::optional<std::size_t>(0));
  EXPECT_EQ(p2.priority_position, std::optional<std::size_t>(1));
  EXPECT_FALSE(p1.bypassed_jitter);  // the jitter timer of 'n' runs
  std::string order;
  for (const auto& f : pacer.queue()) order += static_cast<char>(tag_of(f));
  EXPECT_EQ(order, "pPnNm");

  SendPacer idle(PacerSettings{1000});
  const auto alone = idle.push(frame('p', true), 50, 999);
  EXPECT_TRUE(alone.bypassed_jitter);
  auto step = idle.step(50);
  ASSERT_TRUE(step.send.has_value());  // at once, no jitter
  // During the gap a high-priority frame waits for the gap timer.
  const auto during_gap = idle.push(frame('q', true), 60, 0);
  EXPECT_FALSE(during_gap.bypassed_jitter);
  EXPECT_FALSE(idle.step(99).send.has_value());
  EXPECT_TRUE(idle.step(100).send.has_value());
}

TEST(LoRaNodePacing, FullQueueDropsTheOldest) {
  SendPacer pacer(PacerSettings{500});
  for (int i = 0; i < 64; ++i) EXPECT_FALSE(pacer.push(frame(static_cast<std::uint8_t>(i)), 0, 1).dropped_oldest);
  EXPECT_TRUE(pacer.push(frame(64), 0, 1).dropped_oldest);
  EXPECT_EQ(pacer.queued(), kSendQueueCapacity);
  EXPECT_EQ(tag_of(pacer.queue().front()), 1);
  EXPECT_EQ(tag_of(pacer.queue().back()), 64);
}

TEST(LoRaNodePacing, FlowControlWaitsForTheDeviceAndTheGap) {
  SendPacer pacer(PacerSettings{500, kMinSpacingMs, true});
  pacer.push(frame(1), 0, 0);  // jitter 0
  pacer.push(frame(2), 0, 0);
  ASSERT_TRUE(pacer.step(0).send.has_value());
  EXPECT_TRUE(run(pacer, 1, 500).empty());  // the gap is long over, the device has not said ready
  pacer.device_ready();
  EXPECT_EQ(run(pacer, 501, 501).size(), 1u);

  // Ready early: the gap still counts.
  SendPacer early(PacerSettings{500, kMinSpacingMs, true});
  early.push(frame(1), 0, 0);
  early.push(frame(2), 0, 0);
  ASSERT_TRUE(early.step(0).send.has_value());
  early.device_ready();
  const auto sent = run(early, 1, 200);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, 50u);
}

TEST(LoRaNodePacing, AirtimeLimitHoldsFramesUntilTheWindowHasRoom) {
  // 10% of 15 s: 1500 ms of airtime per window.
  SendPacer pacer(PacerSettings{1, 0, false, std::uint16_t{1000}, std::nullopt});
  for (std::uint8_t i = 0; i < 4; ++i) pacer.push(frame(i, false, 500), 0, 0);
  const auto sent = run(pacer, 0, 40'000);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[2].first, 2u);                     // three fit the first window: 1500 ms
  EXPECT_EQ(sent[3].first, kShortAirtimeWindowMs);  // the fourth once the first left it

  // A frame longer on the air than the whole allowance could never go: dropped.
  SendPacer tight(PacerSettings{1, 0, false, std::uint16_t{10}, std::nullopt});  // 0.1%: 15 ms
  tight.push(frame(1, false, 16), 0, 0);
  tight.push(frame(2, false, 15), 0, 0);
  auto step = tight.step(0);
  EXPECT_EQ(step.dropped_over_limit, 1u);
  ASSERT_TRUE(step.send.has_value());
  EXPECT_EQ(tag_of(*step.send), 2);
}

TEST(AirtimeWindow, MergingRecordsNeverUndercountsUse) {
  AirtimeWindow window(1000, 10'000);  // all of 1 s
  for (std::uint64_t t = 0; t < 5000; ++t) window.record(t / 10, 0);
  window.record(600, 100);
  window.record(999, 100);
  // At 1500 the record of 600 has left a true window; a merged one may stay longer, never shorter.
  EXPECT_GE(window.used_ms(1500), 100u);
  EXPECT_EQ(window.used_ms(2000), 0u);
}

TEST(LoRaRates, BitrateAndJitterRange) {
  struct Case {
    std::uint32_t bandwidth;
    std::uint8_t sf;
    std::uint8_t cr;
    std::uint32_t bitrate;
    std::uint64_t jitter_max;
  };
  const Case cases[] = {
      {125000, 7, 5, 5468, 1462}, {7800, 12, 5, 18, 444444}, {500000, 5, 5, 62500, 500},  // fast radio: the floor
      {0, 7, 5, 0, 500},          {125000, 64, 5, 0, 500},   {125000, 7, 0, 0, 1462},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lora_bitrate(c.bandwidth, c.sf, c.cr), c.bitrate) << c.bandwidth << "/" << int(c.sf);
    EXPECT_EQ(jitter_max_ms(c.bandwidth, c.sf), c.jitter_max) << c.bandwidth << "/" << int(c.sf);
  }
}

}  // namespace loranode_pacing_test
