/*
 * Runs both ends of a reliable, ordered message channel over a link, without doing any I/O or
 * reading a clock: callers pass in times and send the envelopes it returns. Sent messages wait in
 * tx_ring_ until handle_delivery removes them or poll_retransmits resends them or gives up.
 * Deliveries widen the window and timeouts narrow it, and together with the round-trip time it
 * sets the pacing that send enforces. On the receiving side, receive passes on the expected
 * message and buffers later ones, which drain_in_order releases once the gap is filled.
 */
#include "telvane_core/link/channel.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string_view>

#include "common/log.hpp"

namespace telvane_core::link {

namespace {

constexpr std::string_view kChannelLog = "telvane_core::link::channel";
constexpr std::uint64_t kChannelU64Max = std::numeric_limits<std::uint64_t>::max();

struct ChannelTier {
  std::uint64_t min;
  std::uint64_t max;
};

// The slower the link, the fewer messages may be outstanding. A round-trip time of 0 falls into
// the fastest tier.
ChannelTier channel_tier_of(std::uint64_t rtt_ms) {
  if (rtt_ms < 180) return {16, 48};
  if (rtt_ms < 750) return {2, 12};
  if (rtt_ms < 2000) return {2, 5};
  return {1, 3};
}

// A non-negative double as whole milliseconds, saturating.
std::uint64_t channel_to_ms(double value) {
  // Written as a negation so that NaN also becomes 0.
  if (!(value > 0)) return 0;
  // The literal rounds to 2^64 as a double, so every value that passes is below it and the cast is
  // defined.
  if (value >= 18446744073709551615.0) return kChannelU64Max;
  return static_cast<std::uint64_t>(value);
}

// A sum that wrapped round would put a deadline in the past and make it due at once; saturating
// puts it out of reach instead.
std::uint64_t channel_add_sat(std::uint64_t a, std::uint64_t b) {
  return a > kChannelU64Max - b ? kChannelU64Max : a + b;
}

// Spreads one window over a round trip: 600 ms with a window of 12 gives 50 ms between sends. The
// minimum is 1 because send treats 0 as no pacing.
std::uint64_t channel_pacing_for(std::uint64_t rtt, std::uint64_t window) { return rtt < window ? 1 : rtt / window; }

}  // namespace

namespace channel_error {

std::string PacingDelay::message() const { return "PacingDelay"; }

}  // namespace channel_error

std::string ChannelError::message() const { return common::case_message(*this); }

std::vector<std::uint8_t> pack_channel_envelope(std::uint16_t msgtype, std::uint16_t seq,
                                                std::span<const std::uint8_t> payload) {
  // The length field has 16 bits and the same cast value bounds the copy, so header and body
  // agree. Channel::send stays within this because max_payload_ is capped at 0xFFFF.
  const auto length = static_cast<std::uint16_t>(payload.size());
  std::vector<std::uint8_t> out;
  out.reserve(kChannelEnvelopeHeader + length);
  for (std::uint16_t v : {msgtype, seq, length}) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  out.insert(out.end(), payload.begin(), payload.begin() + length);
  return out;
}

Channel::Channel(std::uint64_t rtt_ms, std::size_t link_mdu)
    : max_payload_(link_mdu > kChannelEnvelopeHeader ? std::min<std::size_t>(link_mdu - kChannelEnvelopeHeader, 0xFFFF)
                                                     : 0) {
  update_window_tier(rtt_ms);
  // The link's initial round-trip time seeds the estimate. With 0 there is nothing to seed, and
  // effective_rtt uses the caller's value until a delivery is measured.
  if (rtt_ms != 0) {
    srtt_ = static_cast<double>(rtt_ms);
    rttvar_ = static_cast<double>(rtt_ms) / 2;
  }
}

std::uint64_t Channel::update_window_tier(std::uint64_t rtt_ms) {
  const std::uint64_t previous = window_;
  const ChannelTier tier = channel_tier_of(rtt_ms);
  window_min_ = tier.min;
  window_max_ = tier.max;
  // The clamp can raise the window as well as lower it: a window of 5 becomes 16 on entering the
  // fastest tier and 3 on entering the slowest.
  window_ = std::clamp(window_, window_min_, window_max_);
  if (rtt_ms >= 2000)
    VLOG_DEBUG(kChannelLog, {{"rtt_ms", rtt_ms}}, "channel: VERY_SLOW tier (RTT >= 2s), window_max=3");
  return previous;
}

common::Result<ChannelSend, ChannelError> Channel::send(std::uint16_t msgtype, std::span<const std::uint8_t> payload,
                                                        std::uint64_t now_ms) {
  // Every check comes before next_tx_ advances, so a refused message uses up no sequence number. A
  // skipped number would leave the receiver waiting for a message that never comes.
  if (msgtype >= kFirstReservedMsgType) return common::make_unexpected(channel_error::InvalidMsgType{});
  if (payload.size() > max_payload_) return common::make_unexpected(channel_error::TooLarge{});
  const auto in_flight = static_cast<std::uint64_t>(
      std::count_if(tx_ring_.begin(), tx_ring_.end(), [](const TxEntry& e) { return e.state == TxState::InFlight; }));
  // Entries given up no longer count against the window but still take a place in the ring, which
  // is kept to the number of slots the receiving side buffers.
  if (in_flight >= window_ || tx_ring_.size() >= kChannelRxSlots) return common::make_unexpected(channel_error::Busy{});
  if (last_sent_at_ && pacing_ms_ > 0) {
    const std::uint64_t ready = channel_add_sat(*last_sent_at_, pacing_ms_);
    if (now_ms < ready) return common::make_unexpected(channel_error::PacingDelay{ready});
  }
  TxEntry entry;
  entry.payload.assign(payload.begin(), payload.end());
  entry.msgtype = msgtype;
  entry.seq = next_tx_++;
  entry.sent_at = now_ms;
  // Counted before the entry is added, so it is the number of messages ahead of it;
  // retransmit_timeout allows extra time for each.
  entry.queue_depth = tx_ring_.size();
  entry.tries = 1;
  ChannelSend out{pack_envelope(entry), entry.seq};
  tx_ring_.push_back(std::move(entry));
  last_sent_at_ = now_ms;
  return out;
}

// Returns null when the sequence number is not in the ring. The pointer leads into tx_ring_, so
// use it before the ring next changes.
TxEntry* Channel::find_tx(std::uint16_t seq) {
  auto it = std::find_if(tx_ring_.begin(), tx_ring_.end(), [seq](const TxEntry& e) { return e.seq == seq; });
  return it == tx_ring_.end() ? nullptr : &*it;
}

std::uint64_t Channel::effective_rtt(std::uint64_t rtt_ms) const { return srtt_ > 0 ? channel_to_ms(srtt_) : rtt_ms; }

void Channel::set_pacing_from(std::uint64_t rtt_ms) {
  if (rtt_ms != 0 && window_ != 0) pacing_ms_ = channel_pacing_for(rtt_ms, window_);
}

bool Channel::handle_delivery(std::uint16_t seq, std::uint64_t now_ms, std::uint64_t rtt_ms) {
  auto it = std::find_if(tx_ring_.begin(), tx_ring_.end(), [seq](const TxEntry& e) { return e.seq == seq; });
  if (it == tx_ring_.end()) {
    VLOG_DEBUG(kChannelLog, {{"seq", seq}, {"tx_ring", tx_ring_.size()}},
               "channel: delivered \u2014 seq not found (duplicate ACK?)");
    return false;
  }
  // Only messages sent once are measured: after a resend, nobody can tell which copy was
  // acknowledged. The time test also keeps the unsigned difference from wrapping if now_ms is
  // earlier than the send.
  if (it->sent_at < now_ms && it->tries == 1) {
    const double sample = static_cast<double>(now_ms - it->sent_at);
    if (srtt_ != 0) {
      const double old_srtt = srtt_;
      // Smoothing takes an eighth of the new sample and a quarter of the new deviation, the latter
      // against the old average. With srtt_ 200, rttvar_ 100 and a sample of 280, they become 210
      // and 95.
      srtt_ = 0.875 * srtt_ + 0.125 * sample;
      rttvar_ = 0.75 * rttvar_ + 0.25 * std::fabs(old_srtt - sample);
    } else {
      srtt_ = sample;
      rttvar_ = sample / 2;
    }
    VLOG_DEBUG(kChannelLog, {{"sample_ms", sample}, {"srtt", srtt_}, {"rttvar", rttvar_}}, "channel: srtt updated");
  }
  tx_ring_.erase(it);
  update_window_tier(rtt_ms);
  // Growth follows the clamp, so the window cannot pass the new tier's maximum.
  if (window_ < window_max_) ++window_;
  set_pacing_from(rtt_ms);
  // The smoothed time replaces the pacing just set, unless it comes to 0 ms; then the value from
  // rtt_ms stands.
  set_pacing_from(effective_rtt(rtt_ms));
  VLOG_DEBUG(kChannelLog, {{"seq", seq}, {"tx_ring", tx_ring_.size()}, {"window", window_}, {"srtt", srtt_}},
             "channel: delivered");
  return true;
}

// Allows 2.5 round trips, at least 100 ms, plus a share of one for each message queued ahead, and
// multiplies by 1.5 for each resend. With eff_rtt 200, window 4, depth 2 and a second try: (50 * 2
// + 500) * 1.5 = 900 ms.
std::uint64_t Channel::retransmit_timeout(std::uint64_t eff_rtt, std::uint64_t queue_depth, std::uint8_t tries) const {
  const double base = std::max(2.5 * static_cast<double>(eff_rtt), 100.0);
  const double backoff = tries <= 1 ? 1.0 : std::pow(1.5, tries - 1);
  const double per_slot = static_cast<double>(eff_rtt) / static_cast<double>(std::max<std::uint64_t>(window_, 1));
  return channel_to_ms((per_slot * static_cast<double>(queue_depth) + base) * backoff);
}

// Uses the same formula as poll_retransmits, so polling at the returned time with the same rtt_ms
// finds that entry due. Empty when nothing is in flight.
std::optional<std::uint64_t> Channel::next_deadline(std::uint64_t rtt_ms) const {
  const std::uint64_t eff_rtt = effective_rtt(rtt_ms);
  std::optional<std::uint64_t> earliest;
  for (const auto& e : tx_ring_) {
    if (e.state != TxState::InFlight) continue;
    const std::uint64_t due = channel_add_sat(e.sent_at, retransmit_timeout(eff_rtt, e.queue_depth, e.tries));
    if (!earliest || due < *earliest) earliest = due;
  }
  return earliest;
}

std::vector<RetransmitAction> Channel::poll_retransmits(std::uint64_t now_ms, std::uint64_t rtt_ms) {
  const std::uint64_t eff_rtt = effective_rtt(rtt_ms);
  std::vector<RetransmitAction> actions;
  std::size_t handled = 0;
  std::uint64_t repeated_resends = 0;
  for (auto& e : tx_ring_) {
    if (e.state != TxState::InFlight) continue;
    if (now_ms < channel_add_sat(e.sent_at, retransmit_timeout(eff_rtt, e.queue_depth, e.tries))) continue;
    ++handled;
    if (e.tries >= max_tries_) {
      VLOG_DEBUG(kChannelLog, {{"seq", e.seq}, {"tries", e.tries}, {"max_tries", max_tries_}},
                 "channel: max retries exceeded \u2014 tearing down link");
      // The entry stays in the ring but is skipped by later polls, so the teardown is not reported
      // again for it. Entries after it are not looked at in this poll.
      e.state = TxState::GivenUp;
      actions.emplace_back(Teardown{});
      break;
    }
    // Tested before the increment, so a first resend does not count; only messages that had
    // already been resent slow the pacing further below.
    if (e.tries >= 2) ++repeated_resends;
    ++e.tries;
    e.sent_at = now_ms;
    actions.emplace_back(Resend{pack_envelope(e), e.seq, e.tries});
    VLOG_DEBUG(kChannelLog,
               {{"seq", e.seq},
                {"tries", e.tries},
                {"tx_ring", tx_ring_.size()},
                {"timeout_ms", retransmit_timeout(eff_rtt, tx_ring_.size(), e.tries)},
                {"pacing_ms", pacing_ms_}},
               "channel: retransmit");
  }
  // The window shrinks only after the loop, so every deadline in one poll is judged against the
  // same window. Each timed-out entry costs one step, down to the tier's minimum.
  for (std::size_t i = 0; i < handled; ++i) {
    update_window_tier(rtt_ms);
    if (window_ > window_min_) --window_;
    set_pacing_from(rtt_ms);
  }
  if (handled > 0) set_pacing_from(eff_rtt);
  if (repeated_resends > 0 && pacing_ms_ > 0) {
    const std::uint64_t doublings = std::min<std::uint64_t>(repeated_resends, 10);
    const std::uint64_t factor = std::uint64_t{1} << doublings;
    // Doubles the pacing once per repeated resend, with the division guarding against overflow,
    // and caps it at one round trip. At 100 ms and eff_rtt 600, two repeats give 400 ms and three
    // give 600 instead of 800.
    const std::uint64_t grown = pacing_ms_ > kChannelU64Max / factor ? kChannelU64Max : pacing_ms_ * factor;
    pacing_ms_ = std::min(grown, std::max<std::uint64_t>(eff_rtt, 1));
    VLOG_DEBUG(kChannelLog, {{"pacing_ms", pacing_ms_}, {"doublings", doublings}, {"eff_rtt", eff_rtt}},
               "channel: pacing backoff");
  }
  return actions;
}

std::vector<std::uint8_t> Channel::pack_envelope(const TxEntry& entry) {
  return pack_channel_envelope(entry.msgtype, entry.seq, entry.payload);
}

common::Result<ChannelReceive, ChannelError> Channel::receive(std::span<const std::uint8_t> envelope,
                                                              const PacketHash& packet_hash) {
  if (envelope.size() < kChannelEnvelopeHeader) return common::make_unexpected(channel_error::EnvelopeTooShort{});
  auto u16_at = [&](std::size_t i) { return static_cast<std::uint16_t>(envelope[i] << 8 | envelope[i + 1]); };
  const std::uint16_t msgtype = u16_at(0);
  const std::uint16_t seq = u16_at(2);
  const std::size_t length = u16_at(4);
  // The header check above keeps this subtraction from wrapping. Bytes beyond the stated length
  // are ignored.
  if (envelope.size() - kChannelEnvelopeHeader < length)
    return common::make_unexpected(channel_error::EnvelopeTruncated{});
  const auto payload = envelope.subspan(kChannelEnvelopeHeader, length);

  if (seq == next_rx_) {
    ++next_rx_;
    // Slot i of rx_ stands for sequence next_rx_ + i, so the front slot has to go whenever
    // next_rx_ advances. Messages now in order remain buffered until drain_in_order is called.
    if (!rx_.empty()) rx_.pop_front();
    return receive_result::InOrder{ChannelMessage{msgtype, seq, {payload.begin(), payload.end()}}};
  }
  // Distance is taken modulo 65536, so it survives wraparound: with 65534 expected, 1 is 3 ahead,
  // while 65533 gives 65535 and counts as behind.
  const std::uint16_t distance = static_cast<std::uint16_t>(seq - next_rx_);
  if (distance >= 0x8000) {
    VLOG_DEBUG(kChannelLog, {{"seq", seq}, {"next_rx", next_rx_}}, "channel: duplicate/backward sequence, re-proving");
    return receive_result::Duplicate{};
  }
  if (distance >= kChannelRxSlots) return common::make_unexpected(channel_error::RxRingFull{});
  // Slots opened up by the resize stay empty and mark messages still missing. The check above
  // bounds the ring, however far ahead a sender jumps.
  if (rx_.size() <= distance) rx_.resize(distance + 1u);
  auto& slot = rx_[distance];
  const bool replaced = slot.has_value();
  slot = RxEntry{ChannelMessage{msgtype, seq, {payload.begin(), payload.end()}}, packet_hash};
  if (replaced) return receive_result::DuplicateAhead{};
  return receive_result::Buffered{};
}

std::vector<std::pair<ChannelMessage, PacketHash>> Channel::drain_in_order() {
  std::vector<std::pair<ChannelMessage, PacketHash>> out;
  // Stops at the first empty slot, so nothing is released past a gap. Each message leaves with the
  // hash of the packet that carried it.
  while (!rx_.empty() && rx_.front() && rx_.front()->message.seq == next_rx_) {
    out.emplace_back(std::move(rx_.front()->message), rx_.front()->packet_hash);
    rx_.pop_front();
    ++next_rx_;
  }
  return out;
}

}  // namespace telvane_core::link
