#include <gtest/gtest.h>

#include <cstdint>
#include <random>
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

// Frames are scanned sixteen bytes at a time, then eight: flag and escape
// bytes at every offset of a block, packets of every length around three
// blocks (a tail of each width after them), frames
// appended one after another into one buffer, and the stream cut at every
// point must all give back the same packets.
TEST(Hdlc, PacketsOfEveryShapeSurviveAppendedFramingAndAnySplit) {
  std::mt19937 random(7);
  std::vector<Bytes> packets;
  for (std::size_t length = 1; length <= 56; ++length) {
    for (const std::uint8_t special : {std::uint8_t{0x7E}, std::uint8_t{0x7D}}) {
      for (std::size_t at = 0; at < length; at += 3) {
        Bytes packet(length);
        for (auto& b : packet) b = static_cast<std::uint8_t>(random() % 0x70);  // no special by chance
        packet[at] = special;
        packets.push_back(packet);
      }
    }
    Bytes plain(length, 0x41);
    packets.push_back(plain);
  }
  Bytes stream;
  for (const auto& packet : packets) telvane_std::interfaces::hdlc::append_frame(packet, stream);
  for (const std::size_t cut : {std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{9}, std::size_t{16},
                                std::size_t{17}, stream.size()}) {
    Deframer deframer(100);
    std::vector<Bytes> got;
    for (std::size_t from = 0; from < stream.size(); from += cut) {
      const std::size_t n = std::min(cut, stream.size() - from);
      for (auto& p : deframer.feed(std::span<const std::uint8_t>(stream.data() + from, n))) got.push_back(p);
    }
    EXPECT_EQ(got, packets) << "chunks of " << cut;
  }
}

}  // namespace
