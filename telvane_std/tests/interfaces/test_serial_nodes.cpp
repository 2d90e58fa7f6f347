// Two whole nodes exchange resources over a serial line: two pseudo-terminal
// pairs joined like a null-modem cable, a serial interface on each end.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>

#include "common/runtime.hpp"
#include "interfaces/node_over_interfaces.hpp"
#include "interfaces/pty_pair.hpp"
#include "telvane_std/interfaces/serial.hpp"

namespace serial_nodes_test {

using namespace std::chrono_literals;
using node_over_interfaces::Bytes;
using node_over_interfaces::MeshNodes;
namespace serial = telvane_std::interfaces::serial;

TEST(SerialNodes, ResourcesCrossANullModemLineBothWays) {
  common::RuntimeOptions options;
  options.worker_threads = 2;
  options.blocking_threads = 2;
  options.shutdown_grace = 2000ms;
  auto runtime = common::Runtime::create(options);
  telvane_std_tests::PtyPair end_a;
  telvane_std_tests::PtyPair end_b;
  telvane_std_tests::PtyBridge cable(end_a, end_b);
  {
    MeshNodes mesh(runtime);
    const std::size_t a = mesh.add_node();
    const std::size_t b = mesh.add_node();
    for (auto [node, path] : {std::pair{a, end_a.path()}, std::pair{b, end_b.path()}}) {
      serial::SerialConfig config;
      config.name = "serial_0";
      config.port = path;
      config.speed = 115200;
      auto handle = serial::spawn(*runtime, std::move(config));
      ASSERT_TRUE(handle.has_value()) << handle.error().message();
      mesh.attach(node, std::move(*handle));
    }
    // Several parts, with flag and escape bytes for the line's framing.
    Bytes data(12'000);
    for (std::size_t i = 0; i < data.size(); ++i)
      data[i] = static_cast<std::uint8_t>(i % 5 == 0 ? 0x7E : i % 5 == 1 ? 0x7D : i * 13);
    EXPECT_TRUE(mesh.transfer_resource(a, b, data, 30s));
    data.resize(3'000);
    EXPECT_TRUE(mesh.transfer_resource(b, a, data, 30s));
  }
  runtime->shutdown();
}

}  // namespace serial_nodes_test
