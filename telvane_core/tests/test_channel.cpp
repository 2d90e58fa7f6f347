// The link channel on its own: window tiers, RTT samples, retransmission
// time-outs and tear-down, pacing, the receive window, and two channels
// exchanging messages over a lossy, reordering path.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <variant>
#include <vector>

#include "common/log.hpp"
#include "telvane_core/link/channel.hpp"

namespace telvane_core::link {
namespace channel_test {

using Bytes = std::vector<std::uint8_t>;
// With the 6-byte envelope header this leaves 425 bytes for a message's payload.
constexpr std::size_t kMdu = 431;

// Writes n into the first four bytes, lowest first, and leaves the rest zero, so different numbers
// give different hashes.
PacketHash hash_of(std::uint32_t n) {
  PacketHash h{};
  for (int i = 0; i < 4; ++i) h[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
  return h;
}

TEST(Channel, WindowTiers) {
  struct Case {
    std::uint64_t rtt;
    std::uint64_t min, max;
  };
  // The round-trip times sit on both sides of each tier boundary: 179 still gets 16 to 48, while
  // 180 already falls to 2 to 12.
  for (const Case& c : {Case{0, 16, 48}, Case{179, 16, 48}, Case{180, 2, 12}, Case{749, 2, 12}, Case{750, 2, 5},
                        Case{1999, 2, 5}, Case{2000, 1, 3}, Case{60000, 1, 3}}) {
    Channel channel(c.rtt, kMdu);
    EXPECT_EQ(channel.window_min(), c.min) << c.rtt;
    EXPECT_EQ(channel.window_max(), c.max) << c.rtt;
    EXPECT_GE(channel.window(), c.min);
    EXPECT_LE(channel.window(), c.max);
  }
  // The capture has to exist before the channel, because the tier is logged during construction.
  common::log::ScopedCapture capture("telvane_core::link::channel=debug");
  Channel slow(2000, kMdu);
  EXPECT_TRUE(capture.contains(common::log::Level::Debug, "telvane_core::link::channel",
                               "channel: VERY_SLOW tier (RTT >= 2s), window_max=3"));
}

// A known round-trip time seeds the smoothed value directly and the variance with half of it, here
// 500 and 250.
TEST(Channel, CreationAtRtt500) {
  Channel channel(500, kMdu);
  EXPECT_EQ(channel.window(), 2u);
  EXPECT_EQ(channel.window_max(), 12u);
  EXPECT_EQ(channel.srtt(), 500.0);
  EXPECT_EQ(channel.rttvar(), 250.0);
  EXPECT_EQ(channel.max_tries(), 8);
  Channel unknown(0, kMdu);
  EXPECT_EQ(unknown.srtt(), 0.0);
  EXPECT_EQ(unknown.window(), 16u);  // clamped up into the fast tier
}

TEST(Channel, DeliverySamplesOnlyFirstTransmissions) {
  Channel channel(0, kMdu);
  channel.set_rtt_estimate(100, 50);
  auto sent = channel.send(1, Bytes{1}, 1000);
  ASSERT_TRUE(sent.has_value());
  EXPECT_TRUE(channel.handle_delivery(sent->seq, 1120, 100));
  // The sample is 1120 - 1000 = 120 ms. The smoothed value becomes 7/8 * 100 + 1/8 * 120 = 102.5,
  // and the variance 3/4 * 50 + 1/4 * |100 - 120| = 42.5, which uses the smoothed value from
  // before the update.
  EXPECT_DOUBLE_EQ(channel.srtt(), 102.5);
  EXPECT_DOUBLE_EQ(channel.rttvar(), 42.5);
  EXPECT_TRUE(channel.tx_ring().empty());
  EXPECT_FALSE(channel.handle_delivery(sent->seq, 1130, 100));  // a second proof

  // After a resend, a proof cannot be tied to one of the two transmissions, so it confirms the
  // message but must leave both estimates as they were.
  Channel resent(0, kMdu);
  resent.set_rtt_estimate(100, 50);
  auto again = resent.send(1, Bytes{1}, 0);
  ASSERT_TRUE(again.has_value());
  ASSERT_EQ(resent.poll_retransmits(10'000, 100).size(), 1u);
  EXPECT_TRUE(resent.handle_delivery(again->seq, 10'120, 100));
  EXPECT_DOUBLE_EQ(resent.srtt(), 100.0);
  EXPECT_DOUBLE_EQ(resent.rttvar(), 50.0);
}

TEST(Channel, RetransmitTimeoutGrowsWithTries) {
  // srtt 0 and RTT 40: base 100 ms; queue depth 0.
  Channel channel(0, kMdu);
  auto sent = channel.send(7, Bytes{1, 2}, 1000);
  ASSERT_TRUE(sent.has_value());
  // The deadline is inclusive: sent at 1000 with a 100 ms time-out, the message is left alone at
  // 1099 and goes again at 1100.
  EXPECT_EQ(channel.next_deadline(40), 1100u);
  EXPECT_TRUE(channel.poll_retransmits(1099, 40).empty());
  auto actions = channel.poll_retransmits(1100, 40);
  ASSERT_EQ(actions.size(), 1u);
  const auto& resend = std::get<Resend>(actions[0]);
  // tries counts transmissions, not resends, so the first resend reports 2. The envelope is the
  // same bytes, which keeps the sequence number and lets the receiver recognise a duplicate.
  EXPECT_EQ(resend.tries, 2);
  EXPECT_EQ(resend.envelope, sent->envelope);
  // Third try: 100 * 1.5^2 = 225 ms after the second.
  ASSERT_EQ(channel.poll_retransmits(1100 + 150, 40).size(), 1u);
  // The wait before this was 100 * 1.5 = 150 ms, ending at 1250. The next is 225 ms, so 1474 is
  // too early and 1475 is due.
  EXPECT_TRUE(channel.poll_retransmits(1250 + 224, 40).empty());
  EXPECT_EQ(channel.poll_retransmits(1250 + 225, 40).size(), 1u);
}

TEST(Channel, TeardownAfterMaxTriesStopsTheRound) {
  Channel channel(0, kMdu);
  channel.set_window(16);
  auto first = channel.send(1, Bytes{1}, 0);
  auto second = channel.send(1, Bytes{2}, 0);
  ASSERT_TRUE(first && second);
  std::uint64_t now = 0;
  std::size_t teardowns = 0;
  std::size_t resends = 0;
  for (int round = 0; round < 40 && teardowns == 0; ++round) {
    // The step is far longer than the backed-off time-outs, so both messages are due in each
    // round. Rounds 1 to 7 resend both and take tries from 1 to 8; round 8 finds the first message
    // out of tries.
    now += 100'000;
    for (const auto& action : channel.poll_retransmits(now, 40)) {
      if (std::holds_alternative<Teardown>(action)) {
        ++teardowns;
      } else {
        ++resends;
      }
    }
  }
  ASSERT_EQ(teardowns, 1u);
  // Both messages were resent 7 times each except that the round of the
  // tear-down stops before the second one.
  EXPECT_EQ(resends, 14u);
  // The ring keeps send order. The first message is given up, and as the round stops there, the
  // second stays in flight even though it has used its 8 tries too.
  EXPECT_EQ(channel.tx_ring()[0].state, TxState::GivenUp);
  EXPECT_EQ(channel.tx_ring()[1].state, TxState::InFlight);
  EXPECT_EQ(channel.tx_ring()[1].tries, 8);
}

TEST(Channel, PacingBackoffCapsAtTheRtt) {
  // RTT 200 (tier 2..12), smoothed RTT 50: three resends of messages already
  // sent twice take the window from 8 to 5, pacing to 50 / 5 = 10, and then
  // three doublings to min(80, 50).
  Channel channel(200, kMdu);
  // Makes room for three messages in flight; the tier's starting window would be too small.
  channel.set_window(12);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(channel.send(1, Bytes{1}, 0).has_value());
  // These two rounds only raise the messages to three transmissions. Window and estimate are set
  // afterwards, because resends shrink the window and the round under test needs known starting
  // values.
  ASSERT_EQ(channel.poll_retransmits(100'000, 200).size(), 3u);
  ASSERT_EQ(channel.poll_retransmits(200'000, 200).size(), 3u);
  channel.set_window(8);
  channel.set_rtt_estimate(50, 25);
  ASSERT_EQ(channel.poll_retransmits(300'000, 200).size(), 3u);
  EXPECT_EQ(channel.window(), 5u);
  EXPECT_EQ(channel.pacing_ms(), 50u);
}

TEST(Channel, SendPathEnforcesWindowPacingAndSizes) {
  Channel channel(1000, kMdu);  // tier (2, 5), window 2
  EXPECT_EQ(channel.send(0xF000, Bytes{1}, 0).error().kind(), ChannelErrorKind::InvalidMsgType);
  // 426 bytes plus the 6-byte header is one more than the MDU; the next line sends the largest
  // payload that fits.
  EXPECT_EQ(channel.send(1, Bytes(kMdu - 5, 0), 0).error().kind(), ChannelErrorKind::TooLarge);
  ASSERT_TRUE(channel.send(1, Bytes(kMdu - 6, 0), 0).has_value());
  ASSERT_TRUE(channel.send(1, Bytes{1}, 0).has_value());
  // The two refused sends above took neither a window slot nor a sequence number: two messages
  // still fit in the window of 2, and the first accepted one is number 0, as the delivery below
  // relies on.
  EXPECT_EQ(channel.send(1, Bytes{1}, 0).error().kind(), ChannelErrorKind::Busy);
  EXPECT_TRUE(channel.handle_delivery(0, 900, 1000));
  // The sample of 900 ms takes srtt to 987.5; pacing is srtt / window 3.
  EXPECT_EQ(channel.pacing_ms(), 329u);
  // One message is in flight and the delivery has opened the window to 3, so pacing is what
  // refuses this send. The wait runs from the last send at 0, not from the delivery at 900, which
  // makes 329 the first permitted time.
  auto paced = channel.send(1, Bytes{1}, 100);
  ASSERT_FALSE(paced.has_value());
  ASSERT_TRUE(paced.error().is<channel_error::PacingDelay>());
  EXPECT_EQ(paced.error().as<channel_error::PacingDelay>().ready_at_ms, 329u);
  EXPECT_TRUE(channel.send(1, Bytes{1}, 329).has_value());
}

// What counts is the distance from next_rx to seq, modulo 65536. Distance 0 is in order, 1 to 511
// is held, 512 to 32767 is refused because the ring cannot hold it, and from 32768 on the message
// counts as old. So with next_rx 100, number 99 has distance 65535 and is a duplicate.
TEST(Channel, ReceiveWindowEdges) {
  struct Case {
    const char* name;
    std::uint16_t next_rx;
    std::uint16_t seq;
    std::size_t result_index;  // ChannelReceive alternative, or 99 for RxRingFull
  };
  const Case cases[] = {
      {"wrap: 0 is one ahead of 65535", 65535, 0, 1},
      {"in order at 65535", 65535, 65535, 0},
      {"511 ahead", 100, 611, 1},
      {"512 ahead", 100, 612, 99},
      {"one behind", 100, 99, 3},
      {"far behind", 100, static_cast<std::uint16_t>(100 - 32768), 3},
      {"32767 ahead", 100, static_cast<std::uint16_t>(100 + 32767), 99},
  };
  for (const auto& c : cases) {
    // A new channel for each case, so that a message held in one cannot affect the next.
    Channel channel(100, kMdu);
    channel.set_next_rx(c.next_rx);
    const Bytes envelope = pack_channel_envelope(3, c.seq, Bytes{4, 5});
    auto result = channel.receive(envelope, hash_of(1));
    if (c.result_index == 99) {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().kind(), ChannelErrorKind::RxRingFull) << c.name;
      // A refused message must not take up a slot.
      EXPECT_EQ(channel.rx_slots(), 0u);
      continue;
    }
    ASSERT_TRUE(result.has_value()) << c.name;
    EXPECT_EQ(result->index(), c.result_index) << c.name;
  }
  // Receiving 65535 moves the expected number on to 0, not to 65536.
  Channel wrap(100, kMdu);
  wrap.set_next_rx(65535);
  ASSERT_TRUE(wrap.receive(pack_channel_envelope(3, 65535, Bytes{}), hash_of(1)).has_value());
  EXPECT_EQ(wrap.next_rx(), 0);
}

TEST(Channel, MalformedEnvelopesLeaveTheChannelAlone) {
  Channel channel(100, kMdu);
  // One byte short of the header.
  EXPECT_EQ(channel.receive(Bytes(5, 0), hash_of(1)).error().kind(), ChannelErrorKind::EnvelopeTooShort);
  // The header announces 10 payload bytes but only 9 are left.
  Bytes truncated = pack_channel_envelope(1, 0, Bytes(10, 7));
  truncated.pop_back();
  EXPECT_EQ(channel.receive(truncated, hash_of(1)).error().kind(), ChannelErrorKind::EnvelopeTruncated);
  // The failed envelopes did not use up number 0, so the next one can still arrive in order with
  // it.
  EXPECT_EQ(channel.next_rx(), 0);
  // The length in the header decides where the payload ends; the three extra bytes are ignored.
  Bytes trailing = pack_channel_envelope(1, 0, Bytes{9});
  trailing.insert(trailing.end(), {1, 2, 3});
  auto accepted = channel.receive(trailing, hash_of(1));
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(std::get<receive_result::InOrder>(*accepted).message.payload, Bytes{9});
}

TEST(Channel, HeldMessagesDrainInOrderWithTheirHashes) {
  Channel channel(100, kMdu);
  // Number 0 is missing, so all three are held whatever their order.
  for (std::uint16_t seq : {2, 1, 4}) {
    auto r = channel.receive(pack_channel_envelope(1, seq, Bytes{static_cast<std::uint8_t>(seq)}), hash_of(seq));
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(std::holds_alternative<receive_result::Buffered>(*r));
  }
  // A second copy of a held message replaces payload and hash together. The hash matters because a
  // resend is a new packet, and the proof has to name a packet the sender still knows.
  auto dup = channel.receive(pack_channel_envelope(1, 2, Bytes{22}), hash_of(22));
  ASSERT_TRUE(dup.has_value());
  EXPECT_TRUE(std::holds_alternative<receive_result::DuplicateAhead>(*dup));
  auto first = channel.receive(pack_channel_envelope(1, 0, Bytes{0}), hash_of(0));
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(std::holds_alternative<receive_result::InOrder>(*first));
  // receive hands back only message 0, so the caller has to drain the rest. The drain returns 1
  // and 2 and stops at the gap: 4 stays held and next_rx is 3.
  const auto drained = channel.drain_in_order();
  ASSERT_EQ(drained.size(), 2u);
  EXPECT_EQ(drained[0].first.seq, 1);
  EXPECT_EQ(drained[0].second, hash_of(1));
  EXPECT_EQ(drained[1].first.payload, Bytes{22});  // the replacing copy
  EXPECT_EQ(drained[1].second, hash_of(22));
  EXPECT_EQ(channel.next_rx(), 3);
}

// Two channels and a path that drops and reorders packets; the proofs travel
// back over the same path. Checks in-order delivery of every message exactly
// once, and that the sender's copy only goes again after a loss.
class LossyPath : public testing::TestWithParam<unsigned> {};

TEST_P(LossyPath, DeliversEverythingInOrder) {
  std::mt19937 rng(GetParam());
  std::bernoulli_distribution lost(0.2);
  // The wide spread is what reorders packets: one sent at 0 with a delay of 120 arrives after one
  // sent at 50 with a delay of 20.
  std::uniform_int_distribution<std::uint64_t> delay(20, 120);
  constexpr std::uint64_t kRtt = 150;
  Channel sender(kRtt, kMdu);
  Channel receiver(kRtt, kMdu);
  struct InFlight {
    std::uint64_t arrives;
    bool to_receiver;
    Bytes envelope;  // or, towards the sender, the seq as two bytes
    std::uint32_t id;
  };
  std::vector<InFlight> path;
  std::uint32_t next_id = 0;
  // Each surviving transmission gets its own id, so a resend reaches the receiver with a different
  // hash than the first copy.
  auto transmit = [&](bool to_receiver, Bytes bytes, std::uint64_t now) {
    if (lost(rng)) return;
    path.push_back({now + delay(rng), to_receiver, std::move(bytes), next_id++});
  };
  // A proof is just the sequence number, high byte first: 300 travels as 1, 44.
  auto prove = [&](std::uint16_t seq, std::uint64_t now) {
    transmit(false, Bytes{static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq)}, now);
  };

  constexpr int kMessages = 300;
  int queued = 0;
  std::vector<Bytes> delivered;
  std::uint64_t duplicates = 0;
  std::uint64_t resends = 0;
  std::uint64_t now = 0;
  // The time limit keeps a stalled exchange from looping forever; the count is checked after the
  // loop.
  for (; now < 600'000 && static_cast<int>(delivered.size()) < kMessages; now += 5) {
    // Sends until the window or the pacing refuses. A refused message is not counted as queued, so
    // the same one is tried again on the next tick.
    while (queued < kMessages) {
      // Two bytes, because 300 messages do not fit in one: message 299 carries 43, 1.
      const Bytes payload = {static_cast<std::uint8_t>(queued), static_cast<std::uint8_t>(queued >> 8)};
      auto sent = sender.send(0x0101, payload, now);
      if (!sent) break;
      transmit(true, sent->envelope, now);
      ++queued;
    }
    for (auto& action : sender.poll_retransmits(now, kRtt)) {
      ASSERT_TRUE(std::holds_alternative<Resend>(action)) << "tear-down on a path that delivers";
      ++resends;
      transmit(true, std::get<Resend>(action).envelope, now);
    }
    std::vector<InFlight> due;
    // Packets still under way move to the front and those due to the back, both in their old
    // order. The due ones leave path before they are handled, since handling them sends proofs
    // that are pushed onto path and would invalidate its iterators.
    auto split = std::stable_partition(path.begin(), path.end(), [&](const InFlight& p) { return p.arrives > now; });
    due.assign(std::make_move_iterator(split), std::make_move_iterator(path.end()));
    path.erase(split, path.end());
    for (auto& p : due) {
      if (!p.to_receiver) {
        // The result is ignored on purpose: a second proof for the same message finds nothing to
        // confirm and returns false.
        sender.handle_delivery(static_cast<std::uint16_t>(p.envelope[0] << 8 | p.envelope[1]), now, kRtt);
        continue;
      }
      auto received = receiver.receive(p.envelope, hash_of(p.id));
      // The ring cannot overflow here. Held messages are not proved yet and still count against
      // the sender's window, at most 48 in this tier and far below the 512 that would be refused.
      ASSERT_TRUE(received.has_value());
      const std::uint16_t seq = static_cast<std::uint16_t>(p.envelope[2] << 8 | p.envelope[3]);
      if (auto* in_order = std::get_if<receive_result::InOrder>(&*received)) {
        delivered.push_back(in_order->message.payload);
        prove(seq, now);
        for (auto& [message, hash] : receiver.drain_in_order()) {
          delivered.push_back(message.payload);
          prove(message.seq, now);
        }
      } else if (std::holds_alternative<receive_result::Duplicate>(*received)) {
        // Happens when the message arrived but its proof was lost or slow. Without a new proof the
        // sender would go on until it tears the channel down.
        ++duplicates;
        prove(seq, now);  // re-proved so the sender stops
      }
      // Held messages are proved when they drain.
    }
  }
  // Stops the test here if the time limit ended the loop, before the checks below index past the
  // end.
  ASSERT_EQ(static_cast<int>(delivered.size()), kMessages);
  for (int i = 0; i < kMessages; ++i)
    EXPECT_EQ(delivered[static_cast<std::size_t>(i)],
              (Bytes{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)}));
  // A fifth of the packets were lost: messages went again, and some arrived twice.
  EXPECT_GT(resends, 0u);
  EXPECT_GT(duplicates, 0u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, LossyPath, testing::Values(1u, 2u, 3u, 4u));

TEST(Channel, NothingIsSentTwiceWithoutLoss) {
  constexpr std::uint64_t kRtt = 200;
  Channel sender(kRtt, kMdu);
  Channel receiver(kRtt, kMdu);
  std::uint64_t transmissions = 0;
  std::uint64_t now = 0;
  int sent_count = 0;
  // Every packet takes half the RTT each way; proofs come straight back.
  std::multimap<std::uint64_t, std::pair<bool, Bytes>> path;
  // Runs on after the last send until the path is empty, so the final proofs are handled too.
  while (sent_count < 100 || !path.empty()) {
    while (sent_count < 100) {
      auto sent = sender.send(1, Bytes{static_cast<std::uint8_t>(sent_count)}, now);
      if (!sent) break;
      ++transmissions;
      path.emplace(now + kRtt / 2, std::make_pair(true, sent->envelope));
      ++sent_count;
    }
    // Time-outs are polled before arrivals, so a proof due in this very millisecond would come too
    // late to prevent a resend. The time-out must therefore be longer than the round trip.
    for (auto& action : sender.poll_retransmits(now, kRtt)) {
      ASSERT_TRUE(std::holds_alternative<Resend>(action));
      ++transmissions;
      path.emplace(now + kRtt / 2, std::make_pair(true, std::get<Resend>(action).envelope));
    }
    // Entries with the same arrival time keep their insertion order in a multimap, so messages
    // sent in the same millisecond arrive in order.
    while (!path.empty() && path.begin()->first <= now) {
      auto [to_receiver, bytes] = path.begin()->second;
      path.erase(path.begin());
      if (to_receiver) {
        ASSERT_TRUE(receiver.receive(bytes, hash_of(0)).has_value());
        // Bytes 2 and 3 of the envelope are the sequence number, high byte first, and are decoded
        // the same way below.
        path.emplace(now + kRtt / 2, std::make_pair(false, Bytes{bytes[2], bytes[3]}));
      } else {
        EXPECT_TRUE(sender.handle_delivery(static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]), now, kRtt));
      }
    }
    // One-millisecond steps hit each arrival time exactly. A coarser step could deliver late and
    // push the samples above 200.
    now += 1;
  }
  EXPECT_EQ(transmissions, 100u);
  EXPECT_EQ(receiver.next_rx(), 100);
  // Each sample is 100 ms out plus 100 ms back, equal to the starting estimate, so the average has
  // no reason to move.
  EXPECT_NEAR(sender.srtt(), 200.0, 1.0);
}

}  // namespace channel_test
}  // namespace telvane_core::link
