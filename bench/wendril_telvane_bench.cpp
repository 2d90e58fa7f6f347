// The mesh transport beside the HTTPS transport, transport to transport on
// loopback in one process: the sender's send() until the receiver holds the
// envelope (mesh: the peer's proof of the whole resource; HTTPS: the 202).
//
//   BM_Envelopes/mesh     64 envelopes of 1 KiB, one after another, over the kept peer link
//   BM_Envelopes/https    the same over one kept-alive HTTPS connection
//   BM_OneMiB/mesh        one envelope of 1 MiB as one resource
//   BM_OneMiB/https       one POST of 1 MiB
//   BM_Concurrent/mesh    64 envelopes of 1 KiB sent at once (63 wait for their turn on the link)
//   BM_Concurrent/https   the same, each on a connection of the transport's pool
//
// Each also reports cpu_ms: the process's CPU time per iteration, every
// thread counted (a waiting send that wakes on a clock shows there).
// The HTTPS transport is the floor: goal, the mesh's 1 MiB time within 3x of
// it. The mesh sender finds its peer through a directory resolver, so no
// key directory takes part; the receiver's inbound channel is drained.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "bench_runtime.hpp"
#include "claimed_ports.hpp"
#include "common/watch.hpp"
#include "wendril/http/transports.hpp"
#include "wendril/telvane/telvane_transport.hpp"

namespace {

using bench_support::fail;
using bench_support::runtime;
using wendril::telvane::TelvaneTransport;

std::filesystem::path scratch() {
  // Never destroyed: the exit handler that removes the folder is registered
  // while the path is being made, so it would run after the path's own
  // destructor (the copy it took of a freed path threw at exit).
  static const auto* dir = [] {
    auto* d =
        new std::filesystem::path(std::filesystem::temp_directory_path() / fmt::format("telvane-bench-{}", ::getpid()));
    std::filesystem::create_directories(*d);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(scratch(), ignored);
    });
    return d;
  }();
  return *dir;
}

// A port outside the kernel's ephemeral range, claimed as the tests claim theirs.
std::uint16_t free_port() {
  const std::uint16_t port = test_ports::draw_free_ports();
  if (port == 0) fail("free_port", "no free loopback port");
  return port;
}

// Runs `transport`'s listen, its inbound channel drained, for the process:
// each envelope is taken (its verdict given at once, as a dispatch that took
// it gives it, so the HTTPS endpoint answers 202 without waiting for one).
void listen_forever(std::shared_ptr<wendril::runtime::Transport> transport) {
  auto [tx, rx] = wendril::runtime::make_inbound_channel(*runtime(), 1024);
  static std::vector<common::WatchSender> stops;
  auto [stop, watching] = common::make_watch();
  stops.push_back(std::move(stop));
  runtime()->spawn([](std::shared_ptr<wendril::runtime::Transport> t, wendril::runtime::InboundSender s,
                      common::WatchReceiver w) -> common::Task<void> {
    (void)co_await t->listen(std::move(s), std::move(w));
  }(std::move(transport), std::move(tx), std::move(watching)));
  runtime()->spawn([](wendril::runtime::InboundReceiver r) -> common::Task<void> {
    while (auto envelope = co_await r.receive())
      if (envelope->verdict) envelope->verdict->set(wendril::runtime::DispatchVerdict::Kind::taken);
  }(std::move(rx)));
}

