// Calibration bundles in the store, on both backends: where the current flag
// goes through a sequence of puts, what each refusal says and leaves behind,
// how rows read back, and (PostgreSQL) engines sharing one database racing
// for the flag.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/record.hpp"
#include "common/runtime.hpp"
#include "common/time.hpp"
#include "daskor/store/derived/derived_store.hpp"
#include "daskor/store/store.hpp"
#include "pg_test_support.hpp"
#include "postgres/postgres_backend.hpp"
#include "sqlite/sqlite_backend.hpp"
#include "store_test_support.hpp"

namespace calibration_bundles_test {

using daskor::db::PgConnection;
using daskor::db::PostgresBackend;
using daskor::db::SqliteBackend;
using daskor::db::SqliteConnection;
using daskor::derived::CalibrationBundle;
using daskor::store::DerivedResult;
namespace db = daskor::db;
namespace store = daskor::store;

// One runtime serves the whole program: the function-local static is built on the first call and
// that initialisation is thread-safe, which matters because the race tests reach it from several
// threads.
std::shared_ptr<common::Runtime> runtime() {
  static auto rt = common::Runtime::create({.worker_threads = 2, .blocking_threads = 4});
  return rt;
}

// Blocks the calling thread until the task has finished, so test bodies read as straight-line
// code. The race tests call it from several std::async threads at once, all on the same runtime.
template <class T>
T run(common::Task<T> task) {
  return runtime()->block_on(std::move(task));
}

// The handle of a store over `backend`.
template <class Backend>
store::DerivedStore derived_of(const std::shared_ptr<Backend>& backend) {
  // The Store is a temporary that is gone when this returns, so the handle has to work without it;
  // callers keep the backend itself alive.
  return store::Store(backend).derived();
}

// The parse result is dereferenced unchecked, so pass literals that are known to parse.
common::UtcTime at(std::string_view text) { return *common::parse_rfc3339_utc(text); }

// A bundle whose signatures have the stored lengths; `bytes` stands for its
// canonical bytes (the store compares them, it verifies nothing).
CalibrationBundle sample(std::int32_t version, bool current, std::string bytes = "") {
  // Everything but the version, the flag and the bytes is the same in every sample. Tests that
  // need another value change it afterwards through `with`.
  CalibrationBundle b;
  b.orvel_calibration_version = version;
  b.projection_version = "proj-v2";
  b.calibrated_at = at("2025-06-01T12:00:00.250Z");
  b.calibration_corpus_sha256 = std::string(64, 'a');
  b.calibration_corpus_n = 500;
  b.sample_size_gate = 30;
  // 0.1 has no exact binary form, so this value shows whether the threshold survives the way into
  // the database and back as the same float.
  b.manifold_threshold_global = 0.1f;
  // The keys are out of alphabetical order at both levels (dims before basis, z before a), which
  // lets the read-back test see the ordering that to_string applies.
  b.projection_metadata = *common::json::parse(R"({"dims":16,"basis":"pca","nested":{"z":1,"a":[true,null]}})");
  b.cohort_centroids = *common::json::parse(R"([{"cell":"a","c":[0.10,0.002]}])");
  b.is_current = current;
  // The default bytes depend on the version alone: sample(2, true) and sample(2, false) both carry
  // "bundle 2" and count as the same bundle, while sample(2, true, "another run") conflicts with
  // them. An empty `bytes` selects this default, so a bundle without bytes has to be cleared after
  // the call.
  const std::string canonical = bytes.empty() ? fmt::format("bundle {}", version) : bytes;
  b.canonical_bytes.assign(canonical.begin(), canonical.end());
  b.ed25519_sig.assign(64, 7);
  b.ml_dsa_65_sig.assign(3309, 9);
  b.signing_key_id = "cal-key";
  // The last digit is one microsecond, the finest step a PostgreSQL timestamp holds; a coarser
  // round trip would change the value.
  b.inserted_at = at("2025-06-01T12:00:01.000001Z");
  return b;
}

// One backend with a migrated database of its own.
class Store {
 public:
  // Stores are deleted through a pointer to this base, and the PostgreSQL one has pools to close
  // in its destructor.
  virtual ~Store() = default;
  virtual DerivedResult<void> put(CalibrationBundle b) = 0;
  virtual DerivedResult<std::optional<CalibrationBundle>> current() = 0;
  virtual DerivedResult<std::optional<CalibrationBundle>> by_version(std::int32_t v) = 0;
  // Versions, ascending: all of them, or those flagged current.
  virtual std::vector<std::int32_t> versions(bool current_only) = 0;
  // Statements run as they are, beside the store's own connection.
  virtual void exec(const std::string& sql) = 0;
  // For tests whose raw SQL or expected error text differs between the backends.
  virtual bool postgres() const = 0;
};

// SQLite variant, on a file in a temporary directory of its own. Every put and read builds a new
// handle over the same backend, so nothing a test sees can come from state kept in a handle.
class SqliteStore final : public Store {
 public:
  SqliteStore() {
    auto opened = SqliteBackend::open(runtime(), "sqlite:///" + dir_.file("bundles.db"), false);
    // Thrown, because GoogleTest's fatal assertions cannot be used in a constructor.
    if (!opened) throw std::runtime_error(opened.error().message());
    backend = *opened;
  }
  DerivedResult<void> put(CalibrationBundle b) override { return run(derived_of(backend).put_calibration_bundle(b)); }
  DerivedResult<std::optional<CalibrationBundle>> current() override {
    return run(derived_of(backend).get_current_calibration_bundle());
  }
  DerivedResult<std::optional<CalibrationBundle>> by_version(std::int32_t v) override {
    return run(derived_of(backend).get_calibration_bundle_by_version(v));
  }
  std::vector<std::int32_t> versions(bool current_only) override {
    // Reads the table directly, so the flags are checked without going through the store's own
    // queries. SQLite has no schemas here: the schema name is a prefix of the table name, and the
    // flag is compared with 1.
    return run(backend->run([current_only](SqliteConnection& c) {
      return *c.query_list(fmt::format("SELECT orvel_calibration_version FROM vistrel_derived_calibration_bundles{} "
                                       "ORDER BY 1",
                                       current_only ? " WHERE is_current = 1" : ""),
                           {}, [](const db::SqliteRow& r) { return r.int32(0); });
    }));
  }
  void exec(const std::string& sql) override {
    // Goes through `backend` itself, where the PostgreSQL variant opens a separate session. A
    // failing statement throws with its SQL in front, so a broken test setup is not mistaken for a
    // store error.
    auto done = run(backend->run([sql](SqliteConnection& c) { return c.execute_batch(sql); }));
    if (!done) throw std::runtime_error(sql + ": " + done.error().message());
  }
  bool postgres() const override { return false; }

