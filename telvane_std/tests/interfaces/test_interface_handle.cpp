// The handle's non-waiting paths, which the driver's loop uses for bursts:
// taking delivered packets without a wait, and handing over a packet
// without a copy.
#include <gtest/gtest.h>

#include "interfaces/channels.hpp"
#include "interfaces/interface_test_support.hpp"

namespace interface_handle_test {

using telvane_std::interfaces::Bytes;
using telvane_std::interfaces::InterfaceHandle;
using Polled = InterfaceHandle::Polled;
namespace detail = telvane_std::interfaces::detail;

TEST(InterfaceHandle, TryReceiveTakesWhatWasDeliveredThenTheEnd) {
  auto runtime = interface_test_support::small_runtime();
  auto made = detail::make_interface(runtime->executor(), {.name = "t", .id = 3}, 4, true);
  EXPECT_EQ(made.handle.try_receive().state, Polled::State::nothing_yet);
  ASSERT_TRUE(runtime->block_on(made.port.deliver(Bytes{1})));
  ASSERT_TRUE(runtime->block_on(made.port.deliver(Bytes{2, 2})));
  runtime->block_on(made.port.finish());
  const std::vector<std::pair<Polled::State, Bytes>> expected = {
      {Polled::State::packet, {1}}, {Polled::State::packet, {2, 2}}, {Polled::State::ended, {}},
      {Polled::State::ended, {}}};  // and it stays ended
  for (const auto& [state, packet] : expected) {
    const Polled polled = made.handle.try_receive();
    EXPECT_EQ(polled.state, state);
    EXPECT_EQ(polled.packet, packet);
  }
  EXPECT_FALSE(runtime->block_on(made.handle.receive()));
  runtime->shutdown();
}

TEST(InterfaceHandle, RefusedPacketIsLeftWithTheCaller) {
  auto runtime = interface_test_support::small_runtime();
  auto made = detail::make_interface(runtime->executor(), {.name = "t", .id = 3}, 1, true);
  Bytes first(40, 0x11);
  ASSERT_TRUE(made.handle.send_with_priority(std::move(first), true));
  Bytes second(40, 0x22);
  auto refused = made.handle.send_with_priority(std::move(second), true);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<telvane_std::interfaces::interface_error::BufferFull>());
  EXPECT_EQ(second, Bytes(40, 0x22));  // still there for the retry queue
  auto taken = made.port.try_next_outgoing();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->data, Bytes(40, 0x11));
  runtime->shutdown();
}

// Whether the task has ended is asked only of a packet the channel refused:
// both ways an interface ends answer Disconnected, never BufferFull, and
// leave the packet with the caller.
TEST(InterfaceHandle, PacketForAnEndedInterfaceIsRefusedAsDisconnected) {
  auto runtime = interface_test_support::small_runtime();
  for (const bool task_ended : {true, false}) {
    auto made = detail::make_interface(runtime->executor(), {.name = "t", .id = 3}, 4, true);
    if (task_ended) {
      auto port = std::move(made.port);  // the task's end stops the outgoing side
    } else {
      made.handle.close();
    }
    Bytes packet(40, 0x33);
    auto refused = made.handle.send_with_priority(std::move(packet), false);
    ASSERT_FALSE(refused) << task_ended;
    EXPECT_TRUE(refused.error().is<telvane_std::interfaces::interface_error::Disconnected>()) << task_ended;
    EXPECT_EQ(packet, Bytes(40, 0x33)) << task_ended;
  }
  runtime->shutdown();
}

}  // namespace interface_handle_test
