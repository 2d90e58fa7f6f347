/*
 * Stores and reads two kinds of detection event, the signed DetectionEvent and the
 * WendrilDetectionEvent, with one overload for SQLite and one for PostgreSQL. put_detection_event
 * verifies signatures first and then hands over to store_detection_event, which holds the columns
 * against the signed bytes before it inserts. An insert that meets an existing detection_id reads
 * the stored canonical_bytes or daskor_row_hash back, so that a repeat succeeds and a different
 * event is a conflict. Reads take SQL and parameters from builders shared by both databases, run
 * them on a connection and convert the rows; a row that fails to convert fails the whole read.
 */
#include "daskor/store/detection_events.hpp"

#include <sqlite3.h>

#include <limits>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "common/json.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "daskor/store/directory_verify.hpp"
#include "daskor/store/federation/store_directory.hpp"
#include "daskor/store/sql/db_lanes.hpp"
#include "daskor/store/trace_reads.hpp"

namespace daskor::store {

namespace {

using derived::ConformityVariant;
using derived::DetectionEvent;
using derived::DetectionSeverity;
using derived::WendrilDetectionEvent;

// A plain value converts to success and tl::unexpected to failure, which is why the functions
// below can return either one directly.
template <class T>
using Stored = common::Result<T, BackendError>;

// For input the caller got wrong, such as a bad length, a column at odds with the signed bytes or
// a negative limit. Returning tl::unexpected instead of a Stored lets one helper serve functions
// with different value types.
tl::unexpected<BackendError> invalid_argument(std::string text) {
  return tl::unexpected(BackendError(BackendError::InvalidArgument{std::move(text)}));
}
// For a detection_id that is already taken by different content; a repeat with equal content does
// not end here.
tl::unexpected<BackendError> conflict(std::string text) {
  return tl::unexpected(BackendError(BackendError::Conflict{std::move(text)}));
}
// For failures of the pool, of a statement, or of stored values that do not decode. The caller
// puts the operation's name into the text, since the error case itself does not carry it.
tl::unexpected<BackendError> backend_failure(std::string text) {
  return tl::unexpected(BackendError(BackendError::Backend{std::move(text)}));
}

// Lengths of the raw bytes, not of their hex or base64 texts. check_detection_event spells the
// same three numbers out in its error texts, so a change here needs a change there.
constexpr std::size_t kBodySha256Length = 32;
constexpr std::size_t kEd25519SigLength = 64;
constexpr std::size_t kMlDsa65SigLength = 3309;

// ---------------------------------------------------------------------------
// The columns against the signed envelope.

// The signing envelope names the digest as lower-case hex and adds members
// (evidence_refs) that have no column; every column has its member.
Stored<void> check_against_envelope(const DetectionEvent& e) {
  const std::string_view text(reinterpret_cast<const char*>(e.canonical_bytes.data()), e.canonical_bytes.size());
  auto parsed = common::json::parse(text);
  if (!parsed)
    return invalid_argument(
        fmt::format("canonical_bytes is not a detection signing envelope: {}", parsed.error().to_string()));
  // Parsing is not enough: an array or a bare string is valid JSON but has no members to look up,
  // so it is turned away with its kind in the text.
  const common::json::Object* envelope = parsed->if_object();
  if (envelope == nullptr)
    return invalid_argument(fmt::format("canonical_bytes is not a detection signing envelope: a JSON {}",
                                        common::json::kind_name(parsed->kind())));

  // Each check names the column; the first that fails decides.
  struct Check {
    // Name inside the envelope, used for the lookup and for the missing-member error. It differs
    // from the column name in one entry, body_sha256_hex against body_sha256.
    std::string_view member;
    std::string_view column;
    // A plain function pointer, so the lambdas in the table must not capture; what they compare
    // comes in through the two arguments.
    bool (*agrees)(const common::json::Value&, const DetectionEvent&);
  };
  // Static, so the capture-free lambdas below can call it. A member that is not a JSON string
  // counts as a mismatch: the number 5 does not agree with a column holding the text "5".
  static constexpr auto text_is = [](const common::json::Value& v, std::string_view want) {
    const std::string* s = v.if_string();
    return s != nullptr && *s == want;
  };
  // A new signed column needs an entry here, or its value would be stored without being held
  // against the signed bytes. The order decides which message the caller sees when several columns
  // disagree.
  static constexpr Check kChecks[] = {
      {"detection_id", "detection_id",
       [](const common::json::Value& v, const DetectionEvent& ev) {
         const std::string* s = v.if_string();
         if (s == nullptr) return false;
         // Compared as parsed ids and not as text; a string that does not parse as a UUID counts
         // as a mismatch.
         auto id = common::parse_uuid(*s);
         return id && *id == ev.detection_id;
       }},
      {"trace_id", "trace_id",
       [](const common::json::Value& v, const DetectionEvent& ev) { return text_is(v, ev.trace_id); }},
      {"body_sha256_hex", "body_sha256",
       [](const common::json::Value& v, const DetectionEvent& ev) {
         // The 32 bytes become 64 hex characters, and the comparison is exact. A digest that
         // starts with the byte 0xAB must therefore start with "ab" in the envelope; "AB" is a
         // mismatch.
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
         // A member that is no number, or gives no int64, yields nullopt and so a mismatch. The
         // comparison happens in 64 bits, so 4294967297 in the envelope does not pass for a column
         // value of 1.
         auto n = v.is_number() ? v.to_int64() : std::nullopt;
         return n && *n == ev.orvel_calibration_version;
       }},
      {"signing_key_id", "signing_key_id",
       [](const common::json::Value& v, const DetectionEvent& ev) { return text_is(v, ev.signing_key_id); }},
      {"ts", "ts",
       [](const common::json::Value& v, const DetectionEvent& ev) {
         const std::string* s = v.if_string();
         if (s == nullptr) return false;
         // Compared as points in time, so the spelling is free but the precision is not:
         // 10:00:00.123 in the envelope does not agree with an event time of 10:00:00.123456.
         auto t = common::parse_rfc3339_utc(*s);
         return t && *t == ev.ts;
       }},
  };
  for (const Check& check : kChecks) {
    // Absence is an error of its own and is not read as null, so an envelope cannot leave one of
    // the listed columns unsigned.
    const common::json::Value* member = envelope->find(check.member);
    if (member == nullptr) return invalid_argument(fmt::format("canonical_bytes has no member `{}`", check.member));
    if (!check.agrees(*member, e))
      return invalid_argument(fmt::format("{} does not match the signed canonical_bytes", check.column));
  }
  return {};
}

// ---------------------------------------------------------------------------
// Text forms.

// The one form SQLite keeps times in: "+00:00", 0, 3, 6 or 9 fraction digits.
std::string sqlite_time_text(const common::UtcTime& t) {
  // Times are compared and sorted as text in SQLite, and this form keeps byte order equal to time
  // order: "+" sorts before "." and before the digits, so "10:00:05+00:00" comes before
  // "10:00:05.123+00:00", which comes before "10:00:05.123456+00:00". A "Z" suffix would sort
  // after "." and break that.
  return common::format_rfc3339(t, common::ZoneSuffix::PlusZero);
}

// Gives the text that is bound for the JSON columns in both databases; the row converters parse it
// back.
std::string json_text(const common::json::Value& v) { return common::json::to_string(v); }

// Turns the name that the insert wrote with as_str back into the enum. An unknown name is an error
// and not a default severity, so one such row fails the read it belongs to.
Stored<DetectionSeverity> severity_from_db(const std::string& text) {
  auto v = common::json::enum_from_name<DetectionSeverity>(text);
  if (!v) return backend_failure(fmt::format("unknown severity in DB: {}", text));
  return *v;
}

// Follows the same rule as severity_from_db: a name outside the enum fails the read, with the
// stored text in the message.
Stored<ConformityVariant> conformity_from_db(const std::string& text) {
  auto v = common::json::enum_from_name<ConformityVariant>(text);
  if (!v) return backend_failure(fmt::format("unknown conformity_variant in DB: {}", text));
  return *v;
}

// ---------------------------------------------------------------------------
// SQLite reads in three stages, each failure named by its stage: the
// statement, its parameters, its rows.

class OwnedStatement {
 public:
  // Takes over the statement; whoever passes it in must not finalize it again.
  explicit OwnedStatement(sqlite3_stmt* s) : s_(s) {}
  // A copy would hold the same pointer and finalize it a second time, so copying is ruled out.
  OwnedStatement(const OwnedStatement&) = delete;
  OwnedStatement& operator=(const OwnedStatement&) = delete;
  // Runs on the early error returns of staged_rows as well as on success. SQLite accepts a null
  // pointer here and does nothing.
  ~OwnedStatement() { sqlite3_finalize(s_); }
  sqlite3_stmt* get() const { return s_; }

