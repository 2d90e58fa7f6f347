// The mesh transport at scale: a simulated mesh of 100 and of 1,000 nodes
// (random geometric graphs of the same mean degree) in which a fixed set of
// destinations announce, run until every node has a path to each of them;
// and the forwarding rate of one transport node.
//
// Reported counters: simulated milliseconds until every path is known, frames
// handled, CPU nanoseconds per frame inside the transport's inbound entry,
// CPU nanoseconds per simulated node-second, heap bytes held per path entry
// once every path is known (everything the announces made the nodes keep:
// path, announce cache, rate and packet-hash entries, divided by the paths),
// and the ratio of the 1,000-node to the 100-node cost per frame (measured in
// the same process, the smaller mesh being the floor).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "../telvane_std/tests/sim_network.hpp"

namespace {

using namespace sim_network;

struct MeshRun {
  bool converged = false;
  double converge_ms = 0;
  double frames = 0;
  double cpu_ns_per_frame = 0;
  double total_ns_per_frame = 0;
  double ns_per_node_second = 0;
  double heap_bytes_per_path = 0;
};

std::size_t heap_in_use() { return mallinfo2().uordblks; }

MeshRun run_mesh(std::size_t nodes, std::size_t announcers, std::uint64_t seed) {
  constexpr double kMeanDegree = 8.0;
  const double radius = std::sqrt(kMeanDegree / (std::numbers::pi * static_cast<double>(nodes)));
  Network net(seed);
  net.tick_interval_ms = 100;
  net.measure_incoming = true;
  for (std::size_t i = 0; i < nodes; ++i) net.add_node(i < announcers);
  SimRandom delays(seed + 1);
  for (auto [a, b] : random_geometric_graph(nodes, radius, seed + 2)) net.connect(a, b, 5 + delays.next() % 26);
  std::vector<std::size_t> announcing;
  const std::size_t heap_before = heap_in_use();
  const auto wall_start = std::chrono::steady_clock::now();
  const std::uint64_t start = net.now();
  for (std::size_t i = 0; i < announcers; ++i) {
    announcing.push_back(i);
    net.announce(i);
  }
  MeshRun run;
  // Checked every 100 simulated milliseconds, for ten simulated minutes at most.
  for (int step = 0; step < 6'000 && !run.converged; ++step) {
    net.run_for(100);
    run.converged = net.all_have_paths(announcing);
  }
  run.converge_ms = static_cast<double>(net.now() - start);
  const auto wall = std::chrono::steady_clock::now() - wall_start;
  run.frames = static_cast<double>(net.frames_handled);
  run.cpu_ns_per_frame = static_cast<double>(net.incoming_cpu.count()) / run.frames;
  run.total_ns_per_frame = static_cast<double>(std::chrono::nanoseconds(wall).count()) / run.frames;
  const double node_seconds = static_cast<double>(nodes) * run.converge_ms / 1000.0;
  run.ns_per_node_second = static_cast<double>(std::chrono::nanoseconds(wall).count()) / node_seconds;
  std::size_t paths = 0;
  for (std::size_t i = 0; i < nodes; ++i) paths += net.transport(i).storage().path_count();
  const std::size_t heap_after = heap_in_use();
  if (paths > 0 && heap_after > heap_before)
    run.heap_bytes_per_path = static_cast<double>(heap_after - heap_before) / static_cast<double>(paths);
  return run;
}

void report(benchmark::State& state, const char* prefix, const MeshRun& run) {
  const std::string p(prefix);
  state.counters[p + "_converged"] = run.converged ? 1 : 0;
  state.counters[p + "_converge_sim_ms"] = run.converge_ms;
  state.counters[p + "_frames"] = run.frames;
  state.counters[p + "_cpu_ns_per_frame"] = run.cpu_ns_per_frame;
  state.counters[p + "_all_ns_per_frame"] = run.total_ns_per_frame;
  state.counters[p + "_ns_per_node_sim_s"] = run.ns_per_node_second;
  state.counters[p + "_heap_bytes_per_path"] = run.heap_bytes_per_path;
}

// Twenty destinations announce in each mesh, so the tables a frame meets
// differ only by the mesh's size.
void BM_MeshDiscoveryScaling(benchmark::State& state) {
  MeshRun small;
  MeshRun large;
  for (auto _ : state) {
    small = run_mesh(100, 20, 41);
    large = run_mesh(1000, 20, 43);
  }
  report(state, "n100", small);
  report(state, "n1000", large);
  state.counters["cpu_per_frame_ratio"] = large.cpu_ns_per_frame / small.cpu_ns_per_frame;
  state.counters["all_per_frame_ratio"] = large.total_ns_per_frame / small.total_ns_per_frame;
}
BENCHMARK(BM_MeshDiscoveryScaling)->Iterations(1)->Unit(benchmark::kMillisecond);

// Data frames for one destination three hops away, arriving on one interface
// and relayed on another: header rewrite, path refresh, reverse entry.
void BM_ForwardThroughOneNode(benchmark::State& state) {
  SimRandom random(5);
  TransportConfig config;
  config.enable_transport = true;
  const SimWallClock wall_clock(std::make_shared<SimClock>());
  MemoryTransport relay(config, Identity::generate(random), MemoryStorage{}, wall_clock);
  DestinationHash dest;
  dest.bytes.fill(0x42);
  telvane_core::TransportId next_hop;
  next_hop.bytes.fill(0x24);
  telvane_core::transport::PathEntry path;
  path.expires_ms = kEpochMs + 3'600'000;
  path.interface_index = 2;
  path.hops = 3;
  path.next_hop = next_hop;
  relay.storage().insert_path(dest, path);
  packet::Packet data;
  data.destination_hash = dest;
  data.header_type = packet::HeaderType::Header2;
  data.transport_type = packet::TransportType::Transport;
  data.transport_id = relay.transport_id();
  data.data = packet::PacketData::heap(Bytes(200, 0x5A));
  Bytes frame = *data.pack();
  std::uint64_t counter = 0;
  std::uint64_t now = kEpochMs;
  for (auto _ : state) {
    // A distinct payload each time, so no frame is a duplicate.
    ++counter;
    for (std::size_t i = 0; i < 8; ++i) frame[40 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
    benchmark::DoNotOptimize(relay.process_incoming(1, frame, now));
    benchmark::DoNotOptimize(relay.take_actions());
    if ((counter & 0x3FF) == 0) now += 1;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(relay.counters().packets_forwarded));
}
BENCHMARK(BM_ForwardThroughOneNode);

}  // namespace
