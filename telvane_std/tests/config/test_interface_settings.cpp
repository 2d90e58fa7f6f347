/*
 * Feeds hand-made config entries to the functions that turn them into interface settings and
 * checks the settings or the refusal text that comes back. The table-driven tests start each case
 * from a fresh entry, let a small lambda change it, and convert it, so no case sees another's
 * changes. The serial test instead grows one entry step by step, and its order of assignments
 * matters. No device is opened: the port paths are plain strings here.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "telvane_std/config/interface_settings.hpp"

namespace interface_settings_test {

using telvane_std::config::InterfaceConfig;
namespace config = telvane_std::config;

// An entry that loranode_settings accepts as it stands, so a case that changes one field is
// refused for that field alone. tx_power stays unset, which lets the valid case see the default of
// 0.
InterfaceConfig lora() {
  InterfaceConfig entry;
  entry.type = "LoRaNodeInterface";
  entry.port = "/dev/ttyACM0";
  entry.frequency = 868'000'000;
  entry.bandwidth = 125000;
  entry.spreading_factor = 7;
  entry.coding_rate = 5;
  return entry;
}

TEST(InterfaceSettings, AccessCodeSizeAndRefusal) {
  struct Case {
    const char* what;
    std::function<void(InterfaceConfig&)> change;
    std::optional<std::size_t> size;  // nothing: no code
    // Tells apart the two cases without a size: an entry with no name and passphrase converts
    // successfully to "no code", while a refused one yields an error.
    bool refused = false;
  };
  const Case cases[] = {
      {"no name, no passphrase", [](auto&) {}, std::nullopt},
      {"passphrase alone", [](auto& e) { e.passphrase = "secret"; }, 16},
      {"empty name counts", [](auto& e) { e.networkname = ""; }, 16},
      {"LoRaNode default",
       [](auto& e) {
         e.type = "LoRaNodeInterface";
         e.networkname = "mesh";
       },
       8},
      {"type in other case",
       [](auto& e) {
         // The shorter default of 8 hangs on the exact spelling of the type; this one falls back
         // to 16.
         e.type = "loranodeinterface";
         e.networkname = "mesh";
       },
       16},
      {"LoRaNode with size",
       [](auto& e) {
         e.type = "LoRaNodeInterface";
         e.networkname = "mesh";
         e.ifac_size = 32;
       },
       32},
      {"size 0",
       [](auto& e) {
         e.networkname = "mesh";
         e.ifac_size = 0;
       },
       std::nullopt, true},
      {"size 65",
       [](auto& e) {
         e.networkname = "mesh";
         e.ifac_size = 65;
       },
       std::nullopt, true},
  };
  for (const Case& c : cases) {
    InterfaceConfig entry;
    // Set before the change runs, so that a case can replace the type.
    entry.type = "TCPServerInterface";
    c.change(entry);
    auto settings = config::ifac_settings(entry);
    if (c.refused) {
      EXPECT_FALSE(settings.has_value()) << c.what;
      continue;
    }
    ASSERT_TRUE(settings.has_value()) << c.what << ": " << settings.error().message();
    // The result is nested: the outer layer is success or error, the inner one code or no code.
    // This must be an ASSERT, since the size check below dereferences the inner layer.
    ASSERT_EQ(settings->has_value(), c.size.has_value()) << c.what;
    if (c.size) {
      EXPECT_EQ((*settings)->size(), *c.size) << c.what;
    }
  }
  // The same name and passphrase give the same code, another passphrase another one.
  InterfaceConfig a;
  a.type = "UDPInterface";
  a.networkname = "mesh";
  a.passphrase = "one";
  InterfaceConfig b = a;
  b.passphrase = "two";
  const std::vector<std::uint8_t> packet = {0x00, 0x01, 0x02, 0x03, 0x04};
  // Each call derives the code anew, so equal output shows that it depends on the entry and not on
  // the call.
  const auto code_a = (*config::ifac_settings(a))->apply(packet);
  const auto code_a2 = (*config::ifac_settings(a))->apply(packet);
  const auto code_b = (*config::ifac_settings(b))->apply(packet);
  EXPECT_EQ(*code_a, *code_a2);
  EXPECT_NE(*code_a, *code_b);
}

TEST(InterfaceSettings, LoRaNodeEntryChecks) {
  struct Case {
    const char* what;
    std::function<void(InterfaceConfig&)> change;
    const char* refusal;  // nullptr: accepted
  };
  // Values that do not fit the target type (-1, 2^32) get a message quoting the number; values
  // that fit but break the radio's limits (40, 2^32-1) get the LoRaNodeInterface one.
  const Case cases[] = {
      {"valid", [](auto&) {}, nullptr},
      {"negative power", [](auto& e) { e.tx_power = -1; }, "tx_power -1 out of range (0-37)"},
      {"power 40", [](auto& e) { e.tx_power = 40; }, "LoRaNodeInterface: TX power out of range (0-37 dBm)"},
      {"frequency 2^32", [](auto& e) { e.frequency = 4294967296ull; }, "frequency 4294967296 exceeds u32 range"},
      {"frequency 2^32-1", [](auto& e) { e.frequency = 4294967295ull; },
       "LoRaNodeInterface: frequency out of range (137 MHz - 3 GHz)"},
      {"zero bandwidth", [](auto& e) { e.bandwidth = 0; }, "LoRaNodeInterface: invalid bandwidth"},
      {"no port", [](auto& e) { e.port.reset(); }, "LoRaNodeInterface requires port"},
  };
  for (const Case& c : cases) {
    InterfaceConfig entry = lora();
    c.change(entry);
    auto settings = config::loranode_settings(entry, 3);
    if (c.refusal == nullptr) {
      ASSERT_TRUE(settings.has_value()) << c.what << ": " << settings.error().message();
      EXPECT_EQ(settings->name, "loranode_3");
      EXPECT_EQ(settings->radio.tx_power, 0);
      EXPECT_EQ(settings->buffer, 64u);
      continue;
    }
    ASSERT_FALSE(settings.has_value()) << c.what;
    EXPECT_EQ(settings.error().message(), c.refusal) << c.what;
  }
  // Percent becomes hundredths of a percent, held within 16 bits: 1.5 gives 150, 700 would give
  // 70000 and stops at 65535, -3 stops at 0.
  for (const auto& [percent, basis] : {std::pair{1.5, 150}, {700.0, 65535}, {-3.0, 0}}) {
    InterfaceConfig entry = lora();
    entry.airtime_limit_short = percent;
    EXPECT_EQ(config::loranode_settings(entry, 0)->radio.airtime_limit_short, std::optional<std::uint16_t>(basis))
        << percent;
  }
}

TEST(InterfaceSettings, SerialDefaultsAndRadio) {
  InterfaceConfig entry;
  entry.type = "SerialInterface";
  EXPECT_EQ(config::serial_settings(entry, 1).error().message(), "SerialInterface requires port");
  entry.port = "/dev/ttyS0";
  auto plain = config::serial_settings(entry, 1);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->name, "serial_1");
  EXPECT_EQ(plain->speed, 9600u);
  EXPECT_EQ(plain->buffer, 64u);
  EXPECT_FALSE(plain->radio.has_value());
  // A frequency is what brings the radio part into being; the bandwidth, spreading factor, coding
  // rate and power checked below are defaults.
  entry.frequency = 868'100'000;
  entry.parity = "EVEN";
  // An unsupported count does not fail the entry: 9 ends up as eight data bits. Parity is accepted
  // in capitals.
  entry.databits = 9;
  auto radio = config::serial_settings(entry, 1);
  ASSERT_TRUE(radio->radio.has_value());
  EXPECT_EQ(radio->radio->bandwidth, 125000u);
  EXPECT_EQ(radio->radio->spreading_factor, 7);
  EXPECT_EQ(radio->radio->coding_rate, 5);
  EXPECT_EQ(radio->radio->tx_power, 17);
  EXPECT_TRUE(radio->radio->csma_enabled);
  EXPECT_EQ(radio->parity, telvane_std::interfaces::serial::Parity::Even);
  EXPECT_EQ(radio->data_bits, telvane_std::interfaces::serial::DataBits::Eight);
}

}  // namespace interface_settings_test
