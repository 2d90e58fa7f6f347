// What the C ABI adds to a call: the identity hash (no storage) and the peer
// listing over 1,000 peers (SQLite), each timed through the exported
// function and as the same C++ work done directly, in the same process.
// Reports per-call times and "abi_overhead_us", their difference. Goal: the
// ABI adds under 2 us per call.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "bench_runtime.hpp"
#include "crypto/sha.hpp"
#include "daskor/engine/engine_cell.hpp"
#include "daskor/engine/ops/keys.hpp"
#include "daskor/engine/ops/outbound.hpp"
#include "daskor/engine/ops/peers.hpp"
#include "daskor/engine/outbound_service.hpp"
#include "wendril/ffi/c_abi/slot.hpp"
#include "wendril/ffi/c_abi/wendril.h"
#include "wendril/runtime/identity.hpp"
#include "wendril/runtime/memory_transport.hpp"
#include "wendril/runtime/verify_directory.hpp"
#include "wendril/runtime/wendril.hpp"

namespace {

namespace ops = daskor::engine::ops;

constexpr int kPeers = 1000;
// All peers are added with this one public key and differ only in their key id.
constexpr const char* kPeerKey = "11qYAYKxCrfVS/7TyWQHOg7hcvPaoiMlrwIaaPcHURo=";

// Sets up a complete node in a temporary folder: an engine on SQLite with the peers loaded, a
// signer from a seed file, and a Wendril over both, installed for the C functions. Any step that
// fails ends the benchmark.
struct Deployment {
  Deployment() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vistrel-c-abi-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) bench_support::fail("mkdtemp", "failed");
    folder = pattern;
    ::setenv("QUELM_DATA_DIR", (folder / "keys").c_str(), 1);
    daskor::engine::EngineConfig config;
    config.dsn = "sqlite:///" + (folder / "d.db").string();
    config.signing_key_id = "platform-node";
    auto opened = daskor::engine::open_engine(config);
    if (!opened) bench_support::fail("open_engine", opened.error().message());
    cell = *opened;
    // Creates peer-0000 to peer-0999 with the type "agent", one of the two types that
    // list_directly asks for, so the direct listing can be checked against kPeers.
    for (int i = 0; i < kPeers; ++i) {
      auto added =
          runtime().block_on(ops::add_peer(cell, fmt::format("peer-{:04}", i), kPeerKey, "agent", std::nullopt, std::nullopt));
      if (!added) bench_support::fail("add_peer", added.error().message());
    }
    const auto seeds = folder / "seeds";
    std::filesystem::create_directories(seeds);
    const auto seed_path = seeds / "ed25519.seed";
    FILE* f = std::fopen(seed_path.c_str(), "wb");
    // A constant seed of 32 bytes gives the node the same identity in every run.
    const std::string seed(32, '\x07');
    std::fwrite(seed.data(), 1, seed.size(), f);
    std::fclose(f);
    // Replaces the mode that fopen and the umask left, so that only the owner can read the private
    // seed.
    std::filesystem::permissions(seed_path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace);
    auto signer = wendril::runtime::LocalSigner::from_seed_dir(seeds, "node").value();
    auto built = wendril::runtime::Wendril::builder()
                     .directory(wendril::runtime::engine_verify_directory(cell->directory()))
                     .directory_service(cell->directory())
                     .queue(std::make_shared<const daskor::engine::OutboundService>(cell))
                     .signer(signer)
                     .runtime(cell->runtime())
                     .transport(wendril::runtime::MemoryTransport::sink("mem"))
                     .build();
    if (!built) bench_support::fail("build", built.error().message());
    wendril = std::make_shared<const wendril::runtime::Wendril>(std::move(*built));
    // The exported functions take no handle to a node, so this has to happen before the first of
    // them is called.
    wendril::ffi::c_abi::install_wendril(wendril, cell);
  }
  // Takes things down from the top: the Wendril was built on the cell's directory and runtime, so
  // it is released first. The folder goes last because the engine's database lies in it.
  ~Deployment() {
    wendril.reset();
    cell->release_resources();
    cell.reset();
    std::filesystem::remove_all(folder);
  }
  common::Runtime& runtime() const { return *cell->runtime(); }

  std::filesystem::path folder;
  std::shared_ptr<daskor::engine::EngineCell> cell;
  std::shared_ptr<const wendril::runtime::Wendril> wendril;
};

