// The ingest over the real backends: the same cases on a SQLite file and on
// the test PostgreSQL server (skipped without one). Batches are signed
// traces run through the whole pipeline; the checks read the tables. The
// writes admit every row's scope: the write-scope rule is the engine's, and
// its ingest cases are the engine's in-process ingest tests.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/runtime.hpp"
#include "daskor/ingest/ingest_pipeline.hpp"
#include "daskor/scrub/scrubber.hpp"
#include "daskor/store/reads/trace_rows.hpp"
#include "daskor/store/trace_writes/trace_writes.hpp"
#include "dual_backend_support.hpp"
#include "ingest_test_support.hpp"
#include "keyring/software.hpp"
#include "pg_test_support.hpp"
#include "postgres/postgres_backend.hpp"
#include "sql/postgres_db.hpp"
#include "sql/sqlite_db.hpp"
#include "sqlite/sqlite_backend.hpp"
#include "store_test_support.hpp"

namespace ingest_backends_test {

using daskor::EngineError;
using daskor::ingest::BatchSummary;
using daskor::ingest::IngestPipeline;
using daskor::ingest::VerifyMode;
using daskor::store::TraceWrites;
using ingesttest::component;
using ingesttest::TraceSpec;

const common::UtcTime kNow = common::parse_rfc3339_utc("2026-01-01T00:00:00Z").value();

const std::string kCallData =
    R"({"attempt_index":0,"handler_name":"h","service_name":"s","status":"ok","duration_ms":3,"prompt":"hello"})";

std::shared_ptr<common::Runtime> runtime() {
  static const std::shared_ptr<common::Runtime> rt =
      common::Runtime::create({.worker_threads = 2, .blocking_threads = 2});
  return rt;
}

template <class T>
T run(common::Task<T> task) {
  return runtime()->block_on(std::move(task));
}

std::shared_ptr<const keyring::HardwareSigner> engine_signer() {
  static const std::shared_ptr<const keyring::HardwareSigner> signer = [] {
    std::vector<std::uint8_t> seed(32, 3);
    return std::shared_ptr<const keyring::HardwareSigner>(
        std::move(*keyring::Ed25519SoftwareSigner::import_key(seed, "engine-key")));
  }();
  return signer;
}

// One backend under test, with raw SQL access for setting up and checking.
// SQL texts name tables as "{s}trace_events" (the schema prefix, if any) and
// bytes as "{blob}" (a one-byte literal).
class Store {
 public:
  virtual ~Store() = default;
  virtual std::shared_ptr<TraceWrites> writes() = 0;
  virtual void exec(const std::string& sql) = 0;
  virtual std::int64_t count(const std::string& sql) = 0;
  // The first column of the first row as text ("" for NULL or no row).
  virtual std::string text(const std::string& sql) = 0;
  virtual std::string prefix() const = 0;
  virtual std::string blob() const = 0;

  std::string sql(std::string text) const {
    for (auto [from, to] : {std::pair{std::string("{s}"), prefix()}, std::pair{std::string("{blob}"), blob()}}) {
      for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    }
    return text;
  }

  std::shared_ptr<daskor::db::DbLane> lane() const { return lane_; }

 protected:
  std::shared_ptr<daskor::db::DbLane> lane_;
};

class SqliteStore final : public Store {
 public:
  SqliteStore() {
    auto opened = daskor::db::SqliteBackend::open(runtime(), "sqlite:///" + dir_.file("traces.db"), false);
    if (!opened) throw std::runtime_error(opened.error().message());
    backend_ = *opened;
    lane_ = daskor::db::make_sqlite_lane(backend_);
    writes_ = std::make_shared<TraceWrites>(lane_);
  }
  std::shared_ptr<TraceWrites> writes() override { return writes_; }
  void exec(const std::string& text) override {
    auto body = [s = sql(text)](daskor::db::SqliteConnection& c) { return c.execute_batch(s); };
    auto done = run(backend_->run(std::move(body)));
    if (!done) throw std::runtime_error(done.error().message() + "\n" + text);
  }
  std::int64_t count(const std::string& text) override {
    auto body = [s = sql(text)](daskor::db::SqliteConnection& c) {
      return c.query_one(s, {}, [](const daskor::db::SqliteRow& r) { return r.int64(0); });
    };
    auto n = run(backend_->run(std::move(body)));
    if (!n) throw std::runtime_error(n.error().message());
    return *n;
  }
  std::string text(const std::string& text) override {
    auto body = [s = sql(text)](daskor::db::SqliteConnection& c) {
      return c.query_optional(s, {}, [](const daskor::db::SqliteRow& r) { return r.optional_text(0); });
    };
    auto t = run(backend_->run(std::move(body)));
    if (!t) throw std::runtime_error(t.error().message());
    return *t && **t ? ***t : std::string();
  }
  std::string prefix() const override { return ""; }
  std::string blob() const override { return "X'00'"; }

 private:
  store_test::TempDir dir_;
  std::shared_ptr<daskor::db::SqliteBackend> backend_;
  std::shared_ptr<TraceWrites> writes_;
};

class PostgresStore final : public Store {
 public:
  PostgresStore() : db_(pg_test::Database::migrated()), conn_(db_.connect()) {
    auto opened = run(daskor::db::open_postgres_backend(runtime(), db_.dsn()));
    if (!opened) throw std::runtime_error(opened.error().message());
    backend_ = *opened;
    lane_ = daskor::db::make_postgres_lane(backend_);
    writes_ = std::make_shared<TraceWrites>(lane_);
  }
  ~PostgresStore() override { backend_->close(); }
  std::shared_ptr<TraceWrites> writes() override { return writes_; }
  void exec(const std::string& text) override {
    auto done = conn_.execute_batch(sql(text));
    if (!done) throw std::runtime_error(done.error().message() + "\n" + text);
  }
  std::int64_t count(const std::string& text) override {
    auto r = conn_.query_one(sql(text));
    if (!r) throw std::runtime_error(r.error().message());
    return r->row(0).int64(0).value();
  }
  std::string text(const std::string& text) override {
    auto r = conn_.query(sql(text));
    if (!r) throw std::runtime_error(r.error().message());
    if (r->row_count() == 0) return "";
    return r->row(0).optional_text(0).value().value_or("");
  }
  std::string prefix() const override { return "vistrel."; }
  std::string blob() const override { return "'\\x00'::bytea"; }

  pg_test::Database& database() { return db_; }

