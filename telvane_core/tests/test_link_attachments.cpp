// What a link holds for the channel (one channel made on first use in the
// RTT's window tier), and the resource slots the node keeps beside each link:
// at most one resource each way, the pending advertisement, and the resources
// taken in whole lately.
#include <gtest/gtest.h>

#include "resource_endpoints.hpp"
#include "telvane_core/resource/link_resources.hpp"

namespace telvane_core::link {
namespace link_attachments_test {

TEST(LinkAttachments, ChannelIsMadeOnceInTheRttTier) {
  test_support::ResourceEndpoints endpoints;
  Link& link = endpoints.sender();
  EXPECT_EQ(link.channel(), nullptr);
  Channel& channel = link.ensure_channel(500);
  EXPECT_EQ(channel.window(), 2u);
  EXPECT_EQ(channel.window_max(), 12u);
  EXPECT_EQ(channel.srtt(), 500.0);
  EXPECT_EQ(channel.max_payload(), link_mdu(link.mtu()) - kChannelEnvelopeHeader);
  ASSERT_TRUE(channel.send(1, Bytes{1}, 0).has_value());
  // Later calls return the same channel, whatever RTT they pass.
  EXPECT_EQ(&link.ensure_channel(3000), &channel);
  const Link& seen = link;
  EXPECT_EQ(seen.channel()->tx_ring().size(), 1u);
}

TEST(LinkAttachments, ResourceSlotsReplaceAndClear) {
  test_support::ResourceEndpoints endpoints;
  Link& link = endpoints.sender();
  resource::LinkResources slots;
  // Readers, such as the node's deadline, see the slots through a const view.
  const resource::LinkResources& seen = slots;
  auto make = [&](std::uint8_t fill) {
    return *resource::OutgoingResource::create(Bytes(100, fill), std::nullopt, std::nullopt, link, false,
                                               endpoints.random(), 0);
  };
  auto first = make(1);
  const auto first_hash = first.resource_hash();
  slots.set_outgoing(std::move(first));
  ASSERT_NE(seen.outgoing(), nullptr);
  EXPECT_EQ(seen.outgoing()->resource_hash(), first_hash);
  auto second = make(2);
  const auto second_hash = second.resource_hash();
  slots.set_outgoing(std::move(second));
  EXPECT_EQ(slots.outgoing()->resource_hash(), second_hash);
  slots.clear_outgoing();
  EXPECT_EQ(slots.outgoing(), nullptr);

  auto ad = *resource::ResourceAdvertisement::unpack(make(3).advertisement());
  slots.set_pending_advertisement(ad);
  ASSERT_TRUE(slots.pending_advertisement().has_value());
  EXPECT_EQ(*slots.pending_advertisement(), ad);
  auto started = resource::IncomingResource::create(ad, link_mdu(link.mtu()), link.mtu() - 36, 0);
  ASSERT_TRUE(started.has_value());
  slots.set_incoming(std::move(started->resource));
  slots.set_pending_advertisement(std::nullopt);
  ASSERT_NE(seen.incoming(), nullptr);
  EXPECT_EQ(seen.incoming()->resource_hash(), ad.resource_hash);
  EXPECT_FALSE(slots.pending_advertisement().has_value());
  slots.clear_incoming();
  EXPECT_EQ(slots.incoming(), nullptr);
}

// The hashes of the incoming resources taken in whole are kept up to their
// bound, the oldest forgotten first; noting one again keeps one entry.
TEST(LinkAttachments, TakenResourcesAreRememberedUpToTheirBound) {
  resource::LinkResources slots;
  auto hash_of = [](std::size_t n) {
    resource::ResourceHash hash{};
    hash[0] = static_cast<std::uint8_t>(n);
    hash[31] = 0xA5;
    return hash;
  };
  EXPECT_FALSE(slots.taken(hash_of(0)));
  for (std::size_t n = 0; n < resource::kMaxTakenResources; ++n) slots.note_taken(hash_of(n));
  slots.note_taken(hash_of(0));  // already there: no second entry pushes one out
  for (std::size_t n = 0; n < resource::kMaxTakenResources; ++n) EXPECT_TRUE(slots.taken(hash_of(n))) << n;
  slots.note_taken(hash_of(resource::kMaxTakenResources));
  EXPECT_FALSE(slots.taken(hash_of(0)));
  for (std::size_t n = 1; n <= resource::kMaxTakenResources; ++n) EXPECT_TRUE(slots.taken(hash_of(n))) << n;
}

// The advertisement kept behind an incoming resource is handed out once,
// as that same resource is taken in whole, and only while its sender surely
// still waits for a request.
TEST(LinkAttachments, TheNextAdvertisementIsTakenUpOnceBehindItsResourceAndWhileFresh) {
  test_support::ResourceEndpoints endpoints;
  Link& link = endpoints.sender();
  const auto next = *resource::ResourceAdvertisement::unpack(
      resource::OutgoingResource::create(Bytes(100, 7), std::nullopt, std::nullopt, link, false, endpoints.random(), 0)
          ->advertisement());
  resource::ResourceHash behind{};
  behind[0] = 0x11;
  resource::ResourceHash other = behind;
  other[1] = 0x22;
  constexpr std::uint64_t kAt = 50'000;
  struct Case {
    const char* name;
    const resource::ResourceHash* taken_in;
    std::uint64_t now;
    bool handed_out;
  };
  const Case cases[] = {
      {"at once", &behind, kAt, true},
      {"at the bound", &behind, kAt + resource::kNextAdvertisementKeptMs, true},
      {"past the bound", &behind, kAt + resource::kNextAdvertisementKeptMs + 1, false},
      {"another resource taken in", &other, kAt + 10, false},
      {"a clock behind its coming", &behind, kAt - 1, false},
  };
  for (const Case& c : cases) {
    resource::LinkResources slots;
    slots.keep_next_advertisement(next, behind, kAt);
    auto taken = slots.take_next_advertisement(*c.taken_in, c.now);
    EXPECT_EQ(taken.has_value(), c.handed_out) << c.name;
    if (taken) {
      EXPECT_EQ(*taken, next) << c.name;
    }
    EXPECT_FALSE(slots.take_next_advertisement(behind, kAt)) << c.name << ": handed out or forgotten once";
  }
}

TEST(LinkAttachments, MovingTheLinkMovesItsChannel) {
  test_support::ResourceEndpoints endpoints;
  Link& link = endpoints.sender();
  // Moving the link moves what it holds.
  link.ensure_channel(100);
  Link moved = std::move(link);
  EXPECT_NE(moved.channel(), nullptr);
}

}  // namespace link_attachments_test
}  // namespace telvane_core::link