 private:
  sqlite3_stmt* s_;
};

// Runs the statement and collects what `map` makes of its rows. `map` must return a Result whose
// error has message(), and its value type becomes the element type. The label opens each error
// text, as in "get_detection_events prepare: ...", followed by the stage that failed. No partial
// list is returned: an error in the third row drops the first two.
template <class Map>
auto staged_rows(SqliteConnection& c, std::string_view label, const FilteredStatement& statement, Map&& map)
    -> Stored<std::vector<typename std::invoke_result_t<Map&, const SqliteRow&>::value_type>> {
  using Row = typename std::invoke_result_t<Map&, const SqliteRow&>::value_type;
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(c.handle(), statement.sql.c_str(), static_cast<int>(statement.sql.size()), &raw, nullptr) !=
      SQLITE_OK) {
    // After a failed prepare SQLite leaves the pointer null, so this is a harmless no-op that
    // keeps the ownership rule uniform. The error text is read from the connection afterwards.
    sqlite3_finalize(raw);
    return backend_failure(fmt::format("{} prepare: {}", label, sqlite3_errmsg(c.handle())));
  }
  OwnedStatement owned(raw);
  // SQLite reports the highest parameter number, which equals the number of parameters because the
  // builders number them from 1 without gaps. The check matters because SQLite treats an unbound
  // parameter as NULL, and a comparison with NULL matches no row, so a shortfall would look like
  // an empty result.
  const int needed = sqlite3_bind_parameter_count(raw);
  if (static_cast<std::size_t>(needed) != statement.params.size())
    return backend_failure(fmt::format(
        "{} query: {}", label,
        SqliteError(SqliteError::WrongParameterCount{statement.params.size(), static_cast<std::size_t>(needed)})
            .message()));
  for (std::size_t i = 0; i < statement.params.size(); ++i) {
    const std::string& p = statement.params[i];
    // SQLite counts parameters from 1, so params[0] goes to ?1. Values are bound as text, times
    // included. SQLITE_TRANSIENT makes SQLite take its own copy, so the binding does not depend on
    // the lifetime of the string.
    if (sqlite3_bind_text(raw, static_cast<int>(i + 1), p.data(), static_cast<int>(p.size()), SQLITE_TRANSIENT) !=
        SQLITE_OK)
      return backend_failure(fmt::format("{} query: {}", label, sqlite3_errmsg(c.handle())));
  }
  std::vector<Row> rows;
  for (;;) {
    const int step = sqlite3_step(raw);
    if (step == SQLITE_DONE) break;
    // Any code other than a row or the end is a failure, including a busy database; there is no
    // retry at this level.
    if (step != SQLITE_ROW) return backend_failure(fmt::format("{} row: {}", label, sqlite3_errmsg(c.handle())));
    // The row is a view of the statement's current position. `map` has to copy out what it needs,
    // because the next sqlite3_step invalidates the column data.
    auto row = map(SqliteRow(raw));
    if (!row) return backend_failure(fmt::format("{} row: {}", label, row.error().message()));
    rows.push_back(std::move(*row));
  }
  return rows;
}

// One stored science-layer row as its raw column values.
struct DetectionEventRow {
  std::string detection_id;
  std::string trace_id;
  std::vector<std::uint8_t> body_sha256;
  std::string detector;
  std::string severity;
  // JSON text at this stage, like conformity_payload; row_to_detection_event parses both.
  std::string cohort_cell;
  std::string conformity_variant;
  std::string conformity_payload;
  std::string vistrel_core_version;
  // Kept at SQLite's full integer width until row_to_detection_event narrows it.
  std::int64_t orvel_calibration_version = 0;
  std::vector<std::uint8_t> canonical_bytes;
  std::vector<std::uint8_t> ed25519_sig;
  std::vector<std::uint8_t> ml_dsa_65_sig;
  std::string signing_key_id;
  // Time as stored text, not yet parsed.
  std::string ts;
};

// Copies the columns out by name, so it does not depend on their order in the SELECT. Parsing is
// left to row_to_detection_event, which keeps a column that cannot be read apart from a value that
// cannot be decoded.
SqliteResult<DetectionEventRow> read_detection_event_row(const SqliteRow& row) {
  DetectionEventRow r;
  // Holds a value as long as nothing has failed, so `!failed` below means that an error is already
  // held. The first error stays and the remaining reads become no-ops, which saves a check after
  // each column.
  SqliteResult<void> failed;
  auto text = [&](const char* column, std::string& out) {
    if (!failed) return;
    auto v = row.text(column);
    if (!v)
      failed = tl::unexpected(std::move(v).error());
    else
      out = std::move(*v);
  };
  auto blob = [&](const char* column, std::vector<std::uint8_t>& out) {
    if (!failed) return;
    auto v = row.blob(column);
    if (!v)
      failed = tl::unexpected(std::move(v).error());
    else
      out = std::move(*v);
  };
  text("detection_id", r.detection_id);
  text("trace_id", r.trace_id);
  blob("body_sha256", r.body_sha256);
  text("detector", r.detector);
  text("severity", r.severity);
  text("cohort_cell", r.cohort_cell);
  text("conformity_variant", r.conformity_variant);
  text("conformity_payload", r.conformity_payload);
  text("vistrel_core_version", r.vistrel_core_version);
  // The same guard as in the two lambdas, written out for the one integer column.
  if (failed) {
    auto v = row.int64("orvel_calibration_version");
    if (!v)
      failed = tl::unexpected(std::move(v).error());
    else
      r.orvel_calibration_version = *v;
  }
  blob("canonical_bytes", r.canonical_bytes);
  blob("ed25519_sig", r.ed25519_sig);
  blob("ml_dsa_65_sig", r.ml_dsa_65_sig);
  text("signing_key_id", r.signing_key_id);
  text("ts", r.ts);
  if (!failed) return tl::unexpected(std::move(failed).error());
  return r;
}

// Converts what needs parsing first and moves the plain columns over at the end. The errors carry
// the column or field concerned but not the row's id. The argument is consumed: its strings and
// byte vectors are moved from on success.
Stored<DetectionEvent> row_to_detection_event(DetectionEventRow&& r) {
  DetectionEvent e;
  auto id = common::parse_uuid(r.detection_id);
  if (!id) return backend_failure(fmt::format("detection_id not a UUID: {}", id.error()));
  e.detection_id = *id;
  auto severity = severity_from_db(r.severity);
  if (!severity) return tl::unexpected(std::move(severity).error());
  e.severity = *severity;
  auto variant = conformity_from_db(r.conformity_variant);
  if (!variant) return tl::unexpected(std::move(variant).error());
  e.conformity_variant = *variant;
  auto cell = common::json::parse(r.cohort_cell);
  if (!cell) return backend_failure(fmt::format("cohort_cell decode: {}", cell.error().to_string()));
  e.cohort_cell = std::move(*cell);
  auto payload = common::json::parse(r.conformity_payload);
  if (!payload) return backend_failure(fmt::format("conformity_payload decode: {}", payload.error().to_string()));
  e.conformity_payload = std::move(*payload);
  // A stored time that does not read is not worth failing the page over.
  auto ts = common::parse_stored_rfc3339_utc(r.ts);
  e.ts = ts ? *ts : common::utc_now();
  // Going through uint32 takes the value modulo 2^32, so a negative number survives the trip: -1
  // becomes 4294967295 and then -1 again. A stored integer outside the int32 range wraps and does
  // not fail the row.
  e.orvel_calibration_version = static_cast<std::int32_t>(static_cast<std::uint32_t>(r.orvel_calibration_version));
  e.trace_id = std::move(r.trace_id);
  e.body_sha256 = std::move(r.body_sha256);
  e.detector = std::move(r.detector);
  e.vistrel_core_version = std::move(r.vistrel_core_version);
  e.canonical_bytes = std::move(r.canonical_bytes);
  e.ed25519_sig = std::move(r.ed25519_sig);
  e.ml_dsa_65_sig = std::move(r.ml_dsa_65_sig);
  e.signing_key_id = std::move(r.signing_key_id);
  return e;
}

// One stored transport row, read by position in the order of the SELECT.
SqliteResult<WendrilDetectionEvent> read_wendril_row(const SqliteRow& row, std::string& observed_at,
                                                     std::string& evidence) {
  WendrilDetectionEvent e;
  // Slot i receives column i of kWendrilColumns, so the two lists must change together. Slots 4
  // and 5, observed_at and evidence, go to the caller's strings because they still have to be
  // parsed; the others go straight into the event.
  std::string* texts[] = {&e.detection_id, &e.tenant_id, &e.detector_kind, &e.subject_key_id, &observed_at,
                          &evidence,       &e.severity,  &e.signature,     &e.signing_key_id};
  for (int i = 0; i < 9; ++i) {
    auto v = row.text(i);
    if (!v) return tl::unexpected(std::move(v).error());
    *texts[i] = std::move(*v);
  }
  // Columns 9 and 10 follow the nine texts. SQLite keeps the flag as an integer, and any nonzero
  // value reads as true.
  auto verified = row.int64(9);
  if (!verified) return tl::unexpected(std::move(verified).error());
  e.signature_verified = *verified != 0;
  auto hash = row.text(10);
  if (!hash) return tl::unexpected(std::move(hash).error());
  e.daskor_row_hash = std::move(*hash);
  return e;
}

// The raw texts of the two converted columns travel with the row until the
// conversion stage.
struct WendrilRow {
  // Its observed_at and evidence members are not filled until convert_wendril_row has parsed the
  // two texts below.
  WendrilDetectionEvent event;
  std::string observed_at;
  std::string evidence;
};

// Runs after staged_rows has read all rows, so an unreadable column in a late row is reported
// ahead of a bad time or bad JSON in an early one.
Stored<WendrilDetectionEvent> convert_wendril_row(WendrilRow&& r) {
  // An unreadable time fails the call here, unlike ts in row_to_detection_event, which has a
  // fallback.
  auto observed = common::parse_stored_rfc3339_utc(r.observed_at);
  if (!observed) return backend_failure(fmt::format("wendril observed_at parse: {}", observed.error().message()));
  r.event.observed_at = *observed;
  auto evidence = common::json::parse(r.evidence);
  if (!evidence) return backend_failure(fmt::format("wendril evidence JSON decode: {}", evidence.error().to_string()));
  r.event.evidence = std::move(*evidence);
  // The event is a member of the argument and not a local, so without the explicit move it would
  // be copied.
  return std::move(r.event);
}

// ---------------------------------------------------------------------------
// PostgreSQL frame.

// A pooled connection and `body(PgConnection&)` on it; a pool that gives none
// fails with its display text.
template <class T, class Body>
common::Task<Stored<T>> with_pg_connection(std::shared_ptr<PostgresBackend> backend, Body body) {
  // The backend is held by value in this coroutine, so it stays alive while the pool is awaited
  // and while the body runs on the connection.
  auto lease = co_await pool_get_with_retry(backend->pool());
  if (!lease) co_return backend_failure(lease.error().message());
  // The lambda owns the body, which therefore outlives the suspension below. `mutable` allows a
  // body whose call operator is not const.
  auto job = [body = std::move(body)](PgConnection& c) mutable -> Stored<T> { return body(c); };
  co_return co_await lease->run(std::move(job));
}

// Reads by column name, so the order in kWendrilColumns does not matter here as it does for
// SQLite. Errors name the column, for example "decode column tenant_id: ...".
Stored<WendrilDetectionEvent> pg_row_to_wendril(const PgRow& row) {
  WendrilDetectionEvent e;
  auto fail = [](std::string_view column, const PgError& error) {
    return backend_failure(fmt::format("decode column {}: {}", column, error.message()));
  };
  struct TextColumn {
    const char* name;
    std::string WendrilDetectionEvent::*member;
  };
  // Pairs a column with the string member it fills. A further text column needs an entry here and
  // a name in kWendrilColumns, since a column missing from the SELECT cannot be found by name.
  static constexpr TextColumn kTexts[] = {
      {"detection_id", &WendrilDetectionEvent::detection_id},
      {"tenant_id", &WendrilDetectionEvent::tenant_id},
      {"detector_kind", &WendrilDetectionEvent::detector_kind},
      {"subject_key_id", &WendrilDetectionEvent::subject_key_id},
      {"severity", &WendrilDetectionEvent::severity},
      {"signature", &WendrilDetectionEvent::signature},
      {"signing_key_id", &WendrilDetectionEvent::signing_key_id},
      {"daskor_row_hash", &WendrilDetectionEvent::daskor_row_hash},
  };
  for (const TextColumn& c : kTexts) {
    auto v = row.text(c.name);
    if (!v) return fail(c.name, v.error());
    // The dot binds tighter than `.*`, so this is e.*(c.member): the table entry's member pointer
    // applied to the event.
    e.*c.member = std::move(*v);
  }
  auto observed = pg_read_time(row, "observed_at");
  if (!observed) return fail("observed_at", observed.error());
  e.observed_at = *observed;
  // Fetched as text and parsed here. Both steps can fail, and both report the column evidence
  // under the same prefix.
  auto evidence = row.text("evidence");
  if (!evidence) return fail("evidence", evidence.error());
  auto parsed = common::json::parse(*evidence);
  if (!parsed) return backend_failure(fmt::format("decode column evidence: {}", parsed.error().to_string()));
  e.evidence = std::move(*parsed);
  auto verified = row.boolean("signature_verified");
  if (!verified) return fail("signature_verified", verified.error());
  e.signature_verified = *verified;
  return e;
}

// Any failure of a column here is reported as the statement's: the table's
// types rule it out, and it must fail the call, not the process.
Stored<DetectionEvent> pg_row_to_detection_event(const PgRow& row) {
  DetectionEvent e;
  auto failed = [](const PgError& error) {
    return backend_failure(fmt::format("select detection_events: {}", error.message()));
  };
  auto id_text = row.text("detection_id");
  if (!id_text) return failed(id_text.error());
  // A text that is no UUID is reported together with the text itself, which makes the row
  // findable.
  auto id = common::parse_uuid(*id_text);
  if (!id) return backend_failure(fmt::format("select detection_events: detection_id {}: {}", *id_text, id.error()));
  e.detection_id = *id;
  struct TextColumn {
    const char* name;
    std::string DetectionEvent::*member;
  };
  // Columns that need no conversion beyond the fetch. Severity and conformity_variant are texts
  // too but are handled further down, because they must become enums.
  static constexpr TextColumn kTexts[] = {
      {"trace_id", &DetectionEvent::trace_id},
      {"detector", &DetectionEvent::detector},
      {"vistrel_core_version", &DetectionEvent::vistrel_core_version},
      {"signing_key_id", &DetectionEvent::signing_key_id},
  };
  for (const TextColumn& c : kTexts) {
    auto v = row.text(c.name);
    if (!v) return failed(v.error());
    e.*c.member = std::move(*v);
  }
  struct BytesColumn {
    const char* name;
    std::vector<std::uint8_t> DetectionEvent::*member;
  };
  // The lengths are not checked again on reading; check_detection_event enforces them before an
  // insert.
  static constexpr BytesColumn kBytes[] = {
      {"body_sha256", &DetectionEvent::body_sha256},
      {"canonical_bytes", &DetectionEvent::canonical_bytes},
      {"ed25519_sig", &DetectionEvent::ed25519_sig},
      {"ml_dsa_65_sig", &DetectionEvent::ml_dsa_65_sig},
  };
  for (const BytesColumn& c : kBytes) {
    auto v = row.bytea(c.name);
    if (!v) return failed(v.error());
    e.*c.member = std::move(*v);
  }
  auto severity_text = row.text("severity");
  if (!severity_text) return failed(severity_text.error());
  // The helpers shared with SQLite word their own error, so an unknown name reads "unknown
  // severity in DB: ..." without the select prefix.
  auto severity = severity_from_db(*severity_text);
  if (!severity) return tl::unexpected(std::move(severity).error());
  e.severity = *severity;
  auto variant_text = row.text("conformity_variant");
  if (!variant_text) return failed(variant_text.error());
  auto variant = conformity_from_db(*variant_text);
  if (!variant) return tl::unexpected(std::move(variant).error());
  e.conformity_variant = *variant;
  // The two JSON columns take the same path, fetch as text and then parse. The failing column's
  // name goes into the parse error.
  for (auto [name, member] : {std::pair{"cohort_cell", &DetectionEvent::cohort_cell},
                              std::pair{"conformity_payload", &DetectionEvent::conformity_payload}}) {
    auto text = row.text(name);
    if (!text) return failed(text.error());
    auto value = common::json::parse(*text);
    if (!value) return backend_failure(fmt::format("select detection_events: {}: {}", name, value.error().to_string()));
    e.*member = std::move(*value);
  }
  auto version = row.int32("orvel_calibration_version");
  if (!version) return failed(version.error());
  e.orvel_calibration_version = *version;
  // A time that cannot be read fails the call here, while the SQLite converter carries on with a
  // substitute.
  auto ts = pg_read_time(row, "ts");
  if (!ts) return failed(ts.error());
  e.ts = *ts;
  return e;
}

// Binds the values in placeholder order. Only the last one can be a time, and it is sent with the
// timestamptz type so that the server compares times and not texts. With trace_id and since set
// there are two values: index 0 goes as text, index 1 as timestamptz. With last_is_time false all
// go as text.
std::vector<PgParam> pg_params(const FilteredStatement& statement) {
  std::vector<PgParam> params;
  params.reserve(statement.params.size());
  for (std::size_t i = 0; i < statement.params.size(); ++i) {
    const bool time = statement.last_is_time && i + 1 == statement.params.size();
    params.push_back(time ? PgParam::typed(statement.params[i], pg_type::kTimestamptz)
                          : PgParam::text(statement.params[i]));
  }
  return params;
}

// Both converters look these columns up by name, so their order is free. A column dropped here
// makes its lookup fail at run time, not at compile time.
constexpr std::string_view kDetectionColumns =
    "detection_id, trace_id, body_sha256, detector, severity, cohort_cell, conformity_variant, conformity_payload, "
    "vistrel_core_version, orvel_calibration_version, canonical_bytes, ed25519_sig, ml_dsa_65_sig, signing_key_id, "
    "ts";
// The order is binding: read_wendril_row reads positions 0 to 10 of this list, with
// signature_verified at 9 and daskor_row_hash at 10.
constexpr std::string_view kWendrilColumns =
    "detection_id, tenant_id, detector_kind, subject_key_id, observed_at, evidence, severity, signature, "
    "signing_key_id, signature_verified, daskor_row_hash";

// Numbered placeholders count from 1 in both dialects: n = 3 gives "?3" for SQLite and "$3" for
// PostgreSQL.
std::string placeholder(SqlDialect dialect, std::size_t n) {
  return fmt::format("{}{}", dialect == SqlDialect::sqlite ? '?' : '$', n);
}

// For SQLite the text must have the very form the inserts write, because it is compared as text.
// For PostgreSQL it is parsed into a timestamptz, so its spelling does not affect the comparison.
std::string time_param(SqlDialect dialect, const common::UtcTime& t) {
  return dialect == SqlDialect::sqlite ? sqlite_time_text(t) : common::format_rfc3339(t);
}

// Shared by both overloads of store_detection_event, so the same clash reads alike whichever
// database reports it.
std::string conflict_text(const std::string& id) {
  return fmt::format("detection_id {} already exists with different canonical_bytes", id);
}

// Common path of both put_detection_event overloads; the backend type picks the matching
// store_detection_event. Nothing is written until verification has passed. Errors of either step
// are wrapped in SignedPutError, so the caller can tell a verification failure from a storage
// failure.
template <class Backend>
common::Task<common::Result<void, SignedPutError>> verify_then_store(
    std::shared_ptr<Backend> backend, std::shared_ptr<federation::FederationDirectory> dir, DetectionEvent event,
    std::string ed_b64, std::string pqc_b64) {
  // The canonical bytes and the key id are taken from the event while it is still whole; it is
  // moved away after this await has finished.
  auto verified = co_await verify_via_directory(std::move(dir), event.canonical_bytes, event.signing_key_id,
                                                std::move(ed_b64), std::optional<std::string>(std::move(pqc_b64)),
                                                verification::HybridPolicy::strict(), std::nullopt);
  if (!verified) co_return tl::unexpected(SignedPutError(std::move(verified).error()));
  // A successful verification can still carry another outcome than HybridVerified. Such an event
  // is refused as well, with HybridStrictRequired, and is not stored.
  if (!std::holds_alternative<verification::HybridVerifyOutcome::HybridVerified>(verified->value))
    co_return tl::unexpected(SignedPutError(HybridStrictRequired{}));
  auto stored = co_await store_detection_event(std::move(backend), std::move(event));
  if (!stored) co_return tl::unexpected(SignedPutError(std::move(stored).error()));
  co_return common::Result<void, SignedPutError>{};
}

// Lets code that knows just the DetectionEventSink interface write to SQLite. It adds no checks of
// its own and passes the result of the free function through.
class SqliteDetectionEventSink final : public DetectionEventSink {
 public:
  explicit SqliteDetectionEventSink(std::shared_ptr<SqliteBackend> b) : backend_(std::move(b)) {}
  common::Task<Stored<void>> put_wendril_detection_event(WendrilDetectionEvent event) override {
    // The qualifier is needed: inside the class the bare name finds the member function, which
    // hides the free function of the same name. The shared pointer is copied, so the call keeps
    // the backend alive even if the sink goes away.
    return store::put_wendril_detection_event(backend_, std::move(event));
  }

