// Detection events on both backends: the storage of signed events and each
// of its refusals (their signatures are verified above the store: the
// engine's tests hold those refusals), the filtered reads and their order,
// stored rows the reads must refuse, and the transport's events with their
// filters and limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "common/json.hpp"
#include "common/record.hpp"
#include "common/runtime.hpp"
#include "common/uuid.hpp"
#include "crypto/hybrid_signature.hpp"
#include "daskor/store/derived/derived_store.hpp"
#include "daskor/store/federation/store_directory.hpp"
#include "daskor/store/store.hpp"
#include "federation/detection_event_records.hpp"
#include "hybrid_test_keys.hpp"
#include "pg_test_support.hpp"
#include "sql/postgres_db.hpp"
#include "sql/sqlite_db.hpp"
#include "store_test_support.hpp"

namespace detection_events_test {

using namespace daskor;
using derived::DetectionEvent;
using derived::WendrilDetectionEvent;
using namespace detection_event_records;

std::shared_ptr<common::Runtime> runtime() {
  static auto rt = common::Runtime::create({.worker_threads = 2, .blocking_threads = 2});
  return rt;
}

template <class T>
T run(common::Task<T> task) {
  return runtime()->block_on(std::move(task));
}

void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

// Well-formed signatures that verify nothing, for rows stored without the
// directory.
DetectionEvent unsigned_row(DetectionEvent e) {
  e.canonical_bytes = bytes_of(common::json::to_string(common::json::Value(envelope_of(e))));
  e.ed25519_sig.assign(64, 1);
  e.ml_dsa_65_sig.assign(3309, 2);
  return e;
}

WendrilDetectionEvent wendril(const std::string& id, const std::string& tenant, const std::string& observed,
                              const std::string& hash = "h") {
  WendrilDetectionEvent e;
  e.detection_id = id;
  e.tenant_id = tenant;
  e.detector_kind = "unconsented_external_probe";
  e.subject_key_id = "peer";
  e.observed_at = at(observed);
  e.evidence = *common::json::parse(R"({"window_end":2,"message_count":5,"features_16":[1,2]})");
  e.severity = "warn";
  e.signature = "";
  e.signing_key_id = "observer";
  e.signature_verified = false;
  e.daskor_row_hash = hash;
  return e;
}

std::string uuid_text(int n) { return common::to_string(uuid(n)); }

// ---------------------------------------------------------------------------
// The backends.


class Store {
 public:
  virtual ~Store() = default;
  virtual bool postgres() const = 0;
  virtual common::Result<void, BackendError> store(const DetectionEvent& e) = 0;
  virtual common::Result<std::vector<DetectionEvent>, BackendError> get(const store::EventFilter& f) = 0;
  virtual common::Result<void, BackendError> put_wendril(const WendrilDetectionEvent& e) = 0;
  virtual common::Result<std::vector<WendrilDetectionEvent>, BackendError> get_wendril(
      const store::WendrilEventFilter& f) = 0;
  virtual std::shared_ptr<store::DetectionEventSink> sink() = 0;
  // A statement run as it is, table checks off where the dialect allows, to
  // store rows the admission would refuse.
  virtual void raw(const std::string& sqlite_sql, const std::string& postgres_sql) = 0;

 protected:
  void register_keys(store::federation::FederationDirectory& dir) {
    for (const auto& k : {key_record("signer", kSignerSeed, true), key_record("classical", kClassicalSeed, false),
                          key_record("peer", kSignerSeed, true), key_record("peer2", kClassicalSeed, true)}) {
      auto put = run(dir.put_public_key(k));
      check(put.has_value(), put ? "" : put.error().message());
    }
  }
};

class SqliteStore final : public Store {
 public:
  SqliteStore() {
    auto opened = db::SqliteBackend::open(runtime(), "sqlite:///" + dir_.file("events.db"), false);
    if (!opened) throw std::runtime_error(opened.error().message());
    backend_ = *opened;
    store::federation::StoreDirectory directory(db::make_sqlite_lane(backend_));
    register_keys(directory);
  }
  bool postgres() const override { return false; }
  common::Result<void, BackendError> store(const DetectionEvent& e) override {
    return run(store::Store(backend_).derived().store_detection_event(e));
  }
  common::Result<std::vector<DetectionEvent>, BackendError> get(const store::EventFilter& f) override {
    return run(store::Store(backend_).derived().get_detection_events(f));
  }
  common::Result<void, BackendError> put_wendril(const WendrilDetectionEvent& e) override {
    return run(store::Store(backend_).derived().put_wendril_detection_event(e));
  }
  common::Result<std::vector<WendrilDetectionEvent>, BackendError> get_wendril(
      const store::WendrilEventFilter& f) override {
    return run(store::Store(backend_).derived().get_wendril_detection_events(f));
  }
  std::shared_ptr<store::DetectionEventSink> sink() override {
    return store::Store(backend_).derived().detection_event_sink();
  }
  void raw(const std::string& sql, const std::string&) override {
    auto ran = run(backend_->run([&](db::SqliteConnection& c) {
      return c.execute_batch("PRAGMA ignore_check_constraints = ON; " + sql +
                             "; PRAGMA ignore_check_constraints = OFF;");
    }));
    check(ran.has_value(), ran ? "" : sql + ": " + ran.error().message());
  }