// Built by whichever benchmark asks first, and shared after that. Both fetch it before compare
// starts timing, so loading the peers is not measured.
Deployment& deployment() {
  static Deployment d;
  return d;
}

template <class Call>
double per_call_us(int calls, Call&& call) {
  // Untimed warm-up of a tenth of the calls, plus one so that small counts get some too: 20,000
  // gives 2,001 and 20 gives 3.
  for (int i = 0; i < calls / 10 + 1; ++i) call();
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) call();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count() / calls;
}

// Times `abi` in the benchmark's loop and `direct` just before it.
template <class Abi, class Direct>
void compare(benchmark::State& state, int direct_calls, Abi&& abi, Direct&& direct) {
  const double direct_us = per_call_us(direct_calls, direct);
  // A clock of its own, the same steady clock that per_call_us uses, so that both averages are
  // wall time and can be subtracted.
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) abi();
  const double abi_us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count() /
                        static_cast<double>(state.iterations());
  state.counters["direct_us"] = direct_us;
  state.counters["abi_us"] = abi_us;
  // For instance 5.0 us through the ABI and 4.2 us directly give 0.8. When the real overhead is
  // smaller than the noise, the difference can come out negative.
  state.counters["abi_overhead_us"] = abi_us - direct_us;
  state.SetItemsProcessed(state.iterations());
}

// Uses a fresh status so the freeing does not touch that of the call being measured. It runs
// inside the timed part, since a real caller has to return the buffer as well.
void free_result(ByteBuffer b) {
  CallStatus status{};
  wendril_buffer_free(b, &status);
}

void IdentityHash(benchmark::State& state) {
  auto& d = deployment();
  compare(
      state, 20000,
      [] {
        CallStatus status{};
        ByteBuffer b = wendril_fn_func_identity_hash(&status);
        if (status.code != 0) std::abort();
        free_result(b);
      },
      [&d] {
        // Repeats the work behind the export without the buffer and status handling: fetch the
        // public keys and hash the first of the pair.
        auto keys = d.wendril->signer()->identity_public_keys();
        crypto::Sha256 hasher;
        hasher.update(keys->first);
        auto digest = hasher.finish();
        benchmark::DoNotOptimize(digest);
      });
}
BENCHMARK(IdentityHash)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Takes the shared_ptr by value so that the coroutine frame itself keeps the cell alive across its
// suspensions.
common::Task<std::size_t> list_directly(std::shared_ptr<daskor::engine::EngineCell> cell) {
  std::size_t n = 0;
  for (const char* type : {"accord_holder", "agent"}) {
    auto keys = co_await ops::list_keys_by_identity_type(cell, type);
    for (const auto& key : *keys) {
      // One metadata read per key, so a full listing costs two list queries and about a thousand
      // single lookups.
      auto row = co_await ops::peer_metadata_for(cell, key.key_id);
      // Counts a peer only if the read succeeded and also found a row.
      n += row && *row ? 1 : 0;
    }
  }
  co_return n;
}

void PeerList1000(benchmark::State& state) {
  auto& d = deployment();
  // Only 20 direct calls, as each one walks the whole peer list.
  compare(
      state, 20,
      [] {
        CallStatus status{};
        ByteBuffer none = wendril_buffer_alloc(1, &status);
        ByteBuffer b = wendril_fn_func_peer_list(none, &status);
        if (status.code != 0) std::abort();
        free_result(b);
      },
      [&d] {
        auto n = d.runtime().block_on(list_directly(d.cell));
        // A short count would mean the direct side did less work than intended, and the difference
        // would then say nothing about the ABI.
        if (n != static_cast<std::size_t>(kPeers)) std::abort();
      });
}
// Wall time matters here because the direct side waits in block_on, so the calling thread's CPU
// time could miss work done elsewhere. The two-second minimum gives these slow calls enough
// repetitions to average.
BENCHMARK(PeerList1000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
