// A link's channel: reliable, ordered delivery of small typed messages over
// one link, each message one encrypted link packet (context Channel) that the
// receiver proves.
//
// The channel is sans-I/O. The node owns it through its link and calls it
// under its own lock: it hands the channel the current time and the link RTT
// in milliseconds, sends the envelopes the channel returns as encrypted link
// packets (registering a receipt for each, link/channel_receipts.hpp), passes
// received envelopes and delivery proofs back in, proves what it received,
// and closes the link when poll_retransmits() returns Teardown.
//
// Sending: send() gives a message the next sequence number and keeps it in the
// send queue (tx_ring) until its proof arrives; at most `window` messages are
// in flight and sends are spaced by `pacing_ms`. A message is sent again only
// when its time-out (from the smoothed RTT, growing with each try) passes
// without a proof, so nothing is sent twice when nothing was lost. Round-trip
// times are sampled only from messages delivered on their first try.
//
// Receiving: in-order messages are returned at once; up to 511 messages ahead
// are held (with the hash of the packet that carried them, for the node's
// proof) until the gap is filled; older ones are reported as duplicates so the
// node proves them again. Memory is bounded by the window and the 512 slots.
//
// Not thread-safe; one owner at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/error_cases.hpp"
#include "common/result.hpp"
#include "telvane_core/types.hpp"

namespace telvane_core::link {

using PacketHash = Hash32;

// ChannelError's kinds: each case's position, a pinned code.
enum class ChannelErrorKind : std::uint8_t {
  InvalidMsgType,
  TooLarge,
  EnvelopeTooShort,
  EnvelopeTruncated,
  InvalidStreamId,
  Busy,
  PacingDelay,
  RxRingFull,
};

namespace channel_error {

// Each case displays as its name.
using InvalidMsgType = FixedCase<ChannelErrorKind::InvalidMsgType, "InvalidMsgType">;
using TooLarge = FixedCase<ChannelErrorKind::TooLarge, "TooLarge">;
using EnvelopeTooShort = FixedCase<ChannelErrorKind::EnvelopeTooShort, "EnvelopeTooShort">;
using EnvelopeTruncated = FixedCase<ChannelErrorKind::EnvelopeTruncated, "EnvelopeTruncated">;
using InvalidStreamId = FixedCase<ChannelErrorKind::InvalidStreamId, "InvalidStreamId">;
using Busy = FixedCase<ChannelErrorKind::Busy, "Busy">;
using RxRingFull = FixedCase<ChannelErrorKind::RxRingFull, "RxRingFull">;

// Sending must wait until ready_at_ms.
struct PacingDelay {
  static constexpr ChannelErrorKind kind = ChannelErrorKind::PacingDelay;
  std::uint64_t ready_at_ms = 0;
  std::string message() const;
};

}  // namespace channel_error

class ChannelError
    : public common::ErrorCases<channel_error::InvalidMsgType, channel_error::TooLarge, channel_error::EnvelopeTooShort,
                                channel_error::EnvelopeTruncated, channel_error::InvalidStreamId, channel_error::Busy,
                                channel_error::PacingDelay, channel_error::RxRingFull> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

// Bytes before the payload: msgtype, seq and payload length, each u16 big-endian.
inline constexpr std::size_t kChannelEnvelopeHeader = 6;
// Message types from here up are kept for the channel's own messages.
inline constexpr std::uint16_t kFirstReservedMsgType = 0xF000;
// Sequence numbers a receiver holds ahead of the next expected one.
inline constexpr std::size_t kChannelRxSlots = 512;

struct ChannelMessage {
  std::uint16_t msgtype = 0;
  std::uint16_t seq = 0;
  std::vector<std::uint8_t> payload;

  bool operator==(const ChannelMessage&) const = default;
};

// The envelope of a message: header then payload (at most 65535 bytes).
std::vector<std::uint8_t> pack_channel_envelope(std::uint16_t msgtype, std::uint16_t seq,
                                                std::span<const std::uint8_t> payload);

enum class TxState : std::uint8_t { InFlight = 1, GivenUp = 3 };

struct TxEntry {
  std::vector<std::uint8_t> payload;
  std::uint16_t msgtype = 0;
  std::uint16_t seq = 0;
  std::uint64_t sent_at = 0;      // ms, last transmission
  std::uint64_t queue_depth = 0;  // messages in tx_ring when this one was queued
  TxState state = TxState::InFlight;
  std::uint8_t tries = 0;  // transmissions so far
};

struct RxEntry {
  ChannelMessage message;
  PacketHash packet_hash{};
};

struct Resend {
  std::vector<std::uint8_t> envelope;
  std::uint16_t seq = 0;
  std::uint8_t tries = 0;  // including this one
};
// The message ran out of tries: the node closes the link.
struct Teardown {};
using RetransmitAction = std::variant<Resend, Teardown>;

namespace receive_result {
struct InOrder {
  ChannelMessage message;
};
struct Buffered {};
// Held already; the newer copy replaced it.
struct DuplicateAhead {};
// Delivered already; the node proves it again so the sender stops resending.
struct Duplicate {};
}  // namespace receive_result
using ChannelReceive = std::variant<receive_result::InOrder, receive_result::Buffered, receive_result::DuplicateAhead,
                                    receive_result::Duplicate>;

// A message handed to send(): the envelope to transmit now.
struct ChannelSend {
  std::vector<std::uint8_t> envelope;
  std::uint16_t seq = 0;
};

class Channel {
 public:
  // A channel on a link with this RTT (0 when unknown) and link MDU (the
  // largest plaintext one encrypted link packet carries); the window starts
  // at 2 within the RTT's tier.
  Channel(std::uint64_t rtt_ms, std::size_t link_mdu);