 private:
  store_test::TempDir dir_;
  std::shared_ptr<db::SqliteBackend> backend_;
};

class PostgresStore final : public Store {
 public:
  PostgresStore() : db_(pg_test::Database::migrated()) {
    auto opened = run(db::open_postgres_backend(runtime(), db_.dsn()));
    if (!opened) throw std::runtime_error(db::postgres_open_failure_text(opened.error()));
    backend_ = *opened;
    store::federation::StoreDirectory directory(db::make_postgres_lane(backend_));
    register_keys(directory);
  }
  ~PostgresStore() override { backend_->close(); }
  bool postgres() const override { return true; }
  common::Result<void, BackendError> store(const DetectionEvent& e) override {
    return run(store::Store(backend_).derived().store_detection_event(e));
  }
  common::Result<std::vector<DetectionEvent>, BackendError> get(const store::EventFilter& f) override {
    return run(store::Store(backend_).derived().get_detection_events(f));
  }
  common::Result<void, BackendError> put_wendril(const WendrilDetectionEvent& e) override {
    return run(store::Store(backend_).derived().put_wendril_detection_event(e));
  }
  common::Result<std::vector<WendrilDetectionEvent>, BackendError> get_wendril(
      const store::WendrilEventFilter& f) override {
    return run(store::Store(backend_).derived().get_wendril_detection_events(f));
  }
  std::shared_ptr<store::DetectionEventSink> sink() override {
    return store::Store(backend_).derived().detection_event_sink();
  }
  void raw(const std::string&, const std::string& sql) override {
    auto c = db::PgConnection::connect(db_.dsn());
    check(c.has_value(), "connect");
    auto ran = c->execute_batch(sql);
    check(ran.has_value(), ran ? "" : sql + ": " + ran.error().message());
  }

 private:
  pg_test::Database db_;
  std::shared_ptr<db::PostgresBackend> backend_;
};

class DetectionEvents : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "postgres") {
      VISTREL_SKIP_WITHOUT_PG();
      store_ = std::make_unique<PostgresStore>();
    } else {
      store_ = std::make_unique<SqliteStore>();
    }
  }
  Store& s() { return *store_; }
  // A signed event as the engine hands it on once its signature verified.
  common::Result<void, BackendError> put(const Signed& signed_event) { return s().store(signed_event.event); }

  std::vector<std::string> ids(const store::EventFilter& f) {
    auto got = s().get(f);
    EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().message());
    std::vector<std::string> out;
    if (got)
      for (const auto& e : *got) out.push_back(e.trace_id + "@" + common::format_rfc3339(e.ts));
    return out;
  }
  std::vector<std::string> wendril_ids(const store::WendrilEventFilter& f) {
    auto got = s().get_wendril(f);
    EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().message());
    std::vector<std::string> out;
    if (got)
      for (const auto& e : *got) out.push_back(e.detection_id);
    return out;
  }

  std::unique_ptr<Store> store_;
};

std::string outcome_text(const common::Result<void, BackendError>& r) {
  if (r) return "ok";
  return std::string(r.error().kind()) + ": " + r.error().message();
}

// ---------------------------------------------------------------------------
// Admission.

TEST_P(DetectionEvents, SignedEventIsStoredOnceAndReadBackAsGiven) {
  const Signed first = sign(event(1, "2026-05-01T10:00:00.5Z"));
  ASSERT_EQ(outcome_text(put(first)), "ok");
  ASSERT_EQ(outcome_text(put(first)), "ok");
  auto got = s().get({});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->front(), first.event);
  // Stored JSON comes back with its keys in order, whatever the producer's.
  EXPECT_EQ(common::json::to_string(got->front().cohort_cell), R"({"a":{"b":3,"y":2},"z":1})");
}

