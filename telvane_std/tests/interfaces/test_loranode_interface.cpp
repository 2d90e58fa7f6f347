/*
 * Runs the LoRaNode interface against an emulated device and compares the KISS bytes it writes
 * with exact sequences. Tests enter either through spawn, which starts a whole interface and
 * returns its handle, or through configure, which returns the outcome of detecting and setting up
 * the device. The emulator answers as its Behaviour says, records what reaches it and sends frames
 * on demand. A spawned interface works in the background, so the tests wait for its log lines or
 * for recorded frames before they go on.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "common/log.hpp"
#include "common/runtime.hpp"
#include "interfaces/interface_waits.hpp"
#include "interfaces/pty_pair.hpp"
#include "interfaces/radio_emulator.hpp"
#include "telvane_core/loranode/kiss.hpp"
#include "telvane_std/interfaces/loranode.hpp"
#include "telvane_std/interfaces/tcp.hpp"

namespace loranode_interface_test {

namespace loranode = telvane_std::interfaces::loranode;
namespace kiss = telvane_core::loranode;
using namespace std::chrono_literals;
using telvane_std::interfaces::Bytes;
using telvane_std::interfaces::InterfaceHandle;
using telvane_std_tests::contains_bytes;
using telvane_std_tests::eventually;
using telvane_std_tests::Behaviour;
using telvane_std_tests::PtyPair;
using telvane_std_tests::RadioEmulator;

// The log checks look lines up under this target; the capture filters spell the same name, so the
// two must change together.
constexpr std::string_view kLog = "telvane_std::interfaces::loranode";

loranode::LoRaNodeTiming quick_timing() {
  loranode::LoRaNodeTiming t;
  t.settle = 5ms;
  // This window and verify_window must leave the emulator time to answer, on a loaded machine too;
  // the other waits can be nearly nothing.
  t.detect_window = 150ms;
  t.after_config = 5ms;
  t.verify_window = 150ms;
  t.after_check = 5ms;
  t.reconnect_delay = 20ms;
  // Long enough that no heartbeat falls into a test and adds traffic; the heartbeat test sets its
  // own 30 ms.
  t.heartbeat = 300s;
  return t;
}

loranode::RadioConfig radio_868() {
  loranode::RadioConfig radio;
  // In Hz. As four bytes, high byte first, this is 33 BC A1 00, the form in which the tests below
  // expect it on the wire.
  radio.frequency = 868'000'000;
  radio.bandwidth = 125000;
  radio.tx_power = 17;
  radio.spreading_factor = 7;
  radio.coding_rate = 5;
  return radio;
}

class LoRaNodeInterface : public telvane_std_tests::InterfaceRuntimeTest {
 protected:
  loranode::LoRaNodeConfig config(std::string port) {
    loranode::LoRaNodeConfig c;
    c.name = "loranode_2";
    // The reconnect notice carries this id, so the test that pops one expects 2.
    c.id = 2;
    c.port = std::move(port);
    c.buffer = 8;
    c.radio = radio_868();
    c.timing = quick_timing();
    return c;
  }
  InterfaceHandle spawn(loranode::LoRaNodeConfig c) { return started(loranode::spawn(*runtime_, std::move(c))); }
  tl::expected<loranode::Configured, loranode::LoRaNodeError> configure(const std::string& port,
                                                                        loranode::RadioConfig radio) {
    // Returns the outcome of the setup itself, so a test can read the exact error without going
    // through an interface and its log.
    return runtime_->block_on(loranode::configure(port, radio, quick_timing(), runtime_));
  }
};

TEST_F(LoRaNodeInterface, ConfiguresTheRadioThenCarriesPacketsBothWays) {
  // Created before the interface starts, so no early line is missed, and destroyed after the
  // handle.
  common::log::ScopedCapture log("telvane_std::interfaces::loranode=debug");
  RadioEmulator radio;
  InterfaceHandle handle = spawn(config(radio.path()));
  EXPECT_EQ(handle.hw_mtu(), loranode::kLoRaNodeHwMtu);
  EXPECT_FALSE(handle.links_end_with_connection());  // its peers hear nothing of the device coming back
  // Spreading factor 7 at 125000 Hz with coding rate 5: 7 * 125000 * 4 / 5 / 128 = 5468.75, cut to
  // 5468.
  EXPECT_EQ(handle.bitrate(), std::optional<std::uint32_t>(5468));
  EXPECT_EQ(handle.ready_at_ms(500, 9), 9u);
  ASSERT_TRUE(eventually([&] { return log.contains(common::log::Level::Info, kLog, "configured (FW 1.60"); }));
  EXPECT_TRUE(log.contains(common::log::Level::Info, kLog, "sending 30 config bytes"));
  EXPECT_TRUE(log.contains(common::log::Level::Debug, kLog, "jitter_max=1462ms"));
  // Six frames, each with its own pair of C0 delimiters: frequency and bandwidth take 7 bytes
  // each, the four one-byte settings 4 each, so 7 + 7 + 16 = 30, the number in the log line.
  const Bytes expected_config = {0xC0, 0x01, 0x33, 0xBC, 0xA1, 0x00, 0xC0, 0xC0, 0x02, 0x00,
                                 0x01, 0xE8, 0x48, 0xC0, 0xC0, 0x03, 0x11, 0xC0, 0xC0, 0x04,
                                 0x07, 0xC0, 0xC0, 0x05, 0x05, 0xC0, 0xC0, 0x06, 0x01, 0xC0};
  // Here a single C0 ends one frame and begins the next, unlike in the configuration, where two
  // stand side by side.
  const Bytes detect = {0xC0, 0x08, 0x73, 0xC0, 0x50, 0x00, 0xC0, 0x48, 0x00, 0xC0, 0x49, 0x00, 0xC0};
  EXPECT_TRUE(contains_bytes(radio.raw(), detect));
  EXPECT_TRUE(contains_bytes(radio.raw(), expected_config));

  // From the air, with bytes that KISS escapes.
  const Bytes heard = {0xC0, 0x01, 0xDB, 0x02};
  radio.send(kiss::kCmdData, heard);
  auto packet = runtime_->block_on(telvane_std_tests::receive_within(handle, telvane_std_tests::kWaitBound));
  ASSERT_TRUE(packet.has_value());
  EXPECT_EQ(*packet, heard);
  // Only the 4 payload bytes count: neither the escapes added on the wire nor the device's earlier
  // replies are included.
  EXPECT_EQ(handle.counters()->rx_bytes.load(), heard.size());

  const Bytes sent = {0x10, 0xC0, 0x20};
  // A high-priority packet on an idle queue skips the random delay before sending, which could
  // otherwise last up to 1462 ms here.
  ASSERT_TRUE(handle.send_with_priority(sent, true).has_value());
  ASSERT_TRUE(eventually([&] { return radio.count(kiss::kCmdData) == 1; }));
  for (const auto& frame : radio.frames())
    if (frame.command == kiss::kCmdData) {
      EXPECT_EQ(frame.data, sent);
    }
  // Waited for, since the emulator can see the frame before the interface has counted it.
  EXPECT_TRUE(eventually([&] { return handle.counters()->tx_bytes.load() == sent.size(); }));
}

TEST_F(LoRaNodeInterface, ConfigurationOutcomes) {
  struct Case {
    const char* what;
    Behaviour behaviour;
    std::function<void(loranode::RadioConfig&)> change;
    std::optional<std::string> error;  // nothing: success
  };
  // Replaces the device's answer to one command and passes the others through, so exactly one
  // setting comes back wrong.
  const auto report = [](std::uint8_t command, Bytes payload) {
    return [command, payload](std::uint8_t c, const Bytes& d) { return c == command ? payload : d; };
  };
  const auto no_change = [](loranode::RadioConfig&) {};
  std::vector<Case> cases;
  cases.push_back({"detect answer only", {true, std::nullopt}, no_change, "device not detected"});
  cases.push_back({"silent", {false, std::nullopt}, no_change, "device not detected"});
  cases.push_back({"firmware 1.51", {true, Bytes{1, 51}}, no_change, "firmware 1.51 below minimum 1.52"});
  cases.push_back({"firmware 0.99", {true, Bytes{0, 99}}, no_change, "firmware 0.99 below minimum 1.52"});
  cases.push_back({"firmware 1.52", {true, Bytes{1, 52}}, no_change, std::nullopt});
  // The major number decides first: 2.0 passes although its minor number is below 52.
  cases.push_back({"firmware 2.0", {true, Bytes{2, 0}}, no_change, std::nullopt});
  // A version needs two bytes; a shorter report counts as no detection, not as an old firmware.
  cases.push_back({"one-byte firmware report", {true, Bytes{1}}, no_change, "device not detected"});
  // Silence about the settings is accepted; only an answer that contradicts a setting makes the
  // configuration fail.
  cases.push_back({"nothing confirmed", {true, Bytes{1, 60}, false}, no_change, std::nullopt});
  // The last byte 0x64 adds 100 Hz to the requested frequency, the largest difference still
  // accepted; 0x65 in the next case is one too many.
  cases.push_back({"frequency 100 Hz off",
                   {true, Bytes{1, 60}, true, report(0x01, {0x33, 0xBC, 0xA1, 0x64})},
                   no_change,
                   std::nullopt});
  cases.push_back({"frequency 101 Hz off",
                   {true, Bytes{1, 60}, true, report(0x01, {0x33, 0xBC, 0xA1, 0x65})},
                   no_change,
                   "radio config mismatch: frequency: requested 868000000 Hz, got 868000101 Hz"});
  cases.push_back({"spreading factor",
                   {true, Bytes{1, 60}, true, report(0x04, {8})},
                   no_change,
                   "radio config mismatch: sf: requested 7, got 8"});
  cases.push_back({"radio stays off",
                   {true, Bytes{1, 60}, true, report(0x06, {0})},
                   no_change,
                   "radio config mismatch: radio did not turn on"});
  cases.push_back({"zero bandwidth",
                   {},
                   [](loranode::RadioConfig& r) { r.bandwidth = 0; },
                   "radio config mismatch: invalid bandwidth"});
  for (Case& c : cases) {
    // A new device for each case, so that nothing recorded or set in one reaches the next.
    RadioEmulator radio(c.behaviour);
    loranode::RadioConfig settings = radio_868();
    c.change(settings);
    auto result = configure(radio.path(), settings);
    if (!c.error) {
      EXPECT_TRUE(result.has_value()) << c.what << ": " << (result ? "" : result.error().message());
      continue;
    }
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_EQ(result.error().message(), *c.error) << c.what;
  }

  RadioEmulator absent;
  auto missing = configure("/nonexistent/tty", radio_868());
  ASSERT_FALSE(missing.has_value());
  // A port that can't be opened has its own error kind, distinct from a device that doesn't
  // answer.
  EXPECT_TRUE(missing.error().is<loranode::loranode_error::SerialPort>());
}

TEST_F(LoRaNodeInterface, AirtimeLocksAreSentWhenConfigured) {
  RadioEmulator radio;
  loranode::RadioConfig settings = radio_868();
  // The limit is given in percent and kept in hundredths of a percent: 2.5 becomes 250, sent as 00
  // FA, and 1.0 becomes 100, sent as 00 64.
  settings.airtime_limit_short = loranode::airtime_limit_basis(2.5);
  settings.airtime_limit_long = loranode::airtime_limit_basis(1.0);
  ASSERT_TRUE(configure(radio.path(), settings).has_value());
  EXPECT_TRUE(contains_bytes(radio.raw(), Bytes{0xC0, 0x0B, 0x00, 0xFA, 0xC0, 0xC0, 0x0C, 0x00, 0x64, 0xC0}));
  // Values outside sixteen bits are clamped, not wrapped: 1000 percent would be 100000 and becomes
  // 65535, and a negative limit becomes 0.
  EXPECT_EQ(loranode::airtime_limit_basis(1000.0), 65535);
  EXPECT_EQ(loranode::airtime_limit_basis(-1.0), 0);
}

TEST_F(LoRaNodeInterface, DeviceErrorsEndTheConnectionOnlyWhenFatal) {
  common::log::ScopedCapture log("telvane_std::interfaces::loranode=debug");
  RadioEmulator radio;
  auto notices = std::make_shared<telvane_std::interfaces::tcp::ReconnectQueue>(runtime_->executor(), 4);
  auto c = config(radio.path());
  c.reconnect_tx = notices;
  InterfaceHandle handle = spawn(std::move(c));
  ASSERT_TRUE(eventually([&] { return log.contains(common::log::Level::Info, kLog, "configured"); }));

  radio.send(0x90, {0x03});  // EEPROM locked: logged only
  ASSERT_TRUE(eventually([&] { return log.contains(common::log::Level::Error, kLog, "EEPROM locked"); }));
  radio.send(kiss::kCmdData, {0x01});
  ASSERT_TRUE(runtime_->block_on(telvane_std_tests::receive_within(handle, telvane_std_tests::kWaitBound)).has_value());
  // Still the one detection from the start: the error led to no new setup, and the packet above
  // came over the same connection.
  EXPECT_EQ(radio.count(kiss::kCmdDetect), 1u);

  radio.send(0x90, {0x06});  // modem timeout: the connection ends, the radio is configured again
  ASSERT_TRUE(eventually([&] { return log.contains(common::log::Level::Warn, kLog, "disconnected"); }));
  ASSERT_TRUE(eventually([&] { return notices->try_pop() == std::optional<std::uint64_t>(2); }));
  // At least two, because coming back may take more than one attempt.
  EXPECT_GE(radio.count(kiss::kCmdDetect), 2u);
  // The same handle serves the new connection; its owner does not have to replace it.
  EXPECT_TRUE(handle.is_online());
}

TEST_F(LoRaNodeInterface, WithFlowControlTheDevicesReadyReportReleasesTheNextFrame) {
  common::log::ScopedCapture log("telvane_std::interfaces::loranode=debug");
  RadioEmulator radio;
  auto c = config(radio.path());
  c.flow_control = true;
  InterfaceHandle handle = spawn(std::move(c));
  ASSERT_TRUE(eventually([&] { return log.contains(common::log::Level::Info, kLog, "configured"); }));
  ASSERT_TRUE(handle.send_with_priority(Bytes{0x01}, true).has_value());
  ASSERT_TRUE(handle.send_with_priority(Bytes{0x02}, true).has_value());
  ASSERT_TRUE(eventually([&] { return radio.count(kiss::kCmdData) == 1; }));
  // An empty 0x0F frame is the ready report. Until it comes the second packet stays queued, even
  // when the gap between sends has passed.
  radio.send(0x0F, {});
  ASSERT_TRUE(eventually([&] { return radio.count(kiss::kCmdData) == 2; }));
  EXPECT_TRUE(log.contains(common::log::Level::Debug, kLog, "CMD_READY received"));
}

TEST_F(LoRaNodeInterface, HeartbeatIsAnswered) {
  common::log::ScopedCapture log("telvane_std::interfaces::loranode=debug");
  RadioEmulator radio;
  auto c = config(radio.path());
  c.timing.heartbeat = 30ms;
  InterfaceHandle handle = spawn(std::move(c));
  EXPECT_TRUE(eventually([&] { return log.contains(common::log::Level::Debug, kLog, "heartbeat OK"); }));
}

TEST_F(LoRaNodeInterface, NodeGoingAwaySaysGoodbyeAndStops) {
  common::log::ScopedCapture log("telvane_std::interfaces::loranode=debug");
  RadioEmulator radio;
  {
    // The handle lives only in this block; its destruction is how the interface learns that the
    // node has gone.
    InterfaceHandle handle = spawn(config(radio.path()));
    ASSERT_TRUE(eventually([&] { return log.contains(common::log::Level::Info, kLog, "configured"); }));
  }
  // Command 06, which the configuration sent with 1 to turn the radio on, now carries 0 and is
  // followed by command 0A.
  const Bytes goodbye = {0xC0, 0x06, 0x00, 0xC0, 0xC0, 0x0A, 0xFF, 0xC0};
  EXPECT_TRUE(eventually([&] { return contains_bytes(radio.raw(), goodbye); }));
  EXPECT_TRUE(eventually([&] { return log.contains(common::log::Level::Debug, kLog, "stopping reconnect"); }));
  // One detection in all: the deliberate end was not taken for a lost connection to be restored.
  EXPECT_EQ(radio.count(kiss::kCmdDetect), 1u);
}

TEST_F(LoRaNodeInterface, SettingsNoRadioTakesAreRefused) {
  auto c = config("/nonexistent");
  c.radio.spreading_factor = 4;
  auto refused = loranode::spawn(*runtime_, c);
  ASSERT_FALSE(refused.has_value());
  // The port doesn't exist either, yet the error names the spreading factor, so the settings are
  // checked before a port problem is reported.
  EXPECT_NE(refused.error().message().find("spreading factor out of range"), std::string::npos);
  c = config("/nonexistent");
  c.buffer = 0;
  EXPECT_FALSE(loranode::spawn(*runtime_, c).has_value());
}

}  // namespace loranode_interface_test