  std::shared_ptr<SqliteBackend> backend;

 private:
  store_test::TempDir dir_;
};

class PostgresStore final : public Store {
 public:
  // The database has to exist before the body runs, since the backend is opened on its DSN.
  PostgresStore() : db(pg_test::Database::migrated()) {
    auto opened = run(db::open_postgres_backend(runtime(), db.dsn()));
    if (!opened) throw std::runtime_error(db::postgres_open_failure_text(opened.error()));
    backend = *opened;
  }
  ~PostgresStore() override {
    // A destructor's body runs before its members are destroyed, so every pool is closed while
    // `db` still exists. PostgreSQL refuses to drop a database that has open sessions; a new kind
    // of pool added to this class must be closed here too.
    for (auto& b : others_) b->close();
    backend->close();
  }
  DerivedResult<void> put(CalibrationBundle b) override { return run(derived_of(backend).put_calibration_bundle(b)); }
  DerivedResult<std::optional<CalibrationBundle>> current() override {
    return run(derived_of(backend).get_current_calibration_bundle());
  }
  DerivedResult<std::optional<CalibrationBundle>> by_version(std::int32_t v) override {
    return run(derived_of(backend).get_calibration_bundle_by_version(v));
  }
  std::vector<std::int32_t> versions(bool current_only) override {
    // A new session for each call, outside the pools under test, so it sees what the puts have
    // committed and nothing they still hold open.
    auto c = db.connect();
    auto rows =
        c.query(fmt::format("SELECT orvel_calibration_version FROM vistrel_derived.calibration_bundles{} "
                            "ORDER BY 1",
                            current_only ? " WHERE is_current" : ""));
    if (!rows) throw std::runtime_error(rows.error().message());
    std::vector<std::int32_t> out;
    for (const auto& row : rows->rows()) out.push_back(*row.int32(0));
    return out;
  }
  void exec(const std::string& sql) override {
    auto c = db.connect();
    if (auto done = c.execute_batch(sql); !done) throw std::runtime_error(sql + ": " + done.error().message());
  }
  bool postgres() const override { return true; }
  // Another engine on the same database: a pool of its own.
  std::shared_ptr<PostgresBackend> other_engine() {
    // The two engines share no connection, so whatever keeps their puts in order has to happen in
    // the database. The backend is also kept in others_, which is how the destructor finds it.
    auto other = PostgresBackend::connect(runtime(), db.dsn());
    if (!other) throw std::runtime_error(other.error().message());
    others_.push_back(*other);
    return *other;
  }

