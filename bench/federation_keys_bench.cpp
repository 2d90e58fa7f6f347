// The key directory's read side on SQLite, as a client asks it of an engine,
// each figure beside a floor run in the same process:
//
// - the engine's lookup_public_key, warm (every key read once before
//   timing), over 10,000 keys, as a median and as each call's spread (its
//   quantiles, and the share of calls above 80 us), against two floors: the
//   bare primary-key SELECT of one column through a lane of its own on the
//   same file, and that SELECT as a prepared statement on the SQLite C API
//   on this thread (no lane, no runtime). Goal: under 20 µs a look-up, and within 2x of the C
//   API floor in wall time and in process CPU (getrusage: every thread's
//   time, so a thread spinning while idle shows).
// - verification through the engine's directory service (the key and its
//   revocations read, the key's validity judged, the hybrid check) per
//   second, against the hybrid check alone with the same keys in hand:
//   Ed25519 only under the fallback policy, and both halves.
//
// - the store's statement and row mapping run on the calling thread through
//   a read connection of its own, against the same C API floor and against
//   the C API select of the whole row (every column copied out): what a
//   point read outside the runtime would cost, beside the engine's lookup.
//
// - the directory's writes of key records: put_public_key of fresh keys
//   signed by themselves (the operator's), and of keys a steward registered,
//   given by a peer without a trust grant (their registrar judged and their
//   chain looked at), each per put.
//
// Prints one line per figure.
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_runtime.hpp"
#include "common/encoding.hpp"
#include "common/runtime.hpp"
#include "crypto/hybrid_signature.hpp"
#include "crypto/primitives.hpp"
#include "daskor/db/statements.hpp"
#include "crypto/sha.hpp"
#include "daskor/directory/key_record.hpp"
#include "daskor/directory/signed_members.hpp"
#include "daskor/engine/directory_service.hpp"
#include "daskor/engine/ops/keys.hpp"
#include "scratch_engine.hpp"
#include "scratch_rows.hpp"
#include "sql/sqlite_db.hpp"
#include "sqlite/sqlite_backend.hpp"
#include "sqlite/sqlite_connection.hpp"
#include "verification/hybrid_verify.hpp"
#include "verification/python_canonical.hpp"

