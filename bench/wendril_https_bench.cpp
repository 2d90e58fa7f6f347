// The HTTPS transport's inbound endpoint and client under load, beside
// floors: a minimal Beast server with the same TLS settings (TLS 1.2+, the
// same Ed25519 certificate) that reads each body, hands it to a consumer
// task as our endpoint hands its envelopes to the run loop, and answers
// 202; and a minimal blocking Beast client, each of its kept connections on
// a thread of its own (not the process's runtime), posting one body after
// another on each.
//
//   BM_Post/ours/1      256 envelopes of 1 KiB posted over one kept-alive connection
//   BM_Post/floor/1     the same to the floor server
//   BM_Post/ours/16     256 envelopes over 16 connections at once
//   BM_Post/floor/16    the same to the floor server
//   BM_ClientFloor/1    256 envelopes posted to the floor server by the
//   BM_ClientFloor/16   floor client over 1 or 16 kept connections
//   BM_Server/N         the server's cost: BM_Post/ours against BM_Post/floor,
//                       alternating in one case
//   BM_Client/N         the client's cost: BM_Post/floor against BM_ClientFloor
//   BM_Pair/N           the whole transport, its client posting to its server,
//                       against the floor client posting to the floor server
//   BM_Handshake        one fresh TLS connection and one POST per item (ours)
//   BM_IdleConnections  200 connections handshaken and left idle; the
//                       process's resident memory grown per connection (both
//                       ends live in this process, so it bounds the server's
//                       share from above)
//
// Both servers deliver: ours hands each envelope over its inbound channel
// to a task that takes it, as the run loop's does (the early verdict marks
// it taken, so the endpoint answers without waiting for a dispatch, which
// bench/wendril_inbound_bench.cpp measures); the floor's hands each body
// over a channel of the same capacity to a task of its own.
//
// The client is the transport's own HTTPS client in every BM_Post case, so
// the ratio ours/floor measures the server: the endpoint's routing, limits,
// strand and hand-over to the run loop. BM_Post/floor over BM_ClientFloor, both against
// the floor server, measures the client instead: its pool, its attempts,
// its deadline. Goal: at least 0.7x the floor's rate and at most 1.5x its CPU
// time per post, in BM_Pair at 1 and 16 in flight.
//
// Every case reports cpu_us_per_post: the process's CPU time (user and
// system, every thread: both ends run in this process) per post. The
// comparing cases (BM_Server, BM_Client, BM_Pair) run the measured side and
// its floor alternately, round by round, and report both rates, both CPU
// times and their ratios: rate_ratio (measured rate over the floor's: higher
// is better) and cpu_ratio (measured CPU per post over the floor's), and
// the context switches per post of both.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bare_tls_pair.hpp"
#include "bench_runtime.hpp"
#include "common/watch.hpp"
#include "process_use.hpp"
#include "wendril/http/client.hpp"
#include "wendril/http/transports.hpp"

namespace {

namespace asio = boost::asio;
using bench_support::fail;
using bench_support::ProcessUse;
using bench_support::runtime;
constexpr int kPosts = 256;

// What runs of posts took: wall and CPU seconds and context switches,
// summed over rounds.
struct Spent {
  double wall = 0;
  double cpu = 0;
  double switches = 0;
  void add(const std::function<void()>& run) {
    const ProcessUse before = ProcessUse::now();
    const auto start = std::chrono::steady_clock::now();
    run();
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const ProcessUse after = ProcessUse::now();
    cpu += after.cpu - before.cpu;
    switches += after.switches - before.switches;
  }
};

// The development pair in memory, and its certificate (only) as a file for
// the clients' trust anchors.
struct Pair {
  std::string dir;
  std::string cert;
  std::shared_ptr<const wendril::http::PemIdentity> identity;
  ~Pair() {
    std::error_code ignored;
    if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
  }
};

const Pair& dev_pair() {
  static Pair pair = [] {
    auto dir = std::filesystem::temp_directory_path() / fmt::format("https-bench-{}", ::getpid());
    std::filesystem::create_directories(dir);
    std::array<std::uint8_t, 32> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 13 + 1);
    auto minted = wendril::http::mint_dev_self_signed_pair("bench-node", "127.0.0.1", seed);
    if (!minted) fail("dev pair", minted.error().message());
    const auto cert = (dir / "cert.pem").string();
    std::ofstream(cert) << (*minted)->cert_pem();
    return Pair{dir.string(), cert, *minted};
  }();
  return pair;
}

// How many envelopes the servers hand over at once before their requests wait.
constexpr std::size_t kHandOver = 64;

// Takes every envelope of the channel, as the run loop's receiving task does.
common::Task<void> take_envelopes(wendril::runtime::InboundReceiver envelopes, std::atomic<std::uint64_t>& taken) {
  while (auto envelope = co_await envelopes.receive()) taken.fetch_add(1, std::memory_order_relaxed);
}

