// Retention archive, vacuum and audit-chain prune on a SQLite file and on a
// PostgreSQL database (a clone of the migrated template), seeded with plain
// SQL: rows past their retention and rows that must stay, expired federation
// keys that other rows still refer to and keys nothing refers to.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/record.hpp"
#include "common/runtime.hpp"
#include "common/time.hpp"
#include "daskor/store/maintenance/maintenance.hpp"
#include "daskor/store/store.hpp"
#include "pg_test_support.hpp"
#include "postgres/postgres_backend.hpp"
#include "sqlite/sqlite_backend.hpp"
#include "store_test_support.hpp"

namespace maintenance_test {

using daskor::db::SqliteConnection;
using daskor::db::SqliteResult;
using daskor::db::SqliteRow;
using daskor::store::ArchiveReport;
using daskor::store::ArchiveWindow;
using daskor::MaintenanceError;
using daskor::MaintenanceResult;
using daskor::store::VacuumReport;
using std::chrono::hours;
using std::chrono::seconds;

constexpr auto kDay = hours(24);

// An instant `age` before now (negative: in the future), as RFC 3339 text.
std::string ago(std::chrono::nanoseconds age) { return common::format_rfc3339(*common::utc_now().plus(-age)); }

// One database behind one backend. Table names are written in the
// PostgreSQL form ("brakkel.telemetry_metrics"); the SQLite store maps them.
class Store {
 public:
  virtual ~Store() = default;
  // A failing statement is recorded as a fatal failure, but that ends only exec itself; the
  // calling test goes on.
  virtual void exec(const std::string& sql) = 0;
  // Gives the first column of each row as text, in the order the query returns them.
  virtual std::vector<std::string> ids(const std::string& sql) = 0;
  virtual MaintenanceResult<ArchiveReport> archive(ArchiveWindow window) = 0;
  virtual MaintenanceResult<VacuumReport> vacuum() = 0;
  virtual daskor::store::PruneReport prune(std::string tenant, common::UtcTime before) = 0;
  // One zero byte as a binary literal; the two dialects write it differently, so the seeding
  // helpers splice it in unquoted.
  virtual std::string bytes_literal() const = 0;
  virtual std::string dialect() const = 0;
};

// Rewrites the schema-qualified names in the whole statement, string literals included, so seeded
// values must not contain them. For example "vistrel.federation_keys" becomes "federation_keys",
// while "vistrel.incident_records" becomes "vistrel_incident_records".
std::string sqlite_form(std::string sql) {
  const std::pair<std::string_view, std::string_view> names[] = {
      {"brakkel.telemetry_metrics", "brakkel_telemetry_metrics"},
      {"vistrel_secrets.access_log", "vistrel_secrets_access_log"},
      {"vistrel.incident_records", "vistrel_incident_records"},
      {"vistrel.", ""},
  };
  // The order of the pairs matters: the bare "vistrel." prefix comes last, since stripping it
  // earlier would turn "vistrel.incident_records" into "incident_records". Each search restarts at
  // the beginning and still ends, because no replacement contains the text it replaces.
  for (const auto& [from, to] : names)
    for (std::size_t at; (at = sql.find(from)) != std::string::npos;) sql.replace(at, from.size(), to);
  return sql;
}

// Seeds, reads and maintains through one backend. Inside this namespace plain `Store` means the
// test interface above, which is why the calls below spell out daskor::store::Store.
class SqliteStore final : public Store {
 public:
  explicit SqliteStore(std::shared_ptr<common::Runtime> runtime) : runtime_(std::move(runtime)) {
    auto opened = daskor::db::SqliteBackend::open(runtime_, "sqlite:///" + dir_.file("m.db"), false);
    // A constructor cannot use ASSERT macros, so failure is thrown; GoogleTest reports an
    // exception leaving SetUp as a test failure.
    if (!opened) throw std::runtime_error(opened.error().message());
    backend_ = *opened;
  }
  void exec(const std::string& sql) override {
    // The job owns its rewritten copy of the text, and block_on waits for it, so seeded rows are
    // in place before the next step. The failure message prints the statement as the test wrote
    // it.
    auto done = runtime_->block_on(
        backend_->run([sql = sqlite_form(sql)](SqliteConnection& c) { return c.execute_batch(sql); }));
    ASSERT_TRUE(done.has_value()) << done.error().message() << "\n" << sql;
  }
  std::vector<std::string> ids(const std::string& sql) override {
    auto rows = runtime_->block_on(backend_->run([sql = sqlite_form(sql)](SqliteConnection& c) {
      return c.query_list(sql, {}, [](const SqliteRow& r) { return r.text(0); });
    }));
    EXPECT_TRUE(rows.has_value()) << sql;
    // After a failed query the failure is already recorded; the empty list only lets the caller
    // continue to its own comparison.
    return rows ? *rows : std::vector<std::string>{};
  }
  MaintenanceResult<ArchiveReport> archive(ArchiveWindow window) override {
    return runtime_->block_on(daskor::store::Store(backend_).maintenance().archive_expired(window));
  }
  MaintenanceResult<VacuumReport> vacuum() override {
    return runtime_->block_on(daskor::store::Store(backend_).maintenance().vacuum());
  }
  daskor::store::PruneReport prune(std::string tenant, common::UtcTime before) override {
    return runtime_->block_on(
        daskor::store::Store(backend_).maintenance().prune_audit_chain(std::move(tenant), before));
  }
  std::string bytes_literal() const override { return "X'00'"; }
  std::string dialect() const override { return "sqlite"; }

