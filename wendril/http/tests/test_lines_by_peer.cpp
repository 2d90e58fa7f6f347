// Which refusals of a peer are told at their level: one a second per peer,
// whatever others do, and a bound on the peers told at once.
#include <gtest/gtest.h>

#include <string>

#include "lines_by_peer.hpp"

namespace {

using wendril::http::LinesByPeer;
using namespace std::chrono_literals;

TEST(LinesByPeer, EachPeerIsToldAtMostOnceASecond) {
  LinesByPeer lines(4);
  const LinesByPeer::Clock::time_point t0{};
  EXPECT_TRUE(lines.admit("key alice", t0));
  EXPECT_FALSE(lines.admit("key alice", t0 + 999ms));
  EXPECT_TRUE(lines.admit("key bob", t0 + 999ms)) << "another peer's line is its own";
  EXPECT_TRUE(lines.admit("key alice", t0 + 1000ms));
  EXPECT_FALSE(lines.admit("key alice", t0 + 1500ms));
  EXPECT_FALSE(lines.admit("key bob", t0 + 1500ms));
  EXPECT_TRUE(lines.admit("key bob", t0 + 2000ms));
}

TEST(LinesByPeer, PeersPastTheBoundShareOneLineASecond) {
  LinesByPeer lines(3);
  const LinesByPeer::Clock::time_point t0{};
  for (int n = 0; n < 3; ++n) EXPECT_TRUE(lines.admit("key " + std::to_string(n), t0)) << n;
  // A herd of names within the second: one line for all of them.
  EXPECT_TRUE(lines.admit("key 3", t0 + 1ms));
  for (int n = 4; n < 100; ++n) EXPECT_FALSE(lines.admit("key " + std::to_string(n), t0 + 2ms)) << n;
  EXPECT_FALSE(lines.admit("key 0", t0 + 3ms)) << "a peer told keeps its own second";
  // Once the second is over, those told before make room for new names.
  EXPECT_TRUE(lines.admit("key 100", t0 + 1000ms));
  EXPECT_TRUE(lines.admit("key 101", t0 + 1000ms));
  EXPECT_TRUE(lines.admit("key 0", t0 + 1000ms));
  EXPECT_TRUE(lines.admit("key 102", t0 + 1001ms)) << "the names past the bound, in their next second";
  EXPECT_FALSE(lines.admit("key 103", t0 + 1002ms));
}

}  // namespace
