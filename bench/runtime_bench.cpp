// What the runtime's paths cost: a host thread waiting on a task, a hop to a
// blocking lane and back (one job, then two in a row on the same lane), each
// against the same callable called directly, and a software signature through
// the async signer inline on the worker against the same signature sent to a
// lane. The CPU column is the whole process's (every thread), so a thread
// that spins while it waits shows in it.
#include <benchmark/benchmark.h>

#include <memory>

#include "common/runtime.hpp"
#include "keyring/async_signer.hpp"
#include "keyring/software.hpp"

namespace {

using common::Runtime;
using common::Task;

std::shared_ptr<Runtime> bench_runtime() {
  static auto runtime = Runtime::create({.worker_threads = 2, .blocking_threads = 2});
  return runtime;
}

Task<int> ready() { co_return 1; }

Task<int> one_hop(std::shared_ptr<common::BlockingLane> lane) {
  auto nothing = [] { return 1; };
  co_return co_await lane->run(std::move(nothing));
}

Task<int> two_hops(std::shared_ptr<common::BlockingLane> lane) {
  auto nothing = [] { return 1; };
  const int first = co_await lane->run(nothing);
  co_return first + co_await lane->run(std::move(nothing));
}

// The floor of the lane-hop figures: the job's callable called on this thread.
void BM_DirectCall(benchmark::State& state) {
  auto nothing = [] { return 1; };
  for (auto _ : state) benchmark::DoNotOptimize(nothing());
}
BENCHMARK(BM_DirectCall)->MeasureProcessCPUTime()->UseRealTime();

void BM_BlockOnReadyTask(benchmark::State& state) {
  auto runtime = bench_runtime();
  for (auto _ : state) benchmark::DoNotOptimize(runtime->block_on(ready()));
}
BENCHMARK(BM_BlockOnReadyTask)->MeasureProcessCPUTime()->UseRealTime();

// Subtract BM_BlockOnReadyTask for the hop alone.
void BM_BlockOnTaskWithOneLaneHop(benchmark::State& state) {
  auto runtime = bench_runtime();
  auto lane = runtime->make_lane("bench", {.threads = 1, .queue_capacity = 64});
  for (auto _ : state) benchmark::DoNotOptimize(runtime->block_on(one_hop(lane)));
}
BENCHMARK(BM_BlockOnTaskWithOneLaneHop)->MeasureProcessCPUTime()->UseRealTime();

// Subtract BM_BlockOnTaskWithOneLaneHop for what a second job of the same
// operation adds.
void BM_BlockOnTaskWithTwoLaneHops(benchmark::State& state) {
  auto runtime = bench_runtime();
  auto lane = runtime->make_lane("bench", {.threads = 1, .queue_capacity = 64});
  for (auto _ : state) benchmark::DoNotOptimize(runtime->block_on(two_hops(lane)));
}
BENCHMARK(BM_BlockOnTaskWithTwoLaneHops)->MeasureProcessCPUTime()->UseRealTime();

std::shared_ptr<const keyring::HardwareSigner> ed25519() {
  static std::shared_ptr<const keyring::HardwareSigner> signer =
      std::move(*keyring::Ed25519SoftwareSigner::import_key(keyring::Bytes(32, 7), "bench"));
  return signer;
}

void BM_AsyncEd25519SignInline(benchmark::State& state) {
  auto runtime = bench_runtime();
  keyring::AsyncSigner signer(ed25519(), {nullptr, runtime->blocking_lane()});
  const keyring::Bytes message(256, 0x5c);
  for (auto _ : state) benchmark::DoNotOptimize(runtime->block_on(signer.sign(message)));
}
BENCHMARK(BM_AsyncEd25519SignInline)->MeasureProcessCPUTime()->UseRealTime();

void BM_AsyncEd25519SignOnALane(benchmark::State& state) {
  auto runtime = bench_runtime();
  auto lane = runtime->blocking_lane();
  const keyring::Bytes message(256, 0x5c);
  auto sign_on_lane = [](std::shared_ptr<common::BlockingLane> l,
                         keyring::Bytes m) -> Task<keyring::KeyringResult<keyring::Bytes>> {
    auto call = [m = std::move(m)] { return ed25519()->sign(m); };
    co_return co_await l->run(std::move(call));
  };
  for (auto _ : state) benchmark::DoNotOptimize(runtime->block_on(sign_on_lane(lane, message)));
}
BENCHMARK(BM_AsyncEd25519SignOnALane)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