 private:
  std::shared_ptr<SqliteBackend> backend_;
};

// PostgreSQL counterpart of the sink above, with the same forwarding. Its overload also requires
// detection_id to be a UUID, so an event that the SQLite sink takes can be refused here.
class PostgresDetectionEventSink final : public DetectionEventSink {
 public:
  explicit PostgresDetectionEventSink(std::shared_ptr<PostgresBackend> b) : backend_(std::move(b)) {}
  common::Task<Stored<void>> put_wendril_detection_event(WendrilDetectionEvent event) override {
    return store::put_wendril_detection_event(backend_, std::move(event));
  }

 private:
  std::shared_ptr<PostgresBackend> backend_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Statements.

FilteredStatement detection_events_statement(SqlDialect dialect, const EventFilter& filter) {
  FilteredStatement s;
  // "WHERE 1 = 1" lets each optional filter start with AND, whether or not another came before it;
  // with no filter set the clause matches all rows.
  s.sql = fmt::format(
      "SELECT {} FROM {} WHERE 1 = 1", kDetectionColumns,
      dialect == SqlDialect::sqlite ? "vistrel_derived_detection_events" : "vistrel_derived.detection_events");
  // The value is pushed before the placeholder is written, so the new size is the value's 1-based
  // number. With detector and since set, SQLite gets " AND detector = ?1 AND ts >= ?2". Filter
  // values go into params and not into the SQL text.
  auto add = [&](std::string_view clause, std::string value) {
    s.params.push_back(std::move(value));
    s.sql += clause;
    s.sql += placeholder(dialect, s.params.size());
  };
  if (filter.trace_id) add(" AND trace_id = ", *filter.trace_id);
  if (filter.detector) add(" AND detector = ", *filter.detector);
  // Has to stay the last filter: last_is_time makes pg_params type the final parameter as a time,
  // and a filter added after it would be typed in its place. The bound is inclusive.
  if (filter.since) {
    add(" AND ts >= ", time_param(dialect, *filter.since));
    s.last_is_time = true;
  }
  // Newest first with a fixed bound, so when more events match, the oldest are the ones left out.
  // Events with equal ts have no defined order among themselves.
  s.sql += fmt::format(" ORDER BY ts DESC LIMIT {}", kDetectionEventReadBound);
  return s;
}

// Filter names and column names differ: peer_key_id selects on subject_key_id, event_type on
// detector_kind and recorded_after on observed_at. The limit is written into the SQL text, so
// callers run check_limit first.
FilteredStatement wendril_detection_events_statement(SqlDialect dialect, const WendrilEventFilter& filter) {
  FilteredStatement s;
  s.sql = fmt::format("SELECT {} FROM {} WHERE 1 = 1", kWendrilColumns,
                      dialect == SqlDialect::sqlite ? "wendril_detection_events" : "vistrel.wendril_detection_events");
  auto add = [&](std::string_view clause, std::string value) {
    s.params.push_back(std::move(value));
    s.sql += clause;
    s.sql += placeholder(dialect, s.params.size());
  };
  if (filter.tenant_id) add(" AND tenant_id = ", *filter.tenant_id);
  if (filter.peer_key_id) add(" AND subject_key_id = ", *filter.peer_key_id);
  if (filter.event_type) add(" AND detector_kind = ", *filter.event_type);
  // Last for the same reason as since in detection_events_statement. The bound is exclusive here,
  // so an event observed exactly at recorded_after is left out.
  if (filter.recorded_after) {
    add(" AND observed_at > ", time_param(dialect, *filter.recorded_after));
    s.last_is_time = true;
  }
  // Sorted by tenant, then oldest first; detection_id breaks ties between equal times, which makes
  // the order, and so the cut made by the limit, repeatable.
  s.sql +=
      fmt::format(" ORDER BY tenant_id ASC, observed_at ASC, detection_id ASC LIMIT {}", filter.limit_or_default());
  return s;
}

// ---------------------------------------------------------------------------
// Science-layer events.

common::Result<void, BackendError> check_detection_event(const DetectionEvent& e) {
  if (e.body_sha256.size() != kBodySha256Length)
    return invalid_argument(fmt::format("body_sha256 must be 32 bytes (got {})", e.body_sha256.size()));
  if (e.ed25519_sig.size() != kEd25519SigLength)
    return invalid_argument(fmt::format("ed25519_sig must be 64 bytes (got {})", e.ed25519_sig.size()));
  if (e.ml_dsa_65_sig.size() != kMlDsa65SigLength)
    return invalid_argument(fmt::format("ml_dsa_65_sig must be 3309 bytes (got {})", e.ml_dsa_65_sig.size()));
  return check_against_envelope(e);
}

common::Task<common::Result<void, SignedPutError>> put_detection_event(std::shared_ptr<SqliteBackend> backend,
                                                                       DetectionEvent event,
                                                                       std::string ed25519_sig_b64,
                                                                       std::string ml_dsa_65_sig_b64) {
  // The directory that resolves keys reads from the same backend that will hold the event. It is
  // built first, because the next statement moves the backend away.
  auto dir = std::make_shared<federation::StoreDirectory>(make_sqlite_lane(backend), backend);
  return verify_then_store(std::move(backend), std::move(dir), std::move(event), std::move(ed25519_sig_b64),
                           std::move(ml_dsa_65_sig_b64));
}

common::Task<common::Result<void, SignedPutError>> put_detection_event(std::shared_ptr<PostgresBackend> backend,
                                                                       DetectionEvent event,
                                                                       std::string ed25519_sig_b64,
                                                                       std::string ml_dsa_65_sig_b64) {
  // Same order as in the SQLite overload: the directory takes its share of the backend before the
  // pointer is moved.
  auto dir = std::make_shared<federation::StoreDirectory>(make_postgres_lane(backend), backend);
  return verify_then_store(std::move(backend), std::move(dir), std::move(event), std::move(ed25519_sig_b64),
                           std::move(ml_dsa_65_sig_b64));
}

// Does not verify signatures; put_detection_event does that before it calls here. Storing the same
// event twice succeeds twice: the second insert changes 0 rows, the stored canonical_bytes are
// read back and found equal. Different bytes under the same id give a Conflict and leave the
// stored row as it was.
common::Task<Stored<void>> store_detection_event(std::shared_ptr<SqliteBackend> backend, DetectionEvent event) {
  // Refuses a bad event before the backend is given any work.
  if (auto checked = check_detection_event(event); !checked) co_return tl::unexpected(std::move(checked).error());
  const std::string cohort_cell = json_text(event.cohort_cell);
  const std::string payload = json_text(event.conformity_payload);
  // Captures by reference. That holds because the event and the two texts live in this coroutine's
  // frame, which stays in place while it awaits the run below.
  auto job = [&event, &cohort_cell, &payload](SqliteConnection& c) -> Stored<void> {
    const std::string id = common::to_string(event.detection_id);
    const std::string ts = sqlite_time_text(event.ts);
    // The values follow the numbers ?1 to ?15 in column order, so a change to the column list must
    // be made in both places. DO NOTHING turns a duplicate id into a count of 0 instead of an
    // error.
    auto inserted = c.run(
        "INSERT INTO vistrel_derived_detection_events (detection_id, trace_id, body_sha256, detector, severity, "
        "cohort_cell, conformity_variant, conformity_payload, vistrel_core_version, orvel_calibration_version, "
        "canonical_bytes, ed25519_sig, ml_dsa_65_sig, signing_key_id, ts) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
        "?9, ?10, ?11, ?12, ?13, ?14, ?15) ON CONFLICT (detection_id) DO NOTHING",
        {SqlParam(id), SqlParam(event.trace_id), SqlParam(event.body_sha256), SqlParam(event.detector),
         SqlParam(derived::as_str(event.severity)), SqlParam(cohort_cell),
         SqlParam(derived::as_str(event.conformity_variant)), SqlParam(payload), SqlParam(event.vistrel_core_version),
         SqlParam(event.orvel_calibration_version), SqlParam(event.canonical_bytes), SqlParam(event.ed25519_sig),
         SqlParam(event.ml_dsa_65_sig), SqlParam(event.signing_key_id), SqlParam(ts)});
    if (!inserted) return backend_failure(fmt::format("insert detection_events: {}", inserted.error().message()));
    // One changed row means the event is new; a count of 0 leads on to the comparison with the
    // stored row.
    if (*inserted == 1) return {};
    auto stored =
        c.query_optional("SELECT canonical_bytes FROM vistrel_derived_detection_events WHERE detection_id = ?1",
                         {SqlParam(id)}, [](const SqliteRow& r) { return r.blob(0); });
    if (!stored) return backend_failure(fmt::format("detection conflict check: {}", stored.error().message()));
    // Success also covers the case where the lookup finds no row. The comparison is on
    // canonical_bytes alone, so other columns, the signatures among them, play no part in it.
    if (!*stored || **stored == event.canonical_bytes) return {};
    return conflict(conflict_text(id));
  };
  co_return co_await backend->run(std::move(job));
}

// Same rules for repeats and conflicts as the SQLite overload. The event is checked inside the
// body, after a connection has been obtained, so a pool failure is reported ahead of an invalid
// event.
common::Task<Stored<void>> store_detection_event(std::shared_ptr<PostgresBackend> backend, DetectionEvent event) {
  // The body owns the event, so it does not depend on this coroutine's parameters once it has been
  // passed on.
  auto body = [event = std::move(event)](PgConnection& c) -> Stored<void> {
    if (auto checked = check_detection_event(event); !checked) return tl::unexpected(std::move(checked).error());
    const std::string id = common::to_string(event.detection_id);
    // Position decides: the entries stand for $1 to $15 in the order of the column list. The two
    // JSON values are sent as jsonb and the time as timestamptz, while SQLite gets texts for all
    // three.
    const PgParam params[] = {PgParam(id),
                              PgParam::text(event.trace_id),
                              PgParam(event.body_sha256),
                              PgParam::text(event.detector),
                              PgParam::text(derived::as_str(event.severity)),
                              PgParam::jsonb(json_text(event.cohort_cell)),
                              PgParam::text(derived::as_str(event.conformity_variant)),
                              PgParam::jsonb(json_text(event.conformity_payload)),
                              PgParam::text(event.vistrel_core_version),
                              PgParam(event.orvel_calibration_version),
                              PgParam(event.canonical_bytes),
                              PgParam(event.ed25519_sig),
                              PgParam(event.ml_dsa_65_sig),
                              PgParam::text(event.signing_key_id),
                              PgParam::timestamptz(event.ts)};
    auto inserted = c.execute(
        "INSERT INTO vistrel_derived.detection_events (detection_id, trace_id, body_sha256, detector, severity, "
        "cohort_cell, conformity_variant, conformity_payload, vistrel_core_version, orvel_calibration_version, "
        "canonical_bytes, ed25519_sig, ml_dsa_65_sig, signing_key_id, ts) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, "
        "$9, $10, $11, $12, $13, $14, $15) ON CONFLICT (detection_id) DO NOTHING",
        params);
    if (!inserted) return backend_failure(fmt::format("insert detection_events: {}", inserted.error().message()));
    if (*inserted == 1) return {};
    auto stored =
        c.query("SELECT canonical_bytes FROM vistrel_derived.detection_events WHERE detection_id = $1", {PgParam(id)});
    if (!stored) return backend_failure(fmt::format("conflict check: {}", stored.error().message()));
    // Treated like the empty lookup in the SQLite overload. The check must come before row(0),
    // which needs a row to exist.
    if (stored->row_count() == 0) return {};
    auto bytes = stored->row(0).bytea(0);
    if (!bytes) return backend_failure(fmt::format("conflict check: {}", bytes.error().message()));
    if (*bytes == event.canonical_bytes) return {};
    return conflict(conflict_text(id));
  };
  co_return co_await with_pg_connection<void>(std::move(backend), std::move(body));
}

common::Task<Stored<std::vector<DetectionEvent>>> get_detection_events(std::shared_ptr<SqliteBackend> backend,
                                                                       EventFilter filter) {
  // The statement is built now and kept in the job, so the filter itself need not outlive this
  // line.
  auto job = [statement = detection_events_statement(SqlDialect::sqlite, filter)](
                 SqliteConnection& c) -> Stored<std::vector<DetectionEvent>> {
    // All rows are read before the first is converted. The SQLite statement is therefore finalized
    // by the time the parsing below starts.
    auto rows = staged_rows(c, "get_detection_events", statement, read_detection_event_row);
    if (!rows) return tl::unexpected(std::move(rows).error());
    std::vector<DetectionEvent> events;
    events.reserve(rows->size());
    for (DetectionEventRow& r : *rows) {
      auto e = row_to_detection_event(std::move(r));
      if (!e) return tl::unexpected(std::move(e).error());
      events.push_back(std::move(*e));
    }
    return events;
  };
  co_return co_await backend->run(std::move(job));
}

common::Task<Stored<std::vector<DetectionEvent>>> get_detection_events(std::shared_ptr<PostgresBackend> backend,
                                                                       EventFilter filter) {
  // The job owns both the SQL and its values; the pg_params call inside it turns the values into
  // typed parameters.
  auto body = [statement = detection_events_statement(SqlDialect::postgres, filter)](
                  PgConnection& c) -> Stored<std::vector<DetectionEvent>> {
    const std::vector<PgParam> params = pg_params(statement);
    auto result = c.query(statement.sql, params);
    if (!result) return backend_failure(fmt::format("select detection_events: {}", result.error().message()));
    std::vector<DetectionEvent> events;
    events.reserve(static_cast<std::size_t>(result->row_count()));
    for (const PgRow& row : result->rows()) {
      // Fetch and conversion happen in one pass per row, with no raw row type in between as for
      // SQLite.
      auto e = pg_row_to_detection_event(row);
      if (!e) return tl::unexpected(std::move(e).error());
      events.push_back(std::move(*e));
    }
    return events;
  };
  co_return co_await with_pg_connection<std::vector<DetectionEvent>>(std::move(backend), std::move(body));
}

// ---------------------------------------------------------------------------
// Transport events.

common::Task<Stored<void>> put_wendril_detection_event(std::shared_ptr<SqliteBackend> backend,
                                                       WendrilDetectionEvent event) {
  // Repeats are judged by daskor_row_hash here, not by signed bytes. signature_verified is stored
  // as the caller set it, since this function does no verification. The detection_id is taken as
  // plain text and need not be a UUID.
  auto job = [event = std::move(event)](SqliteConnection& c) -> Stored<void> {
    const std::string observed_at = sqlite_time_text(event.observed_at);
    const std::string evidence = json_text(event.evidence);
    auto inserted = c.run(
        "INSERT INTO wendril_detection_events (detection_id, tenant_id, detector_kind, subject_key_id, observed_at, "
        "evidence, severity, signature, signing_key_id, signature_verified, daskor_row_hash) VALUES (?1, ?2, ?3, ?4, "
        "?5, ?6, ?7, ?8, ?9, ?10, ?11) ON CONFLICT (detection_id) DO NOTHING",
        {SqlParam(event.detection_id), SqlParam(event.tenant_id), SqlParam(event.detector_kind),
         SqlParam(event.subject_key_id), SqlParam(observed_at), SqlParam(evidence), SqlParam(event.severity),
         SqlParam(event.signature), SqlParam(event.signing_key_id), SqlParam(event.signature_verified),
         SqlParam(event.daskor_row_hash)});
    if (!inserted)
      return backend_failure(fmt::format("insert wendril_detection_events: {}", inserted.error().message()));
    if (*inserted == 1) return {};
    auto stored = c.query_optional("SELECT daskor_row_hash FROM wendril_detection_events WHERE detection_id = ?1",
                                   {SqlParam(event.detection_id)}, [](const SqliteRow& r) { return r.text(0); });
    if (!stored) return backend_failure(fmt::format("conflict check: {}", stored.error().message()));
    // An equal hash makes the call a successful repeat, and so does a lookup that finds no row; a
    // different hash falls through to the conflict.
    if (!*stored || **stored == event.daskor_row_hash) return {};
    return conflict(fmt::format("detection_id {} already exists with different daskor_row_hash", event.detection_id));
  };
  co_return co_await backend->run(std::move(job));
}

common::Task<Stored<void>> put_wendril_detection_event(std::shared_ptr<PostgresBackend> backend,
                                                       WendrilDetectionEvent event) {
  auto body = [event = std::move(event)](PgConnection& c) -> Stored<void> {
    // The event carries its id as a string, which is parsed here so that a malformed one comes
    // back as InvalidArgument and not as a failed insert.
    auto id = common::parse_uuid(event.detection_id);
    if (!id)
      return invalid_argument(fmt::format("detection_id must be a UUID (got {}): {}", event.detection_id, id.error()));
    // Insert and lookup both use the text made from the parsed id, so they agree on one spelling;
    // the conflict text quotes the id as the caller wrote it.
    const std::string id_text = common::to_string(*id);
    const PgParam params[] = {PgParam(id_text),
                              PgParam::text(event.tenant_id),
                              PgParam::text(event.detector_kind),
                              PgParam::text(event.subject_key_id),
                              PgParam::timestamptz(event.observed_at),
                              PgParam::jsonb(json_text(event.evidence)),
                              PgParam::text(event.severity),
                              PgParam::text(event.signature),
                              PgParam::text(event.signing_key_id),
                              PgParam(event.signature_verified),
                              PgParam::text(event.daskor_row_hash)};
    auto inserted = c.execute(
        "INSERT INTO vistrel.wendril_detection_events (detection_id, tenant_id, detector_kind, subject_key_id, "
        "observed_at, evidence, severity, signature, signing_key_id, signature_verified, daskor_row_hash) VALUES ($1, "
        "$2, $3, $4, $5, $6, $7, $8, $9, $10, $11) ON CONFLICT (detection_id) DO NOTHING",
        params);
    if (!inserted)
      return backend_failure(fmt::format("insert wendril_detection_events: {}", inserted.error().message()));
    // Same decision as in the SQLite overload: 1 is a new row, 0 leads to the comparison of
    // hashes.
    if (*inserted == 1) return {};
    auto stored = c.query("SELECT daskor_row_hash FROM vistrel.wendril_detection_events WHERE detection_id = $1",
                          {PgParam(id_text)});
    if (!stored) return backend_failure(fmt::format("conflict check: {}", stored.error().message()));
    if (stored->row_count() == 0) return {};
    auto hash = stored->row(0).text(0);
    if (!hash) return backend_failure(fmt::format("conflict check: {}", hash.error().message()));
    if (*hash == event.daskor_row_hash) return {};
    return conflict(fmt::format("detection_id {} already exists with different daskor_row_hash", event.detection_id));
  };
  co_return co_await with_pg_connection<void>(std::move(backend), std::move(body));
}

namespace {
// Guards the number that wendril_detection_events_statement writes into the SQL. SQLite reads a
// negative LIMIT as no limit at all, so -1 would return the whole table, while PostgreSQL rejects
// it. An unset limit passes and is left to limit_or_default; 0 passes too.
Stored<void> check_limit(const WendrilEventFilter& filter) {
  if (filter.limit && *filter.limit < 0)
    return invalid_argument(
        fmt::format("limit must be in 0..={}, got {}", std::numeric_limits<std::int64_t>::max(), *filter.limit));
  return {};
}
}  // namespace

common::Task<Stored<std::vector<WendrilDetectionEvent>>> get_wendril_detection_events(
    std::shared_ptr<SqliteBackend> backend, WendrilEventFilter filter) {
  // Must come before the statement is built, because from then on the limit is just part of the
  // SQL text.
  if (auto checked = check_limit(filter); !checked) co_return tl::unexpected(std::move(checked).error());
  auto job = [statement = wendril_detection_events_statement(SqlDialect::sqlite, filter)](
                 SqliteConnection& c) -> Stored<std::vector<WendrilDetectionEvent>> {
    // The mapper only copies columns out; the time and the JSON stay as text in the WendrilRow. A
    // failure in here is reported as a row error, one in the loop below as a wendril parse or
    // decode error.
    auto rows =
        staged_rows(c, "get_wendril_detection_events", statement, [](const SqliteRow& row) -> SqliteResult<WendrilRow> {
          WendrilRow r;
          auto e = read_wendril_row(row, r.observed_at, r.evidence);
          if (!e) return tl::unexpected(std::move(e).error());
          r.event = std::move(*e);
          return r;
        });
    if (!rows) return tl::unexpected(std::move(rows).error());
    std::vector<WendrilDetectionEvent> events;
    events.reserve(rows->size());
    for (WendrilRow& r : *rows) {
      auto e = convert_wendril_row(std::move(r));
      if (!e) return tl::unexpected(std::move(e).error());
      events.push_back(std::move(*e));
    }
    return events;
  };
  co_return co_await backend->run(std::move(job));
}

common::Task<Stored<std::vector<WendrilDetectionEvent>>> get_wendril_detection_events(
    std::shared_ptr<PostgresBackend> backend, WendrilEventFilter filter) {
  // The limit is checked before a connection is requested, so a bad one is reported even when the
  // pool has none to give.
  if (auto checked = check_limit(filter); !checked) co_return tl::unexpected(std::move(checked).error());
  auto body = [statement = wendril_detection_events_statement(SqlDialect::postgres, filter)](
                  PgConnection& c) -> Stored<std::vector<WendrilDetectionEvent>> {
    const std::vector<PgParam> params = pg_params(statement);
    auto result = c.query(statement.sql, params);
    if (!result) return backend_failure(fmt::format("select wendril_detection_events: {}", result.error().message()));
    std::vector<WendrilDetectionEvent> events;
    events.reserve(static_cast<std::size_t>(result->row_count()));
    for (const PgRow& row : result->rows()) {
      // The first row that does not convert ends the call with its error, and the events gathered
      // so far are dropped.
      auto e = pg_row_to_wendril(row);
      if (!e) return tl::unexpected(std::move(e).error());
      events.push_back(std::move(*e));
    }
    return events;
  };
  co_return co_await with_pg_connection<std::vector<WendrilDetectionEvent>>(std::move(backend), std::move(body));
}

// The sink shares ownership of the backend, so the caller may let go of its own pointer.
std::shared_ptr<DetectionEventSink> make_detection_event_sink(std::shared_ptr<SqliteBackend> backend) {
  return std::make_shared<SqliteDetectionEventSink>(std::move(backend));
}

// The type of the pointer picks the overload; the caller gets the same interface back in both
// cases.
std::shared_ptr<DetectionEventSink> make_detection_event_sink(std::shared_ptr<PostgresBackend> backend) {
  return std::make_shared<PostgresDetectionEventSink>(std::move(backend));
}

}  // namespace daskor::store
