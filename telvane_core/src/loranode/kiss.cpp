/*
 * Builds KISS frames for a radio modem and takes them apart again. The cmd_ functions turn a
 * setting into a big-endian payload, and kiss_frame adds the delimiters and escapes. KissDecoder
 * does the reverse and keeps its state between calls, so a frame may be split over several reads.
 */
#include "telvane_core/loranode/kiss.hpp"

#include <array>

namespace telvane_core::loranode {

namespace {

template <std::size_t N>
std::vector<std::uint8_t> kiss_with_big_endian(std::uint8_t command, std::uint64_t value) {
  std::array<std::uint8_t, N> data{};
  // Most significant byte first: with N = 2, 0x1234 becomes 12 34. Bytes above N are dropped.
  for (std::size_t i = 0; i < N; ++i) data[i] = static_cast<std::uint8_t>(value >> (8 * (N - 1 - i)));
  return kiss_command(command, data);
}

}  // namespace

void kiss_frame(std::uint8_t command, std::span<const std::uint8_t> data, std::vector<std::uint8_t>& out) {
  out.clear();
  // The worst case: every data byte escaped, plus two FENDs and the command.
  out.reserve(2 * data.size() + 3);
  out.push_back(kFend);
  out.push_back(command);
  for (const std::uint8_t b : data) {
    // A raw FEND in the data would end the frame early, and a raw FESC would swallow the byte
    // after it. The command byte is not escaped.
    if (b == kFend) {
      out.push_back(kFesc);
      out.push_back(kTfend);
    } else if (b == kFesc) {
      out.push_back(kFesc);
      out.push_back(kTfesc);
    } else {
      out.push_back(b);
    }
  }
  out.push_back(kFend);
}

std::vector<std::uint8_t> kiss_command(std::uint8_t command, std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> out;
  kiss_frame(command, data, out);
  return out;
}

std::vector<std::uint8_t> kiss_data_frame(std::span<const std::uint8_t> packet) {
  return kiss_command(kCmdData, packet);
}
std::vector<std::uint8_t> cmd_frequency(std::uint32_t frequency_hz) {
  return kiss_with_big_endian<4>(kCmdFrequency, frequency_hz);
}
std::vector<std::uint8_t> cmd_bandwidth(std::uint32_t bandwidth_hz) {
  return kiss_with_big_endian<4>(kCmdBandwidth, bandwidth_hz);
}
std::vector<std::uint8_t> cmd_tx_power(std::uint8_t tx_power_dbm) {
  return kiss_with_big_endian<1>(kCmdTxPower, tx_power_dbm);
}
std::vector<std::uint8_t> cmd_spreading_factor(std::uint8_t spreading_factor) {
  return kiss_with_big_endian<1>(kCmdSpreadingFactor, spreading_factor);
}
std::vector<std::uint8_t> cmd_coding_rate(std::uint8_t coding_rate) {
  return kiss_with_big_endian<1>(kCmdCodingRate, coding_rate);
}
std::vector<std::uint8_t> cmd_radio_state(bool on) { return kiss_with_big_endian<1>(kCmdRadioState, on ? 1 : 0); }
std::vector<std::uint8_t> cmd_leave() { return kiss_with_big_endian<1>(kCmdLeave, 0xFF); }
std::vector<std::uint8_t> cmd_st_alock(std::uint16_t limit) {
  return kiss_with_big_endian<2>(kCmdShortTermAirtimeLock, limit);
}
std::vector<std::uint8_t> cmd_lt_alock(std::uint16_t limit) {
  return kiss_with_big_endian<2>(kCmdLongTermAirtimeLock, limit);
}

std::vector<std::uint8_t> detect_request() {
  // Four commands in one write, with neighbouring frames sharing a FEND.
  return {kFend, kCmdDetect, 0x73, kFend, 0x50, 0x00, kFend, 0x48, 0x00, kFend, 0x49, 0x00, kFend};
}

KissDecoder::KissDecoder(std::size_t max_frame_length) : max_frame_length_(max_frame_length) {}

std::vector<KissFrame> KissDecoder::feed(std::span<const std::uint8_t> bytes) {
  std::vector<KissFrame> frames;
  for (const std::uint8_t b : bytes) {
    if (b == kFend) {
      // FENDs in a row carry no command and yield no frame.
      if (in_frame_ && have_command_) frames.push_back({command_, buffer_});
      // Every FEND opens the next frame, so frames may share one.
      in_frame_ = true;
      have_command_ = false;
      escape_ = false;
      buffer_.clear();
      continue;
    }
    // Bytes ahead of the first FEND belong to a frame whose start was not seen, so they are
    // skipped.
    if (!in_frame_) continue;
    if (!have_command_) {
      command_ = b;
      have_command_ = true;
      continue;
    }
    std::uint8_t value = b;
    // After FESC, a byte other than the two known codes is kept unchanged.
    if (escape_) {
      if (b == kTfend)
        value = kFend;
      else if (b == kTfesc)
        value = kFesc;
      escape_ = false;
    } else if (b == kFesc) {
      escape_ = true;
      continue;
    }
    // Bounds the memory one frame can take. Further bytes are dropped, and the frame is still
    // returned, cut to the limit.
    if (buffer_.size() < max_frame_length_) buffer_.push_back(value);
  }
  return frames;
}

}  // namespace telvane_core::loranode