// The producer's documents read back as signed and stored, number texts
// included: a document store would write 1E+2 as 100, -0 as 0 and 1e100000
// as 100,001 digits, and the event would no longer agree with its signed
// canonical_bytes.
TEST_P(DetectionEvents, DocumentsReadBackAsStored) {
  const std::vector<std::string> documents{"[1.50,-0,1E+2]", R"({"v":1e100000,"w":-1E-100000})",
                                           R"({"exponent":1.5e-7,"negative_zero":-0.0,"past_2_53":9007199254740993})"};
  for (std::size_t i = 0; i < documents.size(); ++i) {
    SCOPED_TRACE(documents[i]);
    const auto document = *common::json::parse(documents[i]);
    auto e = event(static_cast<int>(10 + i), "2026-05-01T10:00:00Z", fmt::format("t-{}", i));
    e.cohort_cell = document;
    e.conformity_payload = document;
    const Signed signed_event = sign(e);
    ASSERT_EQ(outcome_text(put(signed_event)), "ok");
    store::EventFilter by_trace;
    by_trace.trace_id = e.trace_id;
    auto got = s().get(by_trace);
    ASSERT_TRUE(got && got->size() == 1) << (got ? "" : got.error().message());
    EXPECT_EQ(common::json::to_text(got->front().cohort_cell), documents[i]);
    EXPECT_EQ(common::json::to_text(got->front().conformity_payload), documents[i]);
    EXPECT_EQ(got->front(), signed_event.event);
    // Stored again as read, the event still agrees with what was signed.
    EXPECT_EQ(outcome_text(s().store(got->front())), "ok");

    auto w = wendril(fmt::format("00000000-0000-4000-8000-0000000000{:02}", 50 + i), "tenant-docs",
                     "2026-05-01T10:00:00Z");
    w.evidence = document;
    ASSERT_EQ(outcome_text(s().put_wendril(w)), "ok");
  }
  store::WendrilEventFilter by_tenant;
  by_tenant.tenant_id = "tenant-docs";
  auto transported = s().get_wendril(by_tenant);
  ASSERT_TRUE(transported) << transported.error().message();
  std::vector<std::string> evidence;
  for (const auto& w : *transported) evidence.push_back(common::json::to_text(w.evidence));
  std::ranges::sort(evidence);
  std::vector<std::string> expected = documents;
  std::ranges::sort(expected);
  EXPECT_EQ(evidence, expected);
}

struct RefusalCase {
  std::string name;
  std::function<Signed()> make;
  std::string expected;  // outcome_text, a prefix
};

std::vector<RefusalCase> refusal_cases() {
  return {
      {"digest_of_31_bytes",
       [] {
         auto e = event(2, "2026-05-01T10:00:00Z");
         e.body_sha256.pop_back();
         return sign(e);
       },
       "InvalidArgument: invalid argument: body_sha256 must be 32 bytes (got 31)"},
      {"severity_not_what_was_signed",
       [] {
         auto s = sign(event(2, "2026-05-01T10:00:00Z"));
         s.event.severity = derived::DetectionSeverity::critical;
         return s;
       },
       "InvalidArgument: invalid argument: severity does not match the signed canonical_bytes"},
      {"trace_not_what_was_signed",
       [] {
         auto s = sign(event(2, "2026-05-01T10:00:00Z"));
         s.event.trace_id = "another";
         return s;
       },
       "InvalidArgument: invalid argument: trace_id does not match the signed canonical_bytes"},
      {"digest_not_what_was_signed",
       [] {
         auto s = sign(event(2, "2026-05-01T10:00:00Z"));
         s.event.body_sha256[0] ^= 0xff;
         return s;
       },
       "InvalidArgument: invalid argument: body_sha256 does not match the signed canonical_bytes"},
      {"cohort_cell_not_what_was_signed",
       [] {
         auto s = sign(event(2, "2026-05-01T10:00:00Z"));
         s.event.cohort_cell = common::json::Value(nullptr);
         return s;
       },
       "InvalidArgument: invalid argument: cohort_cell does not match the signed canonical_bytes"},
      {"payload_not_what_was_signed",
       [] {
         auto s = sign(event(2, "2026-05-01T10:00:00Z"));
         s.event.conformity_variant = derived::ConformityVariant::numeric;
         return s;
       },
       "InvalidArgument: invalid argument: conformity_variant does not match the signed canonical_bytes"},
      {"calibration_not_what_was_signed",
       [] {
         auto s = sign(event(2, "2026-05-01T10:00:00Z"));
         s.event.orvel_calibration_version = 4;
         return s;
       },
       "InvalidArgument: invalid argument: orvel_calibration_version does not match the signed canonical_bytes"},
      {"time_not_what_was_signed",
       [] {
         auto s = sign(event(2, "2026-05-01T10:00:00Z"));
         s.event.ts = at("2026-05-01T10:00:00.001Z");
         return s;
       },
       "InvalidArgument: invalid argument: ts does not match the signed canonical_bytes"},
      {"id_not_what_was_signed",
       [] {
         auto s = sign(event(2, "2026-05-01T10:00:00Z"));
         s.event.detection_id = uuid(99);
         return s;
       },
       "InvalidArgument: invalid argument: detection_id does not match the signed canonical_bytes"},
      {"canonical_bytes_not_an_envelope",
       [] {
         auto e = event(2, "2026-05-01T10:00:00Z");
         e.canonical_bytes = bytes_of("[1,2]");
         return sign_bytes(e);
       },
       "InvalidArgument: invalid argument: canonical_bytes is not a detection signing envelope: a JSON array"},
      {"canonical_bytes_not_json",
       [] {
         auto e = event(2, "2026-05-01T10:00:00Z");
         e.canonical_bytes = bytes_of("hello");
         return sign_bytes(e);
       },
       "InvalidArgument: invalid argument: canonical_bytes is not a detection signing envelope: "},
      {"envelope_without_time",
       [] {
         auto e = event(2, "2026-05-01T10:00:00Z");
         auto env = envelope_of(e);
         env.erase("ts");
         e.canonical_bytes = bytes_of(common::json::to_string(common::json::Value(env)));
         return sign_bytes(e);
       },
       "InvalidArgument: invalid argument: canonical_bytes has no member `ts`"},
      {"canonical_bytes_over_a_mebibyte",
       [] {
         auto e = event(2, "2026-05-01T10:00:00Z");
         e.vistrel_core_version = std::string(1 << 20, 'v');
         return sign(e);
       },
       "Backend: backend: insert detection_events: "},
  };
}

