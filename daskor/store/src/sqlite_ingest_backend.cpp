/*
 * Stores batches of trace events and LLM calls in SQLite, writes derived columns onto stored
 * events, looks up signer keys and cohort membership, and erases one agent's rows. The database
 * work is packed into callables that `backend_->run` invokes with a connection, and failures come
 * back as a StoreError whose text starts with the step that failed. A batch write runs in a fixed
 * order inside one transaction: event rows first, then the calls of the events that turned out to
 * be new, then the trace heads. Later steps need the event ids that the first one returns, so the
 * order cannot change. Erasure goes the other way round, taking calls before the events they are
 * found through.
 */
#include "daskor/store/sqlite_ingest_backend.hpp"

#include <array>
#include <bit>
#include <iterator>
#include <map>
#include <string_view>
#include <tuple>

#include <fmt/format.h>
#include <sqlite3.h>

#include "cohort_admission.hpp"
#include "common/json.hpp"
#include "common/record_sql.hpp"
#include "daskor/store/sqlite_row_adapter.hpp"
#include "daskor/store/trace_heads.hpp"
#include "daskor/store/trace_rows.hpp"
#include "trace_write_common.hpp"

namespace daskor::store {

namespace {

template <class T>
using StoreResult = tl::expected<T, StoreError>;

// Joins the two parts as "step: text", so a failed key lookup reads "lookup_public_key: " followed
// by the database's message. The step is the only context added, so it should tell one operation
// from another.
StoreError backend_error(std::string_view step, std::string_view text) {
  return StoreError(StoreError::Backend{fmt::format("{}: {}", step, text)});
}

// Reads column 0, so it suits queries that select a single text column.
SqliteResult<std::string> first_text(const SqliteRow& row) { return row.text(0); }

// Reads by column alias rather than position, so it works on rows of kKeyRowsSql whatever else
// that query selects. For a key without a revocation the LEFT JOIN leaves effective_at NULL, which
// is why that column is read as optional. The first column that cannot be read ends the row with
// its error.
SqliteResult<detail::KeyRevocationRow> read_key_revocation(const SqliteRow& row) {
  detail::KeyRevocationRow out;
  auto id = row.text("key_id");
  if (!id) return common::make_unexpected(std::move(id).error());
  out.key_id = std::move(*id);
  auto from = row.optional_timestamp("valid_from");
  if (!from) return common::make_unexpected(std::move(from).error());
  out.valid_from = *from;
  auto until = row.optional_timestamp("valid_until");
  if (!until) return common::make_unexpected(std::move(until).error());
  out.valid_until = *until;
  auto effective = row.optional_timestamp("effective_at");
  if (!effective) return common::make_unexpected(std::move(effective).error());
  out.effective_at = *effective;
  return out;
}

// The key and its revocations, joined: one row per revocation, or one row
// without a revocation.
constexpr std::string_view kKeyRowsSql =
    "SELECT k.key_id AS key_id, k.pubkey_ed25519_base64 AS pubkey, k.valid_from AS valid_from, "
    "k.valid_until AS valid_until, k.identity_type AS identity_type, k.identity_ref AS identity_ref, "
    "r.effective_at AS effective_at FROM federation_keys k "
    "LEFT JOIN federation_revocations r ON r.revoked_key_id = k.key_id";

// Answers the base class's membership questions with one query per lookup. It shares ownership of
// the backend, so an admission object may outlive the SqliteIngestBackend that made it.
class SqliteCohortAdmission final : public detail::CohortAdmission {
 public:
  SqliteCohortAdmission(std::shared_ptr<SqliteBackend> backend, std::string writer)
      : CohortAdmission(std::move(writer)), backend_(std::move(backend)) {}

 private:
  Lookup<std::optional<std::string>> identity_of(std::string occurrence_key_id) override {
    // Built apart from the co_await: g++ 12 destroys a capturing lambda made
    // inside one twice.
    auto body = [key = std::move(occurrence_key_id)](SqliteConnection& c) {
      // An occurrence key may be listed under several identities. Ordering before LIMIT 1 makes
      // the answer the smallest identity_key_id, so repeated lookups agree. No match gives an
      // empty optional, not an error.
      return c.query_optional(
          "SELECT identity_key_id FROM federation_identity_occurrences WHERE occurrence_key_id = ?1 "
          "ORDER BY identity_key_id LIMIT 1",
          {SqlParam(key)}, first_text);
    };
    auto found = co_await backend_->run(std::move(body));
    if (!found) co_return tl::expected<std::optional<std::string>, std::string>(tl::unexpect, found.error().message());
    co_return std::move(*found);
  }
  // The table and column names are formatted straight into the SQL, so they must be fixed
  // identifiers, as the literals from families_of and communities_of are. The identity is data and
  // is bound as ?1. Being literals, the two views also stay valid however late the coroutine body
  // runs.
  Lookup<std::vector<std::string>> groups_of(std::string_view table, std::string_view key_column,
                                             std::string identity) {
    // `members` is read as a JSON array of objects carrying a key_id. EXISTS rather than a join to
    // json_each keeps a group to one result row even if its list names the identity twice. With
    // the families arguments the text starts "SELECT family_key_id FROM federation_families g".
    const std::string sql = fmt::format(
        "SELECT {1} FROM {0} g WHERE EXISTS (SELECT 1 FROM json_each(g.members) m "
        "WHERE json_extract(m.value, '$.key_id') = ?1) ORDER BY {1}",
        table, key_column);
    auto body = [sql, identity = std::move(identity)](SqliteConnection& c) {
      return c.query_list(sql, {SqlParam(identity)}, first_text);
    };
    auto found = co_await backend_->run(std::move(body));
    if (!found) co_return tl::expected<std::vector<std::string>, std::string>(tl::unexpect, found.error().message());
    co_return std::move(*found);
  }
  Lookup<std::vector<std::string>> families_of(std::string identity) override {
    return groups_of("federation_families", "family_key_id", std::move(identity));
  }
  Lookup<std::vector<std::string>> communities_of(std::string identity) override {
    return groups_of("federation_communities", "community_key_id", std::move(identity));
  }

