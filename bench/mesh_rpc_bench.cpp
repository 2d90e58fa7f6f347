// The shared-instance RPC over its abstract socket: whole requests per
// second (connect, the mutual HMAC handshake, one request, its reply) and
// their 99th-percentile latency, for a small reply (link count, MessagePack)
// and a large one (a 200-entry path table, pickled). The floor, run in the
// same process, is the bare cost of one connection on an abstract socket:
// connect, a 4-byte message each way, close, against a thread that
// accepts and echoes.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/runtime.hpp"
#include "telvane_std/node/clocks.hpp"
#include "telvane_std/rpc/core_rpc_node.hpp"
#include "telvane_std/rpc/pickle.hpp"
#include "telvane_std/rpc/server.hpp"

namespace {

namespace rpc = telvane_std::rpc;
using Clock = std::chrono::steady_clock;

// Returns a connected descriptor the caller must close, or -1. The zeroed first byte of sun_path
// marks the name as abstract, so the name starts at the second byte and may be at most 107 bytes
// long.
int connect_abstract(const std::string& name) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  // The length must end exactly at the name, because each byte it covers belongs to an abstract
  // name, trailing zeros included. A name of 9 bytes gives 2 + 1 + 9 = 12; passing the size of the
  // whole struct would address a different socket.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// recv may deliver fewer bytes than asked for, so it is repeated until n have arrived. A closed
// peer (0) and an error (-1) both end in false, with the buffer possibly part filled.
bool read_exactly(int fd, std::uint8_t* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd, out + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}
bool read_frame(int fd, std::vector<std::uint8_t>& body) {
  std::uint8_t header[4];
  if (!read_exactly(fd, header, 4)) return false;
  // The length is big-endian: 00 00 01 02 gives 258. The first byte is widened before its shift so
  // that a high value doesn't run into the sign bit of an int.
  body.resize((std::size_t{header[0]} << 24) | (header[1] << 16) | (header[2] << 8) | header[3]);
  return read_exactly(fd, body.data(), body.size());
}
bool write_frame(int fd, const std::vector<std::uint8_t>& body) {
  // Header and body are joined in one buffer so that a frame costs a single send.
  std::vector<std::uint8_t> frame = {
      static_cast<std::uint8_t>(body.size() >> 24), static_cast<std::uint8_t>(body.size() >> 16),
      static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
  frame.insert(frame.end(), body.begin(), body.end());
  // A partial send counts as failure. MSG_NOSIGNAL turns writing to a closed peer into an error
  // rather than a SIGPIPE that would end the process.
  return ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
}
std::vector<std::uint8_t> hmac_sha256(const rpc::AuthKey& key, std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> out(32);
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &n);
  return out;
}

// One whole request as a client does it; the reply's size, 0 on failure.
std::size_t one_request(const std::string& name, const rpc::AuthKey& key, const std::vector<std::uint8_t>& request) {
  const int fd = connect_abstract(name);
  if (fd < 0) return 0;
  std::vector<std::uint8_t> frame;
  std::size_t reply_size = 0;
  static const std::string kPrefix = "{sha256}";
  // The server speaks first. Its challenge is 59 bytes: 11 for #CHALLENGE#, 8 for {sha256} and 40
  // more.
  if (read_frame(fd, frame) && frame.size() == 59) {
    // The HMAC covers everything after the 11-byte marker, so the {sha256} prefix is part of the
    // signed 48 bytes.
    auto digest = hmac_sha256(key, std::span(frame).subspan(11));
    std::vector<std::uint8_t> answer(kPrefix.begin(), kPrefix.end());
    answer.insert(answer.end(), digest.begin(), digest.end());
    std::vector<std::uint8_t> challenge = {'#', 'C', 'H', 'A', 'L', 'L', 'E', 'N', 'G', 'E', '#'};
    challenge.insert(challenge.end(), kPrefix.begin(), kPrefix.end());
    challenge.resize(challenge.size() + 40, 0x5a);
    const std::vector<std::uint8_t> welcome = {'#', 'W', 'E', 'L', 'C', 'O', 'M', 'E', '#'};
    // The steps must run in this order, each side waiting for the other, and the chain stops at
    // the first that fails, leaving the size at 0. `frame` is reused for every read, so the
    // welcome has to be compared before the next one.
    if (write_frame(fd, answer) && read_frame(fd, frame) && frame == welcome && write_frame(fd, challenge) &&
        read_frame(fd, frame) && write_frame(fd, welcome) && write_frame(fd, request) && read_frame(fd, frame))
      reply_size = frame.size();
  }
  ::close(fd);
  return reply_size;
}

// A server over an in-memory node with 200 paths. The node and the mutex given to the server must
// outlive it, which the destructor's order ensures.
struct Served {
  std::shared_ptr<common::Runtime> runtime = common::Runtime::create(common::RuntimeOptions{2});
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::unique_ptr<telvane_std::node::MemoryNode> node;
  rpc::AuthKey key{};
  std::unique_ptr<rpc::RpcServer> server;