TEST_P(DetectionEvents, RefusalsStoreNothing) {
  for (const RefusalCase& c : refusal_cases()) {
    SCOPED_TRACE(c.name);
    const std::string got = outcome_text(put(c.make()));
    EXPECT_TRUE(got.starts_with(c.expected)) << got;
  }
  auto rows = s().get({});
  ASSERT_TRUE(rows.has_value());
  EXPECT_TRUE(rows->empty());
}

TEST_P(DetectionEvents, SameIdWithOtherBytesIsAConflictAndTheFirstRowStays) {
  const Signed first = sign(event(3, "2026-05-01T10:00:00Z"));
  ASSERT_EQ(outcome_text(put(first)), "ok");
  auto other = event(3, "2026-05-01T11:00:00Z");
  other.severity = derived::DetectionSeverity::warning;
  EXPECT_EQ(outcome_text(put(sign(other))),
            fmt::format("Conflict: conflicts with existing row: detection_id {} already exists with different "
                        "canonical_bytes",
                        uuid_text(3)));
  // The same bytes with a column changed is refused before any comparison.
  Signed changed = first;
  changed.event.severity = derived::DetectionSeverity::critical;
  EXPECT_TRUE(outcome_text(put(changed)).starts_with("InvalidArgument"));
  auto rows = s().get({});
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front(), first.event);
}

TEST(DetectionEventsPool, NoConnectionIsReportedBeforeTheLengths) {
  auto backend = db::PostgresBackend::connect(runtime(), "postgresql://nobody@127.0.0.1:1/none?connect_timeout=1");
  ASSERT_TRUE(backend.has_value());
  auto e = unsigned_row(event(4, "2026-05-01T10:00:00Z"));
  e.body_sha256.pop_back();
  auto stored = run(store::Store(*backend).derived().store_detection_event(e));
  ASSERT_FALSE(stored.has_value());
  EXPECT_TRUE(stored.error().message().starts_with("backend: backend: pool get (after 4 attempts): "))
      << stored.error().message();
  auto wendril_stored =
      run(store::Store(*backend).derived().put_wendril_detection_event(wendril("evt-1", "t", "2026-05-01T00:00:00Z")));
  ASSERT_FALSE(wendril_stored.has_value());
  EXPECT_TRUE(wendril_stored.error().is<BackendError::Backend>()) << wendril_stored.error().message();
  (*backend)->close();
}

// ---------------------------------------------------------------------------
// The science-layer read.

TEST_P(DetectionEvents, FiltersSelectAndOrderNewestFirst) {
  int n = 10;
  for (const auto& [trace, detector, ts] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"t1", "d1", "2026-05-01T00:00:00Z"},
           {"t1", "d2", "2026-05-02T00:00:00.25Z"},
           {"t2", "d1", "2026-05-03T00:00:00Z"},
           {"", "d1", "2026-04-30T23:00:00Z"},
       }) {
    ASSERT_TRUE(s().store(unsigned_row(event(n++, ts, trace, detector))).has_value());
  }
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"{}",
       {"t2@2026-05-03T00:00:00Z", "t1@2026-05-02T00:00:00.250Z", "t1@2026-05-01T00:00:00Z", "@2026-04-30T23:00:00Z"}},
      {R"({"trace_id":"t1"})", {"t1@2026-05-02T00:00:00.250Z", "t1@2026-05-01T00:00:00Z"}},
      {R"({"trace_id":""})", {"@2026-04-30T23:00:00Z"}},
      {R"({"detector":"d1","trace_id":"t1"})", {"t1@2026-05-01T00:00:00Z"}},
      {R"({"detector":"D1"})", {}},
      // since is inclusive and compares instants, whatever offset it is written with
      {R"({"since":"2026-05-02T00:00:00.25Z"})", {"t2@2026-05-03T00:00:00Z", "t1@2026-05-02T00:00:00.250Z"}},
      {R"({"since":"2026-05-02T02:00:00.25+02:00"})", {"t2@2026-05-03T00:00:00Z", "t1@2026-05-02T00:00:00.250Z"}},
      {R"({"since":"2026-05-01T00:00:00Z","detector":"d1"})", {"t2@2026-05-03T00:00:00Z", "t1@2026-05-01T00:00:00Z"}},
      {R"({"since":"2030-01-01T00:00:00Z"})", {}},
  };
  for (const auto& [filter, expected] : cases) {
    SCOPED_TRACE(filter);
    auto f = common::json::from_text<store::EventFilter>(filter);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(ids(*f), expected);
  }
}

