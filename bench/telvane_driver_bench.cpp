// Packets forwarded per second by a running mesh node driver between two TCP
// interfaces on loopback: one client socket sends data frames for a
// destination whose path leads out through the other client's connection,
// and the frames are counted as they arrive there. The floor, run in the same
// process on the same frames, is the core transport alone in memory
// (process_incoming and its actions, no sockets, no loop). Reported: packets
// per second of each, the driver's cost per packet over the floor's, and the
// loop's wake-ups and retry-queue entries during the run. Beside the rates,
// the processor time per packet of the driver's one worker thread (sockets,
// framing, loop and node) and of the floor's thread: a ratio that other load
// on the machine does not move as much as it moves the rates. The argument is
// how many frames the sender puts in one write; the second, how many other
// paths the node knows (a relay's table: what the node does per packet must
// not grow with it).
//
// A third run, in the same process on the same frames, is the sockets alone:
// a thread that only copies what one accepted connection reads to the other
// (blocking reads and writes, no node, no framing), whose processor time per
// packet is what the kernel's loopback TCP costs any relay at that number of
// frames per write; the driver's time is set against the floor and this.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "claimed_ports.hpp"
#include "common/runtime.hpp"
#include "telvane_core/identity/identity.hpp"
#include "telvane_core/packet/packet.hpp"
#include "telvane_std/driver/driver.hpp"
#include "telvane_std/interfaces/hdlc.hpp"
#include "telvane_std/interfaces/interface_handle.hpp"
#include "telvane_std/node/clocks.hpp"
#include "telvane_std/storage/memory_transport.hpp"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using telvane_core::Bytes;
namespace packet = telvane_core::packet;

constexpr std::size_t kPackets = 20000;
constexpr std::size_t kInFlight = 200;  // below the connection's queue, so nothing is dropped

Bytes data_frame(const telvane_core::DestinationHash& dest, const telvane_core::TransportId& via) {
  packet::Packet data;
  data.destination_hash = dest;
  data.header_type = packet::HeaderType::Header2;
  data.transport_type = packet::TransportType::Transport;
  data.transport_id = via;
  data.data = packet::PacketData::heap(Bytes(200, 0x5A));
  return *data.pack();
}

void stamp(Bytes& frame, std::uint64_t counter) {
  for (std::size_t i = 0; i < 8; ++i) frame[40 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
}

telvane_core::transport::PathEntry path_via(telvane_core::InterfaceId iface, std::uint64_t now_ms) {
  telvane_core::TransportId next_hop;
  next_hop.bytes.fill(0x24);
  telvane_core::transport::PathEntry path;
  path.expires_ms = now_ms + 3'600'000;
  path.interface_index = iface;
  path.hops = 3;
  path.next_hop = next_hop;
  return path;
}

// Processor time of the calling thread, in microseconds: in user space and
// in the kernel (system calls, and the loopback's TCP work they carry).
struct CpuTime {
  double user_us = 0;
  double system_us = 0;
  double total() const { return user_us + system_us; }
};
CpuTime thread_cpu() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return {us(usage.ru_utime), us(usage.ru_stime)};
}
// The processor time of the runtime's one worker, read on that worker.
CpuTime worker_cpu(common::Runtime& runtime) {
  std::promise<CpuTime> read;
  auto value = read.get_future();
  asio::post(runtime.executor(), [&] { read.set_value(thread_cpu()); });
  return value.get();
}

double floor_cpu_per_packet_us = 0;
double driver_cpu_per_packet_us = 0;
double driver_system_per_packet_us = 0;
double bare_cpu_per_packet_us = 0;
double bare_system_per_packet_us = 0;

// `count` other destinations, each with a path like the one the frames take.
void add_paths(telvane_core::storage::Storage& storage, std::size_t count, std::uint64_t now_ms) {
  for (std::uint32_t k = 0; k < count; ++k) {
    telvane_core::DestinationHash other;
    other.bytes.fill(0x11);
    std::memcpy(other.bytes.data(), &k, sizeof k);
    storage.insert_path(other, path_via(2, now_ms));
  }
}

