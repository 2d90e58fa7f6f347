/*
 * Checks how a list of transport actions becomes a list of per-interface sends, with and without
 * access codes. The tests share one interface table and compare target, bytes and priority flag,
 * recovering coded frames through verify. plan_interface_sends works from a list that stays
 * usable, while take_interface_sends is given a copy it may use up, and both must agree.
 */
#include <gtest/gtest.h>

#include "common/log.hpp"
#include "telvane_core/transport/interface_sends.hpp"

namespace interface_sends_test {

using namespace telvane_core;
using namespace telvane_core::transport;

// The ids are deliberately out of numeric order, so a broadcast sorted by id would fail the order
// checks. The unnamed interface 1 is the one the failure test expects to see logged as "iface:1".
const std::vector<InterfaceTarget> kInterfaces = {{3, "tcp0"}, {1, ""}, {7, "lora"}};

// The size is in bytes. The result of create is dereferenced unchecked, so pass only sizes it
// accepts.
ifac::IfacConfig access_code(std::size_t size) {
  const std::string pass = "secret";
  return *ifac::IfacConfig::create(std::nullopt,
                                   ByteView(reinterpret_cast<const std::uint8_t*>(pass.data()), pass.size()), size);
}

TEST(InterfaceSends, ActionsBecomeSendsInOrder) {
  const Bytes frame = {0x00, 0x00, 1, 2, 3};
  const std::vector<TransportAction> actions = {
      action::Broadcast{frame, std::nullopt}, action::Broadcast{frame, InterfaceId{1}},
      action::SendOnInterface{7, frame}, action::SendOnInterface{99, frame},  // not held: goes nowhere
  };
  const auto sends = plan_interface_sends(actions, kInterfaces, {});
  // The last field is the priority flag: set for a send aimed at one interface, clear for every
  // broadcast copy.
  const std::vector<InterfaceSend> expected = {
      {3, frame, false}, {1, frame, false}, {7, frame, false},  // broadcast, driver order
      {3, frame, false}, {7, frame, false},                     // all but 1
      {7, frame, true},
  };
  EXPECT_EQ(sends, expected);
}

TEST(InterfaceSends, AccessCodedInterfacesGetTheirOwnFrame) {
  const Bytes frame(30, 0x11);
  std::map<InterfaceId, ifac::IfacConfig> ifac;
  ifac.emplace(7, access_code(8));
  const std::vector<TransportAction> actions = {action::Broadcast{frame, std::nullopt},
                                                action::SendOnInterface{7, frame}};
  const auto sends = plan_interface_sends(actions, kInterfaces, ifac);
  // Three sends from the broadcast (3, 1, 7) plus the direct one make four, so indexes 2 and 3
  // both belong to interface 7. A wrong count must stop the test before the indexing below.
  ASSERT_EQ(sends.size(), 4u);
  EXPECT_EQ(sends[0].data, frame);
  EXPECT_EQ(sends[1].data, frame);
  for (const InterfaceSend* coded : {&sends[2], &sends[3]}) {
    EXPECT_EQ(coded->interface, 7u);
    EXPECT_EQ(coded->data.size(), frame.size() + 8);
    EXPECT_EQ(*ifac.at(7).verify(coded->data), frame);
  }
}

TEST(InterfaceSends, FailedCodeSkipsOnlyThatInterface) {
  const Bytes too_short = {0x00};
  std::map<InterfaceId, ifac::IfacConfig> ifac;
  ifac.emplace(1, access_code(16));
  // The capture has to exist before the planning call, which is what logs the warnings.
  common::log::ScopedCapture capture("warn");
  const std::vector<TransportAction> actions = {action::Broadcast{too_short, std::nullopt},
                                                action::SendOnInterface{1, too_short}};
  const auto sends = plan_interface_sends(actions, kInterfaces, ifac);
  EXPECT_EQ(sends, (std::vector<InterfaceSend>{{3, too_short, false}, {7, too_short, false}}));
  // One warning per attempt: the broadcast's copy for interface 1 and the direct send to it.
  EXPECT_EQ(capture.count(common::log::Level::Warn, "telvane_core::transport"), 2u);
  EXPECT_TRUE(capture.contains(common::log::Level::Warn, "telvane_core::transport",
                               "IFAC apply failed on iface iface:1: PacketTooShort"));
}

// Taking the actions' bytes changes nothing of what goes out: every send
// action still reaches only its interface, and an access-coded interface
// still gets its coded frame, never the bare bytes.
TEST(InterfaceSends, TakingTheActionsGivesTheSameSends) {
  const Bytes frame(30, 0x22);
  std::map<InterfaceId, ifac::IfacConfig> coded;
  coded.emplace(7, access_code(8));
  // Without codes this gives five sends: 7, then 1 and 7 from the broadcast that leaves out 3,
  // then 3, then 1; 99 adds none.
  const std::vector<TransportAction> actions = {
      action::SendOnInterface{7, frame}, action::Broadcast{frame, InterfaceId{3}},
      action::SendOnInterface{3, frame}, action::SendOnInterface{99, frame}, action::SendOnInterface{1, frame}};
  for (const auto& ifac : {std::map<InterfaceId, ifac::IfacConfig>{}, coded}) {
    // A fresh copy for each round keeps the original actions intact for the planning call and the
    // next round.
    std::vector<TransportAction> spent = actions;
    const auto taken = take_interface_sends(spent, kInterfaces, ifac);
    const auto planned = plan_interface_sends(actions, kInterfaces, ifac);
    ASSERT_EQ(taken.size(), planned.size());
    for (std::size_t i = 0; i < taken.size(); ++i) {
      EXPECT_EQ(taken[i].interface, planned[i].interface) << i;
      EXPECT_EQ(taken[i].high_priority, planned[i].high_priority) << i;
      if (ifac.contains(taken[i].interface)) {
        EXPECT_EQ(*ifac.at(taken[i].interface).verify(taken[i].data), frame) << i;
      } else {
        EXPECT_EQ(taken[i].data, frame) << i;
      }
    }
  }
}

}  // namespace interface_sends_test
