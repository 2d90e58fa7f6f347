// Inline texts per second between two running hosts (wendril/host) over HTTPS
// on loopback, with development pairs of the engines' own keys and mutual
// TLS: the C++ side of bench/wendril_inline_bench.py, which makes the same
// sends from Python between two processes (goal there: within 1.5x of these).
// Ephemeral: one send_inline_text after the other, each answered by the
// peer's server. Durable: a batch of send_durable_inline_text, then every
// row waited for until acknowledged. BM_DurableAgainstEphemeral: a durable
// send's latency to its acknowledgement and its rate beside the ephemeral
// round trip's, 1, 8, 16 and 64 in flight. BM_DurablePaced: the process's
// CPU a durable text at 1, 10 and 100 texts a second. BM_EphemeralSustained: ephemeral
// sends held up at 64 in flight to a receiver that acknowledges texts
// without a message id (ours, which say they wait on the answer alone, and
// the same texts as a peer that says nothing of it sends them, which it
// acknowledges) against the same sends to a receiver that does not
// acknowledge them. The receivers' consumers settle every text they take, as
// a consumer that keeps up does.
// Under scripts/bench.sh --short (VISTREL_BENCH_SHORT) every case runs a
// small share of its work, to show that it runs to its end.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/runtime.hpp"
#include "daskor/engine/engine_cell.hpp"
#include "daskor/engine/outbound_service.hpp"
#include "wendril/host/calls.hpp"
#include "wendril/host/feeds.hpp"
#include "wendril/host/host.hpp"
#include "wendril/model/content.hpp"
#include "wendril/model/envelope.hpp"
#include "wendril/model/signing.hpp"
#include "wendril/runtime/wendril.hpp"
#include "bench_mode.hpp"
#include "host_deployment.hpp"
#include "process_use.hpp"

namespace {

using namespace std::chrono_literals;

using Deployment = bench_support::HostDeployment;

// Two hosts, A sending to B, B's texts taken and settled by a consumer
// thread; B acknowledges texts without a message id unless told not to.
struct Pair {
  std::filesystem::path base;
  std::optional<Deployment> a, b;
  std::shared_ptr<wendril::host::InlineTextFeed> feed;
  std::thread consumer;
  std::atomic<std::uint64_t> taken{0};