 private:
  pg_test::Database db_;
  daskor::db::PgConnection conn_;
  std::shared_ptr<daskor::db::PostgresBackend> backend_;
  std::shared_ptr<TraceWrites> writes_;
};

// A key row; `until` and `from` are SQL literals or NULL.
std::string key_sql(const std::string& id, const std::string& pubkey,
                    const std::string& from = "'2025-01-01T00:00:00Z'", const std::string& until = "NULL",
                    const std::string& identity_ref = "agent-hash") {
  return fmt::format(
      "INSERT INTO {{s}}federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, identity_ref, "
      "valid_from, valid_until, registration_envelope, original_content_hash, scrub_signature_classical, "
      "scrub_key_id, scrub_timestamp, daskor_row_hash) VALUES ('{0}', '{1}', 'hybrid', 'agent', '{4}', {2}, {3}, "
      "'{{}}', {{blob}}, 'sig', '{0}', '2025-01-01T00:00:00Z', 'hash')",
      id, pubkey, from, until, identity_ref);
}

// Revocation ids are UUIDs on PostgreSQL; `n` makes one.
std::string revocation_sql(int n, const std::string& key, const std::string& effective) {
  const std::string id = fmt::format("00000000-0000-4000-8000-{:012}", n);
  return fmt::format(
      "INSERT INTO {{s}}federation_revocations (revocation_id, revoked_key_id, revoking_key_id, revoked_at, "
      "effective_at, revocation_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
      "scrub_timestamp, daskor_row_hash) VALUES ('{0}', '{1}', '{1}', '2025-01-01T00:00:00Z', {2}, '{{}}', {{blob}}, "
      "'sig', '{1}', '2025-01-01T00:00:00Z', 'hash')",
      id, key, effective);
}

using daskor::db::SqlDialect;

class IngestBackends : public testing::TestWithParam<SqlDialect> {
 protected:
  void SetUp() override {
    if (GetParam() == SqlDialect::postgres) {
      VISTREL_SKIP_WITHOUT_PG();
      store_ = std::make_unique<PostgresStore>();
    } else {
      store_ = std::make_unique<SqliteStore>();
    }
    store_->exec(store_->sql(key_sql("agent-key", ingesttest::public_key_b64(ingesttest::agent_key()))));
  }

  tl::expected<BatchSummary, EngineError> ingest(const daskor::trace::BatchEnvelope& batch,
                                                 VerifyMode mode = VerifyMode::Full) {
    IngestPipeline pipeline(store_->writes(), scrubber_, engine_signer(), "engine-key", [] { return kNow; });
    const auto body = ingesttest::body_of(batch);
    return run(pipeline.receive_and_persist(body, mode));
  }
  std::int64_t events() { return store_->count("SELECT COUNT(*) FROM {s}trace_events"); }
  std::int64_t calls() { return store_->count("SELECT COUNT(*) FROM {s}trace_llm_calls"); }
  // Traces "shared" and "own" of agent-hash, each with a call, and "shared"
  // again by other-hash under other-key: three calls.
  void ingest_traces_sharing_an_id();

