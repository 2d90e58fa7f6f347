// The engine's attestation write and paged listing, on an engine opened on a
// scratch database, each beside a floor run in the same process:
//
// - ops::put_attestation per second (every admission step, the row hash,
//   the insert in its transaction) against the bare INSERT of the same rows
//   through a lane of its own on the engine's database, one statement per
//   row. SQLite runs one writer; PostgreSQL (when VISTREL_TEST_PG_DSN names a
//   server; a database of its own, dropped at exit) keeps 4 writes in flight.
// - ops::list_attestations over VISTREL_BENCH_ROWS attestations (default
//   1,000,000) on SQLite: the first page and a page whose cursor lies nine
//   tenths down the listing (limit 100, no caller), each the median of 21
//   runs.
//
// Each write figure also gives the process's CPU (getrusage: every thread's,
// the lanes' included) per row, for the put and for its floor, and the CPU of
// the row's signature check alone on this thread (its envelope's canonical
// bytes, the key and signature decoded, one Ed25519 verification), which the
// put runs and the bare insert does not.
//
// Prints one line per figure with the goal it answers to.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "attestation_rows.hpp"
#include "bench_runtime.hpp"
#include "common/encoding.hpp"
#include "common/record.hpp"
#include "common/record_sql.hpp"
#include "crypto/primitives.hpp"
#include "daskor/directory/attestation.hpp"
#include "daskor/engine/federation_key_registration.hpp"
#include "daskor/engine/ops/attestations.hpp"
#include "floor_engine.hpp"
#include "key_records.hpp"
#include "process_use.hpp"
#include "verification/python_canonical.hpp"

