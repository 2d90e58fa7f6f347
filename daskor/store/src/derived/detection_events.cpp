/*
 * Stores and reads two families of detection events, the science-layer ones and the transport's,
 * and counts the science-layer ones. The DerivedStore methods take their arguments by value and
 * move them into a body that runs on the database lane. A write binds its values in column-list
 * order and goes through insert_once, so a repeated put succeeds and a changed one conflicts. A
 * read builds its statement and its SqlValues together, since each filter adds its text and its
 * value in one step, then passes the rows through read_rows, which gives up at the first row it
 * cannot decode. Science-layer events must also agree with their signed canonical_bytes before
 * they reach the database.
 */
#include "daskor/store/derived/detection_events.hpp"

#include <limits>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "common/json.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "daskor/db/db.hpp"
#include "daskor/store/derived/derived_store.hpp"
#include "derived_values.hpp"

namespace daskor::store {

namespace detection_event_steps {

using derived::ConformityVariant;
using derived::DetectionEvent;
using derived::DetectionSeverity;
using derived::WendrilDetectionEvent;

// The result type of the steps below. The helpers that follow return a bare tl::unexpected, which
// converts to Stored<T> for whichever T the calling step returns.
template <class T>
using Stored = common::Result<T, BackendError>;

// Refuses what the caller passed in: a wrong length, columns that disagree with the envelope, an
// id that is no UUID, an unknown cursor.
tl::unexpected<BackendError> invalid_argument(std::string text) {
  return tl::unexpected(BackendError(BackendError::InvalidArgument{std::move(text)}));
}
// Used by insert_once alone, for an id that is already stored with another compared value.
tl::unexpected<BackendError> conflict(std::string text) {
  return tl::unexpected(BackendError(BackendError::Conflict{std::move(text)}));
}
// Covers failed statements and also stored rows that do not decode, since the caller can do
// nothing about either by changing the arguments.
tl::unexpected<BackendError> backend_failure(std::string text) {
  return tl::unexpected(BackendError(BackendError::Backend{std::move(text)}));
}

// Sizes of the raw bytes, not of a hex or base64 form: a SHA-256 digest, an Ed25519 signature and
// an ML-DSA-65 signature. The messages in check_detection_event spell the same numbers out as
// text, so the two must change together.
constexpr std::size_t kBodySha256Length = 32;
constexpr std::size_t kEd25519SigLength = 64;
constexpr std::size_t kMlDsa65SigLength = 3309;

// ---------------------------------------------------------------------------
// The columns against the signed envelope.

// The signing envelope names the digest as lower-case hex and adds members
// (evidence_refs) that have no column; every column has its member.
Stored<void> check_against_envelope(const DetectionEvent& e) {
  // A view over the event's own bytes, without a copy. Empty canonical_bytes are no JSON document
  // and so fail at the parse.
  const std::string_view text(reinterpret_cast<const char*>(e.canonical_bytes.data()), e.canonical_bytes.size());
  auto parsed = common::json::parse(text);
  if (!parsed)
    return invalid_argument(
        fmt::format("canonical_bytes is not a detection signing envelope: {}", parsed.error().to_string()));
  // Points into `parsed`, which therefore has to stay alive and unmoved until the loop over the
  // checks is done.
  const common::json::Object* envelope = parsed->if_object();
  if (envelope == nullptr)
    return invalid_argument(fmt::format("canonical_bytes is not a detection signing envelope: a JSON {}",
                                        common::json::kind_name(parsed->kind())));

  // Each check names the column; the first that fails decides.
  struct Check {
    // The name looked up in the envelope. It differs from the column only for the digest:
    // body_sha256_hex against body_sha256. A missing member is reported by this name, a mismatch
    // by the column's.
    std::string_view member;
    std::string_view column;
    // A plain function pointer, so the lambdas in the table can capture nothing and get the event
    // as an argument.
    bool (*agrees)(const common::json::Value&, const DetectionEvent&);
  };
  // Static so that the captureless lambdas below can call it. A member that is not a string never
  // agrees, even if its printed form would look the same.
  static constexpr auto text_is = [](const common::json::Value& v, std::string_view want) {
    const std::string* s = v.if_string();
    return s != nullptr && *s == want;
  };
  // One entry for each column that the envelope repeats; canonical_bytes and the two signatures
  // have none. A new column that is part of the envelope needs an entry here, or it would be
  // stored without being compared. The two JSON columns are compared as parsed values, so spacing
  // in the signed text does not matter to them.
  static constexpr Check kChecks[] = {
      {"detection_id", "detection_id",
       [](const common::json::Value& v, const DetectionEvent& ev) {
         const std::string* s = v.if_string();
         if (s == nullptr) return false;
         // Compared as a parsed id rather than as text, so a difference in letter case is no
         // mismatch.
         auto id = common::parse_uuid(*s);
         return id && *id == ev.detection_id;
       }},
      {"trace_id", "trace_id",
       [](const common::json::Value& v, const DetectionEvent& ev) { return text_is(v, ev.trace_id); }},
      {"body_sha256_hex", "body_sha256",
       [](const common::json::Value& v, const DetectionEvent& ev) {
         // The column holds 32 raw bytes and the envelope 64 hex digits, so the column is encoded
         // and compared as text. Upper-case digits in the envelope would not match.
         return text_is(v, common::hex_encode(ev.body_sha256));
       }},
      {"detector", "detector",
       [](const common::json::Value& v, const DetectionEvent& ev) { return text_is(v, ev.detector); }},
      {"severity", "severity",
       [](const common::json::Value& v, const DetectionEvent& ev) { return text_is(v, derived::as_str(ev.severity)); }},
      {"cohort_cell", "cohort_cell",
       [](const common::json::Value& v, const DetectionEvent& ev) { return v == ev.cohort_cell; }},
      {"conformity_variant", "conformity_variant",
       [](const common::json::Value& v, const DetectionEvent& ev) {
         return text_is(v, derived::as_str(ev.conformity_variant));
       }},
      {"conformity_payload", "conformity_payload",
       [](const common::json::Value& v, const DetectionEvent& ev) { return v == ev.conformity_payload; }},
      {"vistrel_core_version", "vistrel_core_version",
       [](const common::json::Value& v, const DetectionEvent& ev) { return text_is(v, ev.vistrel_core_version); }},
      {"orvel_calibration_version", "orvel_calibration_version",
       [](const common::json::Value& v, const DetectionEvent& ev) {
         // Only a JSON number is converted: a member holding the string "7" fails against version
         // 7, and so does a number with no int64 value.
         auto n = v.is_number() ? v.to_int64() : std::nullopt;
         return n && *n == ev.orvel_calibration_version;
       }},
      {"signing_key_id", "signing_key_id",
       [](const common::json::Value& v, const DetectionEvent& ev) { return text_is(v, ev.signing_key_id); }},
      {"ts", "ts",
       [](const common::json::Value& v, const DetectionEvent& ev) {
         const std::string* s = v.if_string();
         if (s == nullptr) return false;
         // Compared as instants, so 12:00:00Z and 12:00:00.000Z agree although their texts differ.
         auto t = common::parse_rfc3339_utc(*s);
         return t && *t == ev.ts;
       }},
  };
  // Runs in table order, so an event with several mismatches is always reported by the same
  // column, the one listed first.
  for (const Check& check : kChecks) {
    const common::json::Value* member = envelope->find(check.member);
    if (member == nullptr) return invalid_argument(fmt::format("canonical_bytes has no member `{}`", check.member));
    if (!check.agrees(*member, e))
      return invalid_argument(fmt::format("{} does not match the signed canonical_bytes", check.column));
  }
  return {};
}

// ---------------------------------------------------------------------------
// Text forms.

std::string json_text(const common::json::Value& v) { return common::json::to_string(v); }

// Reverses the derived::as_str name that store_event writes. A name the enum does not know fails
// the row rather than being mapped to some default.
Stored<DetectionSeverity> severity_from_db(const std::string& text) {
  auto v = common::json::enum_from_name<DetectionSeverity>(text);
  if (!v) return backend_failure(fmt::format("unknown severity in DB: {}", text));
  return *v;
}

// The same rule as for severity: an unknown stored name is a Backend failure that quotes the name.
Stored<ConformityVariant> conformity_from_db(const std::string& text) {
  auto v = common::json::enum_from_name<ConformityVariant>(text);
  if (!v) return backend_failure(fmt::format("unknown conformity_variant in DB: {}", text));
  return *v;
}

// ---------------------------------------------------------------------------
// The reads.

constexpr std::string_view kDetectionColumns =
    "detection_id, trace_id, body_sha256, detector, severity, cohort_cell, conformity_variant, conformity_payload, "
    "vistrel_core_version, orvel_calibration_version, canonical_bytes, ed25519_sig, ml_dsa_65_sig, signing_key_id, "
    "ts";
// Used both as the insert's column list and as the select list. put_wendril_event binds its eleven
// values by position, so a column added or moved here must be added or moved there too;
// read_wendril_event reads by name and does not depend on the order.
constexpr std::string_view kWendrilColumns =
    "detection_id, tenant_id, detector_kind, subject_key_id, observed_at, evidence, severity, signature, "
    "signing_key_id, signature_verified, daskor_row_hash";

// What a read's failures are called on each dialect: a failed statement, and
// a column that did not read.
struct ReadLabels {
  // Goes before the error of a statement that failed as a whole, in read_rows and in the cursor
  // lookup.
  std::string_view statement;
  // Goes before the error of a single column, in column_failure and for a ts that could not be
  // read.
  std::string_view column;
};

// The texts end up in error messages that callers can see. PostgreSQL uses one text for both kinds
// of failure, SQLite tells them apart.
ReadLabels detection_read_labels(db::SqlDialect dialect) {
  if (dialect == db::SqlDialect::sqlite) return {"get_detection_events query", "get_detection_events row"};
  return {"select detection_events", "select detection_events"};
}

ReadLabels wendril_read_labels(db::SqlDialect dialect) {
  if (dialect == db::SqlDialect::sqlite)
    return {"get_wendril_detection_events query", "get_wendril_detection_events row"};
  return {"select wendril_detection_events", "decode column"};
}

// The row's first failed column read, named by `label`.
std::optional<BackendError> column_failure(const db::DbColumns& reads, std::string_view label) {
  // reads.error() is dereferenced only after this test, so a row whose columns were all read never
  // touches it.
  if (!reads.failed()) return std::nullopt;
  return BackendError(BackendError::Backend{fmt::format("{}: {}", label, reads.error()->message())});
}

// Every row through `map(DbRow&) -> Stored<T>`; the first failure of a row
// ends the read with that failure.
template <class T, class Map>
Stored<std::vector<T>> read_rows(db::Db& db, std::string_view statement_label, const std::string& sql,
                                 const db::SqlValues& values, Map map) {
  // Rows gathered before a failure are dropped with it: the caller gets the complete list or an
  // error, never a part. No rows at all is success with an empty vector.
  std::vector<T> rows;
  // Carries the mapper's BackendError out of the callback, which can itself only return a DbError.
  std::optional<BackendError> row_failure;
  auto ran = db.query(sql, values, [&](db::DbRow& row) -> db::DbResult<bool> {
    auto mapped = map(row);
    if (!mapped) {
      row_failure = std::move(mapped).error();
      // The NoRows error merely stops the query. Its text is never shown, because row_failure is
      // looked at before `ran`.
      return common::make_unexpected(db::DbError(db::DbError::NoRows{}));
    }
    rows.push_back(std::move(*mapped));
    return true;
  });
  if (row_failure) return tl::unexpected(std::move(*row_failure));
  if (!ran) return backend_failure(fmt::format("{}: {}", statement_label, ran.error().message()));
  return rows;
}

// SQLite keeps the time as text, which was never checked on the way in: one
// that does not read is not worth failing the page over and reads as the
// time of the read. PostgreSQL's column is a timestamptz.
db::DbResult<common::UtcTime> read_event_time(db::Db& db, db::DbRow& row) {
  if (db.dialect() == db::SqlDialect::postgres) return row.time("ts");
  auto text = row.text("ts");
  // A column that cannot be read as text still fails the row; only text that was read but does not
  // parse takes the fallback below.
  if (!text) return common::make_unexpected(std::move(text).error());
  auto ts = common::parse_stored_rfc3339_utc(*text);
  return ts ? *ts : common::utc_now();
}

Stored<DetectionEvent> read_detection_event(db::Db& db, db::DbRow& row) {
  DetectionEvent e;
  // Collects the column reads so that one test after the batch covers them. The locals filled from
  // it must not be used before that test.
  db::DbColumns reads(row);
  std::string id_text;
  std::string severity;
  std::string cohort_cell;
  std::string variant;
  std::string payload;
  // Read at full width and narrowed at the end of the method. For example, a stored 4294967297
  // (2^32 + 1) comes back as version 1.
  std::int64_t version = 0;
  reads.text("detection_id", id_text);
  reads.text("trace_id", e.trace_id);
  reads.blob("body_sha256", e.body_sha256);
  reads.text("detector", e.detector);
  reads.text("severity", severity);
  // JSON columns come out as text and are parsed further down, so a malformed value is reported by
  // its own name, as in "cohort_cell decode: ...".
  reads.read(&db::DbRow::json, "cohort_cell", cohort_cell);
  reads.text("conformity_variant", variant);
  reads.read(&db::DbRow::json, "conformity_payload", payload);
  reads.text("vistrel_core_version", e.vistrel_core_version);
  reads.read(&db::DbRow::int64, "orvel_calibration_version", version);
  reads.blob("canonical_bytes", e.canonical_bytes);
  reads.blob("ed25519_sig", e.ed25519_sig);
  reads.blob("ml_dsa_65_sig", e.ml_dsa_65_sig);
  reads.text("signing_key_id", e.signing_key_id);
  if (auto failed = column_failure(reads, detection_read_labels(db.dialect()).column))
    return tl::unexpected(std::move(*failed));
  // Read apart from the batch because an unparsable SQLite text is replaced here, not reported.
  auto ts = read_event_time(db, row);
  if (!ts)
    return backend_failure(fmt::format("{}: {}", detection_read_labels(db.dialect()).column, ts.error().message()));
  e.ts = *ts;

  // Conversions start only now that the raw columns are known to be good. Each one ends the row
  // with its own message, so the first bad column in this order is the one reported.
  auto id = common::parse_uuid(id_text);
  if (!id) return backend_failure(fmt::format("detection_id not a UUID: {}", id.error()));
  e.detection_id = *id;
  auto parsed_severity = severity_from_db(severity);
  if (!parsed_severity) return tl::unexpected(std::move(parsed_severity).error());
  e.severity = *parsed_severity;
  auto parsed_variant = conformity_from_db(variant);
  if (!parsed_variant) return tl::unexpected(std::move(parsed_variant).error());
  e.conformity_variant = *parsed_variant;
  auto cell = common::json::parse(cohort_cell);
  if (!cell) return backend_failure(fmt::format("cohort_cell decode: {}", cell.error().to_string()));
  e.cohort_cell = std::move(*cell);
  auto parsed_payload = common::json::parse(payload);
  if (!parsed_payload)
    return backend_failure(fmt::format("conformity_payload decode: {}", parsed_payload.error().to_string()));
  e.conformity_payload = std::move(*parsed_payload);
  // SQLite holds any integer here; the low 32 bits are the version.
  e.orvel_calibration_version = static_cast<std::int32_t>(static_cast<std::uint32_t>(version));
  return e;
}

Stored<WendrilDetectionEvent> read_wendril_event(db::Db& db, db::DbRow& row) {
  WendrilDetectionEvent e;
  db::DbColumns reads(row);
  std::string evidence;
  reads.text("detection_id", e.detection_id);
  reads.text("tenant_id", e.tenant_id);
  reads.text("detector_kind", e.detector_kind);
  reads.text("subject_key_id", e.subject_key_id);
  // Kept as the text it is, unlike a science-layer severity, which has to name a known enum value.
  reads.text("severity", e.severity);
  reads.text("signature", e.signature);
  reads.text("signing_key_id", e.signing_key_id);
  reads.text("daskor_row_hash", e.daskor_row_hash);
  reads.read(&db::DbRow::json, "evidence", evidence);
  reads.read(&db::DbRow::boolean, "signature_verified", e.signature_verified);
  if (auto failed = column_failure(reads, wendril_read_labels(db.dialect()).column))
    return tl::unexpected(std::move(*failed));
  // Strict where the other event's ts is lenient: an observed_at that does not read fails the row,
  // and read_rows then fails the whole read.
  auto observed = row.time("observed_at");
  if (!observed) return backend_failure(fmt::format("wendril observed_at parse: {}", observed.error().message()));
  e.observed_at = *observed;
  auto parsed = common::json::parse(evidence);
  if (!parsed) return backend_failure(fmt::format("wendril evidence JSON decode: {}", parsed.error().to_string()));
  e.evidence = std::move(*parsed);
  return e;
}

// ---------------------------------------------------------------------------
// The writes.

// An idempotent insert keyed by detection_id: a stored id whose `compared`
// column holds the same value is success without a write; another value is
// the Conflict "detection_id {shown id} already exists with different
// {compared}".
struct OnceInsert {
  std::string_view table;  // portable name
  // Has to list as many columns as the row has values, in the order they were bound, because the
  // placeholders are made from the row's size.
  std::string_view columns;
  std::string_view insert_label;
  std::string_view check_label;
  // The column selected when the id is taken, and also named in the conflict text. It must be the
  // column that the `value` argument of insert_once belongs to.
  std::string_view compared;
};

// Takes the id twice: `id` is the stored key used for the lookup, `shown_id` is the caller's
// spelling for the message. T is the type of the compared column, and `read` fetches it from the
// row.
template <class T, class Read>
Stored<void> insert_once(db::Db& db, const OnceInsert& spec, const db::SqlValues& row, const std::string& id,
                         const std::string& shown_id, const T& value, Read read) {
  auto inserted = db.execute(fmt::format("INSERT INTO {} ({}) VALUES ({}) ON CONFLICT (detection_id) DO NOTHING",
                                         spec.table, spec.columns, db::placeholders(row.size())),
                             row);
  if (!inserted) return backend_failure(fmt::format("{}: {}", spec.insert_label, inserted.error().message()));
  // The count tells the outcomes apart: 1 means the row is new, 0 means DO NOTHING met an existing
  // detection_id and the stored value has to be compared.
  if (*inserted == 1) return {};
  db::SqlValues key;
  key.text(id);
  auto stored =
      db.query_optional<T>(fmt::format("SELECT {} FROM {} WHERE detection_id = $1", spec.compared, spec.table), key,
                           [&](db::DbRow& r) { return read(r, spec.compared); });
  if (!stored) return backend_failure(fmt::format("{}: {}", spec.check_label, stored.error().message()));
  if (!*stored || **stored == value) return {};
  return conflict(fmt::format("detection_id {} already exists with different {}", shown_id, spec.compared));
}

// Who named the failed conflict check has always differed by dialect.
std::string_view detection_conflict_check_label(db::SqlDialect dialect) {
  return dialect == db::SqlDialect::sqlite ? "detection conflict check" : "conflict check";
}

Stored<void> store_event(db::Db& db, const DetectionEvent& event) {
  // Done before any statement runs, so a refused event leaves the database untouched.
  if (auto checked = check_detection_event(event); !checked) return tl::unexpected(std::move(checked).error());
  const std::string id = common::to_string(event.detection_id);
  // Fifteen values in the exact order of kDetectionColumns. The placeholders are positional, so
  // swapping two lines of the same type would store them in each other's column without an error.
  db::SqlValues v;
  v.text(id);
  v.text(event.trace_id);
  v.blob(event.body_sha256);
  v.text(event.detector);
  v.text(std::string(derived::as_str(event.severity)));
  v.json(json_text(event.cohort_cell));
  v.text(std::string(derived::as_str(event.conformity_variant)));
  v.json(json_text(event.conformity_payload));
  v.text(event.vistrel_core_version);
  v.int64(event.orvel_calibration_version);
  v.blob(event.canonical_bytes);
  v.blob(event.ed25519_sig);
  v.blob(event.ml_dsa_65_sig);
  v.text(event.signing_key_id);
  derived_instant(v, db.dialect(), event.ts);
  // Comparing canonical_bytes alone stands for the columns that check_detection_event has just
  // matched to it. The signatures are outside the comparison: a repeat with equal bytes but other
  // signatures succeeds and keeps the stored ones.
  return insert_once<std::vector<std::uint8_t>>(
      db,
      {"vistrel_derived.detection_events", kDetectionColumns, "insert detection_events",
       detection_conflict_check_label(db.dialect()), "canonical_bytes"},
      v, id, id, event.canonical_bytes, [](db::DbRow& r, std::string_view column) { return r.blob(column); });
}

// PostgreSQL keys the table by UUID and refuses any other id up front;
// SQLite stores the id as the text it is.
Stored<std::string> wendril_stored_id(db::SqlDialect dialect, const std::string& detection_id) {
  // Two spellings of one UUID are therefore two different ids on SQLite, while PostgreSQL brings
  // both to the one text returned below.
  if (dialect == db::SqlDialect::sqlite) return detection_id;
  auto id = common::parse_uuid(detection_id);
  if (!id) return invalid_argument(fmt::format("detection_id must be a UUID (got {}): {}", detection_id, id.error()));
  return common::to_string(*id);
}

Stored<void> put_wendril_event(db::Db& db, const WendrilDetectionEvent& event) {
  auto id = wendril_stored_id(db.dialect(), event.detection_id);
  if (!id) return tl::unexpected(std::move(id).error());
  // Eleven values in the order of kWendrilColumns.
  db::SqlValues v;
  v.text(*id);
  v.text(event.tenant_id);
  v.text(event.detector_kind);
  v.text(event.subject_key_id);
  derived_instant(v, db.dialect(), event.observed_at);
  v.json(json_text(event.evidence));
  v.text(event.severity);
  v.text(event.signature);
  v.text(event.signing_key_id);
  v.boolean(event.signature_verified);
  v.text(event.daskor_row_hash);
  // The row hash decides whether a repeat is the same event. The key is the normalised id, while a
  // conflict message shows the id as the caller wrote it.
  return insert_once<std::string>(db,
                                  {"vistrel.wendril_detection_events", kWendrilColumns,
                                   "insert wendril_detection_events", "conflict check", "daskor_row_hash"},
                                  v, *id, event.detection_id, event.daskor_row_hash,
                                  [](db::DbRow& r, std::string_view column) { return r.text(column); });
}

// A pool that gives no connection fails with its text, prefix and all.
BackendError lane_unavailable(const db::DbError& error) { return BackendError::Backend{error.message()}; }

// body(Db&) -> Stored<T> on the lane.
template <class T, class Body>
common::Task<Stored<T>> run_on(std::shared_ptr<db::DbLane> lane, Body body) {
  // `lane` and `body` are by-value parameters, so the coroutine frame owns them and they outlive
  // the caller's locals while the work is waiting. For the same reason the bodies capture their
  // data by value.
  co_return co_await lane->run(std::move(body), lane_unavailable);
}

}  // namespace detection_event_steps

// ---------------------------------------------------------------------------
// Statements.

std::string detection_events_statement(db::SqlDialect dialect, const EventFilter& filter, db::SqlValues& values) {
  // The always-true condition lets each filter append " AND ..." without knowing whether it is the
  // first. An unset filter adds neither text nor value.
  std::string sql = fmt::format("SELECT {} FROM vistrel_derived.detection_events WHERE 1 = 1",
                                detection_event_steps::kDetectionColumns);
  if (filter.trace_id) sql += " AND trace_id = " + values.text(*filter.trace_id);
  if (filter.detector) sql += " AND detector = " + values.text(*filter.detector);
  if (filter.since) sql += " AND ts >= " + derived_instant(values, dialect, *filter.since);
  // Newest first, so when more events match than the bound allows, the oldest are the ones left
  // out.
  sql += fmt::format(" ORDER BY ts DESC LIMIT {}", kDetectionEventReadBound);
  return sql;
}

std::string detection_events_page_statement(db::SqlDialect dialect, const DetectionEventPageQuery& query,
                                            db::SqlValues& values) {
  constexpr std::string_view kTable = "vistrel_derived.detection_events";
  std::string sql = fmt::format("SELECT {} FROM {} WHERE 1 = 1", detection_event_steps::kDetectionColumns, kTable);
  if (query.detection_id) sql += " AND detection_id = " + values.text(common::to_string(*query.detection_id));
  if (query.trace_id) sql += " AND trace_id = " + values.text(*query.trace_id);
  if (query.detector) sql += " AND detector = " + values.text(*query.detector);
  // Both ends of the window are inclusive: an event exactly at `since` or at `until` is part of
  // the page.
  if (query.since) sql += " AND ts >= " + derived_instant(values, dialect, *query.since);
  if (query.until) sql += " AND ts <= " + derived_instant(values, dialect, *query.until);
  // An empty list means no restriction. It has to skip the clause, as PostgreSQL rejects "IN ()".
  if (!query.severities.empty()) {
    sql += " AND severity IN (";
    for (std::size_t i = 0; i < query.severities.size(); ++i) {
      if (i > 0) sql += ", ";
      sql += values.text(std::string(derived::as_str(query.severities[i])));
    }
    sql += ")";
  }
  if (query.after) {
    // The cursor event's own ts, read in the same statement, so the page
    // follows it even when its ts is shared by other events. The bound on ts
    // alone lets the (ts, detection_id) index start the page at the cursor
    // instead of walking every newer event; the second test keeps, of the
    // events sharing the cursor's ts, those after it. Each placeholder takes a value of its own
    // (SQLite numbers them in order).
    const std::string id = common::to_string(*query.after);
    const std::string upto = values.text(id);
    const std::string before = values.text(id);
    const std::string after = values.text(id);
    // Example in page order: (10:00, id 5), the cursor (10:00, id 3), (10:00, id 2), (09:59, id
    // 9). The bound on ts lets all four through; the second test drops id 5 and the cursor itself,
    // and keeps id 2 for its smaller id and id 9 for its earlier ts.
    sql += fmt::format(" AND ts <= (SELECT ts FROM {0} WHERE detection_id = {1}) AND (ts < (SELECT ts FROM {0} WHERE "
                       "detection_id = {2}) OR detection_id < {3})",
                       kTable, upto, before, after);
  }
  // The id breaks ties between equal ts values, and both keys descend to match the "<" tests of
  // the cursor. Changing the order without those tests would repeat or skip events between pages.
  sql += fmt::format(" ORDER BY ts DESC, detection_id DESC LIMIT {}", query.limit);
  return sql;
}

std::string wendril_detection_events_statement(db::SqlDialect dialect, const WendrilEventFilter& filter,
                                               db::SqlValues& values) {
  std::string sql = fmt::format("SELECT {} FROM vistrel.wendril_detection_events WHERE 1 = 1",
                                detection_event_steps::kWendrilColumns);
  // The filter's names differ from the columns: peer_key_id selects on subject_key_id, event_type
  // on detector_kind and recorded_after on observed_at.
  if (filter.tenant_id) sql += " AND tenant_id = " + values.text(*filter.tenant_id);
  if (filter.peer_key_id) sql += " AND subject_key_id = " + values.text(*filter.peer_key_id);
  if (filter.event_type) sql += " AND detector_kind = " + values.text(*filter.event_type);
  // Strictly after, unlike the inclusive `since` of the detection-event reads.
  if (filter.recorded_after) sql += " AND observed_at > " + derived_instant(values, dialect, *filter.recorded_after);
  // Ordered by tenant first, so without a tenant filter the limit is used up tenant by tenant, not
  // by the earliest events overall.
  sql += fmt::format(" ORDER BY tenant_id ASC, observed_at ASC, detection_id ASC LIMIT {}", filter.limit_or_default());
  return sql;
}

// ---------------------------------------------------------------------------
// Science-layer events.

common::Result<void, BackendError> check_detection_event(const derived::DetectionEvent& e) {
  using namespace detection_event_steps;
  // The lengths are tested before the envelope is parsed, so an event with both problems is
  // reported for its length.
  if (e.body_sha256.size() != kBodySha256Length)
    return invalid_argument(fmt::format("body_sha256 must be 32 bytes (got {})", e.body_sha256.size()));
  if (e.ed25519_sig.size() != kEd25519SigLength)
    return invalid_argument(fmt::format("ed25519_sig must be 64 bytes (got {})", e.ed25519_sig.size()));
  if (e.ml_dsa_65_sig.size() != kMlDsa65SigLength)
    return invalid_argument(fmt::format("ml_dsa_65_sig must be 3309 bytes (got {})", e.ml_dsa_65_sig.size()));
  return check_against_envelope(e);
}

common::Task<common::Result<void, BackendError>> DerivedStore::store_detection_event(
    derived::DetectionEvent event) const {
  using namespace detection_event_steps;
  return run_on<void>(lane_, [event = std::move(event)](db::Db& db) { return store_event(db, event); });
}

common::Task<common::Result<std::vector<derived::DetectionEvent>, BackendError>> DerivedStore::get_detection_events(
    EventFilter filter) const {
  using namespace detection_event_steps;
  // The filter is moved into the body, and the SQL is built there because the dialect is known
  // only once the body has its Db.
  return run_on<std::vector<derived::DetectionEvent>>(lane_, [filter = std::move(filter)](db::Db& db) {
    db::SqlValues values;
    const std::string sql = detection_events_statement(db.dialect(), filter, values);
    return read_rows<derived::DetectionEvent>(db, detection_read_labels(db.dialect()).statement, sql, values,
                                              [&db](db::DbRow& row) { return read_detection_event(db, row); });
  });
}

common::Task<common::Result<std::vector<derived::DetectionEvent>, BackendError>>
DerivedStore::list_detection_events_page(DetectionEventPageQuery query) const {
  using namespace detection_event_steps;
  // The body's return type is written out because its returns differ in type, a tl::unexpected in
  // some places and a Stored in others, and could not be deduced.
  return run_on<std::vector<derived::DetectionEvent>>(
      lane_, [query = std::move(query)](db::Db& db) -> Stored<std::vector<DetectionEvent>> {
        const ReadLabels labels = detection_read_labels(db.dialect());
        // Without this lookup an unknown cursor would pass for the end of the list: the page's
        // subquery on ts would give NULL, no row would satisfy the comparison, and the page would
        // come back empty.
        if (query.after) {
          db::SqlValues key;
          key.text(common::to_string(*query.after));
          auto known = db.query_optional<std::int64_t>(
              "SELECT 1 AS known FROM vistrel_derived.detection_events WHERE detection_id = $1", key,
              [](db::DbRow& r) { return r.int64("known"); });
          if (!known) return backend_failure(fmt::format("{}: {}", labels.statement, known.error().message()));
          if (!*known)
            return invalid_argument(
                fmt::format("cursor {} names no stored detection event", common::to_string(*query.after)));
        }
        db::SqlValues values;
        const std::string sql = detection_events_page_statement(db.dialect(), query, values);
        return read_rows<DetectionEvent>(db, labels.statement, sql, values,
                                         [&db](db::DbRow& row) { return read_detection_event(db, row); });
      });
}

// Counts events per detector, severity and variant in a window that includes both `start` and
// `end`. Two events alike in all three and a third of another severity give two entries, with
// counts 2 and 1. A combination without events has no entry, not a zero.
common::Task<common::Result<std::vector<DetectionEventCount>, BackendError>> DerivedStore::count_detection_events(
    common::UtcTime start, common::UtcTime end, std::optional<std::string> detector) const {
  using namespace detection_event_steps;
  return run_on<std::vector<DetectionEventCount>>(
      lane_, [start, end, detector = std::move(detector)](db::Db& db) -> Stored<std::vector<DetectionEventCount>> {
        db::SqlValues values;
        std::string sql = "SELECT detector, severity, conformity_variant, COUNT(*) AS n FROM "
                          "vistrel_derived.detection_events WHERE ts >= " +
                          derived_instant(values, db.dialect(), start) +
                          " AND ts <= " + derived_instant(values, db.dialect(), end);
        if (detector) sql += " AND detector = " + values.text(*detector);
        sql += " GROUP BY detector, severity, conformity_variant";
        const ReadLabels labels = detection_read_labels(db.dialect());
        return read_rows<DetectionEventCount>(db, labels.statement, sql, values,
                                              [&](db::DbRow& row) -> Stored<DetectionEventCount> {
                                                DetectionEventCount c;
                                                db::DbColumns reads(row);
                                                std::string severity;
                                                std::string variant;
                                                std::int64_t n = 0;
                                                reads.text("detector", c.detector);
                                                reads.text("severity", severity);
                                                reads.text("conformity_variant", variant);
                                                reads.read(&db::DbRow::int64, "n", n);
                                                if (auto failed = column_failure(reads, labels.column))
                                                  return tl::unexpected(std::move(*failed));
                                                // The names go through the same conversions as in
                                                // the event reads, so one unknown stored name fails
                                                // the whole count.
                                                auto s = severity_from_db(severity);
                                                if (!s) return tl::unexpected(std::move(s).error());
                                                auto v = conformity_from_db(variant);
                                                if (!v) return tl::unexpected(std::move(v).error());
                                                c.severity = *s;
                                                c.conformity_variant = *v;
                                                // COUNT(*) is never negative, so the change to
                                                // unsigned keeps the value.
                                                c.count = static_cast<std::uint64_t>(n);
                                                return c;
                                              });
      });
}

// ---------------------------------------------------------------------------
// Transport events.

common::Task<common::Result<void, BackendError>> DerivedStore::put_wendril_detection_event(
    derived::WendrilDetectionEvent event) const {
  using namespace detection_event_steps;
  // The lane may run the body after this method has returned, so the event is moved into the
  // closure and not referenced.
  return run_on<void>(lane_, [event = std::move(event)](db::Db& db) { return put_wendril_event(db, event); });
}

common::Task<common::Result<std::vector<derived::WendrilDetectionEvent>, BackendError>>
DerivedStore::get_wendril_detection_events(WendrilEventFilter filter) const {
  using namespace detection_event_steps;
  return run_on<std::vector<derived::WendrilDetectionEvent>>(lane_, [filter = std::move(filter)](db::Db& db) {
    db::SqlValues values;
    const std::string sql = wendril_detection_events_statement(db.dialect(), filter, values);
    // A row that fails to decode ends the read with its error, so one malformed evidence value
    // hides the other rows the filter matched.
    return read_rows<derived::WendrilDetectionEvent>(db, wendril_read_labels(db.dialect()).statement, sql, values,
                                                     [&db](db::DbRow& row) { return read_wendril_event(db, row); });
  });
}

}  // namespace daskor::store