  Served() {
    telvane_core::OsRandomSource random;
    telvane_core::node::NodeConfig config;
    config.transport.enable_transport = true;
    node = std::make_unique<telvane_std::node::MemoryNode>(config, telvane_core::identity::Identity::generate(random),
                                                           telvane_std::storage::MemoryStorage{}, nullptr,
                                                           std::make_unique<telvane_std::node::SystemWallClock>());
    node->set_interface_name(1, "tcp_client/1");
    for (std::uint8_t i = 0; i < 200; ++i) {
      std::array<std::uint8_t, 16> bytes{};
      // Fills all 16 bytes with i, so each entry has its own destination and none replaces
      // another. The counter is a single byte, so the bound has to stay below 256 for the loop to
      // end.
      bytes.fill(i);
      telvane_core::transport::PathEntry entry;
      // Ten minutes from now on the monotonic clock, so that the paths don't expire early in the
      // measurement.
      entry.expires_ms = telvane_std::node::MonotonicClock().now_ms() + 600'000;
      entry.interface_index = 1;
      entry.hops = static_cast<std::uint8_t>(i % 5);
      node->transport().storage().insert_path(telvane_core::DestinationHash(bytes), entry);
    }
    key.fill(0x33);
    rpc::RpcServerContext context;
    context.node_mutex = mutex;
    context.node = rpc::make_core_rpc_node(*node);
    context.auth_key = common::Secret<rpc::AuthKey>(key);
    // The process id keeps the names of two runs apart. If listening fails, server stays null,
    // which run_requests tests before using it.
    auto started = rpc::listen(*runtime, "rpc-bench-" + std::to_string(::getpid()), std::move(context));
    if (started) server = std::move(*started);
  }
  ~Served() {
    // The server goes first, while the node and the runtime it works with still exist, then the
    // runtime stops. The node is freed after this body, when the members are destroyed.
    server.reset();
    runtime->shutdown();
  }
};

Served& served() {
  static Served instance;
  return instance;
}

// Sorts the samples in place and picks by index: of 200 samples p99 is index 198, of a single one
// index 0. Without samples it returns, as there is nothing to index.
void report_latency(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  state.SetItemsProcessed(static_cast<std::int64_t>(micros.size()));
}

void run_requests(benchmark::State& state, const std::vector<std::uint8_t>& request) {
  Served& s = served();
  if (!s.server) {
    state.SkipWithError("RPC server did not start");
    return;
  }
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    const std::size_t size = one_request(s.server->socket_name(), s.key, request);
    // The clock is read before push_back runs, so growing the vector doesn't count towards the
    // request's latency.
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (size == 0) {
      state.SkipWithError("request failed");
      return;
    }
    benchmark::DoNotOptimize(size);
  }
  report_latency(state, micros);
}

void BM_RpcLinkCountMsgpack(benchmark::State& state) {
  // MessagePack by hand: 0x81 is a map with one pair, 0xa3 a string of 3 bytes, 0xaa one of 10.
  // Together they say get: link_count.
  run_requests(state, {0x81, 0xa3, 'g', 'e', 't', 0xaa, 'l', 'i', 'n', 'k', '_', 'c', 'o', 'u', 'n', 't'});
}
// Wall time, because the server's share runs on the runtime's threads and the CPU time of the
// benchmark's thread would leave it out.
BENCHMARK(BM_RpcLinkCountMsgpack)->UseRealTime();

void BM_RpcPathTablePickle(benchmark::State& state) {
  rpc::Dict request;
  request.insert("get", "path_table");
  // Pickled once before the loop, so encoding the request isn't part of its latency.
  run_requests(state, *rpc::pickle_encode(request));
}
BENCHMARK(BM_RpcPathTablePickle)->UseRealTime();

// The floor: one abstract-socket connection with one small message each way.
void BM_FloorAbstractSocketRoundTrip(benchmark::State& state) {
  const std::string name = "rpc-bench-floor-" + std::to_string(::getpid());
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), length) != 0 || ::listen(listener, 128) != 0) {
    state.SkipWithError("floor listener did not start");
    ::close(listener);
    return;
  }
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    // The flag is looked at between connections, while accept blocks without looking at it.
    // Setting the flag alone would therefore leave the thread waiting.
    while (!stop.load()) {
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) continue;
      std::uint8_t buffer[4];
      if (read_exactly(fd, buffer, 4)) (void)::send(fd, buffer, 4, MSG_NOSIGNAL);
      ::close(fd);
    }
  });
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    const int fd = connect_abstract(name);
    std::uint8_t buffer[4] = {0, 0, 0, 0};
    (void)::send(fd, buffer, 4, MSG_NOSIGNAL);
    // Waits for the echo, so the sample covers the other thread's turn as well as this one's.
    benchmark::DoNotOptimize(read_exactly(fd, buffer, 4));
    ::close(fd);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  // The flag must be set before the connection that wakes the thread, or the thread could go back
  // to accept and the join would hang. That connection sends nothing, so the thread reads its end,
  // echoes nothing and leaves the loop.
  stop.store(true);
  ::close(connect_abstract(name));  // wakes the accept
  echo.join();
  ::close(listener);
  report_latency(state, micros);
}
BENCHMARK(BM_FloorAbstractSocketRoundTrip)->UseRealTime();

}  // namespace