 private:
  // Members are destroyed in reverse order, so this object's hold on the backend is released
  // before dir_, which named the database file.
  std::shared_ptr<common::Runtime> runtime_;
  store_test::TempDir dir_;
  std::shared_ptr<daskor::db::SqliteBackend> backend_;
};

// Works over two routes: admin_ seeds and reads back directly, while the backend under test runs
// the maintenance. What the tests see is therefore what maintenance committed, read from another
// connection.
class PostgresStore final : public Store {
 public:
  // The initialisers rely on declaration order: db_ is declared before admin_, so the database
  // exists when admin_ connects to it.
  explicit PostgresStore(std::shared_ptr<common::Runtime> runtime)
      : runtime_(std::move(runtime)), db_(pg_test::Database::migrated()), admin_(db_.connect()) {
    auto opened = runtime_->block_on(daskor::db::open_postgres_backend(runtime_, db_.dsn()));
    if (!opened) throw std::runtime_error(opened.error().message());
    backend_ = *opened;
  }
  // This body runs before the members are destroyed, so the backend is closed while db_ still
  // exists; PostgreSQL does not drop a database that has sessions connected. backend_ is set here,
  // because a failed open throws from the constructor and this destructor then never runs.
  ~PostgresStore() override { backend_->close(); }
  void exec(const std::string& sql) override {
    auto done = admin_.execute_batch(sql);
    ASSERT_TRUE(done.has_value()) << done.error().message() << "\n" << sql;
  }
  std::vector<std::string> ids(const std::string& sql) override {
    auto result = admin_.query(sql);
    EXPECT_TRUE(result.has_value()) << sql;
    std::vector<std::string> out;
    // A NULL first column is listed as "?", so it still shows up as a row in the comparison.
    if (result)
      for (const auto& row : result->rows()) out.push_back(row.text(0).value_or("?"));
    return out;
  }
  MaintenanceResult<ArchiveReport> archive(ArchiveWindow window) override {
    return runtime_->block_on(daskor::store::Store(backend_).maintenance().archive_expired(window));
  }
  MaintenanceResult<VacuumReport> vacuum() override {
    return runtime_->block_on(daskor::store::Store(backend_).maintenance().vacuum());
  }
  daskor::store::PruneReport prune(std::string tenant, common::UtcTime before) override {
    return runtime_->block_on(
        daskor::store::Store(backend_).maintenance().prune_audit_chain(std::move(tenant), before));
  }
  // The doubled backslash is C++ escaping; PostgreSQL receives '\x00'::bytea, its hex form for a
  // single zero byte.
  std::string bytes_literal() const override { return "'\\x00'::bytea"; }
  std::string dialect() const override { return "postgres"; }