  std::unique_ptr<Store> store_;
  std::shared_ptr<const daskor::scrub::Scrubber> scrubber_ = daskor::scrub::null_scrubber();
};

TraceSpec spec_with_call(std::string id) {
  TraceSpec spec;
  spec.trace_id = std::move(id);
  spec.components = {
      component("THOUGHT_START", R"({"attempt_index":0})"),
      component("LLM_CALL", kCallData, "2025-03-01T12:00:00.200Z"),
      component("ACTION_RESULT", R"({"attempt_index":0,"audit_sequence_number":17})", "2025-03-01T12:00:00.300Z")};
  return spec;
}

// An LLM_CALL event row of agent-hash under agent-key, stored around the
// pipeline.
daskor::trace::TraceEventRow call_event_row(std::string trace_id, std::int64_t unix_ms) {
  daskor::trace::TraceEventRow e;
  e.trace_id = std::move(trace_id);
  e.thought_id = "th";
  e.event_type = daskor::trace::EventKind(daskor::trace::ReasoningEventType::LlmCall);
  e.ts = common::UtcTime::from_unix_millis(unix_ms);
  e.agent_id_hash = "agent-hash";
  e.signature = "sig";
  e.signing_key_id = "agent-key";
  e.schema_version = "2.7.0";
  return e;
}

// The LLM-call row of an LLM_CALL event row.
daskor::trace::LlmCallRow call_row_of(const daskor::trace::TraceEventRow& e, std::string handler = "h") {
  daskor::trace::LlmCallRow call;
  call.trace_id = e.trace_id;
  call.thought_id = e.thought_id;
  call.parent_event_type = e.event_type;
  call.ts = e.ts;
  call.handler_name = std::move(handler);
  call.service_name = "s";
  return call;
}

TEST_P(IngestBackends, StoresABatchAndARepeatAddsNothing) {
  auto batch = ingesttest::batch_of(
      {ingesttest::signed_trace(spec_with_call("t-1")), ingesttest::signed_trace(spec_with_call("t-2"))});
  auto first = ingest(batch);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(*first, (BatchSummary{2, 6, 0, 2, 0, 2}));
  EXPECT_EQ(events(), 6);
  EXPECT_EQ(calls(), 2);
  EXPECT_EQ(store_->count("SELECT COUNT(*) FROM {s}trace_events WHERE extracted_features IS NULL"), 0);
  EXPECT_EQ(store_->count("SELECT COUNT(*) FROM {s}trace_events WHERE audit_sequence_number = 17"), 2);
  EXPECT_EQ(store_->count("SELECT COUNT(*) FROM {s}trace_events WHERE scrub_key_id = 'engine-key' AND "
                          "original_content_hash LIKE 'sha256:%' AND verification_source = 'daskor'"),
            6);

  // A client retrying after a time-out: every event conflicts and no LLM
  // call is counted twice.
  auto again = ingest(batch);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(*again, (BatchSummary{2, 0, 6, 0, 0, 2}));
  EXPECT_EQ(events(), 6);
  EXPECT_EQ(calls(), 2);
  // Each call points at its own LLM_CALL event row.
  EXPECT_EQ(store_->count("SELECT COUNT(*) FROM {s}trace_llm_calls c JOIN {s}trace_events e ON e.event_id = "
                          "c.parent_event_id AND e.trace_id = c.trace_id AND e.event_type = 'LLM_CALL'"),
            2);
}

TEST_P(IngestBackends, TheKeysOfABatchAreFetchedTogether) {
  const std::string pub = ingesttest::public_key_b64(ingesttest::key_from_byte(9));
  store_->exec(store_->sql(key_sql("key-b", pub, "'2025-02-01T00:00:00Z'", "'2027-01-01T00:00:00Z'")));
  store_->exec(store_->sql(revocation_sql(1, "key-b", "'2026-06-01T00:00:00Z'")));
  store_->exec(store_->sql(revocation_sql(2, "key-b", "'2026-03-01T00:00:00Z'")));
  auto keys = run(store_->writes()->find_signer_keys({"agent-key", "key-b", "key-missing"}, common::utc_now()));
  ASSERT_TRUE(keys.has_value()) << keys.error().message();
  ASSERT_EQ(keys->size(), 2u);
  const auto& b = keys->at("key-b");
  EXPECT_EQ(b.pubkey_ed25519_base64, pub);
  EXPECT_EQ(b.valid_from, common::parse_rfc3339_utc("2025-02-01T00:00:00Z").value());
  EXPECT_EQ(b.valid_until, common::parse_rfc3339_utc("2027-01-01T00:00:00Z").value());
  // The earliest revocation is the one in force.
  EXPECT_EQ(b.revoked_from, common::parse_rfc3339_utc("2026-03-01T00:00:00Z").value());
  EXPECT_FALSE(keys->at("agent-key").revoked_from.has_value());
  // One key alone reads the same.
  auto one = run(store_->writes()->find_signer_key("key-b", common::utc_now()));
  ASSERT_TRUE(one.has_value() && one->has_value());
  EXPECT_EQ(**one, b);
  auto none = run(store_->writes()->find_signer_keys({}, common::utc_now()));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_P(IngestBackends, ABatchOfSeveralSignersChecksEachTraceAgainstItsOwnKey) {
  const auto other = ingesttest::key_from_byte(9);
  store_->exec(store_->sql(key_sql("key-other", ingesttest::public_key_b64(other))));
  TraceSpec second = spec_with_call("t-2");
  second.key_id = "key-other";
  auto stored = ingest(
      ingesttest::batch_of({ingesttest::signed_trace(spec_with_call("t-1")), ingesttest::signed_trace(second, other)}));
  ASSERT_TRUE(stored.has_value()) << stored.error().message();
  EXPECT_EQ(stored->signatures_verified, 2u);
  // The same trace claiming the other key does not verify.
  TraceSpec forged = spec_with_call("t-3");
  forged.key_id = "key-other";
  auto refused =
      ingest(ingesttest::batch_of({ingesttest::signed_trace(spec_with_call("t-4")), ingesttest::signed_trace(forged)}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), "verify_signature_mismatch");
  EXPECT_EQ(store_->count("SELECT COUNT(*) FROM {s}trace_events WHERE trace_id IN ('t-3', 't-4')"), 0);
}

TEST_P(IngestBackends, PreVerifiedBatchSkipsTheDirectoryAndSaysWhoVerified) {
  TraceSpec spec = spec_with_call("t-1");
  spec.key_id = "nobody-knows";
  auto summary = ingest(ingesttest::batch_of({ingesttest::signed_trace(spec)}), VerifyMode::TrustPreVerified);
  ASSERT_TRUE(summary.has_value()) << summary.error().message();
  EXPECT_EQ(summary->signatures_verified, 0u);
  EXPECT_EQ(store_->count("SELECT COUNT(*) FROM {s}trace_events WHERE verification_source = 'wendril'"), 3);
}

struct KeyCase {
  std::string name;
  std::string from;
  std::string until;
  std::string revoked_effective;  // empty: no revocation
  bool verifies;
  // A key held but not yet valid is told so, any other as unknown.
  std::string_view refusal = "verify_unknown_key";
};

TEST_P(IngestBackends, OnlyAKeyInForceVerifies) {
  const std::string pub = ingesttest::public_key_b64(ingesttest::key_from_byte(9));
  const std::vector<KeyCase> cases = {
      {"plain", "'2025-01-01T00:00:00Z'", "NULL", "", true},
      {"expired", "'2025-01-01T00:00:00Z'", "'2025-12-31T23:59:59Z'", "", false},
      // Same calendar day as now, earlier in it: compared as instants, not as text.
      {"expired_today", "'2025-01-01T00:00:00Z'", "'2025-12-31T23:59:59.999Z'", "", false},
      {"not_yet_valid", "'2026-01-01T00:00:01Z'", "NULL", "", false, "verify_key_not_yet_valid"},
      {"revoked", "'2025-01-01T00:00:00Z'", "NULL", "'2025-06-01T00:00:00Z'", false},
      {"revocation_later", "'2025-01-01T00:00:00Z'", "NULL", "'2026-06-01T00:00:00Z'", true},
      {"expires_later", "'2025-01-01T00:00:00Z'", "'2026-01-01T00:00:00.001Z'", "", true},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "key-" + c.name;
    store_->exec(store_->sql(key_sql(id, pub, c.from, c.until)));
    if (!c.revoked_effective.empty())
      store_->exec(store_->sql(revocation_sql(static_cast<int>(&c - cases.data()), id, c.revoked_effective)));
    TraceSpec spec;
    spec.trace_id = "trace-" + c.name;
    spec.key_id = id;
    auto summary = ingest(ingesttest::batch_of({ingesttest::signed_trace(spec, ingesttest::key_from_byte(9))}));
    if (c.verifies) {
      EXPECT_TRUE(summary.has_value()) << summary.error().message();
    } else {
      ASSERT_FALSE(summary.has_value());
      EXPECT_EQ(summary.error().kind(), c.refusal);
    }
  }
}

TEST_P(IngestBackends, ARefusalOrAStorageFailureMidBatchStoresNothing) {
  const auto good = ingesttest::signed_trace(spec_with_call("t-good"));

  TraceSpec unknown = spec_with_call("t-unknown");
  unknown.key_id = "missing-key";
  auto refused = ingest(ingesttest::batch_of({good, ingesttest::signed_trace(unknown)}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), "verify_unknown_key");

  // A label outside the closed set is refused by the directory's rule on
  // both databases, as the directory refuses it.
  TraceSpec bad_label = spec_with_call("t-label");
  bad_label.extra = R"(,"cohort_scope":"Family")";
  auto failed = ingest(ingesttest::batch_of({good, ingesttest::signed_trace(bad_label)}));
  ASSERT_FALSE(failed.has_value());
  ASSERT_TRUE(failed.error().is<EngineError::Scope>()) << failed.error().message();
  EXPECT_EQ(failed.error().as<EngineError::Scope>().reason,
            daskor::ScopeRefusalReason(daskor::ScopeRefusalReason::InvalidCohortScope{"Family"}));

  // The database refuses a row while the batch is written: the rows already
  // written in the transaction go too.
  if (GetParam() == SqlDialect::postgres) {
    store_->exec(store_->sql(
        "CREATE FUNCTION {s}refuse_trace() RETURNS trigger LANGUAGE plpgsql AS "
        "'BEGIN RAISE EXCEPTION ''trace refused''; END'; CREATE TRIGGER refuse_trace BEFORE INSERT ON "
        "{s}trace_events FOR EACH ROW WHEN (NEW.trace_id = 't-refused') EXECUTE FUNCTION {s}refuse_trace()"));
  } else {
    store_->exec(
        "CREATE TRIGGER refuse_trace BEFORE INSERT ON trace_events WHEN NEW.trace_id = 't-refused' "
        "BEGIN SELECT RAISE(ABORT, 'trace refused'); END");
  }
  auto broken = ingest(ingesttest::batch_of({good, ingesttest::signed_trace(spec_with_call("t-refused"))}));
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind(), "store_backend");
  EXPECT_NE(broken.error().message().find("insert trace_events: "), std::string::npos) << broken.error().message();

  EXPECT_EQ(events(), 0);
  EXPECT_EQ(calls(), 0);
}

TEST_P(IngestBackends, FeatureWriteBackLeavesOtherAgentsRowsAlone) {
  ASSERT_TRUE(ingest(ingesttest::batch_of({ingesttest::signed_trace(spec_with_call("shared"))})).has_value());
  store_->exec(store_->sql("UPDATE {s}trace_events SET extracted_features = '{\"mark\":1}'"));

  // Another agent sends a trace with the same trace and thought ids.
  const std::string pub = ingesttest::public_key_b64(ingesttest::key_from_byte(11));
  store_->exec(store_->sql(key_sql("other-key", pub, "'2025-01-01T00:00:00Z'", "NULL", "other-hash")));
  TraceSpec spec = spec_with_call("shared");
  spec.key_id = "other-key";
  auto other = ingesttest::unsigned_trace(spec);
  other.agent_id_hash = "other-hash";
  ingesttest::sign_trace(other, ingesttest::key_from_byte(11));
  auto stored = ingest(ingesttest::batch_of({other}));
  ASSERT_TRUE(stored.has_value()) << stored.error().message();
  EXPECT_EQ(stored->trace_events_inserted, 3u);

  EXPECT_EQ(store_->count("SELECT COUNT(*) FROM {s}trace_events WHERE agent_id_hash = 'agent-hash' AND "
                          "CAST(extracted_features AS TEXT) LIKE '%mark%'"),
            3);
  EXPECT_EQ(store_->count("SELECT COUNT(*) FROM {s}trace_events WHERE agent_id_hash = 'other-hash' AND "
                          "extracted_features IS NOT NULL"),
            3);
}

// The features of a batch sent again replace what its stored rows hold, even
// though none of its rows is inserted again.
TEST_P(IngestBackends, ABatchSentAgainRewritesTheFeaturesOfItsStoredRows) {
  const auto batch = ingesttest::batch_of({ingesttest::signed_trace(spec_with_call("t-1"))});
  ASSERT_TRUE(ingest(batch).has_value());
  store_->exec(store_->sql("UPDATE {s}trace_events SET extracted_features = '{\"mark\":1}'"));
  auto again = ingest(batch);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->trace_events_conflicted, 3u);
  EXPECT_EQ(store_->count("SELECT COUNT(*) FROM {s}trace_events WHERE CAST(extracted_features AS TEXT) LIKE '%mark%'"),
            0);
  EXPECT_EQ(store_->count("SELECT COUNT(*) FROM {s}trace_events WHERE extracted_features IS NULL"), 0);
}