  // Declared first, hence built before the backend and destroyed after it.
  pg_test::Database db;
  std::shared_ptr<PostgresBackend> backend;

 private:
  std::vector<std::shared_ptr<PostgresBackend>> others_;
};

// The parameter is the backend's name. It selects the store in SetUp and also becomes the suffix
// of the test's name.
class CalibrationBundleTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "postgres") {
      // Has to come before the PostgresStore, whose constructor throws when the database cannot be
      // opened.
      VISTREL_SKIP_WITHOUT_PG();
      // On a repeated SetUp the new store is complete before the assignment destroys the old one,
      // so two stores exist for a moment and must not share a database.
      store_ = std::make_unique<PostgresStore>();
    } else {
      store_ = std::make_unique<SqliteStore>();
    }
  }
  // Valid once SetUp has built a store. A reference kept across another SetUp call would dangle,
  // so tests call db() afresh each time.
  Store& db() { return *store_; }

  std::unique_ptr<Store> store_;
};

// Turns success and failure into one string, so an expectation can name either and a mismatch
// prints the error text.
std::string outcome(const DerivedResult<void>& r) { return r ? "ok" : r.error().message(); }

// ---------------------------------------------------------------------------

struct Put {
  CalibrationBundle bundle;
  std::string expected;  // "ok", the whole error text, or its start followed by "..."
};

// The puts run in order on one database; `stored` and `current` are the versions expected at the
// end, ascending as Store::versions returns them. `current` is empty when no bundle holds the
// flag.
struct SequenceCase {
  const char* name;
  std::vector<Put> puts;
  std::vector<std::int32_t> stored;
  std::vector<std::int32_t> current;
};

// Takes the bundle by value and returns the changed copy, so a table entry can alter one member
// inline and the caller's bundle stays as it was.
CalibrationBundle with(CalibrationBundle b, const std::function<void(CalibrationBundle&)>& change) {
  change(b);
  return b;
}

bool matches(const std::string& got, const std::string& expected) {
  // For "backend: insert calibration_bundles: ..." the last three characters are cut and the text
  // up to and including ": " must begin the message. What follows is the database's own wording,
  // which differs between the backends.
  if (expected.ends_with("...")) return got.starts_with(expected.substr(0, expected.size() - 3));
  return got == expected;
}

