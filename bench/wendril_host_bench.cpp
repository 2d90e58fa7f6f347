// Inline texts per second between two running hosts (wendril/host) over HTTPS
// on loopback, with development pairs of the engines' own keys and mutual
// TLS: the C++ side of bench/wendril_inline_bench.py, which makes the same
// sends from Python between two processes (goal there: within 1.5x of these).
// Ephemeral: one send_inline_text after the other, each answered by the
// peer's server. Durable: a batch of send_durable_inline_text, then every
// row polled until acknowledged.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "common/runtime.hpp"
#include "daskor/engine/engine_cell.hpp"
#include "daskor/engine/federation_key_registration.hpp"
#include "daskor/engine/local_signer.hpp"
#include "wendril/host/calls.hpp"
#include "wendril/host/feeds.hpp"
#include "wendril/host/host.hpp"
#include "wendril/runtime/wendril.hpp"

namespace {

using namespace std::chrono_literals;

std::uint16_t free_port() {
  // Bound by the kernel, then let go: free when the host binds it right after.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

struct Deployment {
  std::string key_id;
  std::filesystem::path dir;
  std::shared_ptr<daskor::engine::EngineCell> cell;
  std::shared_ptr<wendril::host::Host> host;
  std::uint16_t port = 0;
  std::string pubkey_b64;

  Deployment(const std::filesystem::path& base, std::string id) : key_id(std::move(id)), dir(base / key_id) {
    std::filesystem::create_directories(dir);
    ::setenv("QUELM_DATA_DIR", (dir / "keys").c_str(), 1);
    const auto seed_path = dir / "ed25519.seed";
    std::array<std::uint8_t, 32> seed{};
    if (::getrandom(seed.data(), seed.size(), 0) != 32) std::abort();
    int fd = ::open(seed_path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0 || ::write(fd, seed.data(), seed.size()) != 32) std::abort();
    ::close(fd);
    daskor::engine::EngineConfig config;
    config.dsn = "sqlite:///" + (dir / "engine.db").string();
    config.signing_key_id = "platform-" + key_id;
    config.local_key_id = key_id;
    config.local_key_path = seed_path.string();
    auto opened = daskor::engine::open_engine(config);
    if (!opened) std::abort();
    cell = *opened;
    auto record = daskor::engine::local_key_record(*cell->local_signer(), {"agent", "bench-" + key_id});
    if (!record || !cell->runtime()->block_on(daskor::engine::store_key_record(cell, *record))) std::abort();
    pubkey_b64 = common::base64_encode(cell->local_signer()->public_key());
    port = free_port();
  }

  void start(const Deployment& peer) {
    wendril::host::HostSettings s;
    s.identity_path = "/nonexistent";
    s.disable_telvane = true;
    s.https_listen_addr = fmt::format("127.0.0.1:{}", port);
    s.https_dev_self_signed = true;
    s.https_mtls_required = true;
    s.hybrid_policy = "ed25519_fallback";
    s.canonical_bootstrap_peers.push_back({peer.key_id, "", peer.pubkey_b64,
                                           fmt::format("https://127.0.0.1:{}/wendril/inbound", peer.port), {}});
    auto started = wendril::host::start_host(wendril::host::engine_parts_of(*cell), s);
    if (!started) std::abort();
    host = *started;
  }
  ~Deployment() {
    host.reset();
    if (cell) cell->release_resources();
  }
};

// Two hosts, A sending to B, B's texts taken by a consumer thread.
struct Pair {
  std::filesystem::path base;
  std::optional<Deployment> a, b;
  std::shared_ptr<wendril::host::InlineTextFeed> feed;
  std::thread consumer;
  std::atomic<std::uint64_t> taken{0};

  Pair() {
    std::string pattern = (std::filesystem::temp_directory_path() / "wendril-host-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    base = pattern;
    ::setenv("DASKOR_KEYRING_PATH_OK", "1", 1);
    a.emplace(base, "bench-a");
    b.emplace(base, "bench-b");
    a->start(*b);
    b->start(*a);
    feed = wendril::host::InlineTextFeed::open(b->host->wendril());
    consumer = std::thread([this] {
      while (feed->next()) ++taken;
    });
    while (a->host->https_port() == 0 || b->host->https_port() == 0) std::this_thread::sleep_for(5ms);
  }
  ~Pair() {
    feed->close();
    consumer.join();
    a.reset();
    b.reset();
    std::filesystem::remove_all(base);
  }
  const std::shared_ptr<const wendril::runtime::Wendril>& sender() const { return a->host->wendril(); }
  bool acknowledged(const std::string& queue_id) const {
    auto ok = a->cell->runtime()->block_on(wendril::host::is_acknowledged(sender()->queue(), queue_id));
    return ok && *ok;
  }
};

Pair& pair() {
  static Pair p;
  return p;
}

void BM_HostInlineText_ephemeral(benchmark::State& state) {
  auto& p = pair();
  std::uint64_t n = 0;
  for (auto _ : state) {
    auto sent = p.a->cell->runtime()->block_on(wendril::host::send_inline_text(p.sender(), "bench-b", fmt::format("ephemeral {}", n++)));
    if (!sent) {
      state.SkipWithError(sent.error().message().c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HostInlineText_ephemeral)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_HostInlineText_durable(benchmark::State& state) {
  auto& p = pair();
  constexpr int kBatch = 500;
  for (auto _ : state) {
    std::vector<std::string> ids;
    for (int i = 0; i < kBatch; ++i) {
      auto queued = p.a->cell->runtime()->block_on(
          wendril::host::send_durable_inline_text(p.sender(), "bench-b", fmt::format("durable {}", i)));
      if (!queued) {
        state.SkipWithError(queued.error().message().c_str());
        return;
      }
      ids.push_back(queued->queue_id);
    }
    // Polled as DurableHandle.await_ack polls: every 50 ms.
    for (const auto& id : ids)
      while (!p.acknowledged(id)) std::this_thread::sleep_for(50ms);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_HostInlineText_durable)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
