/*
 * Tests KISS framing in both directions: the builders that wrap a command and its data between
 * 0xC0 bytes, and the decoder that turns a byte stream back into frames. Inside the data, 0xC0 is
 * sent as DB DC and 0xDB as DB DD. The decoder keeps its state between feeds, so each independent
 * stream gets a new one.
 */
#include <gtest/gtest.h>

#include <vector>

#include "telvane_core/loranode/kiss.hpp"

namespace loranode_kiss_test {

using namespace telvane_core::loranode;
using Bytes = std::vector<std::uint8_t>;

TEST(KissFrames, EscapesAndCommandFrames) {
  EXPECT_EQ(kiss_command(0x00, Bytes{0xC0, 0xDB}), (Bytes{0xC0, 0x00, 0xDB, 0xDC, 0xDB, 0xDD, 0xC0}));
  // The command byte is never escaped; other data bytes pass as they are.
  EXPECT_EQ(kiss_command(0xC0, Bytes{0x01, 0xDC, 0xDD}), (Bytes{0xC0, 0xC0, 0x01, 0xDC, 0xDD, 0xC0}));
  // An empty payload still produces a frame with its command byte.
  EXPECT_EQ(kiss_data_frame(Bytes{}), (Bytes{0xC0, 0x00, 0xC0}));

  struct Case {
    const char* name;
    Bytes built;
    Bytes expected;
  };
  // Multi-byte values go out high byte first: 125000 is 0x0001E848. The lock value 0xDBC0 needs
  // both of its bytes escaped. The detect request is four commands in one buffer, with a single
  // 0xC0 between neighbours.
  const Case cases[] = {
      {"frequency", cmd_frequency(868100000), {0xC0, 0x01, 0x33, 0xBE, 0x27, 0xA0, 0xC0}},
      {"bandwidth", cmd_bandwidth(125000), {0xC0, 0x02, 0x00, 0x01, 0xE8, 0x48, 0xC0}},
      {"tx power", cmd_tx_power(17), {0xC0, 0x03, 0x11, 0xC0}},
      {"spreading factor", cmd_spreading_factor(8), {0xC0, 0x04, 0x08, 0xC0}},
      {"coding rate", cmd_coding_rate(5), {0xC0, 0x05, 0x05, 0xC0}},
      {"radio on", cmd_radio_state(true), {0xC0, 0x06, 0x01, 0xC0}},
      {"radio off", cmd_radio_state(false), {0xC0, 0x06, 0x00, 0xC0}},
      {"leave", cmd_leave(), {0xC0, 0x0A, 0xFF, 0xC0}},
      {"short-term lock", cmd_st_alock(0x0102), {0xC0, 0x0B, 0x01, 0x02, 0xC0}},
      {"long-term lock", cmd_lt_alock(0xDBC0), {0xC0, 0x0C, 0xDB, 0xDD, 0xDB, 0xDC, 0xC0}},
      {"detect", detect_request(), {0xC0, 0x08, 0x73, 0xC0, 0x50, 0x00, 0xC0, 0x48, 0x00, 0xC0, 0x49, 0x00, 0xC0}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.built, c.expected) << c.name;
}

TEST(KissFrames, FrameIntoReusedBuffer) {
  // The buffer starts out longer than the frame, so leftover or appended bytes would show: its old
  // contents must be replaced.
  Bytes out = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  kiss_frame(0x00, Bytes{0x42}, out);
  EXPECT_EQ(out, (Bytes{0xC0, 0x00, 0x42, 0xC0}));
}

TEST(KissDecoder, EscapedFrameInAnyPieces) {
  const Bytes stream = {0xC0, 0x00, 0xDB, 0xDC, 0x01, 0xC0};
  const std::vector<KissFrame> expected = {{0x00, {0xC0, 0x01}}};
  // Covers every cut, including an empty first or second piece. At 3 the cut falls between DB and
  // DC, so the decoder must remember a pending escape across calls.
  for (std::size_t split = 0; split <= stream.size(); ++split) {
    KissDecoder decoder(500);
    auto frames = decoder.feed(std::span(stream).first(split));
    const auto rest = decoder.feed(std::span(stream).subspan(split));
    frames.insert(frames.end(), rest.begin(), rest.end());
    EXPECT_EQ(frames, expected) << "split at " << split;
  }
  // One byte at a time.
  KissDecoder decoder(500);
  std::vector<KissFrame> frames;
  for (const std::uint8_t b : stream) {
    auto got = decoder.feed(Bytes{b});
    frames.insert(frames.end(), got.begin(), got.end());
  }
  EXPECT_EQ(frames, expected);
}

TEST(KissDecoder, StreamShapes) {
  struct Case {
    const char* name;
    Bytes stream;
    std::vector<KissFrame> expected;
  };
  // One 0xC0 may close a frame and open the next, while an empty gap yields no frame. A 0xC0 also
  // cancels a pending escape, so the DC that follows in the next frame is plain data. An escape
  // before any other byte passes that byte through.
  const Case cases[] = {
      {"lone FENDs", {0xC0, 0xC0}, {}},
      {"shared FEND", {0xC0, 0x00, 0x01, 0xC0, 0x00, 0x02, 0xC0}, {{0x00, {0x01}}, {0x00, {0x02}}}},
      {"bytes before the first FEND", {0x11, 0x22, 0xC0, 0x05, 0x07, 0xC0}, {{0x05, {0x07}}}},
      {"command only", {0xC0, 0x06, 0xC0}, {{0x06, {}}}},
      {"unfinished frame", {0xC0, 0x00, 0x01, 0x02}, {}},
      {"escape of another byte", {0xC0, 0x00, 0xDB, 0x41, 0xC0}, {{0x00, {0x41}}}},
      {"escape cut by FEND", {0xC0, 0x00, 0xDB, 0xC0, 0x00, 0xDC, 0xC0}, {{0x00, {}}, {0x00, {0xDC}}}},
      {"detect replies", detect_request(), {{0x08, {0x73}}, {0x50, {0x00}}, {0x48, {0x00}}, {0x49, {0x00}}}},
  };
  for (const Case& c : cases) {
    KissDecoder decoder(500);
    EXPECT_EQ(decoder.feed(c.stream), c.expected) << c.name;
  }
}

TEST(KissDecoder, OverlongFramesAreCut) {
  // The limit of 3 counts data bytes, not the command. Excess bytes are dropped, the shortened
  // frame is still delivered, and the next one is unaffected.
  KissDecoder decoder(3);
  EXPECT_EQ(decoder.feed(Bytes{0xC0, 0x00, 1, 2, 3, 4, 5, 0xC0, 0x00, 9, 0xC0}),
            (std::vector<KissFrame>{{0x00, {1, 2, 3}}, {0x00, {9}}}));
}

TEST(KissDecoder, WhatIsFramedDecodesBack) {
  // Holds each byte value once, so both escaped values occur; the decoder limit is well above 256
  // and cuts nothing.
  Bytes payload(256);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i);
  KissDecoder decoder(1000);
  EXPECT_EQ(decoder.feed(kiss_data_frame(payload)), (std::vector<KissFrame>{{0x00, payload}}));
}

}  // namespace loranode_kiss_test