 private:
  std::shared_ptr<common::Runtime> runtime_;
  pg_test::Database db_;
  daskor::db::PgConnection admin_;
  std::shared_ptr<daskor::db::PostgresBackend> backend_;
};

// Row ids are UUID texts: PostgreSQL keys several of these tables by UUID.
std::string uuid(int n) { return fmt::format("00000000-0000-4000-8000-{:012}", n); }

// Runs each test once per backend name, with a new store for each test and one runtime shared by
// the suite. The helpers insert one row each and fill the columns the tests do not care about with
// constants.
class Maintenance : public ::testing::TestWithParam<std::string> {
 protected:
  static void SetUpTestSuite() { runtime_ = common::Runtime::create({.worker_threads = 2, .blocking_threads = 4}); }
  // Runs after the last test, when each fixture and the store it owned are already destroyed, so
  // no store outlives the runtime's shutdown.
  static void TearDownTestSuite() {
    runtime_->shutdown();
    runtime_.reset();
  }
  void SetUp() override {
    // The skip check comes before the store is built, because PostgresStore already needs a server
    // in its constructor. Any other parameter value selects SQLite.
    if (GetParam() == "postgres") {
      VISTREL_SKIP_WITHOUT_PG();
      store_ = std::make_unique<PostgresStore>(runtime_);
    } else {
      store_ = std::make_unique<SqliteStore>(runtime_);
    }
  }

  // Takes both times because the retention choice differs: the default window goes by expires_at,
  // a custom one by observed_at.
  void telemetry(int id, const std::string& observed_at, const std::string& expires_at) {
    store_->exec(fmt::format(
        "INSERT INTO brakkel.telemetry_metrics (metric_id, metric_name, tenant_id, value, observed_at, expires_at) "
        "VALUES ('{}', 'cpu', 't1', 1.0, '{}', '{}')",
        uuid(id), observed_at, expires_at));
  }
  void access_log(const std::string& accessor, const std::string& created_at) {
    store_->exec(
        fmt::format("INSERT INTO vistrel_secrets.access_log (accessor, operation, success, created_at) "
                    "VALUES ('{}', 'retrieve', TRUE, '{}')",
                    accessor, created_at));
  }
  // first_seen_at and last_seen_at get the same value, so the tests here do not tell which of the
  // two the retention goes by.
  void incident(int id, const std::string& state, const std::string& last_seen_at) {
    store_->exec(
        fmt::format("INSERT INTO vistrel.incident_records (incident_id, tenant_id, severity, category, title, state, "
                    "first_seen_at, last_seen_at, daskor_row_hash) "
                    "VALUES ('{}', 't1', 'info', 'c', 'x', '{}', '{}', '{}', 'h')",
                    uuid(id), state, last_seen_at, last_seen_at));
  }
  // A key signed by `signer` (itself when empty), valid until `valid_until`
  // (never ending when none).
  void key(const std::string& key_id, const std::optional<std::string>& valid_until, const std::string& signer = "") {
    const std::string at = ago(hours(24 * 400));
    // Placeholder {2} is either a quoted time or a bare NULL, so its quotes are added in the
    // argument and not in the template; '{{}}' comes out as '{}'. With no signer the key's own id
    // goes into scrub_key_id, a row that refers to itself. A named signer has to be inserted
    // before the keys it signs, as the tests do.
    store_->exec(fmt::format(
        "INSERT INTO vistrel.federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, identity_ref, "
        "valid_from, valid_until, registration_envelope, original_content_hash, scrub_signature_classical, "
        "scrub_key_id, scrub_timestamp, daskor_row_hash) "
        "VALUES ('{0}', 'pk', 'hybrid', 'node', '{0}', '{1}', {2}, '{{}}', {3}, 'sig', '{4}', '{1}', 'h')",
        key_id, at, valid_until ? "'" + *valid_until + "'" : "NULL", store_->bytes_literal(),
        signer.empty() ? key_id : signer));
  }
  // Refers to keys three times: the attesting key appears both as attesting_key_id and as
  // scrub_key_id, the attested key once. Both keys must be seeded beforehand.
  void attestation(int id, const std::string& attesting, const std::string& attested) {
    store_->exec(fmt::format(
        "INSERT INTO vistrel.federation_attestations (attestation_id, attesting_key_id, attested_key_id, "
        "attestation_type, asserted_at, attestation_envelope, original_content_hash, scrub_signature_classical, "
        "scrub_key_id, scrub_timestamp, daskor_row_hash) "
        "VALUES ('{0}', '{1}', '{2}', 'vouches', '{3}', '{{}}', {4}, 'sig', '{1}', '{3}', 'h')",
        uuid(id), attesting, attested, ago(kDay), store_->bytes_literal()));
  }

