// Channel receipts on their own, and a channel between the two ends of an
// active link: every message an encrypted link packet, every delivery a signed
// packet proof matched back through the receipts, over a path that loses and
// reorders packets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <variant>
#include <vector>

#include "mesh_link_pair.hpp"
#include "telvane_core/link/channel_receipts.hpp"
#include "telvane_test_support.hpp"

namespace telvane_core::link {
namespace channel_receipts_test {

using test_support::SeededRandom;

// A link data frame: header (flags 0x0C, hops, 16-byte link id, context) and payload.
Bytes frame(const LinkId& link, std::uint8_t marker) {
  Bytes out = {0x0C, 0x00};
  out.insert(out.end(), link.bytes.begin(), link.bytes.end());
  out.push_back(0x0E);
  out.push_back(marker);
  return out;
}

Hash16 truncated(const Bytes& raw) { return packet::Packet::truncated_hash(raw); }

TEST(ChannelReceipts, RegisterFindTake) {
  ChannelReceipts receipts;
  const LinkId a(std::array<std::uint8_t, 16>{1});
  const LinkId b(std::array<std::uint8_t, 16>{2});
  const Bytes p1 = frame(a, 1), p2 = frame(a, 2), p3 = frame(b, 3);
  receipts.register_packet(p1, a, 10, 1000);
  receipts.register_packet(p2, a, 11, 1001);
  receipts.register_packet(p3, b, 10, 1002);
  ASSERT_EQ(receipts.size(), 3u);

  auto found = receipts.find(truncated(p2));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->first, a);
  EXPECT_EQ(found->second, packet::Packet::hash(p2));
  EXPECT_EQ(receipts.size(), 3u);  // find keeps it
  EXPECT_FALSE(receipts.find(Hash16{}).has_value());

  EXPECT_EQ(receipts.take(truncated(p1)), 10);
  // The last receipt moved into the taken one's place.
  ASSERT_EQ(receipts.size(), 2u);
  EXPECT_EQ(receipts.receipts()[0].seq, 10);
  EXPECT_EQ(receipts.receipts()[0].link_id, b);
  EXPECT_FALSE(receipts.take(truncated(p1)).has_value());

  // A resend of (a, 11) replaces the receipt of the first transmission.
  const Bytes resent = frame(a, 22);
  receipts.register_packet(resent, a, 11, 2000);
  ASSERT_EQ(receipts.size(), 2u);
  EXPECT_FALSE(receipts.find(truncated(p2)).has_value());
  EXPECT_EQ(receipts.take(truncated(resent)), 11);

  receipts.register_packet(frame(a, 5), a, 5, 2000);
  receipts.remove_link(a);
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts.receipts()[0].link_id, b);
}