  explicit Pair(bool acknowledges = true) {
    std::string pattern = (std::filesystem::temp_directory_path() / "wendril-host-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    base = pattern;
    ::setenv("DASKOR_KEYRING_PATH_OK", "1", 1);
    a.emplace(base, "bench-a");
    b.emplace(base, "bench-b");
    a->start(b->as_peer());
    b->start(a->as_peer(), acknowledges);
    feed = wendril::host::InlineTextFeed::open(b->host->wendril());
    consumer = std::thread([this] {
      while (auto text = feed->next()) {
        wendril::host::InlineTextFeed::settle(*text, true);
        ++taken;
      }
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
};

Pair& pair() {
  static Pair p;
  return p;
}

// The same pair, whose receiver does not acknowledge texts without a message id.
Pair& unacknowledged_pair() {
  static Pair p(false);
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
BENCHMARK(BM_HostInlineText_ephemeral)->Iterations(bench_support::short_mode() ? 50 : 2000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Until the row is acknowledged, as DurableHandle.await_ack waits: in steps
// of 50 ms, a step ended at once by the acknowledgement's arrival.
bool until_acknowledged(const Pair& p, const std::string& queue_id) {
  for (;;) {
    auto ok = p.a->cell->runtime()->block_on(wendril::host::await_acknowledged(p.sender()->queue(), queue_id, 50ms));
    if (!ok) return false;
    if (*ok) return true;
  }
}

// Queues `text` durably from A to B and keeps its queue id in `ids`; a
// refusal stops the case with its error.
bool queue_durable(benchmark::State& state, const Pair& p, std::string text, std::vector<std::string>& ids) {
  auto queued =
      p.a->cell->runtime()->block_on(wendril::host::send_durable_inline_text(p.sender(), "bench-b", std::move(text)));
  if (!queued) {
    state.SkipWithError(queued.error().message().c_str());
    return false;
  }
  ids.push_back(queued->queue_id);
  return true;
}

// Every row of `ids` waited for until acknowledged; one that cannot be
// stops the case.
bool all_acknowledged(benchmark::State& state, const Pair& p, const std::vector<std::string>& ids) {
  for (const auto& id : ids)
    if (!until_acknowledged(p, id)) {
      state.SkipWithError("a durable text's acknowledgement could not be awaited");
      return false;
    }
  return true;
}

void BM_HostInlineText_durable(benchmark::State& state) {
  auto& p = pair();
  const int kBatch = bench_support::short_mode() ? 20 : 500;
  for (auto _ : state) {
    std::vector<std::string> ids;
    for (int i = 0; i < kBatch; ++i)
      if (!queue_durable(state, p, fmt::format("durable {}", i), ids)) return;
    if (!all_acknowledged(state, p, ids)) return;
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_HostInlineText_durable)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Durable send -> acknowledged against its floor, the ephemeral round trip
// to the same peer over the same connections, in alternating rounds: each
// iteration runs `in_flight` senders (threads, each one message after the
// other) through an ephemeral round and then a durable round of the same
// size. A durable message's latency runs from the call that queues it to the
// acknowledgement's arrival as the caller sees it; an ephemeral one's from
// the send to the peer's answer. Counters: p50/p99 of each in milliseconds,
// their ratios (durable over ephemeral), the messages per second of each and
// that ratio; the process's CPU per message of each (both ends) and that
// ratio; the CPU of both ends' SQLite lane threads per durable message
// (lane_cpu_us_per_msg); how many queue and ledger changes each side wrote per commit
// (changes_per_commit); and where a durable message's time goes, from its
// row's instants (p50 of each step: the enqueue call, queued until claimed,
// claimed until its send was reported, reported until acknowledged, and
// until the caller heard it).
struct Round {
  std::vector<double> ms;  // every message's latency
  double seconds = 0;
  double cpu_seconds = 0;   // the whole process's: both hosts, sender and receiver
  double lane_seconds = 0;  // the CPU of both hosts' SQLite lane threads
};

double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

template <class Send>
Round run_round(int in_flight, int per_sender, Send send) {
  Round round;
  std::vector<std::vector<double>> each(static_cast<std::size_t>(in_flight));
  std::atomic<bool> failed{false};
  const auto start = std::chrono::steady_clock::now();
  const double cpu_start = process_cpu_seconds();
  const double lane_start = bench_support::threads_cpu_seconds("vis-sqlite");
  std::vector<std::thread> senders;
  for (int t = 0; t < in_flight; ++t)
    senders.emplace_back([&, t] {
      for (int i = 0; i < per_sender && !failed; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        if (!send(t * per_sender + i)) failed = true;
        each[static_cast<std::size_t>(t)].push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      }
    });
  for (auto& sender : senders) sender.join();
  round.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  round.cpu_seconds = process_cpu_seconds() - cpu_start;
  round.lane_seconds = bench_support::threads_cpu_seconds("vis-sqlite") - lane_start;
  if (failed) return {};
  for (auto& v : each) round.ms.insert(round.ms.end(), v.begin(), v.end());
  std::sort(round.ms.begin(), round.ms.end());
  return round;
}

// One durable message's way: the call, its enqueue's return, its row's
// queue_id, and the caller's hearing of its acknowledgement.
struct Timeline {
  common::UtcTime called, queued, heard;
  std::string queue_id;
};

double ms_between(const common::UtcTime& from, const common::UtcTime& to) {
  return static_cast<double>(to.seconds - from.seconds) * 1e3 +
         (static_cast<double>(to.nanos) - static_cast<double>(from.nanos)) / 1e6;
}

double percentile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size())));
  return sorted[std::min(sorted.size(), std::max<std::size_t>(rank, 1)) - 1];
}

void BM_DurableAgainstEphemeral(benchmark::State& state) {
  auto& p = pair();
  const int in_flight = static_cast<int>(state.range(0));
  const int per_sender = bench_support::short_mode() ? 2 : static_cast<int>(state.range(1));
  auto& runtime = *p.a->cell->runtime();
  std::vector<double> durable_ms, ephemeral_ms;
  double durable_s = 0, ephemeral_s = 0, durable_cpu_s = 0, ephemeral_cpu_s = 0, durable_lane_s = 0;
  std::atomic<std::uint64_t> n{0};
  std::array<std::vector<double>, 5> stages;
  const auto sender_before = p.a->cell->outbound().write_groups();
  const auto receiver_before = p.b->cell->outbound().write_groups();
  for (auto _ : state) {
    Round ephemeral = run_round(in_flight, per_sender, [&](int) {
      auto sent = runtime.block_on(wendril::host::send_inline_text(p.sender(), "bench-b", fmt::format("e {}", n++)));
      return sent.has_value();
    });
    std::vector<Timeline> timelines(static_cast<std::size_t>(in_flight * per_sender));
    Round durable = run_round(in_flight, per_sender, [&](int k) {
      Timeline& t = timelines[static_cast<std::size_t>(k)];
      t.called = common::utc_now();
      auto queued =
          runtime.block_on(wendril::host::send_durable_inline_text(p.sender(), "bench-b", fmt::format("d {}", n++)));
      if (!queued) return false;
      t.queued = common::utc_now();
      t.queue_id = queued->queue_id;
      if (!until_acknowledged(p, queued->queue_id)) return false;
      t.heard = common::utc_now();
      return true;
    });
    for (auto& t : timelines) {
      auto row = runtime.block_on(p.sender()->queue()->outbound_status(t.queue_id));
      if (!row || !*row || !(*row)->last_attempt_at || !(*row)->transport_delivered_at || !(*row)->ack_received_at)
        continue;
      stages[0].push_back(ms_between(t.called, t.queued));
      stages[1].push_back(ms_between((*row)->enqueued_at, *(*row)->last_attempt_at));
      stages[2].push_back(ms_between(*(*row)->last_attempt_at, *(*row)->transport_delivered_at));
      stages[3].push_back(ms_between(*(*row)->transport_delivered_at, *(*row)->ack_received_at));
      stages[4].push_back(ms_between(*(*row)->ack_received_at, t.heard));
    }
    if (ephemeral.ms.empty() || durable.ms.empty()) {
      state.SkipWithError("a send failed");
      return;
    }
    ephemeral_ms.insert(ephemeral_ms.end(), ephemeral.ms.begin(), ephemeral.ms.end());
    durable_ms.insert(durable_ms.end(), durable.ms.begin(), durable.ms.end());
    ephemeral_s += ephemeral.seconds;
    durable_s += durable.seconds;
    ephemeral_cpu_s += ephemeral.cpu_seconds;
    durable_cpu_s += durable.cpu_seconds;
    durable_lane_s += durable.lane_seconds;
  }
  std::sort(ephemeral_ms.begin(), ephemeral_ms.end());
  std::sort(durable_ms.begin(), durable_ms.end());
  const double e50 = percentile(ephemeral_ms, 0.5), e99 = percentile(ephemeral_ms, 0.99);
  const double d50 = percentile(durable_ms, 0.5), d99 = percentile(durable_ms, 0.99);
  const double e_rate = static_cast<double>(ephemeral_ms.size()) / ephemeral_s;
  const double d_rate = static_cast<double>(durable_ms.size()) / durable_s;
  state.counters["floor_p50_ms"] = e50;
  state.counters["floor_p99_ms"] = e99;
  state.counters["durable_p50_ms"] = d50;
  state.counters["durable_p99_ms"] = d99;
  state.counters["p50_ratio"] = d50 / e50;
  state.counters["p99_ratio"] = d99 / e99;
  state.counters["floor_per_s"] = e_rate;
  state.counters["durable_per_s"] = d_rate;
  state.counters["rate_ratio"] = d_rate / e_rate;
  // CPU per message, both ends together: where the rate is bound by the
  // cores, durable/ephemeral rate cannot pass floor/durable CPU.
  const double e_cpu = ephemeral_cpu_s * 1e6 / static_cast<double>(ephemeral_ms.size());
  const double d_cpu = durable_cpu_s * 1e6 / static_cast<double>(durable_ms.size());
  state.counters["floor_cpu_us_per_msg"] = e_cpu;
  state.counters["durable_cpu_us_per_msg"] = d_cpu;
  state.counters["cpu_ratio"] = d_cpu / e_cpu;
  // The SQLite lanes' share: the database threads of both ends, busy per
  // durable message.
  state.counters["lane_cpu_us_per_msg"] = durable_lane_s * 1e6 / static_cast<double>(durable_ms.size());
  constexpr std::array<const char*, 5> kStages = {"enqueue_p50_ms", "queued_to_claimed_p50_ms",
                                                  "claimed_to_sent_p50_ms", "sent_to_acked_p50_ms",
                                                  "acked_to_caller_p50_ms"};
  for (std::size_t i = 0; i < stages.size(); ++i) {
    std::sort(stages[i].begin(), stages[i].end());
    state.counters[kStages[i]] = percentile(stages[i], 0.5);
  }
  // How many of each side's queue and ledger changes shared a commit.
  auto per_group = [](const daskor::outbound::WriteGroupCounts& before, const daskor::outbound::WriteGroupCounts& after) {
    const auto groups = after.groups - before.groups;
    return groups > 0 ? static_cast<double>(after.changes - before.changes) / static_cast<double>(groups) : 0.0;
  };
  state.counters["sender_changes_per_commit"] = per_group(sender_before, p.a->cell->outbound().write_groups());
  state.counters["receiver_changes_per_commit"] = per_group(receiver_before, p.b->cell->outbound().write_groups());
}
BENCHMARK(BM_DurableAgainstEphemeral)
    ->Args({1, 100})
    ->Args({8, 16})
    ->Args({16, 16})
    ->Args({64, 8})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Durable texts at a steady `rate` a second for `seconds` (1 in short runs),
// each queued on its instant by one sender, then every one waited for until
// acknowledged: the process's CPU (both hosts, what they spend between texts
// included) per text, and per second of the run, where a database-bound path
// at a light load shows what its threads' waits cost.
void BM_DurablePaced(benchmark::State& state) {
  auto& p = pair();
  const int rate = static_cast<int>(state.range(0));
  const int seconds = bench_support::short_mode() ? 1 : static_cast<int>(state.range(1));
  const int count = rate * seconds;
  double cpu_s = 0, wall_s = 0;
  for (auto _ : state) {
    std::vector<std::string> ids;
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = process_cpu_seconds();
    for (int i = 0; i < count; ++i) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(1'000'000LL * i / rate));
      if (!queue_durable(state, p, fmt::format("paced {}", i), ids)) return;
    }
    if (!all_acknowledged(state, p, ids)) return;
    cpu_s += process_cpu_seconds() - cpu_start;
    wall_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const double texts = static_cast<double>(count) * static_cast<double>(state.iterations());
  state.counters["cpu_us_per_text"] = cpu_s * 1e6 / texts;
  state.counters["cpu_ms_per_s"] = cpu_s * 1e3 / wall_s;
  state.SetItemsProcessed(static_cast<std::int64_t>(texts));
}
BENCHMARK(BM_DurablePaced)
    ->Args({1, 10})
    ->Args({10, 10})
    ->Args({100, 10})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Ephemeral sends at `in_flight` senders held up for `seconds`, each sender
// one send after the other, to a receiver that acknowledges texts without a
// message id: this system's own (send_inline_text, which tells the receiver
// it waits on the answer alone, so that none is acknowledged) and the same
// texts as a peer that says nothing of it sends them (signed and posted
// without the word: each acknowledged, as such a peer needs), against the
// same sends of ours to a receiver that acknowledges none (the floor), in
// four rounds of floor, ours, floor, the peer's (each side's share of the
// span in each round, the floor's in two halves; the peer's
// acknowledgements are let drain before the next round), so that what the
// machine's other load takes falls on all three alike. Counters: each side's texts per second and their
// ratios to the floor (rate_ratio for ours, goal at least 0.8;
// peer_rate_ratio), the texts our side had refused as delivery_busy (goal
// none while the consumer keeps up) and refused or failed otherwise, and
// the process's CPU per text of each side, with the shares of the runtime's
// workers and of the SQLite lanes (with their WAL checkpoints) in it.
struct Sustained {
  std::uint64_t taken = 0, busy = 0, failed = 0;
  double seconds = 0, cpu_seconds = 0;
  // Of which: the runtime's workers, the SQLite lanes and their WAL
  // checkpoints, and the sending threads' own (all four engines' alike).
  double worker_seconds = 0, lane_seconds = 0, wal_seconds = 0;
  std::string first_failure;
  Sustained& operator+=(const Sustained& more) {
    taken += more.taken;
    busy += more.busy;
    failed += more.failed;
    seconds += more.seconds;
    cpu_seconds += more.cpu_seconds;
    worker_seconds += more.worker_seconds;
    lane_seconds += more.lane_seconds;
    wal_seconds += more.wal_seconds;
    if (first_failure.empty()) first_failure = more.first_failure;
    return *this;
  }
  double per_s() const { return static_cast<double>(taken) / seconds; }
  double us_per_text(double of_seconds) const { return of_seconds * 1e6 / static_cast<double>(taken); }
};

// One ephemeral text from `p`'s sender: its error's text, or none once the
// receiver took it.
using EphemeralSend = std::optional<std::string> (*)(Pair& p, std::uint64_t n);

std::optional<std::string> ours(Pair& p, std::uint64_t n) {
  auto sent = p.a->cell->runtime()->block_on(
      wendril::host::send_inline_text(p.sender(), "bench-b", fmt::format("s {}", n)));
  if (sent) return std::nullopt;
  return sent.error().message();
}

// As a peer that says nothing of waiting on the answer sends the text: the
// same signed InlineText, posted without the word.
std::optional<std::string> as_a_peer_sends(Pair& p, std::uint64_t n) {
  const auto& sender = *p.sender();
  const auto& signer = sender.envelope_signer();
  auto envelope = wendril::model::build_envelope(
      wendril::model::MessageType::InlineText, signer.key_id(), "bench-b",
      wendril::model::to_value(wendril::model::InlineText{fmt::format("s {}", n), std::nullopt}), std::nullopt);
  if (!envelope) return envelope.error().message();
  if (auto signed_ok = wendril::model::sign_envelope(signer, *envelope); !signed_ok) return signed_ok.error().message();
  auto sent = p.a->cell->runtime()->block_on(sender.send_signed(
      "bench-b", wendril::model::MessageType::InlineText, wendril::model::write_envelope(*envelope),
      wendril::model::body_sha256(*envelope)));
  if (sent) return std::nullopt;
  return sent.error().message();
}

Sustained sustain(Pair& p, int in_flight, std::chrono::milliseconds span, EphemeralSend send) {
  std::atomic<std::uint64_t> taken{0}, busy{0}, failed{0}, n{0};
  std::mutex failure_mutex;
  Sustained out;
  const auto start = std::chrono::steady_clock::now();
  const auto until = start + span;
  const double cpu_start = process_cpu_seconds();
  const double workers_start = bench_support::threads_cpu_seconds("vis-w", true);
  const double lanes_start = bench_support::threads_cpu_seconds("vis-sqlite");
  const double wal_start = bench_support::threads_cpu_seconds("vis-sqlite-wal");
  std::vector<std::thread> senders;
  for (int t = 0; t < in_flight; ++t)
    senders.emplace_back([&] {
      while (std::chrono::steady_clock::now() < until) {
        auto failure = send(p, n++);
        if (!failure) {
          ++taken;
          continue;
        }
        ++(failure->find("delivery_busy") != std::string::npos ? busy : failed);
        std::lock_guard lock(failure_mutex);
        if (out.first_failure.empty()) out.first_failure = *failure;
      }
    });
  for (auto& sender : senders) sender.join();
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  out.cpu_seconds = process_cpu_seconds() - cpu_start;
  out.worker_seconds = bench_support::threads_cpu_seconds("vis-w", true) - workers_start;
  out.lane_seconds = bench_support::threads_cpu_seconds("vis-sqlite") - lanes_start;
  out.wal_seconds = bench_support::threads_cpu_seconds("vis-sqlite-wal") - wal_start;
  out.taken = taken;
  out.busy = busy;
  out.failed = failed;
  return out;
}

void BM_EphemeralSustained(benchmark::State& state) {
  auto& acknowledging = pair();
  auto& floor = unacknowledged_pair();
  const int in_flight = static_cast<int>(state.range(0));
  const std::chrono::milliseconds span =
      bench_support::short_mode() ? std::chrono::milliseconds(2000) : std::chrono::seconds(state.range(1));
  const int rounds = bench_support::short_mode() ? 1 : 4;
  const auto round_span = span / rounds;
  Sustained own, peer, floor_total;
  for (auto _ : state)
    for (int round = 0; round < rounds; ++round) {
      floor_total += sustain(floor, in_flight, round_span / 2, ours);
      own += sustain(acknowledging, in_flight, round_span, ours);
      floor_total += sustain(floor, in_flight, round_span / 2, ours);
      peer += sustain(acknowledging, in_flight, round_span, as_a_peer_sends);
      std::this_thread::sleep_for(1s);  // the peer's acknowledgements still on their way
    }
  if (own.taken == 0 || peer.taken == 0 || floor_total.taken == 0) {
    state.SkipWithError(("nothing taken: " + own.first_failure + peer.first_failure + floor_total.first_failure).c_str());
    return;
  }
  state.counters["per_s"] = own.per_s();
  state.counters["peer_per_s"] = peer.per_s();
  state.counters["floor_per_s"] = floor_total.per_s();
  state.counters["rate_ratio"] = own.per_s() / floor_total.per_s();
  state.counters["peer_rate_ratio"] = peer.per_s() / floor_total.per_s();
  state.counters["delivery_busy"] = static_cast<double>(own.busy);
  state.counters["other_failures"] = static_cast<double>(own.failed);
  state.counters["peer_refusals"] = static_cast<double>(peer.busy + peer.failed);
  state.counters["floor_refusals"] = static_cast<double>(floor_total.busy + floor_total.failed);
  state.counters["cpu_us_per_msg"] = own.us_per_text(own.cpu_seconds);
  state.counters["peer_cpu_us_per_msg"] = peer.us_per_text(peer.cpu_seconds);
  state.counters["floor_cpu_us_per_msg"] = floor_total.us_per_text(floor_total.cpu_seconds);
  state.counters["worker_cpu_us_per_msg"] = own.us_per_text(own.worker_seconds);
  state.counters["floor_worker_cpu_us_per_msg"] = floor_total.us_per_text(floor_total.worker_seconds);
  state.counters["lane_cpu_us_per_msg"] = own.us_per_text(own.lane_seconds + own.wal_seconds);
  state.counters["floor_lane_cpu_us_per_msg"] = floor_total.us_per_text(floor_total.lane_seconds + floor_total.wal_seconds);
  if (!own.first_failure.empty()) state.SetLabel("first refusal: " + own.first_failure);
}
BENCHMARK(BM_EphemeralSustained)->Args({64, 60})->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