// A feature write that fails loses the features only: the batch is stored
// and acknowledged, the warning is logged.
TEST_P(IngestBackends, AFailedFeatureWriteLosesOnlyTheFeatures) {
  ASSERT_TRUE(ingest(ingesttest::batch_of({ingesttest::signed_trace(spec_with_call("t-1"))})).has_value());
  store_->exec(store_->sql("UPDATE {s}trace_events SET extracted_features = '{\"mark\":1}'"));
  if (GetParam() == SqlDialect::postgres) {
    store_->exec(store_->sql(
        "CREATE FUNCTION {s}refuse_features() RETURNS trigger LANGUAGE plpgsql AS "
        "'BEGIN RAISE EXCEPTION ''features refused''; END'; CREATE TRIGGER refuse_features BEFORE UPDATE OF "
        "extracted_features ON {s}trace_events FOR EACH ROW EXECUTE FUNCTION {s}refuse_features()"));
  } else {
    store_->exec(
        "CREATE TRIGGER refuse_features BEFORE UPDATE OF extracted_features ON trace_events "
        "BEGIN SELECT RAISE(ABORT, 'features refused'); END");
  }

  // t-1 again, whose stored rows need the new features, and a new t-2.
  common::log::ScopedCapture capture("warn");
  auto stored = ingest(ingesttest::batch_of(
      {ingesttest::signed_trace(spec_with_call("t-1")), ingesttest::signed_trace(spec_with_call("t-2"))}));
  ASSERT_TRUE(stored.has_value()) << stored.error().message();
  EXPECT_EQ(stored->trace_events_inserted, 3u);
  EXPECT_EQ(events(), 6);
  EXPECT_EQ(calls(), 2);
  EXPECT_EQ(store_->count("SELECT COUNT(*) FROM {s}trace_events WHERE trace_id = 't-1' AND "
                          "CAST(extracted_features AS TEXT) LIKE '%mark%'"),
            3);
  EXPECT_TRUE(capture.contains(common::log::Level::Warn, "daskor::ingest",
                               "pipeline extract UPDATE failed; rows landed with extracted_features=NULL"));
  // The new rows were inserted with their features in place.
  EXPECT_EQ(store_->count("SELECT COUNT(*) FROM {s}trace_events WHERE trace_id = 't-2' AND extracted_features IS "
                          "NOT NULL"),
            3);
}

