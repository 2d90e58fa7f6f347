// Replication of attestations between the directories of two engines on
// SQLite over the in-memory transport, beside a floor run in the same
// process:
//
// - the first round that carries VISTREL_BENCH_ROWS attestations (default
//   10,000) from one directory to an empty one, against the same
//   put_attestation calls made locally into a third engine's directory, one
//   at a time (goal: within 2x);
// - the next, unchanged round at that size (goal: under 5% of the first);
// - bytes on the wire per replicated record (every frame both ways of the
//   first round, divided by the records).
//
// VISTREL_BENCH_BARE=1 signs the attestations over an envelope that names
// none of their members (this benchmark's records before records named
// what their signatures cover) and gives the target a trust grant for the
// source, from which such records are taken: the same records as the
// earlier runs, through the trust anchor's look-up.
//
// Prints one line per figure with the goal it answers to.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "attestation_rows.hpp"
#include "bench_runtime.hpp"
#include "common/watch.hpp"
#include "daskor/directory/attestation.hpp"
#include "daskor/directory/key_record.hpp"
#include "daskor/directory/signed_members.hpp"
#include "daskor/directory/trust.hpp"
#include "daskor/engine/directory_service.hpp"
#include "key_records.hpp"
#include "scratch_engine.hpp"
#include "wendril/replication/runtime.hpp"
#include "wendril/runtime/memory_transport.hpp"

namespace {

using namespace daskor;
using bench_support::Clock;
using bench_support::fail;
using bench_support::run;
using bench_support::runtime;
using bench_support::seconds_since;
namespace rep = wendril::replication;

// An engine whose directory holds the two keys the attestations name, the
// attester's the key that signs them (each directory verifies them under it).
std::unique_ptr<bench_support::ScratchEngine> open_engine(const std::string& name) {
  auto scratch = std::make_unique<bench_support::ScratchEngine>(name);
  for (const char* id : {"attester", "subject"}) {
    auto put = run(scratch->cell()->directory().put_public_key(
        bench_support::key_record(id, bench_support::attester_public_base64(), std::string("ref-") + id)));
    if (!put) fail("put_public_key", put.error().message());
  }
  return scratch;
}

bool bare_records() {
  const char* bare = std::getenv("VISTREL_BENCH_BARE");
  return bare != nullptr && std::string_view(bare) == "1";
}

directory::Attestation sample(long i) {
  directory::Attestation a;
  a.attestation_id = fmt::format("{:08x}-0000-4000-8000-{:012x}", i, i);
  a.attesting_key_id = "attester";
  a.attested_key_id = "subject";
  a.attestation_type = "vouches_for";
  a.asserted_at = common::UtcTime::from_unix_millis(1'767'225'600'000 + i);
  common::json::Object envelope;
  envelope.insert_or_assign("n", common::json::Value(static_cast<std::int64_t>(i)));
  a.scrub_key_id = "attester";
  a.scrub_timestamp = a.asserted_at;
  if (bare_records()) {
    a.attestation_envelope = common::json::Value(std::move(envelope));
  } else {
    // Named as this engine names what it signs: the target holds no trust
    // grant for the source, and takes what the signature proves.
    auto named = directory::envelope_naming_members(a, common::json::Value(std::move(envelope)));
    if (!named) fail("sample", named.error().text("attestation_envelope"));
    a.attestation_envelope = std::move(*named);
  }
  bench_support::sign_as_attester(a);
  return a;
}

// A transport that counts the bytes it sends.
class Counting final : public wendril::runtime::Transport {
 public:
  explicit Counting(std::shared_ptr<wendril::runtime::MemoryTransport> inner) : inner_(std::move(inner)) {}
  std::string id() const override { return inner_->id(); }
  common::Task<wendril::runtime::SendResult> send(std::string to, std::vector<std::uint8_t> bytes) override {
    bytes_ += bytes.size();
    return inner_->send(std::move(to), std::move(bytes));
  }
  common::Task<common::Result<void, wendril::runtime::TransportError>> listen(wendril::runtime::InboundSender inbound,
                                                                              common::WatchReceiver shutdown) override {
    return inner_->listen(std::move(inbound), std::move(shutdown));
  }
  std::uint64_t bytes() const { return bytes_.load(); }

 private:
  std::shared_ptr<wendril::runtime::MemoryTransport> inner_;
  std::atomic<std::uint64_t> bytes_{0};
};

}  // namespace

