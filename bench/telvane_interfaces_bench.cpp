// Packets through a mesh TCP interface on loopback (a client handle sending,
// the server's accepted handle receiving), beside the floor: the same
// packets HDLC-framed, written one write per packet and read back and
// deframed on a bare pair of blocking loopback sockets. Both run in turn in
// each iteration of the same process.
//
// Reported counters: packets per second and process CPU nanoseconds per
// packet of each, and the ratios interface / floor (the goal is at most 1.5
// for the CPU and at least 1 / 1.5 for the rate). The floor writes one frame
// per write; a second floor gathers frames into writes of the size the
// interface gathers queued packets into, and is reported beside it.
#include <benchmark/benchmark.h>
#include <time.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "claimed_ports.hpp"
#include "common/runtime.hpp"
#include "telvane_std/interfaces/hdlc.hpp"
#include "telvane_std/interfaces/tcp.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using telvane_std::interfaces::Bytes;
using telvane_std::interfaces::HandleQueue;
using telvane_std::interfaces::InterfaceHandle;
namespace tcpif = telvane_std::interfaces::tcp;
namespace hdlc = telvane_std::interfaces::hdlc;

constexpr std::size_t kBatch = 2000;
constexpr std::size_t kPacketSize = 400;

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

Bytes packet_of(std::size_t i) {
  Bytes out(kPacketSize);
  for (std::size_t k = 0; k < out.size(); ++k) out[k] = static_cast<std::uint8_t>(i + k * 3);
  return out;
}

struct Measured {
  double wall = 0;
  double cpu = 0;
};

template <class F>
Measured measure(F&& f) {
  const auto wall0 = std::chrono::steady_clock::now();
  const double cpu0 = process_cpu_seconds();
  f();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count(),
          process_cpu_seconds() - cpu0};
}

// A client interface connected to a server's accepted interface.
struct InterfacePair {
  InterfacePair() {
    common::RuntimeOptions options;
    options.worker_threads = 2;
    options.blocking_threads = 1;
    runtime = common::Runtime::create(options);
    auto queue = std::make_shared<HandleQueue>(runtime->executor(), 4);
    // Drawn outside the kernel's ephemeral range and claimed, as the tests draw theirs.
    const std::uint16_t port = test_ports::draw_free_ports();
    if (port == 0) throw std::runtime_error("no free loopback port");
    const tcp::endpoint listen(asio::ip::make_address("127.0.0.1"), port);
    auto started = tcpif::start_server(*runtime, listen, std::make_shared<std::atomic<std::uint64_t>>(1), queue, 256,
                                       std::nullopt, std::nullopt);
    if (!started) throw std::runtime_error(started.error().message());
    tcpif::TcpClientConfig config;
    config.name = "tcp_client_0";
    config.target = listen;
    config.buffer_size = 256;
    client.emplace(tcpif::spawn_client(*runtime, std::move(config)));
    auto accepted = runtime->block_on(pop(queue));
    if (!accepted) throw std::runtime_error("no connection accepted");
    server.emplace(std::move(*accepted));
  }
  ~InterfacePair() { runtime->shutdown(); }

  static common::Task<std::optional<InterfaceHandle>> pop(std::shared_ptr<HandleQueue> queue) {
    co_return co_await queue->pop();
  }
  static common::Task<std::size_t> receive_n(InterfaceHandle& handle, std::size_t n) {
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < n; ++i) {
      auto packet = co_await handle.receive();
      if (!packet) throw std::runtime_error("the interface ended");
      bytes += packet->size();
    }
    co_return bytes;
  }

  void run_batch(const std::vector<Bytes>& packets) {
    auto waiter = runtime->start_waited(receive_n(*server, packets.size()));
    for (const auto& packet : packets) {
      // A full queue is left to drain, as the driver's retry queue does.
      while (!client->send(packet)) std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    if (waiter->get() != packets.size() * kPacketSize) throw std::runtime_error("packets lost");
  }

  std::shared_ptr<common::Runtime> runtime;
  std::optional<InterfaceHandle> client;
  std::optional<InterfaceHandle> server;
};

// The floor: the same frames over a bare connected pair.
struct BarePair {
  BarePair() : writer(io), reader(io) {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    writer.connect(acceptor.local_endpoint());
    reader = acceptor.accept();
    writer.set_option(tcp::no_delay(true));
    reader.set_option(tcp::no_delay(true));
  }
  // `gather` bytes of frames per write (0: one frame per write).
  void run_batch(const std::vector<Bytes>& packets, std::size_t gather) {
    std::thread sending([&] {
      std::vector<std::uint8_t> frame;
      std::vector<std::uint8_t> out;
      for (const auto& packet : packets) {
        hdlc::frame(packet, frame);
        out.insert(out.end(), frame.begin(), frame.end());
        if (out.size() >= gather) {
          asio::write(writer, asio::buffer(out));
          out.clear();
        }
      }
      if (!out.empty()) asio::write(writer, asio::buffer(out));
    });
    hdlc::Deframer deframer(tcpif::kTcpHwMtu);
    std::vector<std::uint8_t> buffer(2000);
    std::size_t received = 0;
    while (received < packets.size()) {
      const std::size_t n = reader.read_some(asio::buffer(buffer));
      received += deframer.feed(std::span<const std::uint8_t>(buffer.data(), n)).size();
    }
    sending.join();
  }
  asio::io_context io;
  tcp::socket writer;
  tcp::socket reader;
};

void BM_TcpInterfaceBesideBareSocket(benchmark::State& state) {
  std::vector<Bytes> packets;
  for (std::size_t i = 0; i < kBatch; ++i) packets.push_back(packet_of(i));
  InterfacePair interfaces;
  BarePair bare;
  interfaces.run_batch(packets);  // warm-up
  bare.run_batch(packets, 0);
  Measured iface_total;
  Measured floor_total;
  Measured gathered_total;
  for (auto _ : state) {
    const Measured f = measure([&] { bare.run_batch(packets, 0); });
    const Measured g = measure([&] { bare.run_batch(packets, tcpif::kTcpWriteGather); });
    const Measured i = measure([&] { interfaces.run_batch(packets); });
    floor_total.wall += f.wall;
    floor_total.cpu += f.cpu;
    gathered_total.wall += g.wall;
    gathered_total.cpu += g.cpu;
    iface_total.wall += i.wall;
    iface_total.cpu += i.cpu;
  }
  const double count = static_cast<double>(state.iterations() * kBatch);
  state.counters["iface_pps"] = count / iface_total.wall;
  state.counters["floor_pps"] = count / floor_total.wall;
  state.counters["iface_cpu_ns_per_packet"] = iface_total.cpu * 1e9 / count;
  state.counters["floor_cpu_ns_per_packet"] = floor_total.cpu * 1e9 / count;
  state.counters["ratio_cpu"] = iface_total.cpu / floor_total.cpu;
  // Against a floor that gathers frames into writes as the interface does.
  state.counters["gathered_floor_pps"] = count / gathered_total.wall;
  state.counters["gathered_floor_cpu_ns_per_packet"] = gathered_total.cpu * 1e9 / count;
  state.counters["ratio_cpu_gathered"] = iface_total.cpu / gathered_total.cpu;
  state.counters["ratio_pps"] = (count / iface_total.wall) / (count / floor_total.wall);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kBatch));
}
BENCHMARK(BM_TcpInterfaceBesideBareSocket)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
