// The node's receipts of sent channel packets: each ties the hash of a packet
// that carried a channel message to its link and sequence number, so that a
// proof coming back (addressed by the truncated packet hash) confirms the
// right message (Channel::handle_delivery).
//
// A flat list in registration order, searched linearly: it holds at most the
// messages in flight on the node's links, each for RECEIPT_TTL_MS, and only
// packets this node sent enter it. Not thread-safe; the node owns it and
// calls it under its own lock.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "telvane_core/types.hpp"

namespace telvane_core::link {

inline constexpr std::uint64_t RECEIPT_TTL_MS = 30'000;

struct ChannelReceipt {
  Hash32 packet_hash{};
  Hash16 truncated_hash{};
  LinkId link_id;
  std::uint64_t registered_at = 0;  // ms
  std::uint16_t seq = 0;
};

class ChannelReceipts {
 public:
  // Records a sent packet (raw bytes as sent); replaces an earlier receipt of
  // the same link and sequence, whose packet a resend superseded.
  void register_packet(ByteView raw_packet, const LinkId& link_id, std::uint16_t seq, std::uint64_t now_ms);
  // The link and full packet hash of the first receipt with this truncated
  // hash; the receipt stays.
  std::optional<std::pair<LinkId, Hash32>> find(const Hash16& truncated_hash) const;
  // Removes the first receipt with this truncated hash (the last receipt takes
  // its place) and returns its sequence.
  std::optional<std::uint16_t> take(const Hash16& truncated_hash);
  // Every receipt of a link that went away.
  void remove_link(const LinkId& link_id);
  // Drops receipts older than RECEIPT_TTL_MS.
  void expire(std::uint64_t now_ms);
  // When the oldest receipt expires; nothing when there is none.
  std::optional<std::uint64_t> next_deadline() const;

  const std::vector<ChannelReceipt>& receipts() const { return receipts_; }
  std::size_t size() const { return receipts_.size(); }

 private:
  std::vector<ChannelReceipt> receipts_;
};

}  // namespace telvane_core::link