template <class Pred>
void wait_for(Pred pred, const char* what) {
  for (int i = 0; i < 30000; ++i) {
    if (pred()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  fail(what, "timed out");
}

struct MeshPair {
  std::shared_ptr<TelvaneTransport> receiver;
  std::shared_ptr<TelvaneTransport> sender;
  MeshPair() {
    const auto port = free_port();
    auto rconfig = wendril::telvane::TelvaneTransportConfig::defaults(scratch() / "receiver" / "identity", "r");
    rconfig.listen_addr = {"127.0.0.1", port};
    rconfig.announce_interval = std::chrono::seconds(1);
    auto r = TelvaneTransport::create(rconfig, {}, runtime());
    if (!r) fail("receiver", r.error().message());
    receiver = *r;
    auto sconfig = wendril::telvane::TelvaneTransportConfig::defaults(scratch() / "sender" / "identity", "s");
    sconfig.listen_addr = {"127.0.0.1", free_port()};
    sconfig.bootstrap_peers = {{"127.0.0.1", port}};
    wendril::telvane::TelvaneAuth auth;
    const auto key = receiver->transport_public_key();
    auth.directory_resolver = [key](const std::string& id) -> std::optional<std::array<std::uint8_t, 64>> {
      if (id == "r") return key;
      return std::nullopt;
    };
    auto s = TelvaneTransport::create(sconfig, auth, runtime());
    if (!s) fail("sender", s.error().message());
    sender = *s;
    listen_forever(receiver);
    listen_forever(sender);
    wait_for([&] { return sender->path_to(receiver->destination_hash()).has_value(); }, "mesh path");
  }
};

MeshPair& mesh() {
  static auto* pair = new MeshPair();  // runs for the whole process
  return *pair;
}

struct HttpsPair {
  std::shared_ptr<wendril::http::HttpsTransport> receiver;
  std::shared_ptr<wendril::http::HttpsTransport> sender;
  HttpsPair() {
    std::array<std::uint8_t, 32> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 13 + 1);
    auto minted = wendril::http::mint_dev_self_signed_pair("bench-node", "127.0.0.1", seed);
    if (!minted) fail("dev pair", minted.error().message());
    const auto cert = (scratch() / "bench-node-cert.pem").string();  // the clients' trust anchor
    std::ofstream(cert) << (*minted)->cert_pem();
    const auto port = free_port();
    wendril::http::HttpServerConfig server;
    server.tls_identity = *minted;
    server.listen_addr = {"127.0.0.1", port};
    auto r = wendril::http::HttpsTransport::create(server, {}, {});
    if (!r) fail("https receiver", r.error().message());
    receiver = *r;
    wendril::http::HttpClientOptions client;
    client.ca_pool = cert;
    std::map<std::string, std::string> urls{{"r", fmt::format("https://127.0.0.1:{}/wendril/inbound", port)}};
    auto s = wendril::http::HttpsTransport::create({}, client, urls);
    if (!s) fail("https sender", s.error().message());
    sender = *s;
    listen_forever(receiver);
    wait_for([&] { return receiver->bound_port() != 0; }, "https listener");
  }
};

HttpsPair& https() {
  static auto* pair = new HttpsPair();
  return *pair;
}

void send_once(wendril::runtime::Transport& t, const std::vector<std::uint8_t>& envelope) {
  auto sent = runtime()->block_on(t.send("r", envelope));
  if (!sent) fail("send", sent.error().message());
  if (sent->refusal) fail("send", sent->refusal->code);
}

double process_cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The process's CPU time per iteration, from `start` (a process_cpu_ms()).
void report_cpu(benchmark::State& state, double start) {
  state.counters["cpu_ms"] =
      (process_cpu_ms() - start) / static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
}

wendril::runtime::Transport& sender(bool over_mesh) {
  if (over_mesh) return *mesh().sender;
  return *https().sender;
}

void BM_Envelopes(benchmark::State& state, bool over_mesh) {
  auto& t = sender(over_mesh);
  const std::vector<std::uint8_t> envelope(1024, 'e');
  send_once(t, envelope);  // the link or connection, untimed
  constexpr int kEnvelopes = 64;
  const double cpu = process_cpu_ms();
  for (auto _ : state)
    for (int i = 0; i < kEnvelopes; ++i) send_once(t, envelope);
  report_cpu(state, cpu);
  state.SetItemsProcessed(state.iterations() * kEnvelopes);
}
BENCHMARK_CAPTURE(BM_Envelopes, mesh, true)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Envelopes, https, false)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_OneMiB(benchmark::State& state, bool over_mesh) {
  auto& t = sender(over_mesh);
  std::vector<std::uint8_t> envelope(1 << 20);
  std::uint32_t x = 88172645u;  // incompressible, as signed bodies mostly are
  for (auto& b : envelope) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  send_once(t, {1, 2, 3});
  const double cpu = process_cpu_ms();
  for (auto _ : state) send_once(t, envelope);
  report_cpu(state, cpu);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(envelope.size()));
}
BENCHMARK_CAPTURE(BM_OneMiB, mesh, true)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OneMiB, https, false)->UseRealTime()->Unit(benchmark::kMillisecond);

common::Task<void> send_all(wendril::runtime::Transport& t, std::vector<std::uint8_t> envelope, int n) {
  auto failed = std::make_shared<std::atomic<int>>(0);
  auto left = std::make_shared<std::atomic<int>>(n);
  auto [done, all_done] = common::make_watch();
  auto finished = std::make_shared<common::WatchSender>(std::move(done));
  for (int i = 0; i < n; ++i)
    runtime()->spawn([](wendril::runtime::Transport& to, std::vector<std::uint8_t> bytes,
                        std::shared_ptr<std::atomic<int>> failures, std::shared_ptr<std::atomic<int>> remaining,
                        std::shared_ptr<common::WatchSender> signal) -> common::Task<void> {
      auto sent = co_await to.send("r", std::move(bytes));
      if (!sent || sent->refusal) ++*failures;
      if (--*remaining == 0) signal->send(true);
    }(t, envelope, failed, left, finished));
  while (left->load() > 0) (void)co_await all_done.changed();
  if (failed->load() != 0) fail("concurrent send", fmt::format("{} of {} failed", failed->load(), n));
}

void BM_Concurrent(benchmark::State& state, bool over_mesh) {
  auto& t = sender(over_mesh);
  const std::vector<std::uint8_t> envelope(1024, 'c');
  send_once(t, envelope);
  constexpr int kEnvelopes = 64;
  const double cpu = process_cpu_ms();
  for (auto _ : state) runtime()->block_on(send_all(t, envelope, kEnvelopes));
  report_cpu(state, cpu);
  state.SetItemsProcessed(state.iterations() * kEnvelopes);
}
BENCHMARK_CAPTURE(BM_Concurrent, mesh, true)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Concurrent, https, false)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