TEST_P(DetectionEvents, ReadIsBoundedToTheNewestThousand) {
  // 1001 events, the oldest alone at its time, the rest sharing three times.
  ASSERT_TRUE(s().store(unsigned_row(event(5000, "2026-01-01T00:00:00Z", "oldest"))).has_value());
  for (int i = 0; i < 1000; ++i)
    ASSERT_TRUE(
        s().store(unsigned_row(event(i + 1, fmt::format("2026-02-0{}T00:00:00Z", 1 + i % 3), "t"))).has_value());
  auto got = s().get({});
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 1000u);
  EXPECT_TRUE(std::none_of(got->begin(), got->end(), [](const DetectionEvent& e) { return e.trace_id == "oldest"; }));
  EXPECT_TRUE(std::is_sorted(got->begin(), got->end(),
                             [](const DetectionEvent& a, const DetectionEvent& b) { return a.ts > b.ts; }));
}

// Rows the admission never writes (the table checks are set aside to store
// them); the read refuses the whole page over one of them.
TEST_P(DetectionEvents, StoredRowsTheReadRefuses) {
  const std::string blobs =
      "zeroblob(32), 'x', 'info', '{}', 'numeric', '{}', 'v', 1, X'7B7D', zeroblob(64), zeroblob(3309), 'k'";
  const std::string bytes =
      "decode(repeat('00', 32), 'hex'), 'x', 'info', '{}', 'numeric', '{}', 'v', 1, '\\x7b7d'::bytea, "
      "decode(repeat('00', 64), 'hex'), decode(repeat('00', 3309), 'hex'), 'k'";
  struct Corrupt {
    std::string name;
    std::string sqlite_sql;
    std::string postgres_sql;  // empty: no such row on PostgreSQL
    std::string expected;
  };
  const std::string sqlite_insert =
      "INSERT INTO vistrel_derived_detection_events (detection_id, trace_id, body_sha256, detector, severity, "
      "cohort_cell, conformity_variant, conformity_payload, vistrel_core_version, orvel_calibration_version, "
      "canonical_bytes, ed25519_sig, ml_dsa_65_sig, signing_key_id, ts) VALUES ";
  const std::string pg_insert =
      "INSERT INTO vistrel_derived.detection_events (detection_id, trace_id, body_sha256, detector, severity, "
      "cohort_cell, conformity_variant, conformity_payload, vistrel_core_version, orvel_calibration_version, "
      "canonical_bytes, ed25519_sig, ml_dsa_65_sig, signing_key_id, ts) VALUES ";
  const std::vector<Corrupt> cases = {
      {"severity_in_capitals",
       sqlite_insert + "('" + uuid_text(1) + "', 't', " + blobs + ", '2026-01-01T00:00:00+00:00')",
       "ALTER TABLE vistrel_derived.detection_events DROP CONSTRAINT detection_events_severity_known; " + pg_insert +
           "('" + uuid_text(1) + "', 't', " + bytes +
           ", '2026-01-01T00:00:00Z'); UPDATE vistrel_derived.detection_events "
           "SET severity = 'Warning'",
       "backend: unknown severity in DB: Warning"},
      {"unknown_variant", sqlite_insert + "('" + uuid_text(1) + "', 't', " + blobs + ", '2026-01-01T00:00:00+00:00')",
       "ALTER TABLE vistrel_derived.detection_events DROP CONSTRAINT detection_events_conformity_variant_known; " +
           pg_insert + "('" + uuid_text(1) + "', 't', " + bytes +
           ", '2026-01-01T00:00:00Z'); UPDATE vistrel_derived.detection_events SET conformity_variant = 'maybe'",
       "backend: unknown conformity_variant in DB: maybe"},
      {"id_not_a_uuid", sqlite_insert + "('evt-1', 't', " + blobs + ", '2026-01-01T00:00:00+00:00')", "",
       "backend: detection_id not a UUID: "},
      {"cohort_cell_not_json",
       sqlite_insert + "('" + uuid_text(1) + "', 't', " + blobs + ", '2026-01-01T00:00:00+00:00')", "",
       "backend: cohort_cell decode: "},
      {"payload_empty", sqlite_insert + "('" + uuid_text(1) + "', 't', " + blobs + ", '2026-01-01T00:00:00+00:00')", "",
       "backend: conformity_payload decode: "},
      {"null_column", sqlite_insert + "('" + uuid_text(1) + "', 't', " + blobs + ", '2026-01-01T00:00:00+00:00')", "",
       "backend: get_detection_events row: "},
  };
  const std::vector<std::string> sqlite_fixups = {
      "UPDATE vistrel_derived_detection_events SET severity = 'Warning'",
      "UPDATE vistrel_derived_detection_events SET conformity_variant = 'maybe'",
      "",
      "UPDATE vistrel_derived_detection_events SET cohort_cell = '{oops'",
      "UPDATE vistrel_derived_detection_events SET conformity_payload = ''",
      "",
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Corrupt& c = cases[i];
    SCOPED_TRACE(c.name);
    if (s().postgres() && c.postgres_sql.empty()) continue;
    store_.reset();
    SetUp();
    // A good row first: one bad row fails the page, good rows included.
    ASSERT_TRUE(s().store(unsigned_row(event(2, "2026-03-01T00:00:00Z"))).has_value());
    std::string sqlite_sql = c.sqlite_sql;
    if (!sqlite_fixups[i].empty()) sqlite_sql += "; " + sqlite_fixups[i];
    if (c.name == "null_column")
      sqlite_sql =
          "CREATE TABLE keep AS SELECT * FROM vistrel_derived_detection_events; "
          "DROP TABLE vistrel_derived_detection_events; "
          "CREATE TABLE vistrel_derived_detection_events AS SELECT * FROM keep; "
          "INSERT INTO vistrel_derived_detection_events (detection_id) VALUES ('" +
          uuid_text(1) + "')";
    s().raw(sqlite_sql, c.postgres_sql);
    auto got = s().get({});
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().message().starts_with(c.expected)) << got.error().message();
  }
}

