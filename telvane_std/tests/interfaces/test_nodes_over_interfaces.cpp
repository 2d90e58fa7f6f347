// Two whole nodes exchange a resource over each real interface kind on
// loopback.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "common/runtime.hpp"
#include "free_ports.hpp"
#include "interfaces/interface_test_support.hpp"
#include "interfaces/node_over_interfaces.hpp"
#include "telvane_std/interfaces/tcp.hpp"
#include "telvane_std/interfaces/udp.hpp"

namespace nodes_over_interfaces_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using node_over_interfaces::Bytes;
using node_over_interfaces::MeshNodes;
using telvane_std::interfaces::HandleQueue;
namespace tcpif = telvane_std::interfaces::tcp;

constexpr auto kBound = 20s;

// Several parts, bytes that need escaping in HDLC frames among them.
Bytes resource_data(std::size_t n) {
  Bytes out(n);
  // Multiplying by 31 alone repeats every 256 bytes, so the i >> 9 term moves the pattern on by
  // one per 512 bytes: i = 1 gives 31, i = 513 gives 32. A part put back at the wrong offset
  // therefore shows up as a difference.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i % 7 == 0 ? 0x7E : (i * 31 + (i >> 9)));
  return out;
}

using test_ports::free_tcp_port;

// Owns the runtimes of a test. Objects local to a test body, the mesh among them, are destroyed
// before TearDown runs, so they go while the runtimes still exist. A test may shut one down
// earlier itself; TearDown then calls shutdown() on it a second time.
class NodesOverInterfaces : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto& runtime : runtimes_) runtime->shutdown();
  }
  std::shared_ptr<common::Runtime> runtime() {
    runtimes_.push_back(interface_test_support::small_runtime());
    return runtimes_.back();
  }
  std::vector<std::shared_ptr<common::Runtime>> runtimes_;
  // Accepted connections take their ids from this counter. Both server starts share it, so
  // numbering goes on across the restart, and starting at 100 keeps it clear of the client's fixed
  // id 1.
  std::shared_ptr<std::atomic<std::uint64_t>> next_id_ = std::make_shared<std::atomic<std::uint64_t>>(100);
};

TEST_F(NodesOverInterfaces, TcpServerAndClientCarryResourcesAcrossAServerRestart) {
  auto client_runtime = runtime();
  MeshNodes mesh(client_runtime);
  const std::uint16_t port = free_tcp_port();
  const auto listen = tcpif::parse_listen_address("127.0.0.1", port);
  ASSERT_TRUE(listen);

  // Starts a server node on a runtime of its own, so that shutting the
  // runtime down stops the node with its listener and connections.
  const auto start_server_node = [&](std::shared_ptr<common::Runtime> server_runtime) {
    const std::size_t node = mesh.add_node(server_runtime);
    auto queue = std::make_shared<HandleQueue>(server_runtime->executor(), 32);
    auto started = tcpif::start_server(*server_runtime, *listen, next_id_, queue, 64, std::nullopt, std::nullopt);
    // Not an ASSERT_, because that returns without a value and this lambda has to return the
    // node's index.
    EXPECT_TRUE(started) << (started ? "" : started.error().message());
    mesh.attach_arrivals(node, queue);
    return node;
  };

  // Kept in a variable because the test shuts this runtime down midway. The client runs on another
  // runtime and so outlives the server.
  auto first_server_runtime = runtime();
  const std::size_t server = start_server_node(first_server_runtime);
  const std::size_t client = mesh.add_node();
  tcpif::TcpClientConfig config;
  config.name = "tcp_client_1";
  config.id = 1;
  config.target = *listen;
  config.reconnect_interval = 50ms;
  config.buffer_size = 64;
  mesh.attach(client, tcpif::spawn_client(*client_runtime, config));

  const Bytes data = resource_data(20'000);
  EXPECT_TRUE(mesh.transfer_resource(client, server, data, kBound));
  EXPECT_TRUE(mesh.transfer_resource(server, client, resource_data(3000), kBound));

  // The server's process ends; a new one listens on the same port, and the
  // client's same interface reaches it.
  first_server_runtime->shutdown();
  // The old runtime must be down first, or its listener would still hold the port.
  const std::size_t restarted = start_server_node(runtime());
  // An interface on the new node means that the client has dialled again. The transfer starts only
  // then, so its time is not spent on reconnecting.
  ASSERT_TRUE(MeshNodes::wait_until([&] { return mesh.interface_count(restarted) == 1; }, kBound));
  EXPECT_TRUE(mesh.transfer_resource(client, restarted, data, kBound));
  // Reconnecting reuses the attached handle; a second interface here would mean the client had
  // been added anew.
  EXPECT_EQ(mesh.interface_count(client), 1u);
}

TEST_F(NodesOverInterfaces, UdpInterfacesPointedAtEachOtherCarryResources) {
  auto shared_runtime = runtime();
  MeshNodes mesh(shared_runtime);
  const std::size_t a = mesh.add_node();
  const std::size_t b = mesh.add_node();
  asio::io_context io;
  using asio::ip::udp;
  // Port 0 lets the kernel choose. Both probes are open at once, so the two ports differ; the
  // endpoints are read before closing, and the closing frees the ports for the interfaces.
  udp::socket probe_a(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  udp::socket probe_b(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto at_a = probe_a.local_endpoint();
  const auto at_b = probe_b.local_endpoint();
  probe_a.close();
  probe_b.close();
  // The two calls take the same endpoints in opposite order, which makes each interface the
  // other's peer. Id and name may be equal because each handle goes to a different node.
  auto udp_a = telvane_std::interfaces::udp::start(*shared_runtime, 0, "udp_0", at_a, at_b);
  auto udp_b = telvane_std::interfaces::udp::start(*shared_runtime, 0, "udp_0", at_b, at_a);
  ASSERT_TRUE(udp_a && udp_b);
  mesh.attach(a, std::move(*udp_a));
  mesh.attach(b, std::move(*udp_b));
  EXPECT_TRUE(mesh.transfer_resource(a, b, resource_data(20'000), kBound));
  EXPECT_TRUE(mesh.transfer_resource(b, a, resource_data(5'000), kBound));
}

}  // namespace nodes_over_interfaces_test