TEST(ChannelReceipts, ExpireAndDeadline) {
  ChannelReceipts receipts;
  EXPECT_FALSE(receipts.next_deadline().has_value());
  const LinkId a(std::array<std::uint8_t, 16>{1});
  receipts.register_packet(frame(a, 1), a, 1, 5000);
  receipts.register_packet(frame(a, 2), a, 2, 4000);
  EXPECT_EQ(receipts.next_deadline(), 34'000u);
  receipts.expire(34'000);  // the second is exactly 30 000 ms old: kept
  EXPECT_EQ(receipts.size(), 2u);
  receipts.expire(34'001);
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts.receipts()[0].seq, 1);
  receipts.expire(10);  // a clock that went backwards expires nothing
  EXPECT_EQ(receipts.size(), 1u);
  receipts.register_packet(frame(a, 3), a, 3, ~0ull - 5);
  EXPECT_EQ(receipts.next_deadline(), 35'000u);
}

// The two ends of a link, each with its channel; the sender's node keeps the
// receipts. `fate` decides each packet's path: dropped, or delayed by some ms.
class ChannelOverLink : public testing::Test {
 protected:
  struct InFlight {
    std::uint64_t arrives;
    bool to_receiver;
    Bytes frame;
  };

  void SetUp() override {
    auto pair = test_support::make_active_link_pair(random_, 0.1);
    ASSERT_TRUE(pair.has_value());
    pair_.emplace(std::move(*pair));
    rtt_ = pair_->initiator.rtt_ms();
  }
  Link& sender() { return pair_->initiator; }
  Link& receiver() { return pair_->responder; }

  void transmit(bool to_receiver, Bytes frame) {
    if (lose_(to_receiver)) return;
    path_.push_back({now_ + delay_(), to_receiver, std::move(frame)});
  }

  void send_envelope(const Bytes& envelope, std::uint16_t seq) {
    auto frame = sender().build_packet(envelope, packet::PacketContext::Channel, random_);
    ASSERT_TRUE(frame.has_value());
    receipts_.register_packet(*frame, sender().link_id(), seq, now_);
    transmit(true, std::move(*frame));
  }

  void prove(const Hash32& hash) {
    // The responder proves with the accepting destination's key, which the
    // initiator verifies proofs against.
    auto proof = receiver().prove_packet(hash, *receiver().owner_signing_key());
    ASSERT_TRUE(proof.has_value());
    transmit(false, std::move(*proof));
  }

  // One millisecond of both nodes' work.
  void step() {
    auto& channel = sender().ensure_channel(rtt_);
    for (auto& action : channel.poll_retransmits(now_, rtt_)) {
      if (std::holds_alternative<Teardown>(action)) {
        torn_down_ = true;
        continue;
      }
      const auto& resend = std::get<Resend>(action);
      ++resends_;
      send_envelope(resend.envelope, resend.seq);
    }
    receipts_.expire(now_);
    auto split = std::stable_partition(path_.begin(), path_.end(), [&](const InFlight& p) { return p.arrives > now_; });
    std::vector<InFlight> due(std::make_move_iterator(split), std::make_move_iterator(path_.end()));
    path_.erase(split, path_.end());
    for (auto& p : due) (p.to_receiver ? arrive_at_receiver(p.frame) : arrive_at_sender(p.frame));
    ++now_;
  }

  void arrive_at_receiver(const Bytes& raw) {
    auto packet = packet::Packet::unpack(raw);
    ASSERT_TRUE(packet.has_value());
    auto envelope = receiver().decrypt(packet->as_bytes());
    ASSERT_TRUE(envelope.has_value());
    const Hash32 hash = packet::Packet::hash(raw);
    auto& channel = receiver().ensure_channel(rtt_);
    auto received = channel.receive(*envelope, hash);
    if (!received) {
      receive_errors_.push_back(received.error().kind());
      return;
    }
    if (auto* in_order = std::get_if<receive_result::InOrder>(&*received)) {
      delivered_.push_back(in_order->message);
      prove(hash);
      for (auto& [message, held_hash] : channel.drain_in_order()) {
        delivered_.push_back(message);
        prove(held_hash);
      }
    } else if (std::holds_alternative<receive_result::Duplicate>(*received)) {
      ++reproved_;
      prove(hash);
    }
  }

  void arrive_at_sender(const Bytes& raw) {
    auto packet = packet::Packet::unpack(raw);
    ASSERT_TRUE(packet.has_value());
    const ByteView proof = packet->as_bytes();
    ASSERT_EQ(proof.size(), 96u);
    Hash16 proved;
    std::copy_n(proof.begin(), 16, proved.begin());
    auto found = receipts_.find(proved);
    if (!found) return;  // a proof of a transmission a resend superseded
    ASSERT_EQ(found->first, sender().link_id());
    ASSERT_TRUE(sender().validate_data_proof(proof, found->second));
    auto seq = receipts_.take(proved);
    ASSERT_TRUE(seq.has_value());
    sender().ensure_channel(rtt_).handle_delivery(*seq, now_, rtt_);
  }

  SeededRandom random_{21};
  std::optional<test_support::ActiveLinkPair> pair_;
  std::uint64_t rtt_ = 0;
  std::uint64_t now_ = 1'000'000;
  ChannelReceipts receipts_;
  std::vector<InFlight> path_;
  std::function<bool(bool)> lose_ = [](bool) { return false; };
  std::function<std::uint64_t()> delay_ = [] { return 50; };
  std::vector<ChannelMessage> delivered_;
  std::vector<ChannelErrorKind> receive_errors_;
  std::uint64_t resends_ = 0;
  std::uint64_t reproved_ = 0;
  bool torn_down_ = false;
};

TEST_F(ChannelOverLink, LossAndReorderingStillDeliverInOrder) {
  std::mt19937 rng(5);
  lose_ = [&](bool) { return std::bernoulli_distribution(0.15)(rng); };
  delay_ = [&] { return std::uniform_int_distribution<std::uint64_t>(10, 150)(rng); };
  constexpr int kMessages = 200;
  int queued = 0;
  while (static_cast<int>(delivered_.size()) < kMessages && now_ < 3'000'000) {
    while (queued < kMessages) {
      const Bytes payload = {static_cast<std::uint8_t>(queued), static_cast<std::uint8_t>(queued >> 8)};
      auto sent = sender().ensure_channel(rtt_).send(0x0100, payload, now_);
      if (!sent) break;
      send_envelope(sent->envelope, sent->seq);
      ++queued;
    }
    step();
  }
  ASSERT_EQ(static_cast<int>(delivered_.size()), kMessages);
  for (int i = 0; i < kMessages; ++i) {
    EXPECT_EQ(delivered_[static_cast<std::size_t>(i)].seq, i);
    EXPECT_EQ(delivered_[static_cast<std::size_t>(i)].payload,
              (Bytes{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)}));
  }
  EXPECT_FALSE(torn_down_);
  EXPECT_GT(resends_, 0u);
  EXPECT_GT(reproved_, 0u);
  EXPECT_TRUE(receive_errors_.empty());
  // Every message confirmed: nothing left in flight, and no receipt left over
  // once the superseded ones expire.
  for (int i = 0; i < 40'000 && !sender().ensure_channel(rtt_).tx_ring().empty(); ++i) step();
  EXPECT_TRUE(sender().ensure_channel(rtt_).tx_ring().empty());
  now_ += RECEIPT_TTL_MS + 1;
  receipts_.expire(now_);
  EXPECT_EQ(receipts_.size(), 0u);
}

TEST_F(ChannelOverLink, ADeadPathTearsTheLinkDownAfterMaxTries) {
  lose_ = [](bool to_receiver) { return to_receiver; };
  auto sent = sender().ensure_channel(rtt_).send(1, Bytes{1, 2, 3}, now_);
  ASSERT_TRUE(sent.has_value());
  send_envelope(sent->envelope, sent->seq);
  while (!torn_down_ && now_ < 10'000'000) step();
  ASSERT_TRUE(torn_down_);
  EXPECT_EQ(resends_, 7u);  // 8 transmissions in all
  EXPECT_EQ(sender().channel()->tx_ring().front().state, TxState::GivenUp);
  // The receipt of the last transmission is the only one, until the link goes.
  EXPECT_LE(receipts_.size(), 1u);
  receipts_.remove_link(sender().link_id());
  EXPECT_EQ(receipts_.size(), 0u);
}

TEST_F(ChannelOverLink, TheReceiverRefusesMessagesBeyondItsRing) {
  // A sender 512 sequence numbers ahead of the receiver: refused, not held.
  sender().ensure_channel(rtt_).set_next_tx(512);
  auto sent = sender().ensure_channel(rtt_).send(1, Bytes{9}, now_);
  ASSERT_TRUE(sent.has_value());
  send_envelope(sent->envelope, sent->seq);
  for (int i = 0; i < 100; ++i) step();
  EXPECT_EQ(receive_errors_, std::vector<ChannelErrorKind>{ChannelErrorKind::RxRingFull});
  EXPECT_TRUE(delivered_.empty());
  EXPECT_EQ(receiver().channel()->rx_slots(), 0u);
}

}  // namespace channel_receipts_test
}  // namespace telvane_core::link