// Our endpoint: the HTTPS transport's listen, handing its envelopes over as
// to a run loop.
struct OursServer {
  std::uint16_t port = 0;
  std::atomic<std::uint64_t> taken{0};
  OursServer() {
    wendril::http::HttpServerConfig config;
    config.tls_identity = dev_pair().identity;
    config.listen_addr = {"127.0.0.1", 0};
    // Every client here is one address, and BM_IdleConnections holds 200
    // connections at once: past an address's default share (half the
    // listener) the server turned the newest away in their handshakes.
    config.limits.address_connections = config.limits.max_connections;
    auto made = wendril::http::HttpsTransport::create(config, {}, {});
    if (!made) fail("transport", made.error().message());
    transport = *made;
    // Each envelope is marked taken as it is handed over: the endpoint
    // answers without waiting for a dispatch, which this bench does not
    // measure; a task takes every envelope, as the run loop does.
    auto [tx, rx] =
        wendril::runtime::make_inbound_channel(*runtime(), kHandOver, [](wendril::runtime::InboundEnvelope& e) {
          if (e.verdict) e.verdict->set(wendril::runtime::DispatchVerdict::Kind::taken);
        });
    runtime()->spawn(take_envelopes(std::move(rx), taken));
    auto [stop, watching] = common::make_watch();
    stop_.emplace(std::move(stop));
    runtime()->spawn([](std::shared_ptr<wendril::http::HttpsTransport> t, wendril::runtime::InboundSender s,
                        common::WatchReceiver w) -> common::Task<void> {
      (void)co_await t->listen(std::move(s), std::move(w));
    }(transport, std::move(tx), std::move(watching)));
    for (int i = 0; i < 5000 && (port = transport->bound_port()) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (port == 0) fail("ours", "listener did not start");
  }
  std::shared_ptr<wendril::http::HttpsTransport> transport;
  std::optional<common::WatchSender> stop_;
};

OursServer& ours() {
  static OursServer s;
  return s;
}
bench_support::PemPair dev_pem() { return {dev_pair().identity->cert_pem(), dev_pair().identity->key_pem()}; }

bench_support::BareTlsServer& floor_server() {
  // As many threads as the runtime's workers; runs for the whole process.
  static auto* s = new bench_support::BareTlsServer(dev_pem(), std::nullopt, 4, kHandOver);
  return *s;
}

std::shared_ptr<wendril::http::HttpClient> client(std::size_t idle) {
  wendril::http::HttpClientOptions options;
  options.ca_pool = dev_pair().cert;
  options.max_idle_per_origin = idle;
  auto c = wendril::http::HttpClient::create(options);
  if (!c) fail("client", c.error().message());
  return *c;
}

const std::vector<std::uint8_t>& envelope() {
  static std::vector<std::uint8_t> e(1024, 'e');
  return e;
}

// The floor client, each of its connections to the floor server on a
// thread of its own.
bench_support::BareTlsClient floor_client(int connections) {
  return bench_support::BareTlsClient(floor_server().port(), connections, dev_pem().cert_pem, std::nullopt, envelope());
}

// `total` posts split over `lanes` tasks that post one after another.
void post_many(wendril::http::HttpClient& c, const std::string& url, int lanes, int total) {
  std::latch done(lanes);
  std::atomic<int> failures{0};
  for (int lane = 0; lane < lanes; ++lane)
    runtime()->spawn([](wendril::http::HttpClient& cl, std::string u, int n, std::latch& d,
                        std::atomic<int>& bad) -> common::Task<void> {
      for (int i = 0; i < n; ++i) {
        auto answer = co_await cl.post(u, "application/json", envelope(), {});
        if (!answer || answer->status != 202) ++bad;
      }
      d.count_down();
    }(c, url, total / lanes, done, failures));
  done.wait();
  if (failures.load() != 0) fail("post", fmt::format("{} posts failed", failures.load()));
}

std::string url_of(std::uint16_t port) { return fmt::format("https://127.0.0.1:{}/wendril/inbound", port); }

void report_cpu(benchmark::State& state, const Spent& spent, double posts) {
  state.counters["cpu_us_per_post"] = spent.cpu * 1e6 / posts;
  state.counters["switches_per_post"] = spent.switches / posts;
}

void BM_Post(benchmark::State& state, bool floor) {
  const int lanes = static_cast<int>(state.range(0));
  const std::string url = url_of(floor ? floor_server().port() : ours().port);
  auto c = client(64);
  post_many(*c, url, lanes, lanes);  // open the connections untimed
  Spent spent;
  for (auto _ : state) spent.add([&] { post_many(*c, url, lanes, kPosts); });
  state.SetItemsProcessed(state.iterations() * kPosts);
  report_cpu(state, spent, static_cast<double>(state.iterations() * kPosts));
}
BENCHMARK_CAPTURE(BM_Post, ours, false)->Arg(1)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Post, floor, true)->Arg(1)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);