int main() {
  const long rows = bench_support::bench_rows(10'000);
  std::vector<directory::Attestation> records;
  for (long i = 0; i < rows; ++i) records.push_back(sample(i));

  const auto source = open_engine("replication-source-bench");
  for (const auto& a : records) {
    auto put = run(source->cell()->directory().put_attestation(a));
    if (!put) fail("seed put_attestation", put.error().message());
  }

  // The floor: the same verified writes, made locally.
  const auto floor_engine = open_engine("replication-floor-bench");
  const auto& floor_dir = floor_engine->cell()->directory();
  const auto floor_start = Clock::now();
  for (const auto& a : records) {
    auto put = run(floor_dir.put_attestation(a));
    if (!put) fail("floor put_attestation", put.error().message());
  }
  const double floor_s = seconds_since(floor_start);

  const auto target = open_engine("replication-target-bench");
  if (bare_records()) {
    auto put = run(target->cell()->directory().put_public_key(
        bench_support::key_record("source", bench_support::attester_public_base64(), "ref-source")));
    if (!put) fail("put_public_key source", put.error().message());
    directory::TrustGrant grant;
    grant.key = "source";
    grant.trust_type = directory::TrustType::partnered;
    grant.trust_relationship = directory::TrustRelationship::direct;
    grant.trusted_by = "operator";
    run(target->cell()->directory().grant_trust(std::move(grant)));
  }
  auto [ms, mt] = wendril::runtime::MemoryTransport::pair("mem");
  ms->set_recording(false);
  mt->set_recording(false);
  auto to_target = std::make_shared<Counting>(ms);
  auto to_source = std::make_shared<Counting>(mt);
  auto key_ids = [] { return std::vector<std::string>{"attester", "subject"}; };

  std::mutex mutex;
  std::vector<rep::RoundReport> reports;
  rep::ReplicationSettings source_settings;
  source_settings.key_ids = key_ids;
  source_settings.max_queued_frames = 1024;
  auto src = rep::ReplicationRuntime::start(runtime(), source->cell()->directory(), {to_target},
                                            source_settings);
  if (!src) fail("start source", src.error().message());
  (*src)->register_peer("target", rep::EnvelopeKind::attestation);

  auto [stop_tx, stop_rx] = common::make_watch();
  auto serve = [](std::shared_ptr<wendril::runtime::Transport> t, std::string peer,
                  std::shared_ptr<rep::ReplicationRuntime> r, common::WatchReceiver stop) -> common::Task<void> {
    co_await rep::serve_linked_frames(runtime(), std::move(t), std::move(peer), std::move(r), std::move(stop));
  };
  runtime()->spawn(serve(ms, "target", *src, stop_rx));

  rep::ReplicationSettings target_settings;
  target_settings.pairs = {{"source", rep::EnvelopeKind::attestation}};
  target_settings.key_ids = key_ids;
  target_settings.cadence = std::chrono::seconds(1);
  target_settings.round_timeout = std::chrono::seconds(60);
  target_settings.max_queued_frames = 1024;
  target_settings.on_report = [&](const rep::RoundReport& r) {
    std::lock_guard lock(mutex);
    reports.push_back(r);
  };
  const std::uint64_t bytes_before = to_target->bytes() + to_source->bytes();
  auto tgt = rep::ReplicationRuntime::start(runtime(), target->cell()->directory(), {to_source},
                                            target_settings);
  if (!tgt) fail("start target", tgt.error().message());
  runtime()->spawn(serve(mt, "source", *tgt, stop_rx));

  // The first completed round that applied every record, then the next.
  std::optional<double> first_s, unchanged_s;
  std::uint64_t first_bytes = 0;
  const auto deadline = Clock::now() + std::chrono::minutes(10);
  while ((!first_s || !unchanged_s) && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::lock_guard lock(mutex);
    for (const auto& r : reports) {
      auto* o = std::get_if<rep::RoundOutcome>(&r.result);
      if (!o) continue;
      const double s = std::chrono::duration<double>(r.elapsed).count();
      if (!first_s && o->applied == static_cast<std::size_t>(rows)) {
        first_s = s;
        first_bytes = to_target->bytes() + to_source->bytes() - bytes_before;
      } else if (first_s && !unchanged_s && o->applied == 0) {
        unchanged_s = s;
      }
    }
  }
  if (!first_s || !unchanged_s) fail("rounds", "no completed first and unchanged round within 10 minutes");
  run((*tgt)->stop());
  run((*src)->stop());
  stop_tx.send(true);

  fmt::print(
      "replication first round of {} attestations {:.3f} s  floor local puts {:.3f} s  round / floor {:.2f}x  "
      "(goal <= 2x)\n",
      rows, *first_s, floor_s, *first_s / floor_s);
  fmt::print("replication unchanged round at {} rows {:.4f} s  unchanged / first {:.1f}%  (goal < 5%)\n", rows,
             *unchanged_s, 100 * *unchanged_s / *first_s);
  fmt::print("replication bytes on the wire per replicated record {:.0f}\n",
             static_cast<double>(first_bytes) / static_cast<double>(rows));
  return 0;
}