// Drives each sequence through put and then checks the end state three ways: the stored versions,
// the flagged versions, and what the store itself returns as current. A refused put must leave
// both the rows and the flag as they were before it.
TEST_P(CalibrationBundleTest, TheCurrentFlagThroughSequencesOfPuts) {
  const std::string conflict_2 =
      "conflicts with existing row: orvel_calibration_version 2 already exists with different canonical_bytes";
  // A repeat of a stored bundle succeeds but never moves the flag: 1, 2, then 1 again leaves it on
  // 2, and a bundle first stored as not current stays so when repeated as current. Refusals come
  // in three forms: a conflict over bytes, a wrong signature length ("invalid argument"), and a
  // failed insert ("backend: insert"). In the last two, version 2 arrives as current, so the flag
  // still being on 1 shows that no half-done move was kept.
  const std::vector<SequenceCase> cases{
      {"first bundle, current", {{sample(1, true), "ok"}}, {1}, {1}},
      {"first bundle, not current", {{sample(1, false), "ok"}}, {1}, {}},
      {"not current beside the current one", {{sample(1, true), "ok"}, {sample(2, false), "ok"}}, {1, 2}, {1}},
      {"a second current bundle takes the flag", {{sample(1, true), "ok"}, {sample(2, true), "ok"}}, {1, 2}, {2}},
      {"the current bundle again, as current, stays current",
       {{sample(1, true), "ok"}, {sample(2, true), "ok"}, {sample(2, true), "ok"}},
       {1, 2},
       {2}},
      {"an older bundle again, as current, leaves the flag with the newer one",
       {{sample(1, true), "ok"}, {sample(2, true), "ok"}, {sample(1, true), "ok"}},
       {1, 2},
       {2}},
      {"a stored bundle again while none is current changes nothing",
       {{sample(1, false), "ok"}, {sample(1, true), "ok"}},
       {1},
       {}},
      {"other bytes for a stored version, as current",
       {{sample(1, true), "ok"}, {sample(2, false), "ok"}, {sample(2, true, "another run"), conflict_2}},
       {1, 2},
       {1}},
      {"other bytes for the current version",
       {{sample(2, true), "ok"}, {sample(2, false, "another run"), conflict_2}},
       {2},
       {2}},
      {"a 63-byte ed25519_sig",
       {{sample(1, true), "ok"},
        {with(sample(2, true), [](auto& b) { b.ed25519_sig.resize(63); }),
         "invalid argument: ed25519_sig must be 64 bytes (got 63)"}},
       {1},
       {1}},
      {"a 3308-byte ml_dsa_65_sig",
       {{sample(1, true), "ok"},
        {with(sample(2, true), [](auto& b) { b.ml_dsa_65_sig.resize(3308); }),
         "invalid argument: ml_dsa_65_sig must be 3309 bytes (got 3308)"}},
       {1},
       {1}},
      {"a corpus of size 0",
       {{sample(1, true), "ok"},
        {with(sample(2, true), [](auto& b) { b.calibration_corpus_n = 0; }),
         "backend: insert calibration_bundles: ..."}},
       {1},
       {1}},
      {"a sample-size gate of 0",
       {{sample(1, true), "ok"},
        {with(sample(2, true), [](auto& b) { b.sample_size_gate = 0; }), "backend: insert calibration_bundles: ..."}},
       {1},
       {1}},
      {"a threshold of 0",
       {{sample(1, true), "ok"},
        {with(sample(2, true), [](auto& b) { b.manifold_threshold_global = 0; }),
         "backend: insert calibration_bundles: ..."}},
       {1},
       {1}},
      {"no canonical bytes",
       {{sample(1, true), "ok"},
        {with(sample(2, true), [](auto& b) { b.canonical_bytes.clear(); }),
         "backend: insert calibration_bundles: ..."}},
       {1},
       {1}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // GoogleTest has already called SetUp once, so the first case replaces an unused store. The
    // cases reuse versions 1 and 2; without new databases a later case would meet the rows of an
    // earlier one.
    SetUp();  // a fresh database for every case
    for (std::size_t i = 0; i < k.puts.size(); ++i) {
      const std::string got = outcome(db().put(k.puts[i].bundle));
      // Non-fatal, so one wrong outcome still lets the remaining puts and the end-state checks
      // run. The index tells which put of the sequence went wrong.
      EXPECT_TRUE(matches(got, k.puts[i].expected)) << "put " << i << ": " << got;
    }
    EXPECT_EQ(db().versions(false), k.stored);
    EXPECT_EQ(db().versions(true), k.current);
    auto current = db().current();
    ASSERT_TRUE(current) << current.error().message();
    // Turns "one or none" into a list of one or zero versions, so the store's answer can be
    // compared with the same expectation as the table's flags.
    EXPECT_EQ(current->has_value() ? std::vector<std::int32_t>{(*current)->orvel_calibration_version}
                                   : std::vector<std::int32_t>{},
              k.current);
  }
}

TEST_P(CalibrationBundleTest, ABundleReadsBackAsItWasPut) {
  CalibrationBundle b = sample(7, true);
  ASSERT_EQ(outcome(db().put(b)), "ok");
  auto current = db().current();
  ASSERT_TRUE(current && *current);
  // The first * opens the result, the second the optional inside it; the assertion above has
  // checked both.
  EXPECT_TRUE(**current == b) << common::json::to_text(**current).substr(0, 600);
  auto by_version = db().by_version(7);
  ASSERT_TRUE(by_version && *by_version);
  EXPECT_TRUE(**by_version == b) << common::json::to_text(**by_version).substr(0, 600);
  // The literal must be 0.1f: widened to double it is 0.10000000149..., so a comparison with plain
  // 0.1 would fail even after a perfect round trip.
  EXPECT_EQ((*by_version)->manifold_threshold_global, 0.1f);
  // to_string writes object keys in ascending order at every level, whereas sample() supplied them
  // unsorted.
  EXPECT_EQ(common::json::to_string((*by_version)->projection_metadata),
            R"({"basis":"pca","dims":16,"nested":{"a":[true,null],"z":1}})");

  // A stored version repeated with other members but the same bytes keeps its row.
  ASSERT_EQ(outcome(db().put(with(b,
                                  [](auto& x) {
                                    x.projection_version = "other";
                                    // The repeat asks for "not current", yet version 7 must keep
                                    // the flag: a repeated bundle cannot clear it either.
                                    x.is_current = false;
                                  }))),
            "ok");
  // `b` is still the original, because `with` edited a copy, so this also checks that the row is
  // still flagged current.
  EXPECT_TRUE(**db().by_version(7) == b);

  // The old current bundle reads back as not current once another takes the flag.
  ASSERT_EQ(outcome(db().put(sample(8, true))), "ok");
  // Read again after the put of version 8; the earlier results are copies and would still show the
  // old flag.
  auto old = db().by_version(7);
  ASSERT_TRUE(old && *old);
  EXPECT_FALSE((*old)->is_current);
  EXPECT_EQ((**db().current()).orvel_calibration_version, 8);
}

// The producer's documents keep their number texts: a document store would
// read [1.50,-0,1E+2] back as [1.50,0,100] and write 1e100000 out as
// 100,001 digits.
TEST_P(CalibrationBundleTest, DocumentsReadBackAsStored) {
  // The last document adds 9007199254740993, which is 2^53 + 1: a double would round it to ...992.
  // The object keys are already in ascending order, so the comparison turns on number texts and
  // not on key order.
  const std::vector<std::string> documents{"[1.50,-0,1E+2]", R"({"v":1e100000,"w":-1E-100000})",
                                           R"([{"c":[1.5e-7,-0.0,9007199254740993],"cell":"a"}])"};
  for (std::size_t i = 0; i < documents.size(); ++i) {
    SCOPED_TRACE(documents[i]);
    // All documents share one database, so each takes its own version: 20, 21, 22. A repeated
    // version would have the same default bytes, and the put would succeed while keeping the first
    // document.
    CalibrationBundle b = sample(static_cast<std::int32_t>(20 + i), false);
    b.projection_metadata = *common::json::parse(documents[i]);
    b.cohort_centroids = b.projection_metadata;
    ASSERT_EQ(outcome(db().put(b)), "ok");
    auto stored = db().by_version(b.orvel_calibration_version);
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(common::json::to_text((*stored)->projection_metadata), documents[i]);
    EXPECT_EQ(common::json::to_text((*stored)->cohort_centroids), documents[i]);
  }
}

TEST_P(CalibrationBundleTest, AbsentVersionsReadAsNothing) {
  ASSERT_EQ(outcome(db().put(sample(1, false))), "ok");
  // The neighbours of the stored version 1 and both ends of the 32-bit range. A version that is
  // absent is a successful read with an empty optional, not an error.
  for (std::int32_t v : {0, -1, 2, INT32_MIN, INT32_MAX}) {
    auto found = db().by_version(v);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_FALSE(*found) << v;
  }
  // The table is not empty here: version 1 is stored without the flag, and the current read must
  // not fall back to it.
  auto current = db().current();
  ASSERT_TRUE(current);
  EXPECT_FALSE(*current);
}

// Only a lost one-current index lets two rows be current; the read then
// fails instead of answering with either of them.
TEST_P(CalibrationBundleTest, TwoCurrentRowsFailTheCurrentRead) {
  ASSERT_EQ(outcome(db().put(sample(1, true))), "ok");
  ASSERT_EQ(outcome(db().put(sample(2, false))), "ok");
  // The index has to go first, since it would reject the UPDATE that flags the second row.
  db().exec(db().postgres() ? "DROP INDEX vistrel_derived.calibration_bundles_one_current; "
                              "UPDATE vistrel_derived.calibration_bundles SET is_current = TRUE"
                            : "DROP INDEX calibration_bundles_one_current; "
                              "UPDATE vistrel_derived_calibration_bundles SET is_current = 1");
  auto found = db().current();
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(),
            fmt::format("backend: {}: query returned 2 rows, expected 1",
                        db().postgres() ? "select current bundle" : "get_current_calibration_bundle"));
}