// A batch of thoughts never stored before gets its features with its rows and
// updates no row: with every update of the features refused, it still stores
// them and warns of nothing.
TEST_P(IngestBackends, ABatchOfNewThoughtsWritesItsFeaturesWithoutAnUpdate) {
  if (GetParam() == SqlDialect::postgres) {
    store_->exec(store_->sql(
        "CREATE FUNCTION {s}refuse_features() RETURNS trigger LANGUAGE plpgsql AS "
        "'BEGIN RAISE EXCEPTION ''features refused''; END'; CREATE TRIGGER refuse_features BEFORE UPDATE OF "
        "extracted_features ON {s}trace_events FOR EACH ROW EXECUTE FUNCTION {s}refuse_features()"));
  } else {
    store_->exec(
        "CREATE TRIGGER refuse_features BEFORE UPDATE OF extracted_features ON trace_events "
        "BEGIN SELECT RAISE(ABORT, 'features refused'); END");
  }
  common::log::ScopedCapture capture("warn");
  auto stored = ingest(ingesttest::batch_of(
      {ingesttest::signed_trace(spec_with_call("t-1")), ingesttest::signed_trace(spec_with_call("t-2"))}));
  ASSERT_TRUE(stored.has_value()) << stored.error().message();
  EXPECT_EQ(stored->trace_events_inserted, 6u);
  EXPECT_FALSE(capture.contains(common::log::Level::Warn, "daskor::ingest",
                                "pipeline extract UPDATE failed; rows landed with extracted_features=NULL"));
  EXPECT_EQ(store_->count("SELECT COUNT(*) FROM {s}trace_events WHERE extracted_features IS NULL"), 0);
}

// A thought sent again with other rows only (none of them conflicts): its
// rows stored before take the new features too.
TEST_P(IngestBackends, NewRowsOfAStoredThoughtRewriteTheFeaturesOfItsEarlierRows) {
  ASSERT_TRUE(ingest(ingesttest::batch_of({ingesttest::signed_trace(spec_with_call("t-1"))})).has_value());
  store_->exec(store_->sql("UPDATE {s}trace_events SET extracted_features = '{\"mark\":1}'"));
  TraceSpec later;
  later.trace_id = "t-1";
  later.components = {component("THOUGHT_START", R"({"attempt_index":1})", "2025-03-01T12:00:00.900Z")};
  auto stored = ingest(ingesttest::batch_of({ingesttest::signed_trace(later)}));
  ASSERT_TRUE(stored.has_value()) << stored.error().message();
  EXPECT_EQ(stored->trace_events_inserted, 1u);
  EXPECT_EQ(stored->trace_events_conflicted, 0u);
  EXPECT_EQ(store_->count("SELECT COUNT(*) FROM {s}trace_events WHERE CAST(extracted_features AS TEXT) LIKE '%mark%'"),
            0);
  EXPECT_EQ(store_->count("SELECT COUNT(*) FROM {s}trace_events WHERE extracted_features IS NULL"), 0);
}

// Features of a thought the batch has no rows for still reach its stored rows.
TEST_P(IngestBackends, FeaturesWithoutRowsInTheBatchReachTheStoredRows) {
  ASSERT_TRUE(ingest(ingesttest::batch_of({ingesttest::signed_trace(spec_with_call("t-1"))})).has_value());
  auto features =
      daskor::derived::Features::from_json_text(store_->text("SELECT extracted_features FROM {s}trace_events LIMIT 1"));
  ASSERT_TRUE(features.has_value());
  store_->exec(store_->sql("UPDATE {s}trace_events SET extracted_features = '{\"mark\":1}'"));
  std::vector<daskor::ingest::ExtractedFeatures> records{{"agent-hash", "t-1", "thought-1", *features}};
  auto stored = run(store_->writes()->store_trace_batch_with_features(daskor::ingest::TraceRows{}, records));
  ASSERT_TRUE(stored.has_value()) << stored.error().message();
  EXPECT_FALSE(stored->features_error.has_value());
  EXPECT_EQ(store_->count("SELECT COUNT(*) FROM {s}trace_events WHERE CAST(extracted_features AS TEXT) LIKE '%mark%'"),
            0);
}

TEST_P(IngestBackends, FeatureAndClassificationWritesReplaceEveryRowOfThePair) {
  ASSERT_TRUE(ingest(ingesttest::batch_of({ingesttest::signed_trace(spec_with_call("t-1"))})).has_value());
  auto features =
      daskor::derived::Features::from_json_text(store_->text("SELECT extracted_features FROM {s}trace_events LIMIT 1"));
  ASSERT_TRUE(features.has_value());
  auto writes = store_->writes();
  ASSERT_TRUE(run(writes->write_features("t-1", "thought-1", *features)).has_value());
  ASSERT_TRUE(run(writes->write_features("absent", "thought-1", *features)).has_value());
  ASSERT_TRUE(run(writes->write_classifications("t-1", "thought-1", {})).has_value());
  EXPECT_EQ(store_->count("SELECT COUNT(*) FROM {s}trace_events WHERE classifications IS NOT NULL"), 3);
  EXPECT_EQ(store_->text("SELECT classifications FROM {s}trace_events LIMIT 1"), "[]");
}

TEST_P(IngestBackends, ErasureTakesOneAgentsKeyScopeAndIsAllOrNothing) {
  ASSERT_TRUE(ingest(ingesttest::batch_of({ingesttest::signed_trace(spec_with_call("t-1")),
                                           ingesttest::signed_trace(spec_with_call("t-2"))}))
                  .has_value());
  // The same agent under another key keeps its events.
  const std::string pub = ingesttest::public_key_b64(ingesttest::key_from_byte(12));
  store_->exec(store_->sql(key_sql("second-key", pub)));
  TraceSpec other = spec_with_call("t-3");
  other.key_id = "second-key";
  ASSERT_TRUE(
      ingest(ingesttest::batch_of({ingesttest::signed_trace(other, ingesttest::key_from_byte(12))})).has_value());
  store_->exec(store_->sql(revocation_sql(1, "agent-key", "'2030-01-01T00:00:00Z'")));

  auto writes = store_->writes();
  auto report = run(writes->delete_traces_for_agent("agent-hash", "agent-key", true));
  ASSERT_TRUE(report.has_value()) << report.error().message();
  EXPECT_EQ(report->trace_events_deleted, 6u);
  EXPECT_EQ(report->trace_llm_calls_deleted, 2u);
  EXPECT_EQ(report->federation_keys_deleted, 1u);
  EXPECT_EQ(report->federation_revocations_deleted, 1u);
  EXPECT_EQ(events(), 3);
  EXPECT_EQ(calls(), 1);

  auto again = run(writes->delete_traces_for_agent("agent-hash", "agent-key", true));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->trace_events_deleted + again->trace_llm_calls_deleted + again->federation_keys_deleted, 0u);

  // Another key row was signed by the second key: erasing that key fails at
  // commit, and the traces of that key stay.
  store_->exec(store_->sql(key_sql("third-key", pub)));
  store_->exec(store_->sql("UPDATE {s}federation_keys SET scrub_key_id = 'second-key' WHERE key_id = 'third-key'"));
  auto blocked = run(writes->delete_traces_for_agent("agent-hash", "second-key", true));
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(events(), 3);
  EXPECT_EQ(calls(), 1);
}