  std::shared_ptr<SqliteBackend> backend_;
};

// Runs `body` inside BEGIN DEFERRED ... COMMIT; any failure rolls back and
// comes back as `step`: the database's text.
template <class T, class Body>
StoreResult<T> in_transaction(SqliteConnection& c, std::string_view step, Body&& body) {
  // Nothing is open when BEGIN fails, so this path returns without a rollback.
  if (auto begun = c.begin(); !begun) return tl::unexpected(backend_error(step, begun.error().message()));
  StoreResult<T> out = body(c);
  if (!out) {
    // The body's own error is what the caller gets, unchanged and with the step the body chose.
    // `step` here labels failures of BEGIN and COMMIT only.
    c.rollback_quietly();
    return out;
  }
  // The result is handed out only after COMMIT succeeds, so a caller never sees counts for rows
  // that were not kept.
  if (auto committed = c.commit_or_rollback(); !committed)
    return tl::unexpected(backend_error(step, committed.error().message()));
  return out;
}

}  // namespace

namespace {
// The dedup key: a row already stored (or met earlier in the statement) is
// skipped.
constexpr std::string_view kEventConflict =
    " ON CONFLICT (agent_id_hash, trace_id, thought_id, event_type, attempt_index, ts) DO NOTHING";

// The optional column and its placeholder are added by the same flag. Both must change together,
// or the column list and the VALUES list would differ in length.
std::string single_event_insert(bool with_features) {
  const std::size_t values = kTraceEventInsertColumns.size() + (with_features ? 1 : 0);
  return fmt::format("INSERT INTO trace_events ({}{}) VALUES ({}){}", fmt::join(kTraceEventInsertColumns, ", "),
                     with_features ? ", extracted_features" : "", sqlite_placeholders(values), kEventConflict);
}
}  // namespace

// The text is built once, on first use, and lives until the program ends, so callers may keep the
// reference. The function-local static also makes concurrent first calls safe to initialise. The
// two functions below work the same way.
const std::string& sqlite_insert_trace_event_sql() {
  static const std::string sql = single_event_insert(false);
  return sql;
}

const std::string& sqlite_insert_trace_event_with_features_sql() {
  static const std::string sql = single_event_insert(true);
  return sql;
}

// Unlike the event insert this has no conflict clause, so running it twice with the same values is
// not filtered by the statement itself.
const std::string& sqlite_insert_llm_call_sql() {
  static const std::string sql =
      fmt::format("INSERT INTO trace_llm_calls ({}) VALUES ({})", fmt::join(kLlmCallColumns, ", "),
                  sqlite_placeholders(kLlmCallColumns.size()));
  return sql;
}

// Gives the values in the order of kTraceEventInsertColumns; a column added or moved there needs
// the same change here. The features column is not included: callers that insert it append its
// value last.
std::vector<SqlParam> sqlite_trace_event_values(const trace::TraceEventRow& e) {
  AuditColumns audit = audit_columns_of(e);
  // `audit` is a local, so its texts are moved into parameters that own them. A parameter that
  // merely viewed them would dangle once this function returns. An absent text becomes an empty
  // parameter.
  auto owned = [](std::optional<std::string>& text) {
    return text ? SqlParam::owned_text(std::move(*text)) : SqlParam();
  };
  std::vector<SqlParam> p;
  p.reserve(kTraceEventInsertColumns.size());
  p.emplace_back(e.trace_id);
  p.emplace_back(e.thought_id);
  p.emplace_back(e.task_id);
  p.emplace_back(e.step_point);
  p.emplace_back(e.event_type.wire_name());
  p.emplace_back(e.attempt_index);
  // This is the seventh value, index 6, and kEventTsValue relies on that. Inserting a value ahead
  // of it without changing the constant would make insert_batch_rows compare the wrong value with
  // the returned ts.
  p.push_back(SqlParam::timestamp(e.ts));
  p.emplace_back(e.agent_name);
  p.emplace_back(e.agent_id_hash);
  p.emplace_back(e.cognitive_state);
  p.emplace_back(trace::as_str(e.trace_level));
  // The JSON text is a temporary made here, so the parameter has to own it.
  p.push_back(SqlParam::owned_text(common::json::to_string(common::json::Value(e.payload))));
  p.emplace_back(e.cost_llm_calls);
  p.emplace_back(e.cost_tokens);
  p.emplace_back(e.cost_usd);
  p.emplace_back(e.signature);
  p.emplace_back(e.signing_key_id);
  p.emplace_back(e.signature_verified);
  p.emplace_back(e.schema_version);
  p.emplace_back(e.pii_scrubbed);
  p.emplace_back(audit.audit_sequence_number);
  p.push_back(owned(audit.audit_entry_hash));
  p.push_back(owned(audit.audit_signature));
  p.emplace_back(e.original_content_hash);
  p.emplace_back(e.scrub_signature);
  p.emplace_back(e.scrub_key_id);
  p.push_back(e.scrub_timestamp ? SqlParam::timestamp(*e.scrub_timestamp) : SqlParam());
  p.emplace_back(e.agent_role);
  p.emplace_back(e.agent_template);
  p.emplace_back(e.deployment_domain);
  p.emplace_back(e.deployment_type);
  p.emplace_back(e.deployment_region);
  p.emplace_back(e.deployment_trust_mode);
  p.emplace_back(trace::as_str(e.verification_source));
  p.emplace_back(e.cohort_scope);
  p.emplace_back(e.cohort_target_id);
  return p;
}

// The order follows kLlmCallColumns. parent_event_id is at index 3, and insert_batch_rows replaces
// that entry through kSqliteLlmCallParentEventIdValue, so the constant and this list must move
// together.
std::vector<SqlParam> sqlite_llm_call_values(const trace::LlmCallRow& r) {
  return {r.trace_id,
          r.thought_id,
          r.task_id,
          r.parent_event_id,
          r.parent_event_type.wire_name(),
          r.parent_attempt_index,
          r.attempt_index,
          SqlParam::timestamp(r.ts),
          r.duration_ms,
          r.handler_name,
          r.service_name,
          r.model,
          r.base_url,
          r.response_model,
          r.prompt_tokens,
          r.completion_tokens,
          r.prompt_bytes,
          r.completion_bytes,
          r.cost_usd,
          derived::as_str(r.status),
          r.error_class,
          r.attempt_count,
          r.retry_count,
          r.prompt_hash,
          r.prompt,
          r.response_text};
}

namespace {

// Bounds the number of placeholders in one statement, since SQLite limits bound parameters. A
// request for 1200 keys runs as three queries of 500, 500 and 200.
constexpr std::size_t kSignerKeysPerQuery = 500;

// The key rows of `key_ids` joined with their revocations, the earliest
// revocation kept per key.
SqliteResult<ingest::SignerKeyRows> signer_key_rows(SqliteConnection& c, std::span<const std::string> key_ids) {
  // Keys that are not stored are simply absent from the result; the caller sees no error for them.
  // An empty `key_ids` runs no query.
  ingest::SignerKeyRows out;
  for (std::size_t first = 0; first < key_ids.size(); first += kSignerKeysPerQuery) {
    const std::size_t count = std::min(kSignerKeysPerQuery, key_ids.size() - first);
    std::vector<SqlParam> params;
    params.reserve(count);
    for (std::size_t i = first; i < first + count; ++i) params.emplace_back(key_ids[i]);
    const std::string sql = fmt::format("{} WHERE k.key_id IN ({})", kKeyRowsSql, sqlite_placeholders(count));
    auto rows = c.query_list(
        sql, params, [](const SqliteRow& row) -> SqliteResult<std::pair<std::string, ingest::SignerKeyRow>> {
          auto joined = read_key_revocation(row);
          if (!joined) return common::make_unexpected(std::move(joined).error());
          auto pubkey = row.text("pubkey");
          if (!pubkey) return common::make_unexpected(std::move(pubkey).error());
          auto identity_type = row.text("identity_type");
          if (!identity_type) return common::make_unexpected(std::move(identity_type).error());
          auto identity_ref = row.text("identity_ref");
          if (!identity_ref) return common::make_unexpected(std::move(identity_ref).error());
          return std::pair{
              std::move(joined->key_id),
              ingest::SignerKeyRow{std::move(*pubkey), joined->valid_from, joined->valid_until, joined->effective_at,
                                   std::move(*identity_type), std::move(*identity_ref)}};
        });
    if (!rows) return common::make_unexpected(std::move(rows).error());
    for (auto& [key_id, row] : *rows) {
      // The join repeats a key once per revocation. The first row creates the entry, and later
      // ones contribute only their revocation time, as the other columns come from the same key
      // row. Three revocations therefore still give one entry, and an id asked for in two chunks
      // merges in the same way.
      auto [at, inserted] = out.try_emplace(key_id, row);
      if (!inserted) detail::keep_earliest(at->second.revoked_from, row.revoked_from);
    }
  }
  return out;
}

}  // namespace

common::Task<tl::expected<std::optional<ingest::SignerKeyRow>, StoreError>> SqliteIngestBackend::find_signer_key(
    std::string key_id) const {
  using Out = tl::expected<std::optional<ingest::SignerKeyRow>, StoreError>;
  auto body = [key_id = std::move(key_id)](SqliteConnection& c) -> Out {
    // Views the captured string as a span of one, so the single lookup shares the merging of
    // revocations with the list lookup. The result is keyed by key id, so it holds at most one
    // entry, and none means an unknown key.
    auto rows = signer_key_rows(c, std::span<const std::string>(&key_id, 1));
    if (!rows) return tl::unexpected(backend_error("lookup_public_key", rows.error().message()));
    if (rows->empty()) return std::optional<ingest::SignerKeyRow>();
    return std::optional<ingest::SignerKeyRow>(std::move(rows->begin()->second));
  };
  co_return co_await backend_->run(std::move(body));
}

common::Task<tl::expected<ingest::SignerKeyRows, StoreError>> SqliteIngestBackend::find_signer_keys(
    std::vector<std::string> key_ids) const {
  using Out = tl::expected<ingest::SignerKeyRows, StoreError>;
  // An empty request is answered at once, without going to the database.
  if (key_ids.empty()) co_return Out();
  auto body = [key_ids = std::move(key_ids)](SqliteConnection& c) -> Out {
    auto rows = signer_key_rows(c, key_ids);
    if (!rows) return tl::unexpected(backend_error("lookup_public_key", rows.error().message()));
    return std::move(*rows);
  };
  co_return co_await backend_->run(std::move(body));
}

common::Task<tl::expected<ingest::SignerKeySample, StoreError>> SqliteIngestBackend::sample_signer_keys(
    std::size_t limit, common::UtcTime now) const {
  using Out = tl::expected<ingest::SignerKeySample, StoreError>;
  auto body = [limit, now](SqliteConnection& c) -> Out {
    // Neither `limit` nor `now` reaches the SQL. The joined result can hold several rows for one
    // key, so a LIMIT here would count revocations as well as keys. sample_in_force gets the full
    // list instead, and the ordering keeps the rows of one key next to each other.
    const std::string sql = fmt::format("{} ORDER BY k.key_id", kKeyRowsSql);
    auto rows = c.query_list(sql, {}, read_key_revocation);
    if (!rows) return tl::unexpected(backend_error("sample_public_keys", rows.error().message()));
    return detail::sample_in_force(*rows, limit, now);
  };
  co_return co_await backend_->run(std::move(body));
}

// Runs no query itself; the admission object queries when it is asked about a cohort.
std::unique_ptr<ingest::WriteScopeAdmission> SqliteIngestBackend::begin_batch(std::string writer_key) const {
  return std::make_unique<SqliteCohortAdmission>(backend_, std::move(writer_key));
}

namespace {

// Both update statements take features, agent, trace and thought as ?1 to ?4, which lets
// write_feature_texts bind either one with the same parameter list.
constexpr std::string_view kUpdateFeaturesSql =
    "UPDATE trace_events SET extracted_features = ?1 WHERE agent_id_hash = ?2 AND trace_id = ?3 AND thought_id = ?4";
// The same, leaving alone rows that hold these features already (those this
// batch just inserted with them), so that they are not written twice.
constexpr std::string_view kUpdateChangedFeaturesSql =
    "UPDATE trace_events SET extracted_features = ?1 WHERE agent_id_hash = ?2 AND trace_id = ?3 AND thought_id = ?4 "
    "AND extracted_features IS NOT ?1";

// The rest of a batch after its full statements goes in by statements of
// halves of kSqliteRowsPerInsert down to one row: a few statement texts, each
// compiled once, whatever the batch size.
constexpr std::size_t kRowsPerInsert = kSqliteRowsPerInsert;

// How many of `remaining` rows the next statement takes.
std::size_t rows_in_next_insert(std::size_t remaining) {
  // `remaining` must be above zero: bit_floor(0) is 0, and a caller's loop would never advance.
  // Both loops below ask only while rows are left. With a full statement of at least 16 rows, 13
  // remaining rows go in as 8, then 4, then 1.
  if (remaining >= kRowsPerInsert) return kRowsPerInsert;
  return std::bit_floor(remaining);
}

// Statement texts by row count (a power of two up to kRowsPerInsert), built
// on first use: `make(rows)` gives the text for that many rows.
template <class Make>
const std::string& insert_text_for(std::size_t rows, Make&& make) {
  // Each lambda type instantiates its own copy of this template, so events and LLM calls get
  // separate tables. The table is filled by the first call's `make`, which must therefore depend
  // on nothing but the row count.
  static const auto texts = [&] {
    std::array<std::string, std::bit_width(kRowsPerInsert)> out;
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = make(std::size_t{1} << i);
    return out;
  }();
  // Slot i holds the text for 2^i rows: for 8 rows bit_width is 4, giving slot 3. A count that is
  // not a power of two would pick a shorter text, as 6 rows would land on the one for 4, so counts
  // must come from rows_in_next_insert.
  return texts[std::bit_width(rows) - 1];
}

// "(?, ?, ?), (?, ?, ?)" for `rows` rows of `columns` values.
std::string value_rows(std::size_t columns, std::size_t rows) {
  // Bare placeholders are numbered by SQLite from left to right, so the values must be supplied as
  // one flat list, row after row. `columns` must be at least 1, because the first placeholder is
  // written unconditionally.
  std::string row = "(?";
  for (std::size_t i = 1; i < columns; ++i) row += ", ?";
  row += ')';
  std::string out;
  out.reserve(rows * (row.size() + 2));
  for (std::size_t r = 0; r < rows; ++r) {
    if (r > 0) out += ", ";
    out += row;
  }
  return out;
}

// The event rows a statement stored, as the key the dedup index holds: a row
// that conflicts with a stored one (or with an earlier row of the batch) is
// not returned.
constexpr std::string_view kEventKeyReturning =
    " RETURNING event_id, agent_id_hash, trace_id, thought_id, event_type, attempt_index, ts";

// The features column is always named here, even for batches without features, whose rows bind an
// empty parameter for it. That lets both batch methods share one set of statement texts.
const std::string& insert_events_sql(std::size_t rows) {
  return insert_text_for(rows, [](std::size_t n) {
    return fmt::format("INSERT INTO trace_events ({}, extracted_features) VALUES {}{}{}",
                       fmt::join(kTraceEventInsertColumns, ", "), value_rows(kTraceEventInsertColumns.size() + 1, n),
                       kEventConflict, kEventKeyReturning);
  });
}

const std::string& insert_llm_calls_sql(std::size_t rows) {
  return insert_text_for(rows, [](std::size_t n) {
    return fmt::format("INSERT INTO trace_llm_calls ({}) VALUES {}", fmt::join(kLlmCallColumns, ", "),
                       value_rows(kLlmCallColumns.size(), n));
  });
}

// Where the ts value sits among an event row's values.
constexpr std::size_t kEventTsValue = 6;

// A text parameter may own its string or only view it, and both forms read the same here. Other
// kinds give an empty view. The result borrows from `p` and is valid only while that parameter is
// unchanged.
std::string_view text_of(const SqlParam& p) {
  if (const auto* owned = std::get_if<std::string>(&p.value())) return *owned;
  if (const auto* view = std::get_if<std::string_view>(&p.value())) return *view;
  return {};
}

// One stored row as RETURNING gives it.
struct StoredEventKey {
  std::int64_t event_id = 0;
  std::string agent_id_hash, trace_id, thought_id, event_type;
  std::int64_t attempt_index = 0;
  std::string ts;
};

// Reads by position, so the indexes must follow the column order in kEventKeyReturning. All
// columns are read before the check, and the error reported is the leftmost one.
SqliteResult<StoredEventKey> read_stored_event_key(const SqliteRow& row) {
  StoredEventKey k;
  auto id = row.int64(0);
  auto agent = row.text(1);
  auto trace = row.text(2);
  auto thought = row.text(3);
  auto type = row.text(4);
  auto attempt = row.int64(5);
  auto ts = row.text(6);
  for (const SqliteError* e :
       {id ? nullptr : &id.error(), agent ? nullptr : &agent.error(), trace ? nullptr : &trace.error(),
        thought ? nullptr : &thought.error(), type ? nullptr : &type.error(), attempt ? nullptr : &attempt.error(),
        ts ? nullptr : &ts.error()})
    if (e != nullptr) return common::make_unexpected(*e);
  k.event_id = *id;
  k.agent_id_hash = std::move(*agent);
  k.trace_id = std::move(*trace);
  k.thought_id = std::move(*thought);
  k.event_type = std::move(*type);
  k.attempt_index = *attempt;
  k.ts = std::move(*ts);
  return k;
}

// A batch's event rows, then the LLM-call rows of its newly stored events,
// inside the caller's transaction. With `features`, each event row is
// inserted with the features text of its agent, trace and thought.
StoreResult<ingest::StoredTraceBatch> insert_batch_rows(SqliteConnection& conn, const ingest::TraceRows& rows,
                                                        const detail::BatchFeatureTexts* features) {
  // One more than the insert columns, for the features value appended to each row. It is also the
  // stride used below to find a row's values in the flat list.
  constexpr std::size_t kEventValues = kTraceEventInsertColumns.size() + 1;
  ingest::StoredTraceBatch stored;
  // Runs parallel to rows.events and marks the rows this call stored. It decides which LLM calls
  // are written afterwards.
  std::vector<bool> fresh(rows.events.size(), false);
  std::vector<std::int64_t> event_ids(rows.events.size(), 0);  // of the rows this transaction stored
  std::vector<SqlParam> values;
  values.reserve(kRowsPerInsert * kEventValues);
  for (std::size_t first = 0; first < rows.events.size();) {
    const std::size_t count = rows_in_next_insert(rows.events.size() - first);
    values.clear();
    for (std::size_t i = first; i < first + count; ++i) {
      const trace::TraceEventRow& e = rows.events[i];
      std::vector<SqlParam> row = sqlite_trace_event_values(e);
      std::move(row.begin(), row.end(), std::back_inserter(values));
      // No features object, or no text for this agent, trace and thought, leads to an empty
      // parameter. A value must be pushed either way, or the following rows would shift by one
      // place.
      const std::string* text = features == nullptr ? nullptr : features->of(e.agent_id_hash, e.trace_id, e.thought_id);
      values.push_back(text == nullptr ? SqlParam() : SqlParam(*text));
    }
    // The returned rows serve both as the count of stored events and as the source of their ids.
    auto inserted = conn.query_list(insert_events_sql(count), values, read_stored_event_key);
    if (!inserted) return tl::unexpected(backend_error("insert trace_events", inserted.error().message()));
    // Each stored key is the first row of the statement that carries it: a
    // later one with the same key met the first and conflicted.
    for (const StoredEventKey& k : *inserted) {
      // SQLite does not promise that RETURNING follows the order of VALUES, and conflicting rows
      // are missing from it, so rows are matched by key and not by position. The scan covers just
      // this statement's rows, which bounds its cost by kRowsPerInsert squared.
      for (std::size_t i = first; i < first + count; ++i) {
        const trace::TraceEventRow& e = rows.events[i];
        // The timestamp is compared as the text that was bound, so both sides have the same
        // format. For the third row of a statement that value is at 2 * kEventValues + 6. The
        // integer comparison comes early because it is the cheapest way to reject a row.
        if (fresh[i] || e.attempt_index != k.attempt_index || e.trace_id != k.trace_id ||
            e.thought_id != k.thought_id || e.agent_id_hash != k.agent_id_hash ||
            e.event_type.wire_name() != k.event_type ||
            text_of(values[(i - first) * kEventValues + kEventTsValue]) != k.ts)
          continue;
        fresh[i] = true;
        event_ids[i] = k.event_id;
        break;
      }
    }
    stored.events_inserted += inserted->size();
    first += count;
  }
  // What was not stored met an existing key: 10 rows with 7 returned make 3 conflicts, whether the
  // duplicate was already in the table or earlier in the batch.
  stored.events_conflicted = rows.events.size() - stored.events_inserted;

  // The call insert has no conflict clause, so this selection by `fresh` is what keeps a batch
  // sent again from storing its calls twice. The result holds indexes into rows.llm_calls.
  const std::vector<std::size_t> calls = ingest::llm_calls_to_store(rows, fresh);
  for (std::size_t first = 0; first < calls.size();) {
    const std::size_t count = rows_in_next_insert(calls.size() - first);
    values.clear();
    for (std::size_t n = first; n < first + count; ++n) {
      const std::size_t i = calls[n];
      std::vector<SqlParam> row = sqlite_llm_call_values(rows.llm_calls[i]);
      // The call's own LLM_CALL event row, stored just now: reads that
      // filter calls by their event's agent or deployment join on it.
      row[kSqliteLlmCallParentEventIdValue] = SqlParam(event_ids[rows.llm_call_event[i]]);
      std::move(row.begin(), row.end(), std::back_inserter(values));
    }
    auto changed = conn.run(insert_llm_calls_sql(count), values);
    if (!changed) return tl::unexpected(backend_error("insert trace_llm_calls", changed.error().message()));
    stored.llm_calls_inserted += static_cast<std::uint64_t>(*changed);
    first += count;
  }
  // Entries of events that conflicted are still 0 at this point. Running on the same connection
  // before the commit means the heads and the events they describe are kept or undone together.
  if (auto heads = record_trace_heads(conn, event_ids); !heads)
    return tl::unexpected(backend_error("insert trace_heads", heads.error().message()));
  return stored;
}

// Each record's features onto the stored rows of its agent, trace and
// thought, with `sql` (one of the two feature updates above).
SqliteResult<void> write_feature_texts(SqliteConnection& conn, std::string_view sql,
                                       const std::vector<ingest::ExtractedFeatures>& records,
                                       const std::vector<std::string>& texts) {
  // texts[i] belongs to records[i], so both lists must have the same length and order. A record
  // that matches no stored row is not an error, and the first failing statement stops the loop;
  // undoing the earlier ones is left to the caller's transaction.
  for (std::size_t i = 0; i < records.size(); ++i) {
    auto ran = conn.run(sql, {SqlParam(texts[i]), SqlParam(records[i].agent_id_hash), SqlParam(records[i].trace_id),
                              SqlParam(records[i].thought_id)});
    if (!ran) return common::make_unexpected(std::move(ran).error());
  }
  return {};
}

}  // namespace

common::Task<tl::expected<ingest::StoredTraceBatch, StoreError>> SqliteIngestBackend::store_trace_batch(
    const ingest::TraceRows& rows) const {
  using Out = StoreResult<ingest::StoredTraceBatch>;
  // `rows` is captured by reference and is itself a reference parameter, so the caller must keep
  // the batch alive until the task has finished.
  auto body = [&rows](SqliteConnection& c) -> Out {
    return in_transaction<ingest::StoredTraceBatch>(c, "insert trace_events", [&](SqliteConnection& conn) -> Out {
      return insert_batch_rows(conn, rows, nullptr);
    });
  };
  co_return co_await backend_->run(std::move(body));
}

common::Task<tl::expected<ingest::StoredBatchWithFeatures, StoreError>>
SqliteIngestBackend::store_trace_batch_with_features(const ingest::TraceRows& rows,
                                                     std::vector<ingest::ExtractedFeatures> records) const {
  using Out = StoreResult<ingest::StoredBatchWithFeatures>;
  // Lives in the coroutine frame together with `records`, so the references captured below stay
  // valid while the coroutine waits for the database.
  const detail::BatchFeatureTexts features(records);
  auto body = [&rows, &records, &features](SqliteConnection& c) -> Out {
    // One transaction, one commit: the rows go in with their features, and
    // rows of the same thoughts stored before (a batch sent again) get the
    // new features after them. The feature writes run under a savepoint of
    // their own: should they fail, only they are undone and the rows commit.
    return in_transaction<ingest::StoredBatchWithFeatures>(
        c, "insert trace_events", [&](SqliteConnection& conn) -> Out {
          ingest::StoredBatchWithFeatures out;
          // A call may carry features without events. The insert is then skipped and the records
          // still update rows stored earlier.
          if (!rows.events.empty()) {
            auto stored = insert_batch_rows(conn, rows, &features);
            if (!stored) return tl::unexpected(std::move(stored.error()));
            out.stored = *stored;
          }
          if (records.empty()) return out;
          if (auto saved = conn.execute_batch("SAVEPOINT feature_write_back"); !saved)
            return tl::unexpected(backend_error("update_features_batch", saved.error().message()));
          // The statement compares with IS NOT, which treats NULL as an ordinary value: rows that
          // have no features yet are filled in. With <> the comparison would yield NULL and those
          // rows would be passed over.
          auto written = write_feature_texts(conn, kUpdateChangedFeaturesSql, records, features.texts());
          if (!written) {
            // The failure is reported inside a successful result, so a caller has to look at
            // features_error as well as at the outcome. If the rollback to the savepoint fails
            // too, the whole transaction is given up, event rows included.
            out.features_error = backend_error("update_features_batch", written.error().message());
            if (auto undone = conn.execute_batch("ROLLBACK TO feature_write_back"); !undone)
              return tl::unexpected(backend_error("update_features_batch", undone.error().message()));
          }
          // Needed on both paths: ROLLBACK TO undoes the changes but leaves the savepoint open.
          // Releasing it inside the outer transaction makes nothing permanent; the COMMIT does
          // that.
          if (auto released = conn.execute_batch("RELEASE feature_write_back"); !released)
            return tl::unexpected(backend_error("update_features_batch", released.error().message()));
          return out;
        });
  };
  co_return co_await backend_->run(std::move(body));
}

common::Task<tl::expected<void, StoreError>> SqliteIngestBackend::update_features_batch(
    std::vector<ingest::ExtractedFeatures> records) const {
  using Out = StoreResult<void>;
  if (records.empty()) co_return Out();
  const detail::BatchFeatureTexts features(records);
  auto body = [&records, &features](SqliteConnection& c) -> Out {
    // All or nothing, unlike the feature step of a batch write: if the third of five records
    // fails, the first two are undone as well. The plain update is used since no rows were just
    // inserted with these features.
    return in_transaction<void>(c, "update_features_batch", [&](SqliteConnection& conn) -> Out {
      if (auto written = write_feature_texts(conn, kUpdateFeaturesSql, records, features.texts()); !written)
        return tl::unexpected(backend_error("update_features_batch", written.error().message()));
      return Out();
    });
  };
  co_return co_await backend_->run(std::move(body));
}

namespace {

common::Task<tl::expected<void, StoreError>> write_column(const std::shared_ptr<SqliteBackend>& backend,
                                                          std::string_view step, std::string sql, std::string value,
                                                          std::string trace_id, std::string thought_id) {
  // Capturing by reference works because the parameters sit in this coroutine's frame, which stays
  // alive across the co_await. `sql` must take the value, trace and thought as ?1 to ?3. It is a
  // single statement, so it needs no explicit transaction, and matching no row still counts as
  // success.
  auto body = [&](SqliteConnection& c) -> StoreResult<void> {
    auto ran = c.run(sql, {SqlParam(value), SqlParam(trace_id), SqlParam(thought_id)});
    if (!ran) return tl::unexpected(backend_error(step, ran.error().message()));
    return {};
  };
  co_return co_await backend->run(std::move(body));
}

}  // namespace

// Matches on trace and thought alone, while the batch updates also match the agent. Event rows
// sharing that pair all receive the same text.
common::Task<tl::expected<void, StoreError>> SqliteIngestBackend::write_features(std::string trace_id,
                                                                                 std::string thought_id,
                                                                                 derived::Features features) const {
  co_return co_await write_column(backend_, "write_features",
                                  "UPDATE trace_events SET extracted_features = ?1 WHERE trace_id = ?2 AND "
                                  "thought_id = ?3",
                                  features.to_json_text(), std::move(trace_id), std::move(thought_id));
}

common::Task<tl::expected<void, StoreError>> SqliteIngestBackend::write_classifications(
    std::string trace_id, std::string thought_id, scrub::Classifications classifications) const {
  co_return co_await write_column(backend_, "write_classifications",
                                  "UPDATE trace_events SET classifications = ?1 WHERE trace_id = ?2 AND "
                                  "thought_id = ?3",
                                  scrub::classifications_to_json_text(classifications), std::move(trace_id),
                                  std::move(thought_id));
}

namespace {

// A call row carries no agent of its own (and rows stored before ingest set
// parent_event_id have none either), so a call is the erased owner's when its trace and thought hold the
// owner's event rows and nobody else's. Calls of a trace and thought shared
// with another owner cannot be told apart and stay, rather than erasing the
// other owner's calls with them.
constexpr std::string_view kSqliteDeleteErasedCallsSql =
    "DELETE FROM trace_llm_calls WHERE EXISTS (SELECT 1 FROM trace_events e WHERE e.trace_id = "
    "trace_llm_calls.trace_id AND e.thought_id = trace_llm_calls.thought_id AND e.agent_id_hash = ?1 AND "
    "e.signing_key_id = ?2) AND NOT EXISTS (SELECT 1 FROM trace_events o WHERE o.trace_id = "
    "trace_llm_calls.trace_id AND o.thought_id = trace_llm_calls.thought_id AND (o.agent_id_hash IS NOT ?1 OR "
    "o.signing_key_id IS NOT ?2))";

}  // namespace

common::Task<tl::expected<DsarDeleteReport, StoreError>> SqliteIngestBackend::delete_traces_for_agent(
    std::string agent_id_hash, std::string signature_key_id, bool include_federation_key) const {
  using Out = StoreResult<DsarDeleteReport>;
  // The agent hash and the key together name the owner, and both must match for an event to be
  // erased. The deletions share one transaction, so a failure at a late step brings back the rows
  // removed before it.
  auto body = [agent = std::move(agent_id_hash), key = std::move(signature_key_id),
               include_federation_key](SqliteConnection& c) -> Out {
    // Every step fails with the same context; the database's text tells which.
    auto step = [](const SqliteError& e) { return tl::unexpected(backend_error("dsar tx", e.message())); };
    auto report = in_transaction<DsarDeleteReport>(c, "dsar tx", [&](SqliteConnection& conn) -> Out {
      DsarDeleteReport out;
      // Runs before the event rows go: the call rows are found through them.
      auto calls = conn.run(kSqliteDeleteErasedCallsSql, {SqlParam(agent), SqlParam(key)});
      if (!calls) return step(calls.error());
      out.trace_llm_calls_deleted = static_cast<std::uint64_t>(*calls);
      // Plain = never matches NULL, so an event without a signing key stays. The call deletion
      // uses IS NOT and counts such an event as another owner's. If a thought has two events
      // signed by this key and one unsigned, the two events go while the unsigned one and the
      // thought's calls stay.
      auto events = conn.run("DELETE FROM trace_events WHERE agent_id_hash = ?1 AND signing_key_id = ?2",
                             {SqlParam(agent), SqlParam(key)});
      if (!events) return step(events.error());
      out.trace_events_deleted = static_cast<std::uint64_t>(*events);
      // Has to follow the event deletion, so that the heads are worked out from the rows that
      // remain.
      if (auto heads = refold_trace_heads_of_agent(conn, agent); !heads) return step(heads.error());
      // Leaving here still commits: the trace rows are erased and the federation tables are
      // untouched.
      if (!include_federation_key) return out;
      // The key is removed only if it is registered as an agent's key for this very agent.
      // Otherwise the list is empty, the loop does nothing and the erasure still succeeds.
      auto keys = conn.query_list(
          "SELECT key_id FROM federation_keys WHERE identity_type = 'agent' AND identity_ref = ?1 AND key_id = ?2",
          {SqlParam(agent), SqlParam(key)}, first_text);
      if (!keys) return step(keys.error());
      for (const std::string& key_id : *keys) {
        // Rows naming the key in any of these roles go before the key row, so the revocations and
        // attestations left behind do not refer to a key that is gone. This includes revocations
        // and attestations the key issued about other keys.
        auto revocations = conn.run(
            "DELETE FROM federation_revocations WHERE revoked_key_id = ?1 OR revoking_key_id = ?1 OR "
            "scrub_key_id = ?1",
            {SqlParam(key_id)});
        if (!revocations) return step(revocations.error());
        out.federation_revocations_deleted += static_cast<std::uint64_t>(*revocations);
        auto attestations = conn.run(
            "DELETE FROM federation_attestations WHERE attesting_key_id = ?1 OR attested_key_id = ?1 OR "
            "scrub_key_id = ?1",
            {SqlParam(key_id)});
        if (!attestations) return step(attestations.error());
        out.federation_attestations_deleted += static_cast<std::uint64_t>(*attestations);
        auto deleted = conn.run("DELETE FROM federation_keys WHERE key_id = ?1", {SqlParam(key_id)});
        if (!deleted) return step(deleted.error());
        out.federation_keys_deleted += static_cast<std::uint64_t>(*deleted);
      }
      return out;
    });
    // Stamped after in_transaction returns, so the time marks a committed erasure. A failed one
    // carries its error and no time.
    if (report) report->deleted_at = common::utc_now();
    return report;
  };
  co_return co_await backend_->run(std::move(body));
}

}  // namespace daskor::store