// Gives names such as Backends/CalibrationBundleTest.AbsentVersionsReadAsNothing/sqlite.
// GoogleTest accepts letters, digits and underscores in this suffix, so a new backend name must
// keep to them.
INSTANTIATE_TEST_SUITE_P(Backends, CalibrationBundleTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& backend) { return backend.param; });

// ---------------------------------------------------------------------------
// Rows as SQLite holds them, written by hand.

std::string sqlite_row(const std::string& version, const std::string& calibrated_at, const std::string& corpus_n,
                       const std::string& threshold, const std::string& metadata, const std::string& centroids,
                       const std::string& is_current = "1") {
  // The INSERT names no columns, so the values must follow the table's column order. The timestamp
  // and both JSON texts are quoted here and may not contain a single quote; version, corpus size,
  // threshold and flag go in bare, so "2" reaches SQLite as an integer literal and "0.5" as a real
  // one.
  return fmt::format(
      "INSERT INTO vistrel_derived_calibration_bundles VALUES ({}, 'p', '{}', 'sha', {}, 3, {}, '{}', '{}', {}, "
      "X'01', zeroblob(64), zeroblob(3309), 'k', '2025-06-01T12:00:00+00:00')",
      version, calibrated_at, corpus_n, threshold, metadata, centroids, is_current);
}

