// What replication costs a receiver whose peers hold records it refuses, on
// SQLite over the in-memory transport, all in one process:
//
// - waiting: VISTREL_BENCH_ROWS attestations (default 70,000) signed by a key
//   the receiver does not hold, at each of three peers (three runtimes over
//   one engine), rounds every second: how long until each was refused once
//   for each peer (and a round of each completed), then over a steady window
//   the process's CPU share (the receiver and its senders together), the
//   refusals and the completed rounds, the resident and peak memory; then
//   the signer's key stored at the receiver, how long until it held them all;
// - for good: 90,000 attestations (VISTREL_BENCH_REFUSED) that the
//   receiver's directory refuses for good (a type past the identifier bound,
//   as an older engine stored them), at one peer: the same figures.
//
// VISTREL_BENCH_SHORT=1 takes 2,000 and 3,000 records and a window of 3 s.
// Prints one line per figure; a run whose records did not all arrive (or
// were not all refused in the first pass) ends with status 1, so that
// scripts/bench.sh counts it failed.
#include <sys/resource.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "attestation_rows.hpp"
#include "bench_runtime.hpp"
#include "common/watch.hpp"
#include "daskor/directory/attestation.hpp"
#include "daskor/directory/row_hash.hpp"
#include "daskor/directory/signed_members.hpp"
#include "floor_engine.hpp"
#include "key_records.hpp"
#include "scratch_rows.hpp"
#include "wendril/replication/runtime.hpp"
#include "wendril/runtime/memory_transport.hpp"

namespace {

using namespace daskor;
using bench_support::Clock;
using bench_support::fail;
using bench_support::seconds_since;
namespace rep = wendril::replication;
using wendril::runtime::MemoryTransport;

bool short_run() {
  const char* v = std::getenv("VISTREL_BENCH_SHORT");
  return v != nullptr && std::string(v) == "1";
}

long count_from(const char* variable, long fallback) {
  const char* v = std::getenv(variable);
  return v != nullptr && std::atol(v) > 0 ? std::atol(v) : fallback;
}

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// VmRSS or VmHWM of this process, in MB.
double resident_mb(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field + ":", 0) == 0) return static_cast<double>(std::atol(line.c_str() + field.size() + 1)) / 1024;
  return 0;
}

// The `i`th attestation about "subject" by "attester", signed by it, its
// envelope naming the members it says, as an attestation by a key no trust
// anchor gave must (the receiver holds it once it holds its signer); with
// `long_type`, its type past the bound an identifier may take today.
directory::Attestation row(long i, bool long_type) {
  auto a = bench_support::attestation_row(i);
  if (long_type) a.attestation_type = std::string(1100, 't');
  auto named = directory::envelope_naming_members(a, a.attestation_envelope);
  if (!named) fail("envelope", named.error().text("attestation_envelope"));
  a.attestation_envelope = std::move(*named);
  bench_support::sign_as_attester(a);
  a.daskor_row_hash = directory::row_hash_attestation(a);
  return a;
}

void put_key(bench_support::FloorEngine& engine, const char* id) {
  auto put = engine.run(engine.cell()->directory().put_public_key(
      bench_support::key_record(id, bench_support::attester_public_base64(), std::string("ref-") + id)));
  if (!put) fail("put_public_key", put.error().message());
}

// The attestations `engine`'s directory holds.
std::int64_t held(bench_support::FloorEngine& engine) {
  auto counted = engine.run(engine.lane().run([](db::Db& d) {
    return d.query_optional<std::int64_t>("SELECT COUNT(*) AS n FROM vistrel.federation_attestations", {},
                                          [](db::DbRow& r) { return r.int64("n"); });
  }));
  if (!counted || !*counted || !**counted) fail("count", "attestations");
  return ***counted;
}

rep::ReplicationSettings settings() {
  rep::ReplicationSettings s;
  s.key_ids = [] { return std::vector<std::string>{"subject"}; };
  s.cadence = std::chrono::seconds(1);
  s.round_timeout = std::chrono::seconds(600);
  s.max_queued_frames = 1024;
  return s;
}

