// Drivers started with the entries that need a device or another program:
// a serial radio and a LoRaNode radio on pseudo-terminals, auto-discovery
// between two network namespaces, and a node that joins a running shared
// instance instead of starting its own interfaces.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/log.hpp"
#include "free_ports.hpp"
#include "interfaces/interface_test_support.hpp"
#include "interfaces/namespace_pair.hpp"
#include "interfaces/pty_pair.hpp"
#include "interfaces/radio_emulator.hpp"
#include "telvane_core/destination/destination.hpp"
#include "telvane_std/driver/driver.hpp"
#include "telvane_std/interfaces/hdlc.hpp"
#include "telvane_std/interfaces/interface_handle.hpp"
#include "telvane_std/interfaces/serial.hpp"
#include "temp_folder.hpp"

namespace telvane_std::driver {
namespace {

using interface_test_support::eventually;
using telvane_core::Bytes;
using telvane_core::DestinationHash;
using telvane_core::identity::Identity;
using namespace std::chrono_literals;
using telvane_std::testing::TempFolder;

Bytes framed(const Bytes& packet) {
  Bytes out;
  interfaces::hdlc::frame(packet, out);
  return out;
}

// An entry for a radio on `port` at 868 MHz, 125 kHz, SF 7, CR 5.
config::InterfaceConfig radio_entry(std::string type, const std::string& port) {
  config::InterfaceConfig entry;
  entry.type = std::move(type);
  entry.port = port;
  entry.frequency = 868'000'000;
  entry.bandwidth = 125000;
  entry.spreading_factor = 7;
  entry.coding_rate = 5;
  return entry;
}

// A driver with the one entry, started; nothing (and a failure) when it does not start.
std::optional<Driver> started_with(const config::InterfaceConfig& entry, const std::filesystem::path& storage) {
  auto built = builder::NodeBuilder().storage_path(storage).add_interface(entry).build();
  if (!built) {
    ADD_FAILURE() << built.error().message();
    return std::nullopt;
  }
  if (auto started = built->start(); !started) {
    ADD_FAILURE() << started.error().message();
    return std::nullopt;
  }
  return std::move(*built);
}

// Reads the serial radio's settings from `device` and acknowledges them,
// which lets data through; false when they do not come or the
// acknowledgement is not taken.
bool acknowledge_radio_settings(telvane_std_tests::PtyPair& device, const common::log::ScopedCapture& log) {
  if (device.read_until([](const Bytes& b) { return std::count(b.begin(), b.end(), 0x7E) >= 2; }, 5s).empty())
    return false;
  device.write(framed(Bytes{0xA4, 0xA4, 0x01}));
  return eventually(
      [&] {
        return log.contains(common::log::Level::Info, "telvane_std::interfaces::serial", "radio config ACK received");
      },
      5s);
}

std::uint64_t rebroadcast_window(Driver& driver) {
  std::uint64_t window = 0;
  driver.with_node([&](auto& n) { window = n.transport().rebroadcast_window(); });
  return window;
}

// A serial entry with radio settings starts its interface under the entry's
// name, and the radio's airtime reaches the node, whose rebroadcast window
// follows it; what the device sends reaches the node once the radio has
// acknowledged its settings.
TEST(DriverEntries, SerialRadioEntryRunsAndItsAirtimeReachesTheNode) {
  common::log::ScopedCapture log("telvane_std::interfaces::serial=info");
  TempFolder dir;
  telvane_std_tests::PtyPair device;
  config::InterfaceConfig entry = radio_entry("SerialInterface", device.path());
  entry.spreading_factor = 9;  // slow enough that three airtimes pass the 500 ms floor
  auto running = started_with(entry, dir.path());
  ASSERT_TRUE(running);
  Driver& driver = *running;

  const interfaces::AirtimeCredit radio(interfaces::serial::kAirtimeReferenceLength, 125000, 9, 5);
  const std::uint64_t airtime = radio.airtime_of(interfaces::serial::kAirtimeReferenceLength);
  ASSERT_GT(3 * airtime, 500u);
  ASSERT_TRUE(eventually([&] { return rebroadcast_window(driver) == 3 * airtime; }, 5s))
      << rebroadcast_window(driver) << " against " << 3 * airtime;
  std::string label;
  driver.with_node([&](auto& n) { label = n.transport().label(0); });
  EXPECT_EQ(label, "serial_0");

  // The radio's settings go out first; the acknowledgement lets data through.
  ASSERT_TRUE(acknowledge_radio_settings(device, log));
  const auto before = driver.counters().packets_in;
  device.write(framed(Bytes(30, 0x42)));
  EXPECT_TRUE(eventually([&] { return driver.counters().packets_in > before; }, 5s));
  driver.shutdown();
}

// A send for an interface whose retry queue waits for airtime is offered
// all the same, once the queue has had its turn: a short packet the budget
// admits goes out while a packet longer than the whole budget stays queued.
TEST(DriverEntries, ASendIsOfferedPastAQueueThatWaitsForAirtime) {
  common::log::ScopedCapture log("telvane_std::interfaces::serial=info");
  TempFolder dir;
  telvane_std_tests::PtyPair device;
  const config::InterfaceConfig entry = radio_entry("SerialInterface", device.path());
  const interfaces::AirtimeCredit radio(interfaces::serial::kAirtimeReferenceLength, 125000, 7, 5);
  constexpr std::uint32_t kTooLong = 4000;
  // The budget holds three reference airtimes at most.
  ASSERT_GT(radio.airtime_of(kTooLong), 3 * radio.airtime_of(interfaces::serial::kAirtimeReferenceLength));
  auto running = started_with(entry, dir.path());
  ASSERT_TRUE(running);
  Driver& driver = *running;
  ASSERT_TRUE(acknowledge_radio_settings(device, log));

  telvane_core::node::NodeOutput first;
  first.actions.push_back(telvane_core::transport::action::SendOnInterface{0, Bytes(kTooLong, 0x11)});
  ASSERT_TRUE(driver.submit(std::move(first)));
  ASSERT_TRUE(eventually([&] { return driver.counters().retry_queued == 1; }, 5s));
  const Bytes marker(24, 0x5A);
  telvane_core::node::NodeOutput second;
  second.actions.push_back(telvane_core::transport::action::SendOnInterface{0, marker});
  ASSERT_TRUE(driver.submit(std::move(second)));
  const auto carries_marker = [&](const Bytes& b) {
    return std::search(b.begin(), b.end(), marker.begin(), marker.end()) != b.end();
  };
  EXPECT_TRUE(carries_marker(device.read_until(carries_marker, 5s))) << "the short packet waited behind the queue";
  EXPECT_EQ(driver.counters().retry_queued, 1u);
  driver.shutdown();
}

DestinationHash announce_new_destination(Driver& driver);

// A LoRaNode entry brings its radio up with the entry's settings; packets
// then go both ways between the device and the node.
TEST(DriverEntries, LoRaNodeEntryConfiguresTheRadioAndCarriesPackets) {
  namespace kiss = telvane_core::loranode;
  common::log::ScopedCapture log("telvane_std::interfaces::loranode=info");
  TempFolder dir;
  telvane_std_tests::RadioEmulator radio;
  config::InterfaceConfig entry = radio_entry("LoRaNodeInterface", radio.path());
  entry.tx_power = 14;
  auto running = started_with(entry, dir.path());
  ASSERT_TRUE(running);
  Driver& driver = *running;
  ASSERT_TRUE(eventually(
      [&] { return log.contains(common::log::Level::Info, "telvane_std::interfaces::loranode", "configured (FW"); },
      15s));
  EXPECT_TRUE(log.contains(common::log::Level::Info, "telvane_std::interfaces::loranode", "txp=14 dBm"));
  std::string label;
  driver.with_node([&](auto& n) { label = n.transport().label(0); });
  EXPECT_EQ(label, "loranode_0");

  const auto before = driver.counters().packets_in;
  radio.send(kiss::kCmdData, Bytes(30, 0x42));
  EXPECT_TRUE(eventually([&] { return driver.counters().packets_in > before; }, 5s));
  // An announce leaves on the radio, after its jitter.
  const auto data_before = radio.count(kiss::kCmdData);
  (void)announce_new_destination(driver);
  EXPECT_TRUE(eventually([&] { return radio.count(kiss::kCmdData) > data_before; }, 5s));
  driver.shutdown();
}

// Two drivers with an AutoInterface entry, each in a network namespace of
// its own joined by a link: they find each other, each holds the peer's
// interface, and an announce crosses.
TEST(DriverEntries, AutoInterfaceEntriesFindEachOtherAcrossALink) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  telvane_std_tests::NamespacePair pair;
  if (!pair.ok()) GTEST_SKIP() << "cannot make network namespaces here: `" << pair.failed_step() << "` failed";
  TempFolder dir;
  std::vector<Driver> drivers;
  for (const std::string& ns : {pair.a(), pair.b()}) {
    auto runtime = telvane_std_tests::runtime_in(ns);
    ASSERT_TRUE(runtime);
    auto built = builder::NodeBuilder()
                     .storage_path(dir.path() / ns)
                     .runtime(runtime)
                     .add_auto_interface("drivertest", "link", std::nullopt, std::nullopt, 29716, 42671, false)
                     .build();
    ASSERT_TRUE(built) << built.error().message();
    auto started = built->start();
    ASSERT_TRUE(started) << started.error().message();
    drivers.push_back(std::move(*built));
  }
  ASSERT_TRUE(eventually([&] { return drivers[0].interface_count() == 1 && drivers[1].interface_count() == 1; }, 15s));
  const DestinationHash dest = announce_new_destination(drivers[1]);
  EXPECT_TRUE(eventually([&] { return drivers[0].path_to(dest).has_value(); }, 10s));
  for (auto& driver : drivers) driver.shutdown();
}

DestinationHash announce_new_destination(Driver& driver) {
  telvane_core::OsRandomSource random;
  const std::array<std::string, 1> aspects{"joined"};
  auto dest = telvane_core::destination::Destination::create(Identity::generate(random),
                                                             telvane_core::destination::Direction::In,
                                                             telvane_core::packet::DestinationType::Single,
                                                             "drivertest", aspects);
  const DestinationHash hash = dest->hash();
  driver.register_destination(std::move(*dest));
  EXPECT_TRUE(driver.announce(hash, std::nullopt));
  return hash;
}

bool port_listens(std::uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

// A node started as a client of a running shared instance starts none of its
// own entries: its one interface is the connection to the instance, which the
// instance sees as a local client; what the client announces, the instance
// learns. Joining an instance that does not run fails the start.
TEST(DriverEntries, SharedInstanceClientJoinsTheRunningInstanceInsteadOfItsEntries) {
  TempFolder dir;
  const std::string name = "drvjoin-" + std::to_string(::getpid());
  auto served = builder::NodeBuilder().storage_path(dir.path() / "instance").shared_instance_server(name).build();
  ASSERT_TRUE(served);
  Driver instance = std::move(*served);
  ASSERT_TRUE(instance.start());

  const std::uint16_t port = test_ports::free_tcp_port();
  auto joined = builder::NodeBuilder()
                    .storage_path(dir.path() / "client")
                    .add_tcp_server_interface("127.0.0.1", port)
                    .shared_instance_client(name)
                    .build();
  ASSERT_TRUE(joined);
  Driver client = std::move(*joined);
  auto started = client.start();
  ASSERT_TRUE(started) << started.error().message();
  ASSERT_TRUE(eventually([&] { return client.interface_count() == 1 && instance.interface_count() == 1; }, 5s));
  EXPECT_FALSE(port_listens(port));

  const DestinationHash dest = announce_new_destination(client);
  EXPECT_TRUE(eventually([&] { return instance.path_to(dest).has_value(); }, 10s));
  client.shutdown();
  instance.shutdown();

  auto lonely = builder::NodeBuilder()
                    .storage_path(dir.path() / "lonely")
                    .shared_instance_client(name + "-not-running")
                    .build();
  ASSERT_TRUE(lonely);
  EXPECT_FALSE(lonely->start());
}

}  // namespace
}  // namespace telvane_std::driver