void IngestBackends::ingest_traces_sharing_an_id() {
  ASSERT_TRUE(ingest(ingesttest::batch_of({ingesttest::signed_trace(spec_with_call("shared")),
                                           ingesttest::signed_trace(spec_with_call("own"))}))
                  .has_value());
  const std::string pub = ingesttest::public_key_b64(ingesttest::key_from_byte(11));
  store_->exec(store_->sql(key_sql("other-key", pub, "'2025-01-01T00:00:00Z'", "NULL", "other-hash")));
  TraceSpec spec = spec_with_call("shared");
  spec.key_id = "other-key";
  auto other = ingesttest::unsigned_trace(spec);
  other.agent_id_hash = "other-hash";
  ingesttest::sign_trace(other, ingesttest::key_from_byte(11));
  ASSERT_TRUE(ingest(ingesttest::batch_of({other})).has_value());
  ASSERT_EQ(calls(), 3);
}

// A trace whose id two agents share: each agent's erasure takes its own
// calls, found through the event that carried each, and leaves the other's.
TEST_P(IngestBackends, ErasureTakesTheSubjectsCallsAndLeavesAnotherAgentsUnderTheSameTraceId) {
  ingest_traces_sharing_an_id();
  if (HasFatalFailure()) return;
  const std::string others_calls =
      "SELECT COUNT(*) FROM {s}trace_llm_calls lc JOIN {s}trace_events e ON e.event_id = lc.parent_event_id WHERE "
      "e.agent_id_hash = 'other-hash'";
  ASSERT_EQ(store_->count(others_calls), 1);

  auto report = run(store_->writes()->delete_traces_for_agent("agent-hash", "agent-key", false));
  ASSERT_TRUE(report.has_value()) << report.error().message();
  EXPECT_EQ(report->trace_events_deleted, 6u);
  EXPECT_EQ(report->trace_llm_calls_deleted, 2u);
  EXPECT_EQ(store_->count("SELECT COUNT(*) FROM {s}trace_llm_calls WHERE trace_id = 'own'"), 0);
  EXPECT_EQ(store_->count("SELECT COUNT(*) FROM {s}trace_llm_calls WHERE trace_id = 'shared'"), 1);
  EXPECT_EQ(store_->count(others_calls), 1);
  EXPECT_EQ(store_->count("SELECT COUNT(*) FROM {s}trace_events WHERE agent_id_hash = 'other-hash'"), 3);

  // Once the other agent is erased too, nothing of the shared trace is left.
  auto second = run(store_->writes()->delete_traces_for_agent("other-hash", "other-key", false));
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(second->trace_llm_calls_deleted, 1u);
  EXPECT_EQ(calls(), 0);
  EXPECT_EQ(events(), 0);
}

// Call rows stored before ingest named their event (no parent_event_id, or
// one naming no event held): those of a trace that holds only the subject's
// events go with it, whatever their thought; those of a shared trace cannot
// be told apart by owner and stay.
TEST_P(IngestBackends, ErasureTakesTheCallsWithoutAnEventOfTracesOnlyTheSubjectHolds) {
  ingest_traces_sharing_an_id();
  if (HasFatalFailure()) return;
  // As an earlier version stored them: no event named, and one of them under
  // a thought no event row has.
  store_->exec(store_->sql("UPDATE {s}trace_llm_calls SET parent_event_id = NULL"));
  store_->exec(store_->sql("UPDATE {s}trace_llm_calls SET thought_id = 'gone' WHERE trace_id = 'own'"));

  auto report = run(store_->writes()->delete_traces_for_agent("agent-hash", "agent-key", false));
  ASSERT_TRUE(report.has_value()) << report.error().message();
  EXPECT_EQ(report->trace_llm_calls_deleted, 1u);
  EXPECT_EQ(store_->count("SELECT COUNT(*) FROM {s}trace_llm_calls WHERE trace_id = 'own'"), 0);
  EXPECT_EQ(store_->count("SELECT COUNT(*) FROM {s}trace_llm_calls WHERE trace_id = 'shared'"), 2);
}

// Key B of agent B signing a trace as agent A: refused, so it cannot take
// A's dedup keys and make A's genuine trace a conflict.
TEST_P(IngestBackends, AnAgentKeySignsOnlyForItsOwnAgent) {
  const auto other = ingesttest::key_from_byte(13);
  store_->exec(
      store_->sql(key_sql("b-key", ingesttest::public_key_b64(other), "'2025-01-01T00:00:00Z'", "NULL", "b-hash")));
  TraceSpec forged = spec_with_call("t-1");
  forged.key_id = "b-key";
  auto refused = ingest(ingesttest::batch_of({ingesttest::signed_trace(forged, other)}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), "verify_agent_mismatch");
  EXPECT_EQ(refused.error().message(), "verify: signing key b-key does not belong to agent agent-hash");
  EXPECT_EQ(events(), 0);

  auto genuine = ingest(ingesttest::batch_of({ingesttest::signed_trace(spec_with_call("t-1"))}));
  ASSERT_TRUE(genuine.has_value()) << genuine.error().message();
  EXPECT_EQ(genuine->trace_events_inserted, 3u);
  EXPECT_EQ(genuine->trace_events_conflicted, 0u);

  // A key that is not an agent's keeps signing for any agent.
  store_->exec(store_->sql("UPDATE {s}federation_keys SET identity_type = 'node' WHERE key_id = 'b-key'"));
  forged.trace_id = "t-2";
  auto node = ingest(ingesttest::batch_of({ingesttest::signed_trace(forged, other)}));
  ASSERT_TRUE(node.has_value()) << node.error().message();
  EXPECT_EQ(events(), 6);
}