  // Sets window_min and window_max from the RTT's tier and clamps the window
  // into them; returns the window before.
  std::uint64_t update_window_tier(std::uint64_t rtt_ms);

  // Queues a message and returns its envelope, or InvalidMsgType (a reserved
  // type), TooLarge (envelope above the link MDU), Busy (the window is full)
  // or PacingDelay (too soon after the previous send).
  common::Result<ChannelSend, ChannelError> send(std::uint16_t msgtype, std::span<const std::uint8_t> payload,
                                                 std::uint64_t now_ms);

  // A proof for `seq` came back: true when a queued message was confirmed.
  bool handle_delivery(std::uint16_t seq, std::uint64_t now_ms, std::uint64_t rtt_ms);

  // Messages whose time-out passed: resent, or Teardown (always last) for one
  // that has used its tries.
  std::vector<RetransmitAction> poll_retransmits(std::uint64_t now_ms, std::uint64_t rtt_ms);

  // When poll_retransmits() next has something to do; nothing when no
  // message is in flight.
  std::optional<std::uint64_t> next_deadline(std::uint64_t rtt_ms) const;

  static std::vector<std::uint8_t> pack_envelope(const TxEntry& entry);

  // A received envelope with the hash of its packet; the channel is unchanged
  // on an error.
  common::Result<ChannelReceive, ChannelError> receive(std::span<const std::uint8_t> envelope,
                                                       const PacketHash& packet_hash);

  // After an InOrder receive: the held messages that are now next, in order.
  std::vector<std::pair<ChannelMessage, PacketHash>> drain_in_order();

  const std::deque<TxEntry>& tx_ring() const { return tx_ring_; }
  std::size_t rx_slots() const { return rx_.size(); }
  std::uint64_t window() const { return window_; }
  std::uint64_t window_min() const { return window_min_; }
  std::uint64_t window_max() const { return window_max_; }
  std::uint64_t pacing_ms() const { return pacing_ms_; }
  double srtt() const { return srtt_; }
  double rttvar() const { return rttvar_; }
  std::uint16_t next_tx() const { return next_tx_; }
  std::uint16_t next_rx() const { return next_rx_; }
  std::uint8_t max_tries() const { return max_tries_; }
  std::size_t max_payload() const { return max_payload_; }

  // Tests start the channel from a given state with these.
  void set_next_rx(std::uint16_t seq) { next_rx_ = seq; }
  void set_next_tx(std::uint16_t seq) { next_tx_ = seq; }
  void set_window(std::uint64_t window) { window_ = window; }
  void set_pacing_ms(std::uint64_t pacing_ms) { pacing_ms_ = pacing_ms; }
  void set_rtt_estimate(double srtt, double rttvar) {
    srtt_ = srtt;
    rttvar_ = rttvar;
  }
  TxEntry* find_tx(std::uint16_t seq);

 private:
  std::uint64_t effective_rtt(std::uint64_t rtt_ms) const;
  // The retransmission time-out of an entry with this queue depth and tries.
  std::uint64_t retransmit_timeout(std::uint64_t eff_rtt, std::uint64_t queue_depth, std::uint8_t tries) const;
  void set_pacing_from(std::uint64_t rtt_ms);

  std::deque<TxEntry> tx_ring_;
  std::deque<std::optional<RxEntry>> rx_;  // slot k: seq next_rx_ + k
  std::uint64_t window_ = 2;
  std::uint64_t window_min_ = 2;
  std::uint64_t window_max_ = 5;
  std::uint64_t pacing_ms_ = 0;
  double srtt_ = 0;
  double rttvar_ = 0;
  std::uint16_t next_tx_ = 0;
  std::uint16_t next_rx_ = 0;
  std::uint8_t max_tries_ = 8;
  std::size_t max_payload_ = 0;
  std::optional<std::uint64_t> last_sent_at_;
};

}  // namespace telvane_core::link
