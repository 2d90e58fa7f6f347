#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "telvane_std/interfaces/hdlc.hpp"

namespace {

using telvane_std::interfaces::hdlc::Deframer;
using Bytes = std::vector<std::uint8_t>;

TEST(Hdlc, FramingEscapesFlagAndEscapeAndRoundTrips) {
  const Bytes packet = {0x01, 0x7E, 0x02, 0x7D, 0x03};
  Bytes framed;
  telvane_std::interfaces::hdlc::frame(packet, framed);
  EXPECT_EQ(framed, (Bytes{0x7E, 0x01, 0x7D, 0x5E, 0x02, 0x7D, 0x5D, 0x03, 0x7E}));
  Deframer deframer(1000);
  EXPECT_EQ(deframer.feed(framed), std::vector<Bytes>{packet});

  telvane_std::interfaces::hdlc::frame({}, framed);
  EXPECT_EQ(framed, (Bytes{0x7E, 0x7E}));
  EXPECT_TRUE(deframer.feed(framed).empty());
}

struct FeedCase {
  const char* what;
  std::vector<Bytes> chunks;
  std::vector<Bytes> packets;
};

TEST(Hdlc, DeframerTable) {
  const std::vector<FeedCase> cases = {
      {"bytes after a closing flag are dropped", {{0x7E, 0x41, 0x7E, 0x42, 0x7E}}, {{0x41}}},
      {"each frame with its own flags", {{0x7E, 0x41, 0x7E, 0x7E, 0x42, 0x7E}}, {{0x41}, {0x42}}},
      {"split between escape and escaped byte", {{0x7E, 0x41, 0x7D}, {0x5E, 0x42, 0x7E}}, {{0x41, 0x7E, 0x42}}},
      {"flags only", {{0x7E, 0x7E, 0x7E}}, {}},
      {"garbage before the first flag", {{0x11, 0x22, 0x7D, 0x7E, 0x43, 0x7E}}, {{0x43}}},
      {"garbage between frames", {{0x7E, 0x41, 0x7E, 0x99, 0x98, 0x7E, 0x42, 0x7E}}, {{0x41}, {0x42}}},
      {"one byte per call", {{0x7E}, {0x44}, {0x7D}, {0x5D}, {0x7E}}, {{0x44, 0x7D}}},
  };
  for (const auto& c : cases) {
    Deframer deframer(100);
    std::vector<Bytes> got;
    for (const auto& chunk : c.chunks)
      for (auto& p : deframer.feed(chunk)) got.push_back(p);
    EXPECT_EQ(got, c.packets) << c.what;
  }
}

TEST(Hdlc, FrameLongerThanTheLimitIsDroppedAndTheNextOneKept) {
  Deframer deframer(4);
  Bytes stream = {0x7E, 1, 2, 3, 4, 0x7E};                         // exactly the limit: kept
  stream.insert(stream.end(), {0x7E, 1, 2, 3, 4, 5, 6, 7, 0x7E});  // over it: dropped
  stream.insert(stream.end(), {0x7E, 9, 0x7E});
  // Its closing flag ends the dropped frame: bytes after it are no frame.
  stream.insert(stream.end(), {0x7E, 1, 2, 3, 4, 5, 0x7E, 0x33, 0x44, 0x7E, 8, 0x7E});
  const auto packets = deframer.feed(stream);
  EXPECT_EQ(packets, (std::vector<Bytes>{{1, 2, 3, 4}, {9}, {8}}));
  EXPECT_EQ(deframer.oversize_dropped(), 2u);
  // What the deframer holds never passes the limit, however long the frame.
  Bytes endless(10000, 0x55);
  endless.front() = 0x7E;
  EXPECT_TRUE(deframer.feed(endless).empty());
  EXPECT_LE(deframer.pending(), 4u);
}

}  // namespace