TEST(SqliteCalibrationRows, StoredValuesReadOrFailNamingTheirColumn) {
  struct Case {
    const char* name;
    std::string row;
    std::string expected;  // "" when the row reads
  };
  // 4294967296 is 2^32, one more than even an unsigned 32-bit value holds. In the last case "{"
  // and "]" are both invalid, and the expected error fixes the order: the metadata is decoded
  // before the centroids.
  const std::vector<Case> cases{
      {"an integer threshold reads as a real", sqlite_row("1", "2024-05-01T10:00:00Z", "5", "2", "{}", "[]"), ""},
      {"a zone-less SQLite timestamp is UTC", sqlite_row("1", "2024-05-01 10:00:00", "5", "0.5", "{}", "[]"), ""},
      {"a timestamp that is no instant", sqlite_row("1", "pending", "5", "0.5", "{}", "[]"),
       "backend: get_current_calibration_bundle: ...calibrated_at..."},
      {"a corpus size beyond 32 bits", sqlite_row("1", "2024-05-01T10:00:00Z", "4294967296", "0.5", "{}", "[]"),
       "backend: get_current_calibration_bundle: ..."},
      {"centroids that are no JSON", sqlite_row("1", "2024-05-01T10:00:00Z", "5", "0.5", "{}", R"({"a":1} x)"),
       "backend: cohort_centroids decode: ...trailing..."},
      {"both JSON columns broken: the metadata is reported",
       sqlite_row("1", "2024-05-01T10:00:00Z", "5", "0.5", "{", "]"), "backend: projection_metadata decode: ...line..."},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Every row is version 1 and flagged current, so two of them could not share a database.
    SqliteStore db;
    db.exec(k.row);
    auto found = db.current();
    if (k.expected.empty()) {
      ASSERT_TRUE(found && *found) << (found ? "no row" : found.error().message());
      continue;
    }
    ASSERT_FALSE(found);
    const std::string text = found.error().message();
    // Splits the expectation at its first "...": for "backend: cohort_centroids decode:
    // ...trailing..." the message must start with the part before it and contain "trailing"
    // somewhere. When nothing follows the first "...", the word is empty, find returns 0 and the
    // second check passes by itself.
    const std::size_t gap = k.expected.find("...");
    EXPECT_TRUE(text.starts_with(k.expected.substr(0, gap))) << text;
    const std::string tail = k.expected.substr(gap + 3);
    const std::string column = tail.substr(0, tail.find("..."));
    EXPECT_NE(text.find(column), std::string::npos) << text;
    EXPECT_TRUE(found.error().is<daskor::BackendError::Backend>());
  }
}