  // Lists what survived, in ascending order. uuid() pads its number with zeros to twelve digits,
  // so ids sort in the order of the integers passed to the helpers and expected lists can be
  // written that way.
  std::vector<std::string> left(const std::string& id_column, const std::string& table) {
    return store_->ids(fmt::format("SELECT CAST({0} AS TEXT) FROM {1} ORDER BY {0}", id_column, table));
  }

  // For runs that must succeed; tests that expect an error call store_->archive themselves. After
  // a failure the returned report is empty, so per_module.at() on it throws and a comparison of
  // the whole map fails too.
  ArchiveReport archived(ArchiveWindow window) {
    auto report = store_->archive(window);
    EXPECT_TRUE(report.has_value()) << report.error().message();
    return report ? *report : ArchiveReport{};
  }

  static std::shared_ptr<common::Runtime> runtime_;
  std::unique_ptr<Store> store_;
};

std::shared_ptr<common::Runtime> Maintenance::runtime_;

using Counts = std::map<std::string, std::uint64_t>;

TEST_P(Maintenance, EmptyDatabaseReportsEveryModuleAtZero) {
  // Both kinds of window must name the same four modules. The maps are compared whole, so an
  // absent module or an additional one fails as surely as a wrong count.
  for (const auto window : {ArchiveWindow::substrate_default(), ArchiveWindow::custom(0)}) {
    const ArchiveReport report = archived(window);
    EXPECT_EQ(report.per_module,
              (Counts{{"telemetry", 0}, {"secrets_access_log", 0}, {"incidents", 0}, {"federation_keys_expired", 0}}));
    EXPECT_EQ(report.total_removed, 0u);
    EXPECT_EQ(report.federation_keys_kept, 0u);
  }
}

// The seeded ages lie one day on either side of 30 days for the access log, 90 for incidents and
// 180 for expired keys. That margin is far larger than the time the test takes, so no row crosses
// its limit while the test runs.
TEST_P(Maintenance, DefaultWindowsRemoveOnlyRowsPastEachModulesRetention) {
  // Telemetry goes by expires_at alone under the defaults.
  telemetry(1, ago(kDay * 1000), ago(-hours(1)));  // ancient but not yet expired: stays
  telemetry(2, ago(kDay * 2), ago(kDay));          // expired: goes
  telemetry(3, ago(hours(1)), ago(-kDay));         // fresh: stays
  access_log("old", ago(kDay * 31));               // older than 30 days: goes
  access_log("recent", ago(kDay * 29));
  incident(1, "closed", ago(kDay * 91));  // the only one that goes
  incident(2, "closed", ago(kDay * 89));
  incident(3, "open", ago(kDay * 200));
  incident(4, "investigating", ago(kDay * 200));
  incident(5, "resolved", ago(kDay * 200));
  key("k-old", ago(kDay * 181));     // expired half a year ago: goes
  key("k-recent", ago(kDay * 179));  // expired, not long enough
  key("k-forever", std::nullopt);    // never expires
  // A negative age lies ahead of now: this key stays valid for another 30 days.
  key("k-future", ago(-kDay * 30));

  const ArchiveReport report = archived(ArchiveWindow::substrate_default());
  EXPECT_EQ(report.per_module,
            (Counts{{"telemetry", 1}, {"secrets_access_log", 1}, {"incidents", 1}, {"federation_keys_expired", 1}}));
  // One row from each of the four modules.
  EXPECT_EQ(report.total_removed, 4u);
  EXPECT_EQ(report.federation_keys_kept, 0u);

  // Row 1 was observed 1000 days ago and is still here, since its expiry lies an hour ahead.
  EXPECT_EQ(left("metric_id", "brakkel.telemetry_metrics"), (std::vector<std::string>{uuid(1), uuid(3)}));
  EXPECT_EQ(left("accessor", "vistrel_secrets.access_log"), (std::vector<std::string>{"recent"}));
  EXPECT_EQ(left("incident_id", "vistrel.incident_records"),
            (std::vector<std::string>{uuid(2), uuid(3), uuid(4), uuid(5)}));
  EXPECT_EQ(left("key_id", "vistrel.federation_keys"), (std::vector<std::string>{"k-forever", "k-future", "k-recent"}));

  // Nothing more has aged meanwhile: a second run removes nothing.
  const ArchiveReport again = archived(ArchiveWindow::substrate_default());
  EXPECT_EQ(again.total_removed, 0u);
  // The modules stay in the report at zero instead of dropping out of it.
  EXPECT_EQ(again.per_module.size(), 4u);
}

// The window is 3600 seconds. In each module the older rows are two hours old and the younger 60
// seconds, so every age is clear of the limit by close to an hour.
TEST_P(Maintenance, CustomWindowAppliesToEveryModuleAndAgesTelemetryByObservation) {
  telemetry(1, ago(hours(2)), ago(-kDay));     // not expired, but observed two hours ago: goes
  telemetry(2, ago(seconds(60)), ago(-kDay));  // within the hour
  access_log("old", ago(hours(2)));
  access_log("recent", ago(seconds(60)));
  incident(1, "closed", ago(hours(2)));
  incident(2, "resolved", ago(hours(2)));  // never removed, whatever its age
  key("k-old", ago(hours(2)));
  key("k-recent", ago(seconds(60)));

  const ArchiveReport report = archived(ArchiveWindow::custom(3600));
  EXPECT_EQ(report.per_module,
            (Counts{{"telemetry", 1}, {"secrets_access_log", 1}, {"incidents", 1}, {"federation_keys_expired", 1}}));
  EXPECT_EQ(left("metric_id", "brakkel.telemetry_metrics"), (std::vector<std::string>{uuid(2)}));
  EXPECT_EQ(left("accessor", "vistrel_secrets.access_log"), (std::vector<std::string>{"recent"}));
  // Only the resolved incident is left; the closed one of the same age went.
  EXPECT_EQ(left("incident_id", "vistrel.incident_records"), (std::vector<std::string>{uuid(2)}));
  EXPECT_EQ(left("key_id", "vistrel.federation_keys"), (std::vector<std::string>{"k-recent"}));

  // A zero window takes everything dated before now.
  const ArchiveReport zero = archived(ArchiveWindow::custom(0));
  // Each count of one is the 60-second-old row that the first run left behind. Incidents stay at
  // zero because the only one remaining is resolved, which no window removes.
  EXPECT_EQ(zero.per_module,
            (Counts{{"telemetry", 1}, {"secrets_access_log", 1}, {"incidents", 0}, {"federation_keys_expired", 1}}));
}

// Huge windows must be clamped, not wrapped. Read as a signed number, the largest unsigned value
// would be -1, which puts the cutoff one second ahead of now and takes every row; turning such a
// count of seconds into nanoseconds would overflow as well.
TEST_P(Maintenance, WindowsBeyondAnyStoredAgeRemoveNothingAndDoNotFail) {
  // Expired 3649 days ago and still expected to stay: a custom window does not look at expires_at,
  // and the observation is not older than the window.
  telemetry(1, ago(kDay * 3650), ago(kDay * 3649));
  access_log("old", ago(kDay * 3650));
  incident(1, "closed", ago(kDay * 3650));
  key("k-old", ago(kDay * 3650));
  for (const std::uint64_t window :
       {std::uint64_t{9'223'372'036'854'775'807}, std::numeric_limits<std::uint64_t>::max(),
        daskor::store::kLongestArchiveWindowSeconds}) {
    const ArchiveReport report = archived(ArchiveWindow::custom(window));
    EXPECT_EQ(report.total_removed, 0u) << window;
  }
}

TEST_P(Maintenance, ExpiredKeysThatOtherRowsReferToAreKeptAndReported) {
  key("live", std::nullopt);
  key("k-attested", ago(kDay * 200));  // an attestation names it: kept
  attestation(1, "live", "k-attested");
  key("k-signer", ago(kDay * 200));  // signed a live key: kept
  key("k-signed-live", std::nullopt, "k-signer");
  key("k-alone", ago(kDay * 200));         // nothing refers to it: goes
  // While the leaf exists, the root is referred to. Both must go in one run, so a reference from a
  // key that is itself being removed must not hold the root back.
  key("k-chain-a-root", ago(kDay * 200));  // only an expired key refers to it: both go
  key("k-chain-b-leaf", ago(kDay * 200), "k-chain-a-root");

  const ArchiveReport report = archived(ArchiveWindow::substrate_default());
  // The three are k-alone, k-chain-a-root and k-chain-b-leaf.
  EXPECT_EQ(report.per_module.at("federation_keys_expired"), 3u);
  EXPECT_EQ(report.total_removed, 3u);
  // The two are k-attested and k-signer. Keys that have not expired are not counted here, although
  // k-signed-live and live remain as well.
  EXPECT_EQ(report.federation_keys_kept, 2u);
  EXPECT_EQ(left("key_id", "vistrel.federation_keys"),
            (std::vector<std::string>{"k-attested", "k-signed-live", "k-signer", "live"}));
  // The attestation must survive: a key is held back for the row that refers to it, and that row
  // is never removed to free the key.
  EXPECT_EQ(left("attestation_id", "vistrel.federation_attestations"), (std::vector<std::string>{uuid(1)}));

  // Later runs keep succeeding, and keep reporting the held keys.
  const ArchiveReport again = archived(ArchiveWindow::substrate_default());
  EXPECT_EQ(again.total_removed, 0u);
  EXPECT_EQ(again.federation_keys_kept, 2u);

  // Once the reference is gone, so is the key.
  store_->exec("DELETE FROM vistrel.federation_attestations");
  const ArchiveReport freed = archived(ArchiveWindow::substrate_default());
  EXPECT_EQ(freed.per_module.at("federation_keys_expired"), 1u);
  EXPECT_EQ(freed.federation_keys_kept, 1u);
}

// Dropping the incidents table makes the third of four steps fail: telemetry and the access log
// come before it, the keys after it. One row past its retention is seeded for each of the other
// modules, so what remains tells which steps ran.
TEST_P(Maintenance, FailedStepEndsTheRunWithItsLabelAndKeepsEarlierDeletions) {
  telemetry(1, ago(kDay * 2), ago(kDay));
  access_log("old", ago(kDay * 31));
  key("k-old", ago(kDay * 181));
  // Dropped through the seeding route after the inserts, so the run meets the failure only when it
  // reaches this table.
  store_->exec("DROP TABLE vistrel.incident_records");

  const auto report = store_->archive(ArchiveWindow::substrate_default());
  // Fatal, because error() below is meaningful only on a failed result.
  ASSERT_FALSE(report.has_value());
  EXPECT_TRUE(report.error().is<MaintenanceError::Backend>());
  EXPECT_EQ(report.error().kind(), "maintenance_backend");
  // Only the label is compared exactly. The text after it comes from the database and differs
  // between the dialects, so the next check looks just for the table name in it.
  EXPECT_TRUE(report.error().message().starts_with("backend: DELETE incidents: ")) << report.error().message();
  EXPECT_NE(report.error().message().find("incident_records"), std::string::npos) << report.error().message();
  // Steps before it committed; the key step never ran.
  EXPECT_TRUE(left("metric_id", "brakkel.telemetry_metrics").empty());
  EXPECT_TRUE(left("accessor", "vistrel_secrets.access_log").empty());
  EXPECT_EQ(left("key_id", "vistrel.federation_keys"), (std::vector<std::string>{"k-old"}));
}

// Vacuum must leave rows alone, hence the seeded row that is read back at the end.
TEST_P(Maintenance, VacuumReportsItsDialect) {
  telemetry(1, ago(kDay), ago(-kDay));
  const auto report = store_->vacuum();
  ASSERT_TRUE(report.has_value()) << report.error().message();
  EXPECT_EQ(report->dialect, store_->dialect());
  // The elapsed time varies from run to run, so the expected text takes it from the report; this
  // checks the field order and the form. The doubled braces are how fmt writes literal ones.
  EXPECT_EQ(common::json::to_text(*report),
            fmt::format(R"({{"dialect":"{}","elapsed_ms":{}}})", store_->dialect(), report->elapsed_ms));
  EXPECT_EQ(left("metric_id", "brakkel.telemetry_metrics"), (std::vector<std::string>{uuid(1)}));
}

// Whatever the tenant and cutoff given here, the report shows zero entries and a null anchor, on
// both backends.
TEST_P(Maintenance, AuditChainPruneRemovesNothing) {
  const auto report = store_->prune("t1", common::UtcTime::from_unix_seconds(1'735'689'600));
  EXPECT_EQ(common::json::to_text(report), R"({"entries_removed":0,"new_anchor_id":null})");
}

// The parameter itself becomes the suffix of the test name, so it may hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Backends, Maintenance, ::testing::Values("sqlite", "postgres"),
                         [](const auto& backend) { return backend.param; });

// A stored time SQLite cannot read compares as unknown, never as old.
TEST(MaintenanceSqlite, UnreadableTimestampsAreNeverRemoved) {
  auto runtime = common::Runtime::create({.worker_threads = 1, .blocking_threads = 2});
  {
    // The inner block ends the store, and with it this test's hold on the backend, before the
    // runtime is shut down.
    SqliteStore store(runtime);
    // Already written with SQLite's table name, which sqlite_form leaves unchanged.
    store.exec(
        "INSERT INTO vistrel_secrets_access_log (accessor, operation, success, created_at) "
        "VALUES ('garbled', 'retrieve', 1, 'not a time')");
    // A zero window is the most eager one, so a row it leaves is not removed by a longer one
    // either. SQLite's date functions give NULL for such text, and a comparison with NULL selects
    // no row.
    auto report = store.archive(ArchiveWindow::custom(0));
    ASSERT_TRUE(report.has_value()) << report.error().message();
    EXPECT_EQ(report->per_module.at("secrets_access_log"), 0u);
    EXPECT_EQ(store.ids("SELECT accessor FROM vistrel_secrets_access_log"), (std::vector<std::string>{"garbled"}));
  }
  runtime->shutdown();
}

// Fixes the order and names of the JSON fields. per_module comes out sorted by key, so incidents
// precede telemetry although they are listed the other way round, and federation_keys_kept is
// written as 0 although the test never sets it.
TEST(MaintenanceReports, JsonForms) {
  ArchiveReport archive;
  archive.per_module = {{"telemetry", 1}, {"incidents", 2}};
  archive.total_removed = 3;
  daskor::store::MaintenanceReport whole{
      {"sqlite", 4}, archive, common::UtcTime::from_unix_millis(1'735'689'600'123), 9};
  EXPECT_EQ(common::json::to_text(whole),
            R"({"vacuum":{"dialect":"sqlite","elapsed_ms":4},)"
            R"("archive":{"per_module":{"incidents":2,"telemetry":1},"total_removed":3,"federation_keys_kept":0},)"
            R"("started_at":"2025-01-01T00:00:00.123Z","elapsed_ms":9})");
}

// The message is the error's own text behind a prefix for its kind, while kind() is a fixed
// identifier that does not depend on the text.
TEST(MaintenanceReports, ErrorTextsAndKinds) {
  struct Case {
    MaintenanceError error;
    std::string_view text;
    std::string_view kind;
  };
  const Case cases[] = {
      {MaintenanceError::Backend{"VACUUM: disk I/O error"}, "backend: VACUUM: disk I/O error", "maintenance_backend"},
      {MaintenanceError::InvalidArgument{"x"}, "invalid argument: x", "maintenance_invalid_argument"},
      {MaintenanceError::Internal{"y"}, "internal: y", "maintenance_internal"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.text);
    EXPECT_EQ(c.error.kind(), c.kind);
  }
}

TEST(MaintenanceReports, MillisecondsSaturate) {
  using std::chrono::nanoseconds;
  // Durations are cut to whole milliseconds, so 1,999,999 ns gives 1, and negative ones give 0.
  // The upper end is the largest 32-bit value: 50 days are 4,320,000,000 ms, above 4,294,967,295,
  // and must stop there instead of wrapping to a small number.
  const std::pair<nanoseconds, std::uint32_t> cases[] = {
      {nanoseconds(-5), 0},
      {nanoseconds(999'999), 0},
      {nanoseconds(1'999'999), 1},
      {std::chrono::milliseconds(4'294'967'294), 4'294'967'294u},
      {std::chrono::milliseconds(4'294'967'295), 4'294'967'295u},
      {hours(24 * 50), 4'294'967'295u},
  };
  for (const auto& [elapsed, millis] : cases) EXPECT_EQ(daskor::store::saturating_millis(elapsed), millis);
}

}  // namespace maintenance_test