double floor_rate(std::size_t paths) {
  telvane_core::OsRandomSource random;
  telvane_core::transport::TransportConfig config;
  config.enable_transport = true;
  const telvane_std::node::SystemWallClock wall_clock;
  telvane_std::storage::MemoryTransport relay(config, telvane_core::identity::Identity::generate(random),
                                              telvane_std::storage::MemoryStorage{}, wall_clock);
  telvane_core::DestinationHash dest;
  dest.bytes.fill(0x42);
  const std::uint64_t now = telvane_std::node::MonotonicClock{}.now_ms();
  relay.storage().insert_path(dest, path_via(2, now));
  add_paths(relay.storage(), paths, now);
  Bytes frame = data_frame(dest, relay.transport_id());
  const auto start = Clock::now();
  const double cpu_start = thread_cpu().total();
  for (std::uint64_t i = 1; i <= kPackets; ++i) {
    stamp(frame, i);
    benchmark::DoNotOptimize(relay.process_incoming(1, frame, now));
    benchmark::DoNotOptimize(relay.take_actions());
  }
  floor_cpu_per_packet_us = (thread_cpu().total() - cpu_start) / static_cast<double>(kPackets);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(relay.counters().packets_forwarded) / seconds;
}

std::uint64_t retry_queued = 0;
std::uint64_t loop_wakeups = 0;

// Sends kPackets stamped copies of `frame` on `in`, `batch` to a write and
// at most kInFlight ahead of what came out of `out`, and counts the frames
// `out` reads; the seconds it took, or 0 when they did not all arrive.
double run_peers(asio::ip::tcp::socket& in, asio::ip::tcp::socket& out, Bytes frame, std::size_t batch) {
  std::atomic<std::size_t> arrived{0};
  std::thread reader([&] {
    telvane_std::interfaces::hdlc::Deframer deframer(4096);
    std::array<std::uint8_t, 65536> buffer{};
    boost::system::error_code ec;
    while (arrived.load() < kPackets) {
      const auto n = out.read_some(asio::buffer(buffer), ec);
      if (ec) return;
      arrived.fetch_add(deframer.feed(std::span(buffer.data(), n)).size());
    }
  });
  const auto start = Clock::now();
  std::vector<std::uint8_t> framed;
  std::vector<std::uint8_t> one;
  // Frames go out `batch` to a write: one, or many as a busy peer's stream carries them.
  for (std::uint64_t i = 1; i <= kPackets;) {
    while (i + batch > arrived.load() + kInFlight) {
      if (Clock::now() - start > std::chrono::seconds(60)) break;
      std::this_thread::yield();
    }
    framed.clear();
    for (std::size_t k = 0; k < batch && i <= kPackets; ++k, ++i) {
      stamp(frame, i);
      telvane_std::interfaces::hdlc::frame(frame, one);
      framed.insert(framed.end(), one.begin(), one.end());
    }
    asio::write(in, asio::buffer(framed));
  }
  while (arrived.load() < kPackets && Clock::now() - start < std::chrono::seconds(60)) std::this_thread::yield();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const bool all = arrived.load() >= kPackets;
  if (!all) {
    boost::system::error_code ignored;
    out.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  }
  reader.join();
  return all ? seconds : 0;
}

// The same peers through a thread that copies bytes from one accepted
// connection to the other: the kernel's part of any relay. Its processor
// time per packet, or 0 when the frames did not all arrive.
void bare_relay(std::size_t batch) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket in(io);
  asio::ip::tcp::socket out(io);
  in.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket from = acceptor.accept();
  out.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket to = acceptor.accept();
  for (auto* socket : {&in, &out, &from, &to}) socket->set_option(asio::ip::tcp::no_delay(true));
  std::promise<CpuTime> used;
  auto relay_used = used.get_future();
  std::thread relay([&] {
    const CpuTime before = thread_cpu();
    std::array<std::uint8_t, 16384> buffer{};
    boost::system::error_code ec;
    for (;;) {
      const auto n = from.read_some(asio::buffer(buffer), ec);
      if (ec) break;
      asio::write(to, asio::buffer(buffer.data(), n), ec);
      if (ec) break;
    }
    const CpuTime after = thread_cpu();
    used.set_value({after.user_us - before.user_us, after.system_us - before.system_us});
  });
  telvane_core::DestinationHash dest;
  dest.bytes.fill(0x42);
  const double seconds = run_peers(in, out, data_frame(dest, telvane_core::TransportId{}), batch);
  in.close();
  relay.join();
  const CpuTime cpu = relay_used.get();
  bare_cpu_per_packet_us = seconds > 0 ? cpu.total() / static_cast<double>(kPackets) : 0;
  bare_system_per_packet_us = seconds > 0 ? cpu.system_us / static_cast<double>(kPackets) : 0;
}