// The client's floor: a minimal Beast client, blocking, each of its kept
// TLS connections to the floor server on a thread of its own (not the
// process's runtime) that posts one body after another.
void BM_ClientFloor(benchmark::State& state) {
  const int lanes = static_cast<int>(state.range(0));
  auto floor = floor_client(lanes);
  Spent spent;
  for (auto _ : state) spent.add([&] { floor.post_all(kPosts); });
  state.SetItemsProcessed(state.iterations() * kPosts);
  report_cpu(state, spent, static_cast<double>(state.iterations() * kPosts));
}
BENCHMARK(BM_ClientFloor)->Arg(1)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);

// A measured run of kPosts against its floor's, alternating round by round
// so that both see the same machine; the connections of both are open
// before the first round.
void compare(benchmark::State& state, const std::function<void()>& measured, const std::function<void()>& floor) {
  Spent ours_spent;
  Spent floor_spent;
  for (auto _ : state) {
    ours_spent.add(measured);
    floor_spent.add(floor);
  }
  const double posts = static_cast<double>(state.iterations() * kPosts);
  state.SetItemsProcessed(state.iterations() * kPosts);
  state.counters["posts_per_s"] = posts / ours_spent.wall;
  state.counters["floor_posts_per_s"] = posts / floor_spent.wall;
  state.counters["rate_ratio"] = floor_spent.wall / ours_spent.wall;
  state.counters["cpu_us_per_post"] = ours_spent.cpu * 1e6 / posts;
  state.counters["floor_cpu_us_per_post"] = floor_spent.cpu * 1e6 / posts;
  state.counters["cpu_ratio"] = ours_spent.cpu / floor_spent.cpu;
  state.counters["switches_per_post"] = ours_spent.switches / posts;
  state.counters["floor_switches_per_post"] = floor_spent.switches / posts;
}

// Our client posting to our server, against our client posting to the floor server.
void BM_Server(benchmark::State& state) {
  const int lanes = static_cast<int>(state.range(0));
  const std::string ours_url = url_of(ours().port);
  const std::string floor_url = url_of(floor_server().port());
  auto c = client(64);
  post_many(*c, ours_url, lanes, lanes);
  post_many(*c, floor_url, lanes, lanes);
  compare(
      state, [&] { post_many(*c, ours_url, lanes, kPosts); }, [&] { post_many(*c, floor_url, lanes, kPosts); });
}
BENCHMARK(BM_Server)->Arg(1)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);

// Our client posting to `url`, against the floor client posting to the
// floor server over as many connections as `url` gets posts at once.
void against_floor_client(benchmark::State& state, const std::string& url) {
  const int lanes = static_cast<int>(state.range(0));
  auto c = client(64);
  post_many(*c, url, lanes, lanes);
  auto floor = floor_client(lanes);
  compare(
      state, [&] { post_many(*c, url, lanes, kPosts); }, [&] { floor.post_all(kPosts); });
}

// Our client posting to the floor server, against the floor client doing so.
void BM_Client(benchmark::State& state) { against_floor_client(state, url_of(floor_server().port())); }
BENCHMARK(BM_Client)->Arg(1)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);

// The whole pair: our client posting to our server, against the floor
// client posting to the floor server.
void BM_Pair(benchmark::State& state) { against_floor_client(state, url_of(ours().port)); }
BENCHMARK(BM_Pair)->Arg(1)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Handshake(benchmark::State& state) {
  const std::string url = url_of(ours().port);
  auto c = client(0);  // keeps nothing: every post handshakes anew
  for (auto _ : state) post_many(*c, url, 1, 1);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Handshake)->UseRealTime()->Unit(benchmark::kMicrosecond);

long resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

void BM_IdleConnections(benchmark::State& state) {
  constexpr int kConnections = 200;
  const std::uint16_t port = ours().port;
  for (auto _ : state) {
    asio::io_context io;
    asio::ssl::context tls{asio::ssl::context::tls_client};
    tls.load_verify_file(dev_pair().cert);
    std::vector<std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket>>> streams;
    const long before = resident_bytes();
    for (int i = 0; i < kConnections; ++i) {
      auto s = std::make_unique<asio::ssl::stream<asio::ip::tcp::socket>>(io, tls);
      s->lowest_layer().connect({asio::ip::make_address("127.0.0.1"), port});
      s->handshake(asio::ssl::stream_base::client);
      streams.push_back(std::move(s));
    }
    const long after = resident_bytes();
    state.counters["bytes_per_idle_connection"] = static_cast<double>(after - before) / kConnections;
  }
}
BENCHMARK(BM_IdleConnections)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
