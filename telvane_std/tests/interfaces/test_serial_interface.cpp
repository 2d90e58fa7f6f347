/*
 * Runs the serial interface against pseudo-terminals, with the test playing the device on the
 * controller side. Bytes written to the device come back as packets from the handle, and packets
 * sent on the handle are read back as HDLC frames. The interface works on the fixture's runtime
 * while the test thread waits, so captured log messages serve as the signals between steps. A
 * capture has to exist before the interface is spawned, and rewording a log message can break a
 * test. The last tests need no device: they check refused settings and the parsing of line
 * parameters.
 */
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "common/log.hpp"
#include "common/runtime.hpp"
#include "interfaces/interface_waits.hpp"
#include "interfaces/pty_pair.hpp"
#include "telvane_std/interfaces/hdlc.hpp"
#include "telvane_std/interfaces/serial.hpp"
#include "telvane_std/interfaces/tcp.hpp"
#include "temp_folder.hpp"

namespace serial_interface_test {

namespace asio = boost::asio;
namespace serial = telvane_std::interfaces::serial;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using telvane_std::interfaces::Bytes;
using telvane_std::interfaces::InterfaceHandle;
using telvane_std_tests::contains_bytes;
using telvane_std_tests::DeviceLink;
using telvane_std_tests::PtyPair;

constexpr auto kBound = telvane_std_tests::kWaitBound;
// Log target of the interface. The filter strings given to ScopedCapture repeat it and must change
// with it.
constexpr std::string_view kLog = "telvane_std::interfaces::serial";
using telvane_std_tests::eventually;

// Appends to an empty buffer, so the result is one frame with its flags and escapes: 10 7E 20
// becomes 7E 10 7D 5E 20 7E.
Bytes framed(const Bytes& packet) {
  Bytes out;
  telvane_std::interfaces::hdlc::frame(packet, out);
  return out;
}

// A frame the device side sees complete: everything up to a closing flag after an opening one.
bool has_frame(const Bytes& bytes) {
  // Counting flags is enough because a 0x7E inside the payload travels escaped as 7D 5E.
  return std::count(bytes.begin(), bytes.end(), telvane_std::interfaces::hdlc::FLAG) >= 2;
}

class SerialInterface : public telvane_std_tests::InterfaceRuntimeTest {
 protected:
  serial::SerialConfig config(std::string port) {
    serial::SerialConfig c;
    c.name = "serial_4";
    c.id = 4;
    c.port = std::move(port);
    c.buffer = 8;
    // Short times, so that tests which wait for a retry, a silence or a missing answer finish
    // quickly. The handshake test lengthens the ack window for itself.
    c.timing.reconnect_delay = 20ms;
    c.timing.frame_timeout = 100ms;
    c.timing.ack_window = 150ms;
    return c;
  }
  InterfaceHandle spawn(serial::SerialConfig c) { return started(serial::spawn(*runtime_, std::move(c))); }
  Bytes receive(InterfaceHandle& handle) {
    auto packet = runtime_->block_on(telvane_std_tests::receive_within(handle, kBound));
    // Throwing fails the test at once and keeps an ended interface distinct from an empty packet.
    if (!packet) throw std::runtime_error("interface ended instead of delivering");
    return std::move(*packet);
  }
  // Waits for the log message rather than is_online(), which is also true while the port is lost
  // and being reopened.
  void wait_online(common::log::ScopedCapture& log) {
    ASSERT_TRUE(eventually([&] { return log.contains(common::log::Level::Info, kLog, "online on"); }));
  }
};

TEST_F(SerialInterface, MovesFramesBothWaysAndDropsWhatIsNotAFrame) {
  common::log::ScopedCapture log("telvane_std::interfaces::serial=trace");
  PtyPair device;
  InterfaceHandle handle = spawn(config(device.path()));
  EXPECT_EQ(handle.hw_mtu(), serial::kSerialHwMtu);
  EXPECT_TRUE(handle.is_online());
  EXPECT_EQ(handle.ready_at_ms(500, 77), 77u);  // no radio: no airtime budget
  wait_online(log);

  // Garbage before the first flag, an empty frame, then two packets in one write.
  Bytes stream = {0x01, 0x02, 0x7E, 0x7E};
  for (const Bytes& p : {Bytes{0x41, 0x7E}, Bytes{0x7D, 0x42}}) {
    const Bytes f = framed(p);
    stream.insert(stream.end(), f.begin(), f.end());
  }
  device.write(stream);
  EXPECT_EQ(receive(handle), (Bytes{0x41, 0x7E}));
  EXPECT_EQ(receive(handle), (Bytes{0x7D, 0x42}));
  // Two packets of two bytes each. The garbage, flags and escapes of the stream are not counted.
  EXPECT_TRUE(eventually([&] { return handle.counters()->rx_bytes.load() == 4; }));  // payload bytes

  const Bytes down = {0x10, 0x7E, 0x20};
  ASSERT_TRUE(handle.send(down).has_value());
  const Bytes written = device.read_until(has_frame, kBound);
  EXPECT_EQ(written, framed(down));
  // Unlike the receive counter, this one counts framed bytes: 3 of payload, 1 for the escape and 2
  // flags make 6.
  EXPECT_TRUE(eventually([&] { return handle.counters()->tx_bytes.load() == framed(down).size(); }));

  // A frame longer than the hardware MTU is dropped; the line goes on.
  Bytes huge = {0x7E};
  // 0x55 needs no escape, so the payload is exactly one byte over the limit.
  huge.insert(huge.end(), serial::kSerialHwMtu + 1, 0x55);
  huge.push_back(0x7E);
  const Bytes next = framed(Bytes{0x43});
  huge.insert(huge.end(), next.begin(), next.end());
  device.write(huge);
  // Packets arrive in order, so getting 43 first shows that the long frame was not delivered.
  EXPECT_EQ(receive(handle), (Bytes{0x43}));
}

TEST_F(SerialInterface, PartialFrameIsForgottenAfterSilence) {
  common::log::ScopedCapture log("telvane_std::interfaces::serial=trace");
  PtyPair device;
  InterfaceHandle handle = spawn(config(device.path()));
  wait_online(log);
  device.write(Bytes{0x7E, 0x61, 0x62});
  // The rest may be written only after the timeout has been logged; earlier bytes would still join
  // the open frame.
  ASSERT_TRUE(eventually([&] { return log.contains(common::log::Level::Trace, kLog, "frame timeout"); }));
  // Without the timeout these bytes would end the old frame as 61 62 63.
  device.write(Bytes{0x63, 0x7E, 0x64, 0x7E});
  // 63 now lies outside a frame and is skipped, the next 7E opens a new one, and 64 is its whole
  // content.
  EXPECT_EQ(receive(handle), (Bytes{0x64}));
}

// The modem answers the radio configuration; its frame carries the settings.
TEST_F(SerialInterface, RadioHandshakeSendsSettingsAndAcceptsSplitAck) {
  common::log::ScopedCapture log("telvane_std::interfaces::serial=debug");
  PtyPair device;
  auto c = config(device.path());
  // Long enough that no second attempt goes out while the test reads the first frame and writes
  // the ACK in pieces.
  c.timing.ack_window = 5s;
  // Slow enough that one reference packet spends minutes on the air.
  c.radio = serial::SerialRadioConfig{868'100'000, 7800, 12, 8, -3, false};
  InterfaceHandle handle = spawn(std::move(c));

  const Bytes frame = device.read_until(has_frame, kBound);
  telvane_std::interfaces::hdlc::Deframer deframer(600);
  const auto messages = deframer.feed(frame);
  ASSERT_EQ(messages.size(), 1u);
  // After A4 A4 come big-endian numbers: 33 BE 27 A0 is 868100000 and 00 00 1E 78 is 7800.
  // Spreading factor 12 and coding rate 8 follow, then FD, which is -3 in two's complement.
  const Bytes expected = {0xA4, 0xA4, 0x33, 0xBE, 0x27, 0xA0, 0x00, 0x00, 0x1E, 0x78, 12, 8, 0xFD, 0x00, 0x18, 0, 0};
  EXPECT_EQ(messages[0], expected);

  // Not an ACK (one byte too many), then the ACK split across two writes.
  device.write(framed(Bytes{0xA4, 0xA4, 0x01, 0x00}));
  // Opening flag and the first two bytes only. With the later 01 7E the line has carried 7E A4 A4
  // 01 7E, so the interface must keep its partial frame between reads.
  device.write(Bytes{0x7E, 0xA4, 0xA4});
  ASSERT_TRUE(eventually([&] { return log.count(common::log::Level::Info, kLog) >= 2; }));
  device.write(Bytes{0x01, 0x7E});
  ASSERT_TRUE(eventually([&] { return log.contains(common::log::Level::Info, kLog, "radio config ACK received"); }));
  EXPECT_EQ(log.count(common::log::Level::Error, kLog), 0u);

  // Bytes of the handshake never reach the node; data after it does.
  device.write(framed(Bytes{0x99}));
  // Had either handshake answer been passed on, it would have arrived before 99.
  EXPECT_EQ(receive(handle), (Bytes{0x99}));

  // The airtime budget admits three reference packets at once, not a fourth.
  const Bytes reference(serial::kAirtimeReferenceLength, 0x11);
  int admitted = 0;
  // The outgoing queue holds 8 packets, so the refusal of the fourth comes from the airtime budget
  // and not from a full queue. The slow radio settings keep the budget from refilling noticeably
  // during the loop.
  for (int i = 0; i < 4; ++i) admitted += handle.send(reference).has_value() ? 1 : 0;
  EXPECT_EQ(admitted, 3);
  EXPECT_GT(handle.ready_at_ms(serial::kAirtimeReferenceLength, 0), 60'000u);
}

// A missing ACK is not fatal: after the last attempt the interface logs the failure and carries
// packets as usual.
TEST_F(SerialInterface, SilentModemGetsThreeAttemptsThenTheLineRunsAnyway) {
  common::log::ScopedCapture log("telvane_std::interfaces::serial=debug");
  PtyPair device;
  auto c = config(device.path());
  c.radio = serial::SerialRadioConfig{868'000'000};
  InterfaceHandle handle = spawn(std::move(c));
  ASSERT_TRUE(eventually([&] { return log.contains(common::log::Level::Warn, kLog, "not acknowledged"); }));
  EXPECT_EQ(log.count(common::log::Level::Error, kLog), 1u);
  std::size_t attempts = 0;
  for (const auto& event : log.events())
    if (event.message.find("sending radio config (attempt") != std::string::npos) ++attempts;
  EXPECT_EQ(attempts, 3u);
  // The defaults went out: bandwidth 125000, SF 7, CR 5, 17 dBm, CSMA on.
  const Bytes sent = device.read_until([](const Bytes& b) { return b.size() >= 3 * 19; }, kBound);
  EXPECT_TRUE(contains_bytes(sent, Bytes{0x00, 0x01, 0xE8, 0x48, 7, 5, 17, 0x00, 0x18, 1, 0}));

  device.write(framed(Bytes{0x5A}));
  EXPECT_EQ(receive(handle), (Bytes{0x5A}));
}

TEST_F(SerialInterface, LostLineIsReopenedAndQueuedPacketsGoOut) {
  common::log::ScopedCapture log("telvane_std::interfaces::serial=debug");
  telvane_std::testing::TempFolder folder;
  // Each pseudo-terminal has a path of its own. The link gives the interface one lasting path that
  // can be pointed at another device, like a device node that comes back.
  DeviceLink link(folder.path() / "ttyMESH");
  auto first = std::make_unique<PtyPair>();
  link.point_at(first->path());
  auto notices = std::make_shared<telvane_std::interfaces::tcp::ReconnectQueue>(runtime_->executor(), 4);
  auto c = config(link.path());
  c.reconnect_tx = notices;
  InterfaceHandle handle = spawn(std::move(c));
  wait_online(log);
  EXPECT_EQ(notices->try_pop(), std::nullopt);  // the first open is no reconnect

  // The device goes; the next open finds nothing until it comes back.
  first->close_controller();
  ASSERT_TRUE(eventually([&] { return log.contains(common::log::Level::Warn, kLog, "port lost"); }));
  // The link still points at the closed device, so reopening fails. Sending only after this
  // message keeps the packet from being written into the dying line.
  ASSERT_TRUE(eventually([&] { return log.contains(common::log::Level::Warn, kLog, "failed"); }));
  const Bytes waiting = {0x31, 0x32};
  ASSERT_TRUE(handle.send(waiting).has_value());
  // Online here means that packets are still accepted and queued, not that the port is open.
  EXPECT_TRUE(handle.is_online());

  PtyPair second;
  link.point_at(second.path());
  EXPECT_EQ(second.read_until(has_frame, kBound), framed(waiting));
  // The notice carries the interface's id, 4 from config(). Each poll takes an entry out of the
  // queue.
  EXPECT_TRUE(eventually([&] { return notices->try_pop() == std::optional<std::uint64_t>(4); }));
}

TEST_F(SerialInterface, DroppedHandleEndsTheTask) {
  common::log::ScopedCapture log("telvane_std::interfaces::serial=debug");
  PtyPair device;
  {
    InterfaceHandle handle = spawn(config(device.path()));
    // The handle is dropped only once the line is open, so the test covers ending a running loop.
    wait_online(log);
  }
  EXPECT_TRUE(eventually([&] { return log.contains(common::log::Level::Debug, kLog, "event loop shut down"); }));
  // Dropping the handle must not be taken for a lost line, which would start the reopening.
  EXPECT_FALSE(log.contains(common::log::Level::Info, kLog, "reconnecting"));
}

TEST_F(SerialInterface, SettingsNoInterfaceCanUseAreRefused) {
  struct Case {
    const char* what;
    std::function<void(serial::SerialConfig&)> change;
    const char* text;
  };
  // Each case spoils one setting of an otherwise usable configuration. 5'000'000'000 exceeds
  // 4'294'967'295, the largest value the four-byte frequency field can carry.
  const Case cases[] = {
      {"zero buffer", [](auto& c) { c.buffer = 0; }, "buffer_size must be at least 1"},
      {"zero bandwidth",
       [](auto& c) {
         c.radio = serial::SerialRadioConfig{868'000'000, 0};
       },
       "invalid bandwidth"},
      {"frequency beyond 32 bits", [](auto& c) { c.radio = serial::SerialRadioConfig{5'000'000'000}; },
       "frequency out of range"},
      {"spreading factor 13",
       [](auto& c) {
         c.radio = serial::SerialRadioConfig{868'000'000, 125000, 13};
       },
       "spreading factor out of range"},
      {"power 40 dBm",
       [](auto& c) {
         c.radio = serial::SerialRadioConfig{868'000'000, 125000, 7, 5, 40};
       },
       "TX power out of range"},
  };
  for (const Case& test : cases) {
    // A fresh configuration per case, so that no change carries over to the next one.
    auto c = config("/nonexistent");
    test.change(c);
    auto refused = serial::spawn(*runtime_, std::move(c));
    ASSERT_FALSE(refused.has_value()) << test.what;
    EXPECT_NE(refused.error().message().find(test.text), std::string::npos)
        << test.what << ": " << refused.error().message();
  }
}

// Case does not matter and a single letter will do. Unknown values are not errors but fall back:
// "mark" to no parity, 9 data bits to eight, 3 stop bits to one.
TEST(SerialLineWords, ParityDataAndStopBits) {
  EXPECT_EQ(serial::parity_from("EVEN"), serial::Parity::Even);
  EXPECT_EQ(serial::parity_from("e"), serial::Parity::Even);
  EXPECT_EQ(serial::parity_from("Odd"), serial::Parity::Odd);
  EXPECT_EQ(serial::parity_from("mark"), serial::Parity::None);
  EXPECT_EQ(serial::data_bits_from(7), serial::DataBits::Seven);
  EXPECT_EQ(serial::data_bits_from(9), serial::DataBits::Eight);
  EXPECT_EQ(serial::stop_bits_from(2), serial::StopBits::Two);
  EXPECT_EQ(serial::stop_bits_from(3), serial::StopBits::One);
}

}  // namespace serial_interface_test