// Packets per second through the driver, or 0 when they did not all arrive.
double driver_rate(std::size_t batch, std::size_t paths) {
  common::RuntimeOptions options;
  options.worker_threads = 1;
  auto runtime = common::Runtime::create(options);
  // Drawn outside the kernel's ephemeral range and claimed, as the tests draw theirs.
  const std::uint16_t port = test_ports::draw_free_ports();
  if (port == 0) return 0;
  const auto storage = std::filesystem::temp_directory_path() / ("driver-bench-" + std::to_string(::getpid()));
  auto built = telvane_std::driver::builder::NodeBuilder()
                   .storage_path(storage)
                   .enable_transport(true)
                   .add_tcp_server_interface("127.0.0.1", port)
                   .runtime(runtime)
                   .build();
  if (!built || !built->start()) return 0;
  telvane_std::driver::Driver& driver = *built;
  asio::io_context io;
  asio::ip::tcp::socket in(io);
  asio::ip::tcp::socket out(io);
  in.connect({asio::ip::make_address("127.0.0.1"), port});
  while (driver.interface_count() < 1) std::this_thread::yield();
  out.connect({asio::ip::make_address("127.0.0.1"), port});
  while (driver.interface_count() < 2) std::this_thread::yield();
  // The peers send at once, as the interfaces do: Nagle's wait for an
  // acknowledgement would otherwise set the pace.
  in.set_option(asio::ip::tcp::no_delay(true));
  out.set_option(asio::ip::tcp::no_delay(true));
  // Connections take ids after the one configured entry: `in` is 1, `out` is 2.
  telvane_core::DestinationHash dest;
  dest.bytes.fill(0x42);
  telvane_core::TransportId via{};
  driver.with_node([&](auto& node) {
    node.storage().insert_path(dest, path_via(2, telvane_std::interfaces::mesh_clock_ms()));
    add_paths(node.storage(), paths, telvane_std::interfaces::mesh_clock_ms());
    via = node.transport().transport_id();
  });
  Bytes frame = data_frame(dest, via);

  const CpuTime cpu_start = worker_cpu(*runtime);
  const double seconds = run_peers(in, out, frame, batch);
  const CpuTime cpu_end = worker_cpu(*runtime);
  driver_cpu_per_packet_us = (cpu_end.total() - cpu_start.total()) / static_cast<double>(kPackets);
  driver_system_per_packet_us = (cpu_end.system_us - cpu_start.system_us) / static_cast<double>(kPackets);
  const bool all = seconds > 0;
  const auto counters = driver.counters();
  retry_queued = counters.retry_queued;
  loop_wakeups = counters.loop_wakeups;
  out.close();
  in.close();
  driver.shutdown();
  std::filesystem::remove_all(storage);
  return all ? static_cast<double>(kPackets) / seconds : 0;
}

void BM_DriverForwardingOverTcp(benchmark::State& state) {
  double driver = 0;
  double floor = 0;
  for (auto _ : state) {
    const auto paths = static_cast<std::size_t>(state.range(1));
    floor = floor_rate(paths);
    driver = driver_rate(static_cast<std::size_t>(state.range(0)), paths);
    bare_relay(static_cast<std::size_t>(state.range(0)));
  }
  state.counters["driver_pps"] = driver;
  state.counters["transport_alone_pps"] = floor;
  state.counters["retry_queued"] = static_cast<double>(retry_queued);
  state.counters["loop_wakeups"] = static_cast<double>(loop_wakeups);
  state.counters["cost_over_floor"] = driver > 0 ? floor / driver : 0;
  state.counters["driver_cpu_us_per_packet"] = driver_cpu_per_packet_us;
  state.counters["driver_kernel_us_per_packet"] = driver_system_per_packet_us;
  state.counters["floor_cpu_us_per_packet"] = floor_cpu_per_packet_us;
  state.counters["cpu_over_floor"] = floor_cpu_per_packet_us > 0 ? driver_cpu_per_packet_us / floor_cpu_per_packet_us : 0;
  // The sockets alone: what the kernel takes per packet of any relay, and
  // the driver's time over the floor's and that together.
  state.counters["bare_relay_cpu_us_per_packet"] = bare_cpu_per_packet_us;
  state.counters["bare_relay_kernel_us_per_packet"] = bare_system_per_packet_us;
  state.counters["bare_relay_over_floor"] =
      floor_cpu_per_packet_us > 0 ? bare_cpu_per_packet_us / floor_cpu_per_packet_us : 0;
  const double both = floor_cpu_per_packet_us + bare_cpu_per_packet_us;
  state.counters["cpu_over_floor_and_sockets"] = both > 0 ? driver_cpu_per_packet_us / both : 0;
}
BENCHMARK(BM_DriverForwardingOverTcp)
    ->ArgNames({"frames_per_write", "other_paths"})
    ->Args({1, 0})
    ->Args({50, 0})
    ->Args({50, 10000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
