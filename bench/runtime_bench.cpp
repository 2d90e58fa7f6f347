// What the runtime's paths cost: a host thread waiting on a task, a hop to a
// blocking lane and back (one job, then two in a row on the same lane), each
// against the same callable called directly, and a software signature through
// the async signer inline on the worker against the same signature sent to a
// lane. The CPU column is the whole process's (every thread), so a thread
// that spins while it waits shows in it.
//
// Spans: a task's resumptions (BM_TaskResumptions, 1,000 per iteration, each
// through the task's strand, which installs the task's spans) against the
// same resumptions of a coroutine on a bare strand of the same worker
// (BM_StrandResumptionsFloor), on a runtime of one worker so that no thread
// hand-over hides the strand's own cost; and a span the filter drops, one it
// opens, and one it opens while events are logged inside it, each with its
// heap allocations per span (counter allocs, from this program's operator new).
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>

#include "common/log.hpp"
#include "common/runtime.hpp"
#include "keyring/async_signer.hpp"
#include "keyring/software.hpp"

namespace {
std::atomic<std::uint64_t> allocations{0};
}  // namespace

// Not inlined, so that the compiler never pairs a call of one with the
// other's malloc or free.
[[gnu::noinline]] void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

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

constexpr int kResumptions = 1000;

Task<int> resume_often() {
  auto executor = co_await boost::asio::this_coro::executor;
  for (int i = 0; i < kResumptions; ++i) co_await boost::asio::post(executor, boost::asio::use_awaitable);
  co_return kResumptions;
}

std::shared_ptr<Runtime> one_worker() {
  static auto runtime = Runtime::create({.worker_threads = 1, .blocking_threads = 1});
  return runtime;
}

void BM_TaskResumptions(benchmark::State& state) {
  auto runtime = one_worker();
  for (auto _ : state) benchmark::DoNotOptimize(runtime->block_on(resume_often()));
  state.SetItemsProcessed(state.iterations() * kResumptions);
}
BENCHMARK(BM_TaskResumptions)->MeasureProcessCPUTime()->UseRealTime();

// The floor: the same coroutine on a bare strand of the same worker.
void BM_StrandResumptionsFloor(benchmark::State& state) {
  auto runtime = one_worker();
  auto strand = boost::asio::make_strand(runtime->executor());
  for (auto _ : state) {
    auto done = boost::asio::co_spawn(strand, resume_often(), boost::asio::use_future);
    benchmark::DoNotOptimize(done.get());
  }
  state.SetItemsProcessed(state.iterations() * kResumptions);
}
BENCHMARK(BM_StrandResumptionsFloor)->MeasureProcessCPUTime()->UseRealTime();

// /0: the filter drops the span; /1: it opens; /2: it opens and two events
// are logged inside it (to a sink that drops them).
void BM_Span(benchmark::State& state) {
  common::log::ScopedCapture keep(state.range(0) == 0 ? "warn" : "info");
  class Drop final : public common::log::Sink {
    void write(const common::log::Event&) override {}
  };
  auto previous = common::log::set_sink(std::make_shared<Drop>());
  const std::string peer = "peer-key";
  const std::uint64_t before = allocations.load();
  for (auto _ : state) {
    VSPAN_INFO(span, "bench::spans", "bench.span",
               {{"peer", peer}, {"bytes", 1234}, {"outcome", common::log::empty}});
    span.record("outcome", "ok");
    if (state.range(0) == 2) {
      VLOG_INFO("bench::spans", "one");
      VLOG_INFO("bench::spans", {{"n", 2}}, "two");
    }
    benchmark::DoNotOptimize(span.is_open());
  }
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations.load() - before) /
                                                static_cast<double>(state.iterations()));
  common::log::set_sink(std::move(previous));
}
BENCHMARK(BM_Span)->Arg(0)->Arg(1)->Arg(2);

}  // namespace