TEST(SqliteCalibrationRows, TheReadValuesConvert) {
  SqliteStore db;
  // Stored with the flag off, so the row is fetched by version; the current read would not return
  // it.
  db.exec(sqlite_row("4", "2024-05-01 10:00:00", "5", "2", R"({"b":1,"a":2})", "[]", "0"));
  auto found = db.by_version(4);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->manifold_threshold_global, 2.0f);
  EXPECT_EQ((*found)->calibrated_at, at("2024-05-01T10:00:00Z"));
  EXPECT_FALSE((*found)->is_current);
  EXPECT_EQ(common::json::to_string((*found)->projection_metadata), R"({"a":2,"b":1})");
  EXPECT_EQ((*found)->ed25519_sig, std::vector<std::uint8_t>(64, 0));
}

// ---------------------------------------------------------------------------
// PostgreSQL.

TEST(PostgresCalibrationRows, APoolThatCannotConnectFailsEveryOperation) {
  VISTREL_SKIP_WITHOUT_PG();
  // Connecting succeeds although no server can be reached, so the failure shows up in the first
  // operation that needs a connection. The timeout of one second keeps the retries short.
  auto backend = PostgresBackend::connect(runtime(), "postgresql://nobody@127.0.0.1:1/none?connect_timeout=1");
  ASSERT_TRUE(backend);
  // The put with an empty signature reports the pool error too, not "invalid argument": a
  // connection is obtained before the lengths are checked.
  const std::vector<std::pair<const char*, std::string>> outcomes{
      {"put", outcome(run(derived_of(*backend).put_calibration_bundle(sample(1, true))))},
      {"put with a short signature", outcome(run(derived_of(*backend).put_calibration_bundle(
                                         with(sample(1, true), [](auto& b) { b.ed25519_sig.clear(); }))))},
      {"current", run(derived_of(*backend).get_current_calibration_bundle()).error().message()},
      {"by version", run(derived_of(*backend).get_calibration_bundle_by_version(1)).error().message()},
  };
  for (const auto& [name, text] : outcomes)
    EXPECT_TRUE(text.starts_with("backend: pool get (after 4 attempts): ")) << name << ": " << text;
  (*backend)->close();
}