// PostgreSQL text cannot hold a NUL byte and libpq would cut the value at it,
// so an id with one must never act as the id before it: both backends refuse
// the statement before the database, so a record one takes the other takes.
TEST_P(IngestBackends, AnIdWithANulByteNeverStandsForTheIdBeforeIt) {
  using namespace std::string_literals;
  ASSERT_TRUE(ingest(ingesttest::batch_of({ingesttest::signed_trace(spec_with_call("t-1"))})).has_value());
  auto erased = run(store_->writes()->delete_traces_for_agent("agent-hash\0x"s, "agent-key\0x"s, true));
  ASSERT_FALSE(erased.has_value());
  EXPECT_NE(erased.error().message().find("holds a NUL byte"), std::string::npos) << erased.error().message();
  EXPECT_EQ(events(), 3);
  EXPECT_EQ(store_->count("SELECT COUNT(*) FROM {s}federation_keys WHERE key_id = 'agent-key'"), 1);

  daskor::ingest::TraceRows rows;
  rows.events.push_back(call_event_row("t-1\0other"s, 1'740'000'000'000));
  auto stored = run(store_->writes()->store_trace_batch(rows));
  ASSERT_FALSE(stored.has_value());
  EXPECT_NE(stored.error().message().find("holds a NUL byte"), std::string::npos) << stored.error().message();
  EXPECT_EQ(events(), 3);
  EXPECT_EQ(store_->count("SELECT COUNT(*) FROM {s}trace_events WHERE trace_id = 't-1'"), 3);
}

TEST_P(IngestBackends, BatchesAboveOneStatementsParametersStoreWhole) {
  daskor::ingest::TraceRows rows;
  const std::size_t n = daskor::store::kPgRowsPerStatement + 5;
  for (std::size_t i = 0; i < n; ++i) {
    const daskor::trace::TraceEventRow e =
        call_event_row(fmt::format("bulk-{}", i), 1'740'000'000'000 + static_cast<std::int64_t>(i));
    rows.events.push_back(e);
    rows.llm_calls.push_back(call_row_of(e));
    rows.llm_call_event.push_back(i);
  }
  // A duplicate of the first row offered last: the stored one is the first.
  rows.events.push_back(rows.events.front());
  auto stored = run(store_->writes()->store_trace_batch(rows));
  ASSERT_TRUE(stored.has_value()) << stored.error().message();
  EXPECT_EQ(*stored, (daskor::ingest::StoredTraceBatch{n, 1, n}));
  EXPECT_EQ(events(), static_cast<std::int64_t>(n));
  EXPECT_EQ(calls(), static_cast<std::int64_t>(n));
}

// Rows that conflict sit among fresh ones in one statement: a row stored by
// an earlier batch and a repeat of a row of this batch. Only the fresh rows'
// calls are stored, each tied to its own event row, not to a neighbour's.
TEST_P(IngestBackends, EachCallFollowsItsOwnEventRowAmongConflictingRows) {
  const auto rows_of = [](std::string_view handler, std::vector<int> ids) {
    daskor::ingest::TraceRows rows;
    for (int id : ids) {
      const daskor::trace::TraceEventRow e = call_event_row(fmt::format("mixed-{}", id), 1'740'000'000'000 + id);
      rows.events.push_back(e);
      // Named after where it was offered.
      rows.llm_calls.push_back(call_row_of(e, fmt::format("{}-{}", handler, rows.events.size() - 1)));
      rows.llm_call_event.push_back(rows.events.size() - 1);
    }
    return rows;
  };
  auto earlier = run(store_->writes()->store_trace_batch(rows_of("early", {3})));
  ASSERT_TRUE(earlier.has_value()) << earlier.error().message();

  auto stored = run(store_->writes()->store_trace_batch(rows_of("h", {3, 1, 1, 2, 4})));
  ASSERT_TRUE(stored.has_value()) << stored.error().message();
  EXPECT_EQ(*stored, (daskor::ingest::StoredTraceBatch{3, 2, 3}));
  EXPECT_EQ(events(), 4);
  EXPECT_EQ(calls(), 4);
  // The first offer of mixed-1 (position 1) is the stored one, not its repeat.
  for (const char* handler : {"h-1", "h-3", "h-4"}) {
    EXPECT_EQ(store_->count(fmt::format("SELECT COUNT(*) FROM {{s}}trace_llm_calls c JOIN {{s}}trace_events e ON "
                                        "e.event_id = c.parent_event_id AND e.trace_id = c.trace_id AND e.ts = c.ts "
                                        "WHERE c.handler_name = '{}'",
                                        handler)),
              1)
        << handler;
  }
  EXPECT_EQ(store_->count("SELECT COUNT(*) FROM {s}trace_llm_calls WHERE handler_name IN ('h-0', 'h-2')"), 0);
}

TEST_P(IngestBackends, TextsThatLookLikeSyntaxAndAbsentValuesStoreAsGiven) {
  // Quotes, backslashes, braces, commas, the word NULL, empty and non-ASCII
  // texts, and absent values: each must come back as it went in.
  const std::string awkward = "a \"quoted\" \\ back{brace},comma é";
  daskor::ingest::TraceRows rows;
  daskor::trace::TraceEventRow e = call_event_row("awkward", 1'740'000'000'000);
  e.thought_id = "NULL";
  e.task_id = std::nullopt;
  e.step_point = "";
  e.agent_name = awkward;
  e.payload = common::json::parse(R"({"note":"a \"quoted\" \\ back{brace},comma \u00e9"})")->as_object();
  rows.events.push_back(e);
  daskor::trace::LlmCallRow call;
  call.trace_id = e.trace_id;
  call.thought_id = e.thought_id;
  call.parent_event_type = e.event_type;
  call.ts = e.ts;
  call.handler_name = awkward;
  call.service_name = "NULL";
  call.model = std::nullopt;
  rows.llm_calls.push_back(call);
  rows.llm_call_event.push_back(0);

  auto stored = run(store_->writes()->store_trace_batch(rows));
  ASSERT_TRUE(stored.has_value()) << stored.error().message();
  EXPECT_EQ(*stored, (daskor::ingest::StoredTraceBatch{1, 0, 1}));
  EXPECT_EQ(store_->text("SELECT agent_name FROM {s}trace_events"), awkward);
  EXPECT_EQ(store_->text("SELECT thought_id FROM {s}trace_events"), "NULL");
  EXPECT_EQ(store_->count("SELECT COUNT(*) FROM {s}trace_events WHERE task_id IS NULL AND step_point = ''"), 1);
  const std::string note = GetParam() == SqlDialect::postgres
                               ? "SELECT payload->>'note' FROM {s}trace_events"
                               : "SELECT json_extract(payload, '$.note') FROM {s}trace_events";
  EXPECT_EQ(store_->text(note), awkward);
  EXPECT_EQ(store_->text("SELECT handler_name FROM {s}trace_llm_calls"), awkward);
  EXPECT_EQ(store_->text("SELECT service_name FROM {s}trace_llm_calls"), "NULL");
  EXPECT_EQ(store_->count("SELECT COUNT(*) FROM {s}trace_llm_calls WHERE model IS NULL"), 1);
}