namespace {

using namespace daskor;
using bench_support::Clock;
using bench_support::fail;
using bench_support::run;
using bench_support::runtime;
using bench_support::seconds_since;

struct HybridKey {
  crypto::Ed25519SigningKey ed;
  crypto::MlDsa65SigningKey pq;
  std::string ed_pub_b64;
  std::string pq_pub_b64;
};

HybridKey hybrid_key() {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(7);
  auto ed = crypto::Ed25519SigningKey::from_seed(seed);
  seed.fill(9);
  auto pq = crypto::mldsa65_signing_key_from_seed(seed);
  if (!ed || !pq) fail("keys", "seed");
  HybridKey k{std::move(*ed), std::move(*pq), {}, {}};
  k.ed_pub_b64 = common::base64_encode(k.ed.public_key());
  k.pq_pub_b64 = common::base64_encode(crypto::mldsa65_public_key(k.pq));
  return k;
}

directory::KeyRecord record(const HybridKey& signer, long i, bool with_pqc) {
  directory::KeyRecord k;
  k.key_id = fmt::format("key-{:06}", i);
  k.pubkey_ed25519_base64 = signer.ed_pub_b64;
  k.algorithm = "hybrid";
  k.identity_type = "agent";
  k.identity_ref = fmt::format("agent-{}", i);
  k.valid_from = common::UtcTime::from_unix_seconds(1'700'000'000 + i);
  common::json::Object envelope;
  envelope.insert_or_assign("key_id", common::json::Value(k.key_id));
  envelope.insert_or_assign("purpose", common::json::Value(std::string("registration")));
  k.registration_envelope = common::json::Value(std::move(envelope));
  const std::string c = verification::to_canonical_bytes(k.registration_envelope);
  const auto ed_sig = signer.ed.sign(common::bytes_of(c));
  k.original_content_hash = std::string(64, 'a');
  k.scrub_signature_classical = common::base64_encode(ed_sig);
  if (with_pqc) {
    k.pubkey_ml_dsa_65_base64 = signer.pq_pub_b64;
    k.scrub_signature_pqc =
        common::base64_encode(crypto::mldsa65_sign(signer.pq, crypto::hybrid_pqc_message(common::bytes_of(c), ed_sig)));
    k.pqc_completed_at = k.valid_from;
  }
  k.scrub_key_id = k.key_id;
  k.scrub_timestamp = k.valid_from;
  k.daskor_row_hash = directory::row_hash_key(k);
  return k;
}

// A key record `signer` signed as `registrar`, its envelope naming its
// members as this engine's registrations name them.
directory::KeyRecord registration(const HybridKey& own, const std::string& key_id, const HybridKey& signer,
                                  const std::string& registrar, const std::string& identity_type) {
  directory::KeyRecord k;
  k.key_id = key_id;
  k.pubkey_ed25519_base64 = own.ed_pub_b64;
  k.algorithm = "hybrid";
  k.identity_type = identity_type;
  k.identity_ref = "ref-" + key_id;
  k.valid_from = k.scrub_timestamp = common::UtcTime::from_unix_seconds(1'700'000'000);
  k.scrub_key_id = registrar;
  auto envelope = directory::envelope_naming_members(k, common::json::Value(common::json::Object{}));
  if (!envelope) fail("registration envelope", "refused");
  k.registration_envelope = std::move(*envelope);
  const std::string c = verification::to_canonical_bytes(k.registration_envelope);
  k.original_content_hash = common::hex_encode(crypto::sha256(common::bytes_of(c)));
  k.scrub_signature_classical = common::base64_encode(signer.ed.sign(common::bytes_of(c)));
  return k;
}

// The process's CPU time so far, user and system, over all its threads.
double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Cost {
  double wall = 0;  // seconds per call
  double cpu = 0;   // process CPU seconds per call
};

// The wall time of each of `n` calls of `call`, in microseconds, sorted.
template <class Call>
std::vector<double> call_times_us(long n, Call call) {
  std::vector<double> times;
  times.reserve(static_cast<std::size_t>(n));
  for (long i = 0; i < n; ++i) {
    const auto start = Clock::now();
    call(i);
    times.push_back(seconds_since(start) * 1e6);
  }
  std::sort(times.begin(), times.end());
  return times;
}

double quantile(const std::vector<double>& sorted, double q) {
  return sorted[static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1))];
}

// Cost per call of `call`, the round of median wall time of 9 rounds of `n`
// calls.
template <class Call>
Cost per_call_cost(long n, Call call) {
  std::vector<Cost> rounds;
  for (int r = 0; r < 9; ++r) {
    const double cpu_start = process_cpu_seconds();
    const auto start = Clock::now();
    for (long i = 0; i < n; ++i) call(i);
    const double wall = seconds_since(start);
    rounds.push_back({wall / static_cast<double>(n), (process_cpu_seconds() - cpu_start) / static_cast<double>(n)});
  }
  std::sort(rounds.begin(), rounds.end(), [](const Cost& a, const Cost& b) { return a.wall < b.wall; });
  return rounds[rounds.size() / 2];
}

// The floor of a look-up: the same primary-key SELECT prepared once on a
// connection of its own, run on the calling thread; by default of the key's
// id alone, or of `columns`, every one of them copied out of the row.
class BareSelect {
 public:
  explicit BareSelect(const std::filesystem::path& file, const std::string& columns = "key_id") {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
      fail("bare open", sqlite3_errmsg(db_));
    const std::string sql = fmt::format("SELECT {} FROM federation_keys WHERE key_id = ?1", columns);
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK)
      fail("bare prepare", sqlite3_errmsg(db_));
  }

  // Every column of the row as bytes, or nothing when there is no row.
  std::vector<std::string> find_row(const std::string& id) {
    sqlite3_bind_text(stmt_, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    std::vector<std::string> row;
    if (sqlite3_step(stmt_) == SQLITE_ROW) {
      const int n = sqlite3_column_count(stmt_);
      row.reserve(static_cast<std::size_t>(n));
      for (int i = 0; i < n; ++i) {
        const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt_, i));
        row.emplace_back(bytes != nullptr ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
      }
    }
    sqlite3_reset(stmt_);
    return row;
  }
  ~BareSelect() {
    sqlite3_finalize(stmt_);
    sqlite3_close(db_);
  }
  BareSelect(const BareSelect&) = delete;
  BareSelect& operator=(const BareSelect&) = delete;