// Two engines put new current bundles while a third session holds the row
// of the current bundle, so both reach their clearing step before either
// commits. Each put must see the other's bundle once it goes on: both
// succeed, and exactly one bundle ends current.
TEST(PostgresCalibrationRace, TwoEnginesMovingTheFlagBothSucceed) {
  VISTREL_SKIP_WITHOUT_PG();
  PostgresStore db;
  ASSERT_EQ(outcome(db.put(sample(1, true))), "ok");
  auto other = db.other_engine();

  auto holder = db.db.connect();
  // The row lock lasts as long as this transaction. Both puts have to clear the flag on row 1, so
  // both stop there until the COMMIT below.
  ASSERT_TRUE(holder.execute_batch("BEGIN"));
  auto locked =
      holder.query("SELECT 1 FROM vistrel_derived.calibration_bundles WHERE orvel_calibration_version = 1 FOR UPDATE");
  ASSERT_TRUE(locked && locked->row_count() == 1);
  // std::launch::async is required: a deferred task would not start until get(), after the lock is
  // gone, and nothing would race.
  auto first = std::async(std::launch::async,
                          [&] { return run(derived_of(db.backend).put_calibration_bundle(sample(2, true))); });
  auto second =
      std::async(std::launch::async, [&] { return run(derived_of(other).put_calibration_bundle(sample(3, true))); });
  // A third session, outside any transaction, because PostgreSQL goes on showing a transaction the
  // first view of pg_stat_activity it took; polling through `holder` could miss the waiters.
  auto watcher = db.db.connect();
  bool both_waiting = false;
  // Up to 500 polls with 10 ms between them, so the test gives up after roughly five seconds.
  for (int i = 0; i < 500 && !both_waiting; ++i) {
    auto waiting = watcher.query_one(
        "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock'");
    // A failed query counts as "not yet" and is tried again. The filter on the database name
    // leaves out sessions of other databases on the server.
    both_waiting = waiting && waiting->row(0).int64(0).value_or(0) >= 2;
    if (!both_waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Deliberately not fatal. Returning here would destroy the futures, which wait for their puts,
  // before `holder`, whose lock those puts are waiting on, and the test would hang.
  EXPECT_TRUE(both_waiting);
  ASSERT_TRUE(holder.execute_batch("COMMIT"));
  EXPECT_EQ(outcome(first.get()), "ok");
  EXPECT_EQ(outcome(second.get()), "ok");
  EXPECT_EQ(db.versions(false), (std::vector<std::int32_t>{1, 2, 3}));
  const auto current = db.versions(true);
  ASSERT_EQ(current.size(), 1u);
  // Which put goes on first is up to the database, so either new version may end with the flag;
  // version 1 must not.
  EXPECT_TRUE(current[0] == 2 || current[0] == 3) << current[0];
}

// Many puts from two engines at once, none current before: every put
// succeeds and one bundle ends current.
TEST(PostgresCalibrationRace, ConcurrentPutsLeaveOneCurrentBundle) {
  VISTREL_SKIP_WITHOUT_PG();
  PostgresStore db;
  auto other = db.other_engine();
  constexpr int kPuts = 12;
  std::vector<std::future<DerivedResult<void>>> puts;
  for (int v = 1; v <= kPuts; ++v) {
    // Even versions go through the store's own engine and odd ones through the other, six each.
    auto backend = v % 2 == 0 ? db.backend : other;
    // The captures are copies because `backend` and `v` belong to one pass of the loop, while the
    // task may outlive it.
    puts.push_back(std::async(
        std::launch::async, [backend, v] { return run(derived_of(backend).put_calibration_bundle(sample(v, true))); }));
  }
  // get() waits for each put, so none is still running when the table is counted below.
  for (auto& p : puts) EXPECT_EQ(outcome(p.get()), "ok");
  EXPECT_EQ(db.versions(false).size(), static_cast<std::size_t>(kPuts));
  EXPECT_EQ(db.versions(true).size(), 1u);
}

}  // namespace calibration_bundles_test