TEST(DetectionEventsSqlite, StoredTimesReadAsTheirTexts) {
  SqliteStore store;
  const std::string insert =
      "INSERT INTO vistrel_derived_detection_events (detection_id, trace_id, body_sha256, detector, severity, "
      "cohort_cell, conformity_variant, conformity_payload, vistrel_core_version, orvel_calibration_version, "
      "canonical_bytes, ed25519_sig, ml_dsa_65_sig, signing_key_id, ts) VALUES ('{}', '{}', zeroblob(32), 'd', "
      "'info', '{{}}', 'numeric', 'null', 'v', 4294967297, X'7B7D', zeroblob(64), zeroblob(3309), 'k', '{}')";
  // An upper-case and an unhyphenated id read as the same identifier; a time
  // that does not parse reads as the time of the read; one written with "Z"
  // compares with `since` by its text.
  store.raw(fmt::format(fmt::runtime(insert), "5F2B0C9E-0F2A-4E3B-9C1D-2A3B4C5D6E7F", "upper", "soon") + "; " +
                fmt::format(fmt::runtime(insert), "5f2b0c9e0f2a4e3b9c1d2a3b4c5d6e70", "plain", "2024-05-01 10:00:00Z") +
                "; " + fmt::format(fmt::runtime(insert), uuid_text(1), "z-form", "2026-05-01T00:00:00Z"),
            "");
  const auto before = common::utc_now();
  auto all = store.get({});
  ASSERT_TRUE(all.has_value()) << all.error().message();
  ASSERT_EQ(all->size(), 3u);
  std::map<std::string, DetectionEvent> by_trace;
  for (const auto& e : *all) by_trace[e.trace_id] = e;
  EXPECT_EQ(common::to_string(by_trace["upper"].detection_id), "5f2b0c9e-0f2a-4e3b-9c1d-2a3b4c5d6e7f");
  EXPECT_GE(by_trace["upper"].ts, before);
  EXPECT_EQ(by_trace["plain"].ts, at("2024-05-01T10:00:00Z"));
  EXPECT_EQ(by_trace["plain"].orvel_calibration_version, 1);
  // "2026-05-01T00:00:00Z" sorts after "2026-05-01T00:00:00+00:00" as text.
  store::EventFilter since;
  since.since = at("2026-05-01T00:00:00Z");
  auto later = store.get(since);
  ASSERT_TRUE(later.has_value());
  ASSERT_EQ(later->size(), 2u);  // "soon" sorts after every digit, too
}

