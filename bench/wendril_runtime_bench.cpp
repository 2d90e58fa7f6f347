// The transport's outbound dispatcher draining the durable queue, beside the
// queue's own claim-and-deliver cycle on the same database in the same
// process.
//
//   BM_DispatcherDrain   10,000 due rows drained by run_outbound_dispatcher
//                        through an in-memory sink transport: claims of 32
//                        under a 30 s lease, one bounded send and one delivery
//                        report per row, until the queue is empty
//   BM_QueueCycleFloor   the same 10,000 rows drained by the queue alone:
//                        claim 32, report each delivered, until empty (no
//                        transport, no timers, no reachability)
//
// Both enqueue their rows untimed before each iteration. items_per_second is
// rows per second. Goal: the dispatcher within 1.3x of the floor's time.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/runtime.hpp"
#include "common/watch.hpp"
#include "outbound_envelope.hpp"
#include "outbound_store.hpp"
#include "scratch_engine.hpp"
#include "wendril/runtime/memory_transport.hpp"
#include "wendril/runtime/outbound.hpp"
#include "wendril/runtime/reachability.hpp"

namespace {

using daskor::engine::OutboundService;

constexpr int kRows = 10000;

// An engine on SQLite in a temporary folder, its outbound service the queue
// both benchmarks drain, and the two keys its rows name written beside it
// through a second connection to the engine's file.
class Store {
 public:
  Store()
      : engine_("wendril-bench", seams()),
        queue_(engine_.cell(), &engine_.cell()->outbound()) {
    auto opened = daskor::db::SqliteBackend::open(runtime(), "sqlite:///" + (engine_.folder() / "engine.db").string(),
                                                  false);
    if (!opened) std::abort();
    bench_outbound::add_queue_keys(*runtime(), *daskor::db::make_sqlite_lane(*opened));
    (*opened)->close();
  }

  // The engine's runtime, which also runs the dispatcher.
  const std::shared_ptr<common::Runtime>& runtime() const { return engine_.cell()->runtime(); }
  const std::shared_ptr<const OutboundService>& queue() const { return queue_; }

  void fill() {
    for (int i = 0; i < kRows; ++i) {
      daskor::outbound::OutboundEnqueue r;
      r.sender_key_id = "sender";
      r.destination_key_id = "peer";
      r.message_type = "InlineText";
      r.wendril_schema_version = "1.0.0";
      bench_outbound::fill_envelope(r, i);
      r.max_attempts = 5;
      r.ttl_seconds = 3600;
      r.next_attempt_after = common::utc_now();
      (void)runtime()->block_on(queue_->enqueue_outbound(std::move(r))).value();
    }
  }

 private:
  static daskor::engine::EngineSeams seams() {
    daskor::engine::EngineSeams seams;
    seams.runtime = {.worker_threads = 2, .blocking_threads = 2};
    return seams;
  }

  bench_support::ScratchEngine engine_;
  // The cell's own service, shared with the cell's lifetime.
  std::shared_ptr<const OutboundService> queue_;
};

common::Task<int> drain_by_queue(std::shared_ptr<const OutboundService> queue) {
  int delivered = 0;
  for (;;) {
    auto rows = co_await queue->claim_pending_outbound(32, 30, "floor");
    if (!rows || rows->empty()) co_return delivered;
    for (const auto& row : *rows)
      if (co_await queue->mark_transport_delivered(row.queue_id, "mem")) ++delivered;
  }
}

void BM_QueueCycleFloor(benchmark::State& state) {
  Store store;
  for (auto _ : state) {
    state.PauseTiming();
    store.fill();
    state.ResumeTiming();
    const int delivered = store.runtime()->block_on(drain_by_queue(store.queue()));
    if (delivered != kRows) state.SkipWithError("short drain");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_DispatcherDrain(benchmark::State& state) {
  Store store;
  auto transport = wendril::runtime::MemoryTransport::sink("mem");
  transport->set_recording(false);
  auto reachability = *wendril::runtime::ReachabilityTracker::create(300);
  std::uint64_t accepted_before = 0;
  for (auto _ : state) {
    state.PauseTiming();
    store.fill();
    auto [stop, watching] = common::make_watch();
    wendril::runtime::DispatcherSettings settings;
    settings.claimed_by = "bench";
    settings.poll_interval = std::chrono::milliseconds(1);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    state.ResumeTiming();
    store.runtime()->spawn([](common::Task<void> t, std::shared_ptr<std::atomic<bool>> done) -> common::Task<void> {
      co_await std::move(t);
      *done = true;
    }(wendril::runtime::run_outbound_dispatcher({transport}, settings, store.queue(), watching, reachability), ended));
    while (transport->accepted() < accepted_before + kRows) std::this_thread::sleep_for(std::chrono::microseconds(50));
    // The dispatcher ends after reporting the batch it is in.
    stop.send(true);
    while (!ended->load()) std::this_thread::sleep_for(std::chrono::microseconds(50));
    accepted_before += kRows;
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

}  // namespace

BENCHMARK(BM_QueueCycleFloor)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_DispatcherDrain)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