  std::string find(const std::string& id) {
    sqlite3_bind_text(stmt_, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    std::string found;
    if (sqlite3_step(stmt_) == SQLITE_ROW)
      found.assign(reinterpret_cast<const char*>(sqlite3_column_text(stmt_, 0)),
                   static_cast<std::size_t>(sqlite3_column_bytes(stmt_, 0)));
    sqlite3_reset(stmt_);
    return found;
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace

int main() {
  {
    const bench_support::ScratchEngine scratch("federation-keys-bench");
    const auto& cell = scratch.cell();
    const auto file = scratch.folder() / "engine.db";
    auto opened = db::SqliteBackend::open(runtime(), "sqlite:///" + file.string(), false);
    if (!opened) fail("open", opened.error().message());
    auto lane = db::make_sqlite_lane(*opened);
    const HybridKey signer = hybrid_key();
    // VISTREL_BENCH_KEYS keys (default 10,000): fewer for a run under a
    // profiler, which times nothing.
    const char* keys_env = std::getenv("VISTREL_BENCH_KEYS");
    const long kKeys = keys_env != nullptr && std::atol(keys_env) > 0 ? std::atol(keys_env) : 10'000;
    std::vector<directory::KeyRecord> keys;
    for (long i = 0; i < kKeys; ++i) keys.push_back(record(signer, i, i % 2 == 0));
    bench_support::insert_rows(*runtime(), *lane, "federation_keys", keys);

    std::vector<std::string> ids;
    for (long i = 0; i < kKeys; ++i) ids.push_back(fmt::format("key-{:06}", (i * 7919) % kKeys));
    auto lookup = [&](long i) {
      auto found = cell->runtime()->block_on(
          engine::ops::lookup_public_key(cell, ids[static_cast<std::size_t>(i) % ids.size()]));
      if (!found || !*found) fail("lookup_public_key", found ? "missing" : found.error().message());
    };
    auto bare = [&](long i) {
      auto found = run(lane->run([&id = ids[static_cast<std::size_t>(i) % ids.size()]](db::Db& db) {
        db::SqlValues v;
        v.text(id);
        return db.query_optional<std::string>("SELECT key_id FROM vistrel.federation_keys WHERE key_id = $1", v,
                                              [](db::DbRow& r) { return r.text("key_id"); });
      }));
      if (!found || !*found || !**found) fail("bare select", "missing");
    };
    BareSelect c_api(file);
    auto bare_c = [&](long i) {
      if (c_api.find(ids[static_cast<std::size_t>(i) % ids.size()]).empty()) fail("C API select", "missing");
    };
    // What a point read outside the runtime would cost: the store's own
    // statement and row mapping, on the calling thread through a read
    // connection of its own (no hand-off to a worker or to the lane).
    auto own_connection = db::SqliteConnection::open(file.string());
    if (!own_connection) fail("open the calling thread's connection", own_connection.error().message());
    const auto own_db = db::borrow_db(*own_connection);
    const std::string lookup_sql =
        fmt::format("SELECT {} FROM vistrel.federation_keys WHERE key_id = $1", db::select_list<directory::KeyRecord>());
    auto on_caller = [&](long i) {
      db::SqlValues v;
      v.text(ids[static_cast<std::size_t>(i) % ids.size()]);
      auto found = own_db->query_optional<directory::KeyRecord>(lookup_sql, v);
      if (!found || !*found) fail("lookup on the calling thread", found ? "missing" : found.error().message());
    };
    BareSelect c_api_row(file, db::select_list<directory::KeyRecord>());
    auto bare_row = [&](long i) {
      if (c_api_row.find_row(ids[static_cast<std::size_t>(i) % ids.size()]).empty()) fail("C API row", "missing");
    };
    for (long i = 0; i < kKeys; ++i) lookup(i);  // warm
    const Cost c_floor = per_call_cost(kKeys, bare_c);
    const Cost c_row_floor = per_call_cost(kKeys, bare_row);
    const Cost floor = per_call_cost(kKeys, bare);
    const Cost looked = per_call_cost(kKeys, lookup);
    const Cost inline_read = per_call_cost(kKeys, on_caller);
    // A round's median hides how its calls spread: a look-up whose submitter
    // and lane thread wait asleep pays their wake-ups (some 100 us here)
    // where one that waits awake does not.
    const std::vector<double> each = call_times_us(kKeys, lookup);
    const auto slow_share = static_cast<double>(std::count_if(each.begin(), each.end(), [](double us) { return us > 80; })) /
                            static_cast<double>(each.size());
    fmt::print(
        "sqlite     lookup_public_key warm {:.2f} us (cpu {:.2f} us)  floor (bare select through the lane) {:.2f} us "
        "(cpu {:.2f} us)  ratio {:.2f}x  (goal < 20 us)\n",
        looked.wall * 1e6, looked.cpu * 1e6, floor.wall * 1e6, floor.cpu * 1e6, looked.wall / floor.wall);
    fmt::print(
        "sqlite     lookup_public_key warm, each call: p10 {:.1f} us, p50 {:.1f} us, p90 {:.1f} us, p99 {:.1f} us, "
        "{:.1f}% above 80 us\n",
        quantile(each, 0.1), quantile(each, 0.5), quantile(each, 0.9), quantile(each, 0.99), slow_share * 100);
    fmt::print(
        "sqlite     lookup_public_key warm against the C API select {:.2f} us (cpu {:.2f} us): wall {:.2f}x, "
        "cpu {:.2f}x (goal 2x)\n",
        c_floor.wall * 1e6, c_floor.cpu * 1e6, looked.wall / c_floor.wall, looked.cpu / c_floor.cpu);
    fmt::print(
        "sqlite     lookup on the calling thread (its own read connection, the store's statement and mapping) "
        "{:.2f} us (cpu {:.2f} us): against the C API select wall {:.2f}x, cpu {:.2f}x; the engine's lookup "
        "{:.2f}x its wall time\n",
        inline_read.wall * 1e6, inline_read.cpu * 1e6, inline_read.wall / c_floor.wall, inline_read.cpu / c_floor.cpu,
        looked.wall / inline_read.wall);
    fmt::print(
        "sqlite     the C API select of the whole row, every column copied {:.2f} us: the lookup on the calling "
        "thread {:.2f}x, the engine's lookup {:.2f}x\n",
        c_row_floor.wall * 1e6, inline_read.wall / c_row_floor.wall, looked.wall / c_row_floor.wall);

    const auto& service = cell->directory();
    for (const bool pqc : {false, true}) {
      const auto k = record(signer, pqc ? 0 : 1, pqc);
      const std::string c = verification::to_canonical_bytes(k.registration_envelope);
      const std::vector<std::uint8_t> bytes(c.begin(), c.end());
      const auto policy = pqc ? verification::HybridPolicy::strict() : verification::HybridPolicy::ed25519_fallback();
      const long n = pqc ? 500 : 2000;
      auto through = [&](long) {
        auto v = cell->runtime()->block_on(service.verify_hybrid(bytes, k.key_id, k.scrub_signature_classical,
                                                                 k.scrub_signature_pqc, policy, std::nullopt));
        if (!v) fail("verify_hybrid through the directory", v.error().message());
      };
      auto alone = [&](long) {
        std::optional<std::string_view> pq_sig, pq_pub;
        if (pqc) pq_sig = *k.scrub_signature_pqc, pq_pub = *k.pubkey_ml_dsa_65_base64;
        auto v = verification::verify_hybrid(bytes, k.scrub_signature_classical, pq_sig, k.pubkey_ed25519_base64,
                                             pq_pub, policy, std::nullopt);
        if (!v) fail("verify_hybrid", v.error().message());
      };
      const Cost f = per_call_cost(n, alone);
      const Cost t = per_call_cost(n, through);
      fmt::print(
          "sqlite     verify through the directory ({}) {:>7.0f}/s  floor (hybrid check alone) {:>7.0f}/s  "
          "time ratio {:.2f}x  cpu ratio {:.2f}x\n",
          pqc ? "Ed25519 + ML-DSA-65" : "Ed25519, fallback", 1 / t.wall, 1 / f.wall, t.wall / f.wall, t.cpu / f.cpu);
    }

    // The directory's writes: each round puts fresh records (9 rounds).
    const long kPuts = 300;
    auto steward = registration(signer, "bench-steward", signer, "bench-steward", "steward");
    auto put_steward = cell->runtime()->block_on(service.put_public_key(steward));
    if (!put_steward) fail("put_public_key steward", put_steward.error().message());
    std::vector<directory::KeyRecord> own, registered;
    for (long i = 0; i < 9 * kPuts; ++i) {
      own.push_back(registration(signer, fmt::format("own-{:06}", i), signer, fmt::format("own-{:06}", i), "agent"));
      registered.push_back(
          registration(signer, fmt::format("issued-{:06}", i), signer, "bench-steward", "agent"));
    }
    const auto stranger = service.delivered_by("bench-stranger");
    long next_own = 0, next_registered = 0;
    auto put_own = [&](long) {
      auto put = cell->runtime()->block_on(service.put_public_key(own[static_cast<std::size_t>(next_own++)]));
      if (!put) fail("put_public_key", put.error().message());
    };
    auto put_registered = [&](long) {
      auto put =
          cell->runtime()->block_on(stranger.put_public_key(registered[static_cast<std::size_t>(next_registered++)]));
      if (!put) fail("put_public_key registered", put.error().message());
    };
    const Cost own_put = per_call_cost(kPuts, put_own);
    const Cost registered_put = per_call_cost(kPuts, put_registered);
    fmt::print("sqlite     put_public_key, signed by itself, the operator's {:.1f} us (cpu {:.1f} us)\n",
               own_put.wall * 1e6, own_put.cpu * 1e6);
    fmt::print(
        "sqlite     put_public_key, registered by a steward, from a peer without a trust grant {:.1f} us (cpu {:.1f} "
        "us)\n",
        registered_put.wall * 1e6, registered_put.cpu * 1e6);
  }
}