TEST(DetectionEventStatements, PlaceholdersFollowThePresentFields) {
  store::EventFilter f;
  f.trace_id = "t";
  f.since = at("2026-05-01T00:00:00.5Z");
  db::SqlValues pg_values;
  auto pg = store::detection_events_statement(db::SqlDialect::postgres, f, pg_values);
  EXPECT_TRUE(pg.ends_with(
      "FROM vistrel_derived.detection_events WHERE 1 = 1 AND trace_id = $1 AND ts >= $2 ORDER BY ts DESC LIMIT 1000"));
  EXPECT_EQ(pg_values.size(), 2u);
  db::SqlValues lite_values;
  auto lite = db::sqlite_statement_text(store::detection_events_statement(db::SqlDialect::sqlite, f, lite_values));
  EXPECT_TRUE(lite.ends_with("AND trace_id = ?1 AND ts >= ?2 ORDER BY ts DESC LIMIT 1000")) << lite;
  ASSERT_EQ(lite_values.size(), 2u);
  // SQLite compares its stored texts: the bound is one of them.
  EXPECT_EQ(std::get<std::string>(lite_values.values()[0]), "t");
  EXPECT_EQ(std::get<std::string>(lite_values.values()[1]), "2026-05-01T00:00:00.500+00:00");

  store::WendrilEventFilter w;
  w.event_type = "k";
  w.recorded_after = at("2026-05-01T00:00:00Z");
  w.limit = 7;
  db::SqlValues w_values;
  EXPECT_TRUE(db::sqlite_statement_text(store::wendril_detection_events_statement(db::SqlDialect::sqlite, w, w_values))
                  .ends_with("FROM wendril_detection_events WHERE 1 = 1 AND detector_kind = ?1 AND observed_at > "
                             "?2 ORDER BY tenant_id ASC, observed_at ASC, detection_id ASC LIMIT 7"));
}

// ---------------------------------------------------------------------------
// Transport events.

TEST_P(DetectionEvents, TransportEventsAreIdempotentOnTheirHash) {
  const auto first = wendril(uuid_text(1), "t", "2026-05-01T02:00:00+02:00", "h1");
  ASSERT_TRUE(s().put_wendril(first).has_value());
  ASSERT_TRUE(s().put_wendril(first).has_value());
  // Only the hash is compared: other columns under the same hash change nothing.
  auto same_hash = first;
  same_hash.severity = "block";
  ASSERT_TRUE(s().put_wendril(same_hash).has_value());
  auto other_hash = first;
  other_hash.daskor_row_hash = "h2";
  auto refused = s().put_wendril(other_hash);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            fmt::format("conflicts with existing row: detection_id {} already exists with different daskor_row_hash",
                        uuid_text(1)));
  auto got = s().get_wendril({});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->front(), first);
  EXPECT_EQ(got->front().observed_at, at("2026-05-01T00:00:00Z"));
  EXPECT_EQ(common::json::to_string(got->front().evidence),
            R"({"features_16":[1,2],"message_count":5,"window_end":2})");

  // Stored as given: no signature, an empty hash, a flag the signature does not back.
  auto bare = wendril(uuid_text(2), "t", "2026-05-01T00:00:01Z", "");
  bare.signature_verified = true;
  bare.evidence = common::json::Value(nullptr);
  ASSERT_TRUE(s().put_wendril(bare).has_value());

  // A subject the directory does not hold is stored too: the probe observer
  // reports exactly such senders.
  auto stranger = wendril(uuid_text(3), "t", "2026-05-01T00:00:02Z");
  stranger.subject_key_id = "stranger";
  auto unknown_subject = s().put_wendril(stranger);
  ASSERT_TRUE(unknown_subject.has_value()) << unknown_subject.error().message();

  // The value sets are the PostgreSQL table's; SQLite stores any text.
  auto odd = wendril(uuid_text(4), "t", "2026-05-01T00:00:03Z");
  odd.detector_kind = "made_up";
  auto stored = s().put_wendril(odd);
  EXPECT_EQ(stored.has_value(), !s().postgres()) << (stored ? "" : stored.error().message());
}

TEST_P(DetectionEvents, TransportIdentifiersByDialect) {
  const std::string hyphenated = "5f2b0c9e-0f2a-4e3b-9c1d-2a3b4c5d6e7f";
  const std::vector<std::string> forms = {hyphenated, "5F2B0C9E-0F2A-4E3B-9C1D-2A3B4C5D6E7F",
                                          "5f2b0c9e0f2a4e3b9c1d2a3b4c5d6e7f", "{5f2b0c9e-0f2a-4e3b-9c1d-2a3b4c5d6e7f}",
                                          "urn:uuid:5f2b0c9e-0f2a-4e3b-9c1d-2a3b4c5d6e7f"};
  for (const std::string& id : forms)
    ASSERT_TRUE(s().put_wendril(wendril(id, "t", "2026-05-01T00:00:00Z")).has_value());
  auto bad = s().put_wendril(wendril("evt-1", "t", "2026-05-01T00:00:00Z"));
  if (s().postgres()) {
    // One row, read back in the hyphenated lower-case form.
    EXPECT_EQ(wendril_ids({}), std::vector<std::string>{hyphenated});
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().message().starts_with("invalid argument: detection_id must be a UUID (got evt-1): "))
        << bad.error().message();
  } else {
    EXPECT_TRUE(bad.has_value());
    EXPECT_EQ(wendril_ids({}).size(), forms.size() + 1);
  }
}

