#pragma once

// KISS framing (FEND 0xC0 around each frame, the command byte first, data
// bytes 0xC0 and 0xDB escaped as DB DC and DB DD) and the command frames of
// the LoRaNode device protocol, plus the decoder that cuts a serial byte
// stream back into frames.
//
// The builders are pure. A KissDecoder holds the state of one stream and is
// not thread-safe; each serial line owns one.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace telvane_core::loranode {

inline constexpr std::uint8_t kFend = 0xC0;
inline constexpr std::uint8_t kFesc = 0xDB;
inline constexpr std::uint8_t kTfend = 0xDC;
inline constexpr std::uint8_t kTfesc = 0xDD;

// LoRaNode command bytes.
inline constexpr std::uint8_t kCmdData = 0x00;
inline constexpr std::uint8_t kCmdFrequency = 0x01;
inline constexpr std::uint8_t kCmdBandwidth = 0x02;
inline constexpr std::uint8_t kCmdTxPower = 0x03;
inline constexpr std::uint8_t kCmdSpreadingFactor = 0x04;
inline constexpr std::uint8_t kCmdCodingRate = 0x05;
inline constexpr std::uint8_t kCmdRadioState = 0x06;
inline constexpr std::uint8_t kCmdDetect = 0x08;
inline constexpr std::uint8_t kCmdLeave = 0x0A;
inline constexpr std::uint8_t kCmdShortTermAirtimeLock = 0x0B;
inline constexpr std::uint8_t kCmdLongTermAirtimeLock = 0x0C;

// Writes one frame into `out`, which it clears first: FEND, the command byte
// as it is, the escaped data, FEND. Reusing `out` saves an allocation per
// frame on a busy line.
void kiss_frame(std::uint8_t command, std::span<const std::uint8_t> data, std::vector<std::uint8_t>& out);
// The same frame in a new buffer.
std::vector<std::uint8_t> kiss_command(std::uint8_t command, std::span<const std::uint8_t> data);

// One mesh packet for the radio to transmit.
std::vector<std::uint8_t> kiss_data_frame(std::span<const std::uint8_t> packet);
std::vector<std::uint8_t> cmd_frequency(std::uint32_t frequency_hz);
std::vector<std::uint8_t> cmd_bandwidth(std::uint32_t bandwidth_hz);
std::vector<std::uint8_t> cmd_tx_power(std::uint8_t tx_power_dbm);
std::vector<std::uint8_t> cmd_spreading_factor(std::uint8_t spreading_factor);
std::vector<std::uint8_t> cmd_coding_rate(std::uint8_t coding_rate);
std::vector<std::uint8_t> cmd_radio_state(bool on);
// The host gives up control of the device.
std::vector<std::uint8_t> cmd_leave();
// Airtime limits, short term and long term.
std::vector<std::uint8_t> cmd_st_alock(std::uint16_t limit);
std::vector<std::uint8_t> cmd_lt_alock(std::uint16_t limit);
// The detect request followed by the firmware-version, platform and MCU
// queries, sharing their FEND bytes: C0 08 73 C0 50 00 C0 48 00 C0 49 00 C0.
std::vector<std::uint8_t> detect_request();

struct KissFrame {
  std::uint8_t command = 0;
  std::vector<std::uint8_t> data;

  bool operator==(const KissFrame&) const = default;
};

class KissDecoder {
 public:
  // Frames longer than `max_frame_length` data bytes are cut to that length;
  // the decoder never holds more.
  explicit KissDecoder(std::size_t max_frame_length);

  // The frames that `bytes` complete, in arrival order. State carries over
  // between calls, so a frame may arrive in any number of pieces. Bytes
  // outside frames and frames without a command byte are dropped.
  std::vector<KissFrame> feed(std::span<const std::uint8_t> bytes);

 private:
  std::size_t max_frame_length_;
  std::vector<std::uint8_t> buffer_;
  bool in_frame_ = false;
  bool have_command_ = false;
  bool escape_ = false;
  std::uint8_t command_ = 0;
};

}  // namespace telvane_core::loranode