namespace {

using namespace daskor;
using bench_support::Clock;
using bench_support::fail;
using bench_support::FloorEngine;
using bench_support::seconds_since;

// Rows per second of `write` over `rows`, `in_flight` at a time, and the
// process's CPU seconds a row.
struct Spent {
  double rate = 0;
  double cpu = 0;
};

template <class Write>
Spent rate(const std::vector<directory::Attestation>& rows, int in_flight, Write write) {
  const auto start = Clock::now();
  const auto use = bench_support::ProcessUse::now();
  const std::size_t per = rows.size() / static_cast<std::size_t>(in_flight);
  std::vector<std::future<void>> lanes;
  for (int k = 0; k < in_flight; ++k) {
    lanes.push_back(std::async(std::launch::async, [&, k] {
      for (std::size_t i = static_cast<std::size_t>(k) * per; i < (static_cast<std::size_t>(k) + 1) * per; ++i)
        write(rows[i]);
    }));
  }
  for (auto& l : lanes) l.get();
  const auto written = static_cast<double>(per * static_cast<std::size_t>(in_flight));
  return {written / seconds_since(start), bench_support::ProcessUse::since(use).cpu / written};
}

// "attester" and "subject" as the directory's keys, both holding the
// attester's public key: the engine's admission verifies each row under it.
void register_keys(const FloorEngine& scratch) {
  const std::string ed = bench_support::attester_public_base64();
  for (const char* key : {"attester", "subject"}) {
    auto record = bench_support::key_record(key, ed, fmt::format("ref-{}", key));
    if (auto stored = scratch.run(engine::store_key_record(scratch.cell(), std::move(record))); !stored)
      fail(key, stored.error().message());
  }
}

// CPU seconds a row of the attester's signature check, as the write's
// admission makes it, over `rows` on this thread.
double signature_check_cpu(const std::vector<directory::Attestation>& rows) {
  const std::string attester_key = bench_support::attester_public_base64();
  const auto use = bench_support::ProcessUse::now();
  for (const auto& a : rows) {
    const std::string canonical = verification::to_canonical_bytes(a.attestation_envelope);
    auto key = common::base64_decode(attester_key);
    auto signature = common::base64_decode(a.scrub_signature_classical);
    if (!key || !signature) fail("signature check", "base64");
    auto verified = crypto::ed25519_verify(*key, common::bytes_of(canonical), *signature);
    if (!verified || !*verified) fail("signature check", "the row does not verify");
  }
  return bench_support::ProcessUse::since(use).cpu / static_cast<double>(rows.size());
}

void writes(const std::string& name, bool postgres, int in_flight, long count) {
  FloorEngine scratch("attestation_writes", postgres);
  register_keys(scratch);
  std::vector<directory::Attestation> floor_rows, put_rows;
  for (long i = 0; i < count; ++i) floor_rows.push_back(bench_support::attestation_row(i));
  for (long i = 0; i < count; ++i) put_rows.push_back(bench_support::attestation_row(count + i));
  const std::string insert = bench_support::attestation_insert_text();
  // Alternating rounds, so that neither side has the warmer cache.
  double floor = 0, puts = 0, floor_cpu = 0, put_cpu = 0;
  const std::size_t round = floor_rows.size() / 4;
  for (std::size_t r = 0; r < 4; ++r) {
    std::vector<directory::Attestation> f(floor_rows.begin() + r * round, floor_rows.begin() + (r + 1) * round);
    std::vector<directory::Attestation> p(put_rows.begin() + r * round, put_rows.begin() + (r + 1) * round);
    const Spent floor_round = rate(f, in_flight, [&](const directory::Attestation& a) {
      auto done = scratch.run(scratch.lane().run([&](db::Db& db) {
        db::SqlValues v;
        if (!common::sql::bind_row(a, v)) fail("bind", "row");
        return db.execute(insert, v);
      }));
      if (!done || !*done) fail("floor insert", done ? done->error().message() : done.error().message());
    });
    const Spent put_round = rate(p, in_flight, [&](const directory::Attestation& a) {
      auto done = scratch.run(engine::ops::put_attestation(scratch.cell(), a));
      if (!done) fail("put_attestation", done.error().message());
      if (!*done) fail("put_attestation", "stored nothing");
    });
    floor += floor_round.rate;
    floor_cpu += floor_round.cpu;
    puts += put_round.rate;
    put_cpu += put_round.cpu;
  }
  const double check_cpu = signature_check_cpu(put_rows);
  fmt::print(
      "{:<10} put_attestation {:>8.0f}/s  floor insert {:>8.0f}/s  put time / floor time {:.2f}x  (goal <= 1.5x)  "
      "cpu {:.1f} us a put, {:.1f} us a floor insert, {:.1f} us the row's signature check alone\n",
      name, puts / 4, floor / 4, floor / puts, put_cpu / 4 * 1e6, floor_cpu / 4 * 1e6, check_cpu * 1e6);
}

double median_ms(const std::function<void()>& call) {
  std::vector<double> ms;
  for (int i = 0; i < 21; ++i) {
    const auto start = Clock::now();
    call();
    ms.push_back(seconds_since(start) * 1000);
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

void listing() {
  const long rows = bench_support::bench_rows(1'000'000);
  FloorEngine scratch("attestation_listing", false);
  auto& lane = scratch.lane();
  bench_support::add_attestation_keys(lane, *scratch.cell()->runtime());
  // The directory's own forms: instants to the microsecond (six digits, as
  // stored_instants.hpp keeps them), ids as lower-case UUID text; a thousand
  // rows share each instant. The keyset cursor compares the stored text, so
  // an instant in another form sorts after the cursor's of the same second.
  const auto start = Clock::now();
  auto filled = scratch.run(lane.run([rows](db::Db& db) {
    return db.execute(
        fmt::format("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                    "INSERT INTO federation_attestations (attestation_id, attesting_key_id, attested_key_id, "
                    "attestation_type, weight, asserted_at, attestation_envelope, original_content_hash, "
                    "scrub_signature_classical, scrub_key_id, scrub_timestamp, daskor_row_hash, subject_key_ids) "
                    "SELECT printf('%08x-0000-4000-8000-%012x', i % 1000, i), 'attester', 'subject', 'scores', 0.5, "
                    "strftime('%Y-%m-%dT%H:%M:%S', 1767225600 + i / 1000, 'unixepoch') || '.000000Z', "
                    "'{{\"dimension\":\"quality:helpfulness:v1\"}}', X'00', 'c2ln', 'attester', "
                    "'2026-01-01T00:00:00.000000Z', 'h', '[]' FROM n",
                    rows - 1),
        db::SqlValues());
  }));
  if (!filled || !*filled) fail("fill", filled ? filled->error().message() : filled.error().message());
  (void)scratch.run(lane.run([](db::Db& db) { return db.execute("ANALYZE", db::SqlValues()); }));
  fmt::print(stderr, "{} rows in {:.1f} s\n", rows, seconds_since(start));
  auto page = [&](std::optional<read::AttestationCursor> cursor) {
    auto p = scratch.run(engine::ops::list_attestations(scratch.cell(), {}, std::move(cursor), 100, std::nullopt));
    if (!p || p->items.size() != 100) fail("list_attestations", p ? "short page" : p.error().message());
  };
  const long deep = rows / 10;  // the listing runs newest first: nine tenths down
  const read::AttestationCursor cursor{"v1", common::UtcTime::from_unix_millis((1767225600 + deep / 1000) * 1000),
                                       fmt::format("{:08x}-0000-4000-8000-{:012x}", deep % 1000, deep)};
  const double first = median_ms([&] { page(std::nullopt); });
  const double deeper = median_ms([&] { page(cursor); });
  fmt::print(
      "sqlite     list_attestations over {} rows: first page {:.2f} ms (goal < 20 ms), deep page {:.2f} ms, "
      "deep/first {:.2f}x (goal <= 2x)\n",
      rows, first, deeper, deeper / first);
}

}  // namespace

int main() {
  writes("sqlite", false, 1, 4000);
  if (bench_support::pg_server()) writes("postgres", true, 4, 4000);
  listing();
}
