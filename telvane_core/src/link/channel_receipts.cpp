/*
 * Remembers sent channel packets so that a truncated packet hash can later be turned back into the
 * link, the full hash and the sequence number. register_packet adds an entry, find looks one up
 * and leaves it in place, and take hands out the sequence number and removes the entry.
 * remove_link and expire drop entries in bulk, and next_deadline tells when the oldest one falls
 * due. The methods scan receipts_ linearly and rely on no order in it.
 */
#include "telvane_core/link/channel_receipts.hpp"

#include <algorithm>
#include <string_view>

#include "common/encoding.hpp"
#include "common/log.hpp"
#include "telvane_core/packet/packet.hpp"
#include "telvane_core/saturating.hpp"

namespace telvane_core::link {

namespace {

constexpr std::string_view kReceiptsLog = "telvane_core::node::link_management";

}  // namespace

void ChannelReceipts::register_packet(ByteView raw_packet, const LinkId& link_id, std::uint16_t seq,
                                      std::uint64_t now_ms) {
  // Registering the same link and sequence number again replaces the old receipt, so the hash of
  // the earlier packet stops matching.
  std::erase_if(receipts_, [&](const ChannelReceipt& r) { return r.link_id == link_id && r.seq == seq; });
  ChannelReceipt receipt;
  receipt.packet_hash = packet::Packet::hash(raw_packet);
  std::copy_n(receipt.packet_hash.begin(), receipt.truncated_hash.size(), receipt.truncated_hash.begin());
  receipt.link_id = link_id;
  receipt.registered_at = now_ms;
  receipt.seq = seq;
  VLOG_DEBUG(kReceiptsLog,
             {{"hash", common::hex_encode(receipt.packet_hash)},
              {"truncated", common::hex_encode(receipt.truncated_hash)},
              {"link", link_id.hex()}},
             "link_mgr: registered channel receipt");
  receipts_.push_back(receipt);
}

std::optional<std::pair<LinkId, Hash32>> ChannelReceipts::find(const Hash16& truncated_hash) const {
  for (const auto& r : receipts_)
    if (r.truncated_hash == truncated_hash) return std::make_pair(r.link_id, r.packet_hash);
  return std::nullopt;
}

std::optional<std::uint16_t> ChannelReceipts::take(const Hash16& truncated_hash) {
  auto it = std::find_if(receipts_.begin(), receipts_.end(),
                         [&](const ChannelReceipt& r) { return r.truncated_hash == truncated_hash; });
  if (it == receipts_.end()) return std::nullopt;
  // Read before the slot is overwritten. Filling the gap with the last element avoids shifting the
  // rest, at the price of their order.
  const std::uint16_t seq = it->seq;
  *it = receipts_.back();
  receipts_.pop_back();
  return seq;
}

void ChannelReceipts::remove_link(const LinkId& link_id) {
  std::erase_if(receipts_, [&](const ChannelReceipt& r) { return r.link_id == link_id; });
}

void ChannelReceipts::expire(std::uint64_t now_ms) {
  std::erase_if(receipts_,
                [&](const ChannelReceipt& r) { return saturating::elapsed(now_ms, r.registered_at) > RECEIPT_TTL_MS; });
}

// Empty when no receipt is held. The whole list is scanned because take may have moved a newer
// entry to the front.
std::optional<std::uint64_t> ChannelReceipts::next_deadline() const {
  std::optional<std::uint64_t> earliest;
  for (const auto& r : receipts_) {
    const std::uint64_t due = saturating::add(r.registered_at, RECEIPT_TTL_MS);
    if (!earliest || due < *earliest) earliest = due;
  }
  return earliest;
}

}  // namespace telvane_core::link