// A signed trace's payload reads back as it was written on both databases:
// its numbers as their own text (PostgreSQL's jsonb would give back 0, 100
// and 100,001 digits), an escaped NUL in a text and in a name (which jsonb
// cannot hold), and a number no double can be (which the analytics that
// read it as a number pass over instead of failing on). The trace heads
// and summaries over it are read too.
TEST_P(IngestBackends, APayloadReadsBackAsWrittenWhateverItsNumbersAndEscapes) {
  const std::string data =
      R"({"attempt_index":0,"numbers":[1.50,-0,1E+2,-0.0,2.5e-3],"huge":1e100000,"tiny":-1E-100000,)"
      R"("note":"a\u0000b","\u0000name":1,"csdma_plausibility_score":1e400,"dsdma_domain_alignment":0.5})";
  TraceSpec spec;
  spec.trace_id = "exact";
  spec.components = {component("THOUGHT_START", R"({"attempt_index":0})"),
                     component("DMA_RESULTS", data, "2025-03-01T12:00:00.100Z"),
                     component("ACTION_RESULT", R"({"attempt_index":0,"n":1E+2})", "2025-03-01T12:00:00.300Z")};
  auto stored = ingest(ingesttest::batch_of({ingesttest::signed_trace(spec)}));
  ASSERT_TRUE(stored.has_value()) << stored.error().message();
  auto events = run(store_->lane()->run([](daskor::db::Db& db) {
    return db.query_list<daskor::trace::TraceEventRow>(
        daskor::store::trace_components_sql(db.dialect()),
        [] {
          daskor::db::SqlValues v;
          v.text("exact");
          return v;
        }(),
        daskor::store::row_to_trace_event);
  }));
  ASSERT_TRUE(events.has_value()) << events.error().message();
  auto& read_events = *events;
  ASSERT_TRUE(read_events.has_value()) << read_events.error().message();
  ASSERT_EQ(read_events->size(), 3u);
  const std::string written = common::json::to_string(*common::json::parse(data));
  const std::string read = common::json::to_string(common::json::Value(read_events->at(1).payload));
  EXPECT_EQ(read, written);
  EXPECT_LT(read.size(), 300u);
  EXPECT_EQ(common::json::to_string(common::json::Value(read_events->at(2).payload)),
            R"({"attempt_index":0,"n":1E+2})");
  // The heads fold over it: the score that is no double is passed over.
  EXPECT_EQ(store_->count("SELECT COUNT(*) FROM {s}trace_heads WHERE trace_id = 'exact'"), 1);
}

// Two records of one thought in one write: the later one's features are what
// its rows keep, on both backends.
TEST_P(IngestBackends, TheLastRecordOfAThoughtGivesItsRowsTheirFeatures) {
  ASSERT_TRUE(ingest(ingesttest::batch_of({ingesttest::signed_trace(spec_with_call("t-1"))})).has_value());
  const std::string thought =
      store_->text("SELECT thought_id FROM {s}trace_events WHERE trace_id = 't-1' ORDER BY event_id");
  auto features_of = [&](std::string model) {
    daskor::derived::Features features;
    features.models_used = {std::move(model)};
    return daskor::ingest::ExtractedFeatures{"agent-hash", "t-1", thought, std::move(features)};
  };
  auto written = run(store_->writes()->update_features_batch({features_of("model-early"), features_of("model-late")}));
  ASSERT_TRUE(written.has_value()) << written.error().message();
  EXPECT_EQ(
      store_->count("SELECT COUNT(*) FROM {s}trace_events WHERE CAST(extracted_features AS TEXT) LIKE '%model-late%'"),
      3);
  EXPECT_EQ(
      store_->count("SELECT COUNT(*) FROM {s}trace_events WHERE CAST(extracted_features AS TEXT) LIKE '%model-early%'"),
      0);
}

// An attempt index beyond 32 bits: PostgreSQL's INT columns cannot hold it
// and the batch is refused before any statement; SQLite stores it as given.
TEST_P(IngestBackends, AnAttemptIndexBeyondInt32IsRefusedOnlyWhereTheColumnCannotHoldIt) {
  struct Case {
    const char* name;
    bool call;
    std::string postgres_text;
  };
  const Case cases[] = {
      {"event", false, "backend: attempt_index 2147483648 exceeds i32::MAX (postgres INT)"},
      {"call", true, "backend: attempt_index 2147483648 exceeds i32::MAX"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    daskor::ingest::TraceRows rows;
    daskor::trace::TraceEventRow e = call_event_row(fmt::format("wide-{}", c.name), 1'740'000'000'000);
    if (!c.call) e.attempt_index = 2147483648u;
    rows.events.push_back(e);
    daskor::trace::LlmCallRow call = call_row_of(e);
    if (c.call) call.attempt_index = 2147483648u;
    rows.llm_calls.push_back(call);
    rows.llm_call_event.push_back(0);
    auto stored = run(store_->writes()->store_trace_batch(rows));
    const std::string where = fmt::format(" WHERE trace_id = 'wide-{}'", c.name);
    if (GetParam() == SqlDialect::postgres) {
      ASSERT_FALSE(stored.has_value());
      EXPECT_EQ(stored.error().message(), c.postgres_text);
      EXPECT_EQ(store_->count("SELECT COUNT(*) FROM {s}trace_events" + where), 0);
    } else {
      ASSERT_TRUE(stored.has_value()) << stored.error().message();
      EXPECT_EQ(store_->count("SELECT MAX(attempt_index) FROM {s}trace_events" + where), c.call ? 0 : 2147483648);
      EXPECT_EQ(store_->count("SELECT MAX(attempt_index) FROM {s}trace_llm_calls" + where), c.call ? 2147483648 : 0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, IngestBackends, dual_test::kBothDialects, dual_test::dialect_name);

}  // namespace ingest_backends_test