TEST_P(DetectionEvents, TransportFiltersOrderAndLimits) {
  // Three events of tenant b share one time: ties come in detection_id order.
  const std::vector<WendrilDetectionEvent> events = {
      wendril(uuid_text(30), "b", "2026-05-01T00:00:05Z"), wendril(uuid_text(10), "b", "2026-05-01T00:00:05Z"),
      wendril(uuid_text(20), "b", "2026-05-01T00:00:05Z"), wendril(uuid_text(40), "b", "2026-05-01T00:00:01Z"),
      wendril(uuid_text(50), "a", "2026-05-01T00:00:09Z"),
  };
  for (const auto& e : events) ASSERT_TRUE(s().put_wendril(e).has_value());
  auto in_peer2 = wendril(uuid_text(60), "a", "2026-05-01T00:00:10Z");
  in_peer2.subject_key_id = "peer2";
  in_peer2.detector_kind = "excessive_recursion";
  ASSERT_TRUE(s().put_wendril(in_peer2).has_value());

  const std::string a50 = uuid_text(50), a60 = uuid_text(60), b10 = uuid_text(10), b20 = uuid_text(20),
                    b30 = uuid_text(30), b40 = uuid_text(40);
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"{}", {a50, a60, b40, b10, b20, b30}},
      {R"({"tenant_id":null,"peer_key_id":null,"event_type":null,"recorded_after":null,"limit":null})",
       {a50, a60, b40, b10, b20, b30}},
      {R"({"tenant_id":"b"})", {b40, b10, b20, b30}},
      {R"({"peer_key_id":"peer2"})", {a60}},
      {R"({"event_type":"unconsented_external_probe","tenant_id":"a"})", {a50}},
      {R"({"tenant_id":"b","recorded_after":"2026-05-01T00:00:01Z"})", {b10, b20, b30}},
      {R"({"tenant_id":"b","recorded_after":"2026-05-01T02:00:04.999+02:00"})", {b10, b20, b30}},
      {R"({"tenant_id":"b","recorded_after":"2026-05-01T00:00:05Z"})", {}},
      // A limit cuts through equal times in identifier order.
      {R"({"tenant_id":"b","limit":2})", {b40, b10}},
      {R"({"tenant_id":"b","limit":3})", {b40, b10, b20}},
      {R"({"limit":0})", {}},
      {R"({"limit":9223372036854775807})", {a50, a60, b40, b10, b20, b30}},
      {R"({"tenant_id":"b","misspelt":"a"})", {b40, b10, b20, b30}},
      {R"(["a", null, null, null, 1])", {a50}},
  };
  for (const auto& [filter, expected] : cases) {
    SCOPED_TRACE(filter);
    auto f = common::json::from_text<store::WendrilEventFilter>(filter);
    ASSERT_TRUE(f.has_value()) << f.error().to_string();
    EXPECT_EQ(wendril_ids(*f), expected);
  }
}

TEST_P(DetectionEvents, TheSinkRunsTheAdmission) {
  auto sink = s().sink();
  ASSERT_TRUE(run(sink->put_wendril_detection_event(wendril(uuid_text(1), "t", "2026-05-01T00:00:00Z"))).has_value());
  auto conflict = run(sink->put_wendril_detection_event(wendril(uuid_text(1), "t", "2026-05-01T00:00:00Z", "h2")));
  ASSERT_FALSE(conflict.has_value());
  EXPECT_TRUE(conflict.error().is<BackendError::Conflict>());
  EXPECT_EQ(wendril_ids({}), std::vector<std::string>{uuid_text(1)});
}

// The PostgreSQL column types rule these rows out.
TEST(DetectionEventsSqlite, TransportReadRefusesBadStoredValues) {
  const std::string insert =
      "INSERT INTO wendril_detection_events (detection_id, tenant_id, detector_kind, subject_key_id, observed_at, "
      "evidence, severity, signature, signing_key_id, signature_verified, daskor_row_hash) VALUES ('x', 't', 'k', "
      "'peer', {}, {}, 's', '', 'o', {}, 'h')";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {fmt::format(fmt::runtime(insert), "'yesterday'", "'{}'", 0), "backend: wendril observed_at parse: "},
      {fmt::format(fmt::runtime(insert), "'2026-05-01T00:00:00+00:00'", "'{oops'", 0),
       "backend: wendril evidence JSON decode: "},
      {fmt::format(fmt::runtime(insert), "'2026-05-01T00:00:00+00:00'", "'{}'", "'yes'"),
       "backend: get_wendril_detection_events row: "},
  };
  for (const auto& [sql, expected] : cases) {
    SCOPED_TRACE(sql);
    SqliteStore store;
    store.raw(sql, "");
    auto got = store.get_wendril({});
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().message().starts_with(expected)) << got.error().message();
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, DetectionEvents, ::testing::Values("sqlite", "postgres"),
                         [](const auto& param_info) { return param_info.param; });

}  // namespace detection_events_test
