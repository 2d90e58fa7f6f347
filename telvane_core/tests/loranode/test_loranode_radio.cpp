/*
 * Tests the LoRa radio helpers: time on air, validation of settings, and the binary form of a
 * serial radio configuration. The expected values are fixed numbers, texts and bytes, so a change
 * in rounding, check order or field order fails a test.
 */
#include <gtest/gtest.h>

#include <limits>

#include "telvane_core/loranode/radio.hpp"

namespace loranode_radio_test {

using namespace telvane_core::loranode;

TEST(LoraAirtime, WorkedExamples) {
  struct Case {
    std::uint32_t length;
    std::uint32_t bandwidth;
    std::uint8_t sf;
    std::uint8_t cr;
    std::uint64_t expected_ms;
  };
  // The first row by hand: a symbol at factor 7 and 125 kHz lasts 1.024 ms. The preamble takes
  // 12.25 symbols and the payload 8 + 4 * 5 = 28, so 40.25 symbols make 41.2 ms, rounded up to 42.
  // The empty packet at factor 12 has only 20.25 symbols of 32.768 ms, giving 664.
  const Case cases[] = {
      {10, 125000, 7, 5, 42},   {255, 125000, 12, 8, 14033}, {0, 125000, 11, 5, 332},
      {500, 125000, 7, 5, 759}, {10, 125000, 7, 4, 42},   // coding rate 4 counts as 5
      {10, 125000, 7, 0, 42},   {0, 125000, 12, 5, 664},  // no payload symbols beyond the 8
  };
  for (const Case& c : cases) {
    EXPECT_EQ(airtime_ms(c.length, c.bandwidth, c.sf, c.cr), c.expected_ms)
        << c.length << " bytes, bw " << c.bandwidth << ", sf " << int(c.sf) << ", cr " << int(c.cr);
  }
}

TEST(LoraAirtime, SettingsNoRadioTakesNeverFitABudget) {
  // Unusable settings return the largest value, not zero, so they cannot pass for a free
  // transmission.
  constexpr auto kNever = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(airtime_ms(10, 0, 7, 5), kNever);
  EXPECT_EQ(airtime_ms(10, 125000, 13, 5), kNever);
  EXPECT_EQ(airtime_ms(10, 125000, 255, 5), kNever);
  // The settings are valid here, only the length is extreme: its bit count does not fit 32 bits,
  // so the arithmetic has to be 64-bit.
  EXPECT_EQ(airtime_ms(std::numeric_limits<std::uint32_t>::max(), 7800, 12, 8), 3'608'652'147'736u);
}

TEST(RadioConfig, ChecksInOrderWithTheirTexts) {
  struct Case {
    std::uint32_t frequency;
    std::uint32_t bandwidth;
    std::uint8_t tx_power;
    std::uint8_t sf;
    std::uint8_t cr;
    const char* expected;  // nullptr: valid
  };
  // Accepted rows sit on the limits, and refused rows lie just outside them with one wrong field
  // each. The last two rows have several wrong fields and fix the order: frequency first, then
  // bandwidth.
  const Case cases[] = {
      {137000000, 125000, 17, 7, 5, nullptr},
      {3000000000u, 500000, 37, 12, 8, nullptr},
      {868000000, 7800, 0, 5, 5, nullptr},
      {136999999, 125000, 17, 7, 5, "frequency out of range (137 MHz - 3 GHz)"},
      {3000000001u, 125000, 17, 7, 5, "frequency out of range (137 MHz - 3 GHz)"},
      {868000000, 125001, 17, 7, 5, "invalid bandwidth"},
      {868000000, 0, 17, 7, 5, "invalid bandwidth"},
      {868000000, 125000, 38, 7, 5, "TX power out of range (0-37 dBm)"},
      {868000000, 125000, 17, 4, 5, "spreading factor out of range (5-12)"},
      {868000000, 125000, 17, 13, 5, "spreading factor out of range (5-12)"},
      {868000000, 125000, 17, 7, 4, "coding rate out of range (5-8)"},
      {868000000, 125000, 17, 7, 9, "coding rate out of range (5-8)"},
      // Every field wrong: the frequency is reported first.
      {1, 1, 99, 99, 99, "frequency out of range (137 MHz - 3 GHz)"},
      {868000000, 1, 99, 99, 99, "invalid bandwidth"},
  };
  for (const Case& c : cases) {
    const auto checked = validate_radio_config(c.frequency, c.bandwidth, c.tx_power, c.sf, c.cr);
    if (c.expected == nullptr) {
      // The streamed text is evaluated only if the expectation fails, so error() is not called on
      // a valid result.
      EXPECT_TRUE(checked.has_value()) << c.frequency << " " << checked.error().message();
    } else {
      ASSERT_FALSE(checked.has_value()) << c.expected;
      EXPECT_EQ(checked.error().message(), c.expected);
    }
  }
}

TEST(SerialRadioConfig, SeventeenBytesInOrder) {
  const SerialRadioConfig config{
      .frequency_hz = 868100000,  // 0x33BE27A0
      .bandwidth_hz = 125000,     // 0x0001E848
      .spreading_factor = 9,
      .coding_rate = 6,
      .tx_power_dbm = 14,
      .setting16 = 24,
      .setting8 = 1,
  };
  // Two 0xA4 bytes, then frequency and bandwidth in four bytes each, high byte first, then factor,
  // coding rate and power. The 16-bit setting follows as 00 18 for 24, then the 8-bit setting and
  // a closing zero. The small fields all differ, so swapping two would be noticed.
  const std::array<std::uint8_t, 17> expected = {0xA4, 0xA4, 0x33, 0xBE, 0x27, 0xA0, 0x00, 0x01, 0xE8,
                                                 0x48, 0x09, 0x06, 0x0E, 0x00, 0x18, 0x01, 0x00};
  EXPECT_EQ(encode_serial_radio_config(config), expected);
}

}  // namespace loranode_radio_test