struct Serve {
  std::shared_ptr<common::Runtime> runtime;
  common::WatchSender stop{common::make_watch().first};
  common::WatchReceiver stopped = stop.subscribe();
  void start(std::shared_ptr<wendril::runtime::Transport> t, std::string peer,
             std::shared_ptr<rep::ReplicationRuntime> r) {
    runtime->spawn([](std::shared_ptr<common::Runtime> on, std::shared_ptr<wendril::runtime::Transport> over,
                      std::string from, std::shared_ptr<rep::ReplicationRuntime> into,
                      common::WatchReceiver until) -> common::Task<void> {
      co_await rep::serve_linked_frames(std::move(on), std::move(over), std::move(from), std::move(into),
                                        std::move(until));
    }(runtime, std::move(t), std::move(peer), std::move(r), stopped));
  }
};

// The receiver pulling attestations from `peers` runtimes over `sender`.
void scenario(const std::string& name, long rows, std::size_t peers, bool refused_for_good) {
  const double window = short_run() ? 3 : 60;
  bench_support::FloorEngine sender("replication-refusals-sender", false);
  bench_support::FloorEngine receiver("replication-refusals-receiver", false);
  put_key(sender, "attester");
  put_key(sender, "subject");
  put_key(receiver, "subject");
  if (refused_for_good) put_key(receiver, "attester");
  {
    std::vector<directory::Attestation> seeded;
    for (long i = 0; i < rows; ++i) seeded.push_back(row(i, refused_for_good));
    bench_support::insert_rows(*sender.cell()->runtime(), sender.lane(), "federation_attestations", seeded);
  }

  {
    // What a listing of the sender's kind costs, afresh each time.
    rep::DirectoryBridge bridge(sender.cell()->directory(), [] { return std::vector<std::string>{"subject"}; }, 4096,
                                1024);
    for (int i = 0; i < 2; ++i) {
      const auto listed_at = Clock::now();
      const auto refs = sender.run(bridge.local_refs(rep::EnvelopeKind::attestation));
      const double listed = seconds_since(listed_at);
      fmt::print("replication {}: a listing of {} records took {:.0f} ms, {:.1f} us a record\n", name, refs.size(),
                 1000 * listed, 1e6 * listed / static_cast<double>(std::max<std::size_t>(refs.size(), 1)));
    }
    std::fflush(stdout);
  }
  std::mutex mutex;
  std::vector<rep::RoundReport> reports;
  std::vector<std::shared_ptr<rep::ReplicationRuntime>> senders;
  std::vector<std::shared_ptr<wendril::runtime::Transport>> to_senders;
  Serve serve_senders{sender.cell()->runtime()}, serve_receiver{receiver.cell()->runtime()};
  auto r = settings();
  for (std::size_t i = 0; i < peers; ++i) {
    auto [ts, tr] = MemoryTransport::pair(fmt::format("mem{}", i));
    ts->set_recording(false);
    tr->set_recording(false);
    auto s = rep::ReplicationRuntime::start(sender.cell()->runtime(), sender.cell()->directory(), {tr}, settings());
    if (!s) fail("start sender", s.error().message());
    (*s)->register_peer("receiver", rep::EnvelopeKind::attestation);
    serve_senders.start(tr, "receiver", *s);
    senders.push_back(*s);
    to_senders.push_back(ts);
    r.pairs.push_back({fmt::format("p{}", i + 1), rep::EnvelopeKind::attestation, i});
  }
  r.on_report = [&](const rep::RoundReport& report) {
    std::lock_guard lock(mutex);
    reports.push_back(report);
  };
  const auto began = Clock::now();
  auto started = rep::ReplicationRuntime::start(receiver.cell()->runtime(), receiver.cell()->directory(), to_senders, r);
  if (!started) fail("start receiver", started.error().message());
  auto rt = *started;
  for (std::size_t i = 0; i < peers; ++i) serve_receiver.start(to_senders[i], fmt::format("p{}", i + 1), rt);

  auto completed_peers = [&] {
    std::lock_guard lock(mutex);
    std::set<std::string> done;
    for (const auto& report : reports)
      if (std::holds_alternative<rep::RoundOutcome>(report.result)) done.insert(report.peer_key_id);
    return done.size();
  };
  auto completed_rounds = [&] {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    for (const auto& report : reports) n += std::holds_alternative<rep::RoundOutcome>(report.result) ? 1 : 0;
    return n;
  };
  auto applied = [&] {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    for (const auto& report : reports)
      if (auto* o = std::get_if<rep::RoundOutcome>(&report.result)) n += o->applied;
    return n;
  };
  // Every record refused by the receiver once for each peer, and a round
  // of each completed, five minutes at most.
  const std::uint64_t all = static_cast<std::uint64_t>(rows) * peers;
  auto first_pass_done = [&] { return rt->stats().records_refused >= all && completed_peers() == peers; };
  while (!first_pass_done() && seconds_since(began) < 300) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const double first_pass = seconds_since(began);
  const bool passed = first_pass_done();
  const auto refused_before = rt->stats().records_refused;
  const auto rounds_before = completed_rounds();
  const double cpu_before = cpu_seconds();
  const auto window_began = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(window));
  const double wall = seconds_since(window_began);
  const double cpu = cpu_seconds() - cpu_before;
  const auto refused_in_window = rt->stats().records_refused - refused_before;
  const auto rounds_in_window = completed_rounds() - rounds_before;
  fmt::print("replication {}: {} records at {} peer(s); each refused once for each peer {} in {:.1f} s ({} refusals)\n",
             name, rows, peers, passed ? "and a round of each completed" : "NOT done", first_pass, refused_before);
  std::fflush(stdout);
  if (!passed) fail(name, "the records were not each refused once for each peer within 300 s");
  fmt::print(
      "replication {}: steady window {:.1f} s: CPU {:.1f} % of a core (receiver and senders), {} refusals, {} rounds "
      "completed; resident {:.0f} MB, peak {:.0f} MB\n",
      name, wall, 100 * cpu / wall, refused_in_window, rounds_in_window, resident_mb("VmRSS"), resident_mb("VmHWM"));
  std::fflush(stdout);
  if (!refused_for_good) {
    const auto stored_at = Clock::now();
    put_key(receiver, "attester");
    // Records whose envelopes leave members out wait for their senders'
    // grants as well: the peers are granted trust at once.
    for (std::size_t i = 0; i < peers; ++i) {
      directory::TrustGrant grant;
      grant.key = fmt::format("p{}", i + 1);
      put_key(receiver, grant.key.c_str());
      grant.trust_type = directory::TrustType::partnered;
      grant.trust_relationship = directory::TrustRelationship::direct;
      grant.trusted_by = "operator";
      auto granted = receiver.run(receiver.cell()->directory().grant_trust(std::move(grant)));
      if (!granted) fail("grant_trust", granted.error().message());
    }
    while (held(receiver) < rows && seconds_since(stored_at) < 300)
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::int64_t now_held = held(receiver);
    fmt::print("replication {}: signer stored: {} of {} records held in {:.1f} s ({} deliveries taken)\n", name,
               now_held, rows, seconds_since(stored_at), applied());
    std::fflush(stdout);
    if (now_held < rows) fail(name, fmt::format("{} of {} records never arrived once their signer was stored",
                                                rows - now_held, rows));
    // At rest with every record held: what the rounds still do.
    auto work = [&] {
      std::lock_guard lock(mutex);
      std::array<std::size_t, 3> n{};
      for (const auto& report : reports)
        if (auto* o = std::get_if<rep::RoundOutcome>(&report.result)) {
          n[0] += o->asked;
          n[1] += o->applied;
          n[2] += o->rejected;
        }
      return n;
    };
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const auto work_before = work();
    const auto held_rounds_before = completed_rounds();
    const double held_cpu_before = cpu_seconds();
    const auto held_began = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(window));
    const double held_wall = seconds_since(held_began);
    const double held_cpu = cpu_seconds() - held_cpu_before;
    const auto work_after = work();
    fmt::print(
        "replication {}: held, steady window {:.1f} s: CPU {:.1f} % of a core (receiver and senders), {} rounds "
        "completed, {} records asked for, {} applied, {} refused\n",
        name, held_wall, 100 * held_cpu / held_wall, completed_rounds() - held_rounds_before,
        work_after[0] - work_before[0], work_after[1] - work_before[1], work_after[2] - work_before[2]);
    std::fflush(stdout);
  }
  receiver.run(rt->stop());
  for (auto& s : senders) sender.run(s->stop());
  serve_senders.stop.send(true);
  serve_receiver.stop.send(true);
}

}  // namespace

int main() {
  const bool small = short_run();
  scenario("waiting", small ? 2'000 : bench_support::bench_rows(70'000), 3, false);
  scenario("for good", small ? 3'000 : count_from("VISTREL_BENCH_REFUSED", 90'000), 1, true);
  return 0;
}
