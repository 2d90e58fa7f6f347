#include "daskor/store/postgres_ingest_backend.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "cohort_admission.hpp"
#include "common/json.hpp"
#include "common/record_sql.hpp"
#include "common/sql_row.hpp"
#include "daskor/store/postgres_row_adapter.hpp"
#include "daskor/store/trace_heads.hpp"
#include "daskor/store/trace_rows.hpp"
#include "trace_write_common.hpp"

namespace daskor::store {

namespace {

template <class T>
using StoreResult = tl::expected<T, StoreError>;

constexpr std::uint32_t kInt32Max = static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());

StoreError backend_error(std::string_view step, std::string_view text) {
  return StoreError(StoreError::Backend{fmt::format("{}: {}", step, text)});
}

PgResultOr<std::optional<common::UtcTime>> optional_time(const PgRow& row, std::string_view column) {
  auto text = row.optional_text(column);
  if (!text) return common::make_unexpected(std::move(text).error());
  if (!*text) return std::optional<common::UtcTime>();
  auto parsed = common::sql::parse_sql_time(**text);
  if (!parsed)
    return common::make_unexpected(
        PgError(PgError::Conversion{std::string(column), std::string(common::to_string(parsed.error()))}));
  return std::optional<common::UtcTime>(*parsed);
}

PgResultOr<detail::KeyRevocationRow> read_key_revocation(const PgRow& row) {
  detail::KeyRevocationRow out;
  auto id = row.text("key_id");
  if (!id) return common::make_unexpected(std::move(id).error());
  out.key_id = std::move(*id);
  for (auto [column, slot] : {std::pair{"valid_from", &out.valid_from}, std::pair{"valid_until", &out.valid_until},
                              std::pair{"effective_at", &out.effective_at}}) {
    auto t = optional_time(row, column);
    if (!t) return common::make_unexpected(std::move(t).error());
    *slot = *t;
  }
  return out;
}

constexpr std::string_view kKeyRowsSql =
    "SELECT k.key_id, k.pubkey_ed25519_base64 AS pubkey, k.valid_from, k.valid_until, k.identity_type, "
    "k.identity_ref, r.effective_at "
    "FROM vistrel.federation_keys k LEFT JOIN vistrel.federation_revocations r ON r.revoked_key_id = k.key_id";

// Runs `body(PgConnection&)` on a pooled connection taken with the retry.
template <class T, class Body>
common::Task<StoreResult<T>> with_connection(PostgresBackend& backend, Body body) {
  auto lease = co_await pool_get_with_retry(backend.pool());
  if (!lease) co_return StoreResult<T>(tl::unexpect, std::move(lease).error());
  co_return co_await lease->run(std::move(body));
}

PgResultOr<std::vector<std::string>> first_texts(const PgResult& result) {
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(result.row_count()));
  for (const PgRow& row : result.rows()) {
    auto text = row.text(0);
    if (!text) return common::make_unexpected(std::move(text).error());
    out.push_back(std::move(*text));
  }
  return out;
}

class PostgresCohortAdmission final : public detail::CohortAdmission {
 public:
  PostgresCohortAdmission(std::shared_ptr<PostgresBackend> backend, std::string writer)
      : CohortAdmission(std::move(writer)), backend_(std::move(backend)) {}

 private:
  using Texts = tl::expected<std::vector<std::string>, std::string>;

  // The first column of every row of `sql` with $1 = `value`.
  common::Task<Texts> texts_of(std::string sql, std::string value) {
    auto lease = co_await pool_get_with_retry(backend_->pool());
    if (!lease) co_return Texts(tl::unexpect, lease.error().message());
    auto body = [sql = std::move(sql), value = std::move(value)](PgConnection& c) -> Texts {
      auto result = c.query(sql, {PgParam::text(value)});
      if (!result) return Texts(tl::unexpect, result.error().message());
      auto texts = first_texts(*result);
      if (!texts) return Texts(tl::unexpect, texts.error().message());
      return std::move(*texts);
    };
    co_return co_await lease->run(std::move(body));
  }

  Lookup<std::optional<std::string>> identity_of(std::string occurrence_key_id) override {
    auto found = co_await texts_of(
        "SELECT identity_key_id FROM vistrel.federation_identity_occurrences WHERE occurrence_key_id = $1 "
        "ORDER BY identity_key_id LIMIT 1",
        std::move(occurrence_key_id));
    if (!found) co_return tl::expected<std::optional<std::string>, std::string>(tl::unexpect, found.error());
    if (found->empty()) co_return std::optional<std::string>();
    co_return std::optional<std::string>(std::move(found->front()));
  }
  Lookup<std::vector<std::string>> families_of(std::string identity) override {
    return texts_of(
        "SELECT family_key_id FROM vistrel.federation_families "
        "WHERE members @> jsonb_build_array(jsonb_build_object('key_id', $1::text)) ORDER BY family_key_id",
        std::move(identity));
  }
  Lookup<std::vector<std::string>> communities_of(std::string identity) override {
    return texts_of(
        "SELECT community_key_id FROM vistrel.federation_communities "
        "WHERE members @> jsonb_build_array(jsonb_build_object('key_id', $1::text)) ORDER BY community_key_id",
        std::move(identity));
  }

  std::shared_ptr<PostgresBackend> backend_;
};

// ---------------------------------------------------------------------------
// The batch insert.

// The columns the event insert returns, to tell which rows it stored: the
// dedup key, the instant in whole microseconds (what the column keeps), and
// the stored row's event_id.
constexpr std::string_view kEventReturning =
    " RETURNING agent_id_hash, trace_id, thought_id, event_type, attempt_index, "
    "(EXTRACT(EPOCH FROM ts) * 1000000)::BIGINT AS ts_micros, event_id";

std::string dedup_prefix(std::string_view agent, std::string_view trace, std::string_view thought,
                         std::string_view event_type, std::int64_t attempt) {
  std::string key;
  key.reserve(agent.size() + trace.size() + thought.size() + event_type.size() + 16);
  for (std::string_view part : {agent, trace, thought, event_type}) {
    key += fmt::format("{}:", part.size());  // length-prefixed: no separator can be forged
    key += part;
  }
  key += fmt::format("#{}", attempt);
  return key;
}

// The instant in microseconds, as PostgreSQL keeps it give or take the
// rounding of the last digit.
std::int64_t floor_micros(const common::UtcTime& t) {
  return t.unix_seconds() * 1'000'000 + static_cast<std::int64_t>(t.subsec_nanos() / 1000);
}

void append_event_params(std::vector<PgParam>& p, const trace::TraceEventRow& e) {
  const AuditColumns audit = audit_columns_of(e);
  auto opt_text = [](const std::optional<std::string>& v) { return v ? PgParam::text(*v) : PgParam(); };
  p.push_back(PgParam::text(e.trace_id));
  p.push_back(PgParam::text(e.thought_id));
  p.push_back(opt_text(e.task_id));
  p.push_back(opt_text(e.step_point));
  p.push_back(PgParam::text(e.event_type.wire_name()));
  p.push_back(PgParam(static_cast<std::int32_t>(e.attempt_index)));
  p.push_back(PgParam::timestamptz(e.ts));
  p.push_back(opt_text(e.agent_name));
  p.push_back(PgParam::text(e.agent_id_hash));
  p.push_back(opt_text(e.cognitive_state));
  p.push_back(PgParam::text(trace::as_str(e.trace_level)));
  p.push_back(PgParam::jsonb(common::json::to_string(common::json::Value(e.payload))));
  p.push_back(PgParam(e.cost_llm_calls));
  p.push_back(PgParam(e.cost_tokens));
  p.push_back(PgParam(e.cost_usd));
  p.push_back(PgParam::text(e.signature));
  p.push_back(PgParam::text(e.signing_key_id));
  p.push_back(PgParam(e.signature_verified));
  p.push_back(PgParam::text(e.schema_version));
  p.push_back(PgParam(e.pii_scrubbed));
  p.push_back(PgParam(audit.audit_sequence_number));
  p.push_back(opt_text(audit.audit_entry_hash));
  p.push_back(opt_text(audit.audit_signature));
  p.push_back(opt_text(e.original_content_hash));
  p.push_back(opt_text(e.scrub_signature));
  p.push_back(opt_text(e.scrub_key_id));
  p.push_back(e.scrub_timestamp ? PgParam::timestamptz(*e.scrub_timestamp) : PgParam());
  p.push_back(opt_text(e.agent_role));
  p.push_back(opt_text(e.agent_template));
  p.push_back(opt_text(e.deployment_domain));
  p.push_back(opt_text(e.deployment_type));
  p.push_back(opt_text(e.deployment_region));
  p.push_back(opt_text(e.deployment_trust_mode));
  p.push_back(PgParam::text(trace::as_str(e.verification_source)));
  p.push_back(PgParam::text(e.cohort_scope));
  p.push_back(opt_text(e.cohort_target_id));
}

void append_llm_call_params(std::vector<PgParam>& p, const trace::LlmCallRow& r,
                            std::optional<std::int64_t> parent_event_id) {
  auto opt_text = [](const std::optional<std::string>& v) { return v ? PgParam::text(*v) : PgParam(); };
  p.push_back(PgParam::text(r.trace_id));
  p.push_back(PgParam::text(r.thought_id));
  p.push_back(opt_text(r.task_id));
  p.push_back(PgParam(parent_event_id));
  p.push_back(PgParam::text(r.parent_event_type.wire_name()));
  p.push_back(PgParam(static_cast<std::int32_t>(r.parent_attempt_index)));
  p.push_back(PgParam(static_cast<std::int32_t>(r.attempt_index)));
  p.push_back(PgParam::timestamptz(r.ts));
  p.push_back(PgParam(r.duration_ms));
  p.push_back(PgParam::text(r.handler_name));
  p.push_back(PgParam::text(r.service_name));
  p.push_back(opt_text(r.model));
  p.push_back(opt_text(r.base_url));
  p.push_back(opt_text(r.response_model));
  p.push_back(PgParam(r.prompt_tokens));
  p.push_back(PgParam(r.completion_tokens));
  p.push_back(PgParam(r.prompt_bytes));
  p.push_back(PgParam(r.completion_bytes));
  p.push_back(PgParam(r.cost_usd));
  p.push_back(PgParam::text(derived::as_str(r.status)));
  p.push_back(opt_text(r.error_class));
  p.push_back(PgParam(r.attempt_count));
  p.push_back(PgParam(r.retry_count));
  p.push_back(opt_text(r.prompt_hash));
  p.push_back(opt_text(r.prompt));
  p.push_back(opt_text(r.response_text));
}

// clang-format off
// The element type of each event column, in kTraceEventInsertColumns order.
constexpr std::array<std::string_view, 36> kEventColumnTypes = {
    "text", "text", "text", "text", "text", "int4", "timestamptz", "text", "text",  // trace_id .. cognitive_state
    "text", "text", "jsonb", "int4", "int4", "float8", "text", "text", "bool",     // .. signature_verified
    "text", "bool", "int8", "text", "text", "text", "text", "text", "timestamptz", // .. scrub_timestamp
    "text", "text", "text", "text", "text", "text", "text", "text", "text"};       // agent_role .. cohort_target_id
static_assert(kEventColumnTypes.size() == kTraceEventInsertColumns.size());

// The element type of each call column, in kLlmCallColumns order.
constexpr std::array<std::string_view, 26> kLlmCallColumnTypes = {
    "text", "text", "text", "int8", "text", "int4", "int4", "timestamptz", "float8",  // .. duration_ms
    "text", "text", "text", "text", "text", "int4", "int4", "int4", "int4",           // .. completion_bytes
    "float8", "text", "text", "int4", "int4", "text", "text", "text"};                // cost_usd .. response_text
// clang-format on
static_assert(kLlmCallColumnTypes.size() == kLlmCallColumns.size());

// "INSERT INTO table (cols) SELECT * FROM unnest($1::t1[], ..., $n::tn[])":
// the rows travel as one array per column, so the statement's text and plan
// stay the same whatever the number of rows. A VALUES list of one parameter
// per value instead costs the server a parse and plan of every value each
// time, which outweighed the insert itself.
template <std::size_t N>
std::string unnest_insert(std::string_view table, const std::array<std::string_view, N>& columns,
                          const std::array<std::string_view, N>& types) {
  std::string sql = fmt::format("INSERT INTO {} ({}) SELECT * FROM unnest(", table, fmt::join(columns, ", "));
  for (std::size_t c = 0; c < N; ++c) sql += fmt::format("{}${}::{}[]", c == 0 ? "" : ", ", c + 1, types[c]);
  sql += ')';
  return sql;
}

// Row-major parameters (`columns` per row) turned into one array literal per
// column: each value as the parameter would have sent it, quoted, NULL
// unquoted. Sent as untyped text, the statement's casts give the types.
// Each array is sized once beforehand: grown a value at a time, the large
// ones (payloads, features) were copied over and over on the connection's
// thread while its transaction stood open.
// The size of `value` as an element of an array literal, and its append.
std::size_t quoted_size(std::string_view value) {
  std::size_t size = value.size() + 2;
  for (char c : value) size += (c == '"' || c == '\\') ? 1 : 0;
  return size;
}
void append_quoted(std::string& array, std::string_view value) {
  array += '"';
  for (std::size_t special = value.find_first_of("\"\\"); special != std::string_view::npos;
       special = value.find_first_of("\"\\")) {
    array.append(value.substr(0, special));
    array += '\\';
    array += value[special];
    value.remove_prefix(special + 1);
  }
  array.append(value);
  array += '"';
}

// The texts as one text[] literal.
std::string text_array(const std::vector<std::string>& texts) {
  std::size_t size = 2;
  for (const std::string& t : texts) size += quoted_size(t) + 1;
  std::string array;
  array.reserve(size);
  array += '{';
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) array += ',';
    append_quoted(array, texts[i]);
  }
  array += '}';
  return array;
}

std::vector<PgParam> column_arrays(const std::vector<PgParam>& row_major, std::size_t columns) {
  std::vector<std::size_t> sizes(columns, 2);
  for (std::size_t i = 0; i < row_major.size(); ++i) {
    const std::optional<std::string>& value = row_major[i].value();
    sizes[i % columns] += (value ? quoted_size(*value) : 4) + 1;
  }
  std::vector<std::string> arrays(columns);
  for (std::size_t c = 0; c < columns; ++c) {
    arrays[c].reserve(sizes[c]);
    arrays[c] += '{';
  }
  for (std::size_t i = 0; i < row_major.size(); ++i) {
    std::string& array = arrays[i % columns];
    if (i >= columns) array += ',';
    const std::optional<std::string>& value = row_major[i].value();
    if (!value) {
      array += "NULL";
      continue;
    }
    append_quoted(array, *value);
  }
  std::vector<PgParam> out;
  out.reserve(columns);
  for (std::string& array : arrays) {
    array += '}';
    out.emplace_back(std::string_view(array));
  }
  return out;
}

constexpr std::string_view kEventConflict =
    " ON CONFLICT (agent_id_hash, trace_id, thought_id, event_type, attempt_index, ts) DO NOTHING";

const std::string& event_insert_sql() {
  static const std::string sql = unnest_insert("vistrel.trace_events", kTraceEventInsertColumns, kEventColumnTypes) +
                                 std::string(kEventConflict) + std::string(kEventReturning);
  return sql;
}

// The event insert that stores each row with its extracted_features, so that
// a new row is written once: each row names by position (its last array) one
// of the batch's feature texts (the parameter after it), a thought's features
// thus travelling once for all its rows. Beside the rows it stored
// it returns, with a NULL event_id, each agent, trace and thought of the
// batch that already had rows: those rows still need the batch's features.
// Every part of the statement reads one snapshot, taken before the insert,
// so the rows it stores itself are not among them.
const std::string& event_insert_with_features_sql() {
  static const std::string sql = [] {
    std::string arrays;
    for (std::size_t c = 0; c < kEventColumnTypes.size(); ++c)
      arrays += fmt::format("${}::{}[], ", c + 1, kEventColumnTypes[c]);
    const std::size_t feature_index = kEventColumnTypes.size() + 1;
    arrays += fmt::format("${}::int4[]", feature_index);
    const std::string columns = fmt::format("{}", fmt::join(kTraceEventInsertColumns, ", "));
    return fmt::format(
        "WITH batch AS MATERIALIZED (SELECT {1}, (${4}::jsonb[])[feature_index] AS extracted_features FROM "
        "unnest({0}) AS b({1}, feature_index)), stored AS (INSERT INTO vistrel.trace_events ({1}, "
        "extracted_features) SELECT * FROM batch{2}{3}) SELECT * FROM stored UNION ALL SELECT "
        "k.agent_id_hash, k.trace_id, k.thought_id, NULL, NULL, NULL, NULL FROM (SELECT DISTINCT agent_id_hash, "
        "trace_id, thought_id FROM batch) k WHERE EXISTS (SELECT 1 FROM vistrel.trace_events e WHERE "
        "e.agent_id_hash = k.agent_id_hash AND e.trace_id = k.trace_id AND e.thought_id = k.thought_id)",
        arrays, columns, kEventConflict, kEventReturning, feature_index + 1);
  }();
  return sql;
}
const std::string& llm_call_insert_sql() {
  static const std::string sql = unnest_insert("vistrel.trace_llm_calls", kLlmCallColumns, kLlmCallColumnTypes);
  return sql;
}

// An agent, trace and thought, owning its texts.
using ThoughtKey = std::tuple<std::string, std::string, std::string>;

// The event rows in statements of at most kPgEventRowsPerStatement rows, on
// `c` inside the open transaction; the event_id of each row this call
// stored, none for the rows that were stored already. With `features`, each
// row goes in with the features of its agent, trace and thought, and
// `thoughts_stored_before` gets those of the batch that had rows already.
StoreResult<std::vector<std::optional<std::int64_t>>> insert_events(
    PgConnection& c, const std::vector<trace::TraceEventRow>& events,
    const detail::BatchFeatureTexts* features = nullptr, std::set<ThoughtKey>* thoughts_stored_before = nullptr) {
  std::vector<std::optional<std::int64_t>> stored_ids(events.size());
  const std::size_t columns = kTraceEventInsertColumns.size() + (features != nullptr ? 1 : 0);
  for (std::size_t first = 0; first < events.size(); first += kPgEventRowsPerStatement) {
    const std::size_t count = std::min(kPgEventRowsPerStatement, events.size() - first);
    std::vector<PgParam> params;
    params.reserve(count * columns);
    for (std::size_t i = first; i < first + count; ++i) {
      const trace::TraceEventRow& e = events[i];
      append_event_params(params, e);
      if (features == nullptr) continue;
      // A thought's features travel once; its rows name them by position.
      const auto index = features->index_of(e.agent_id_hash, e.trace_id, e.thought_id);
      params.push_back(index ? PgParam(static_cast<std::int64_t>(*index) + 1) : PgParam());
    }
    std::vector<PgParam> arrays = column_arrays(params, columns);
    if (features != nullptr) arrays.emplace_back(text_array(features->texts()));
    auto result = features != nullptr ? c.query_prepared("vistrel_ingest_trace_events_with_features",
                                                         event_insert_with_features_sql(), arrays)
                                      : c.query_prepared("vistrel_ingest_trace_events", event_insert_sql(), arrays);
    if (!result) return tl::unexpected(backend_error("insert trace_events", result.error().message()));
    // What came back, by dedup key: the instants and ids of the stored rows.
    std::multimap<std::string, std::pair<std::int64_t, std::int64_t>> stored;
    for (const PgRow& row : result->rows()) {
      if (row.is_null(6)) {
        auto agent = row.text(0), trace_id = row.text(1), thought = row.text(2);
        if (!agent || !trace_id || !thought || thoughts_stored_before == nullptr)
          return tl::unexpected(backend_error("insert trace_events", "unreadable RETURNING row"));
        thoughts_stored_before->emplace(std::move(*agent), std::move(*trace_id), std::move(*thought));
        continue;
      }
      auto agent = row.text(0), trace_id = row.text(1), thought = row.text(2), kind = row.text(3);
      auto attempt = row.int64(4), micros = row.int64(5), event_id = row.int64(6);
      if (!agent || !trace_id || !thought || !kind || !attempt || !micros || !event_id)
        return tl::unexpected(backend_error("insert trace_events", "unreadable RETURNING row"));
      stored.emplace(dedup_prefix(*agent, *trace_id, *thought, *kind, *attempt), std::pair{*micros, *event_id});
    }
    // Of rows sharing a key within the batch, the first one offered is the one stored.
    for (std::size_t i = first; i < first + count; ++i) {
      const trace::TraceEventRow& e = events[i];
      auto [lo, hi] = stored.equal_range(
          dedup_prefix(e.agent_id_hash, e.trace_id, e.thought_id, e.event_type.wire_name(), e.attempt_index));
      const std::int64_t micros = floor_micros(e.ts);
      for (auto it = lo; it != hi; ++it) {
        if (it->second.first == micros || it->second.first == micros + 1) {
          stored_ids[i] = it->second.second;
          stored.erase(it);
          break;
        }
      }
    }
  }
  return stored_ids;
}

// Each call with the event_id of its parent row.
using CallToStore = std::pair<const trace::LlmCallRow*, std::optional<std::int64_t>>;

StoreResult<std::uint64_t> insert_llm_calls(PgConnection& c, const std::vector<CallToStore>& calls) {
  std::uint64_t inserted = 0;
  for (std::size_t first = 0; first < calls.size(); first += kPgLlmCallRowsPerStatement) {
    const std::size_t count = std::min(kPgLlmCallRowsPerStatement, calls.size() - first);
    std::vector<PgParam> params;
    params.reserve(count * kLlmCallColumns.size());
    for (std::size_t i = first; i < first + count; ++i)
      append_llm_call_params(params, *calls[i].first, calls[i].second);
    auto n = c.query_prepared("vistrel_ingest_trace_llm_calls", llm_call_insert_sql(),
                              column_arrays(params, kLlmCallColumns.size()));
    if (!n) return tl::unexpected(backend_error("insert trace_llm_calls", n.error().message()));
    inserted += static_cast<std::uint64_t>(n->affected_rows());
  }
  return inserted;
}

// The attempt indexes the INT columns cannot hold, refused before any
// statement.
StoreResult<void> check_int_ranges(const ingest::TraceRows& rows) {
  for (const trace::TraceEventRow& e : rows.events) {
    if (e.attempt_index > kInt32Max)
      return tl::unexpected(StoreError(
          StoreError::Backend{fmt::format("attempt_index {} exceeds i32::MAX (postgres INT)", e.attempt_index)}));
  }
  for (const trace::LlmCallRow& call : rows.llm_calls) {
    if (call.parent_attempt_index > kInt32Max)
      return tl::unexpected(StoreError(
          StoreError::Backend{fmt::format("parent_attempt_index {} exceeds i32::MAX", call.parent_attempt_index)}));
    if (call.attempt_index > kInt32Max)
      return tl::unexpected(
          StoreError(StoreError::Backend{fmt::format("attempt_index {} exceeds i32::MAX", call.attempt_index)}));
  }
  return {};
}

// A batch's event rows, the LLM-call rows of its newly stored events and
// their trace_heads fold, inside the caller's transaction. With `features`,
// as insert_events; `event_ids`, when given, gets each event row's id.
StoreResult<ingest::StoredTraceBatch> insert_batch_rows(
    PgConnection& c, const ingest::TraceRows& rows, const detail::BatchFeatureTexts* features = nullptr,
    std::set<ThoughtKey>* thoughts_stored_before = nullptr,
    std::vector<std::optional<std::int64_t>>* event_ids_out = nullptr) {
  auto event_ids = insert_events(c, rows.events, features, thoughts_stored_before);
  if (!event_ids) return tl::unexpected(std::move(event_ids).error());
  ingest::StoredTraceBatch stored;
  std::vector<bool> fresh;
  fresh.reserve(event_ids->size());
  for (const auto& id : *event_ids) fresh.push_back(id.has_value());
  for (bool f : fresh) stored.events_inserted += f ? 1 : 0;
  stored.events_conflicted = rows.events.size() - stored.events_inserted;
  // Each call points at its own LLM_CALL event row, stored just now: reads
  // that filter calls by their event's agent or deployment join on it.
  std::vector<CallToStore> calls;
  for (std::size_t i : ingest::llm_calls_to_store(rows, fresh))
    calls.emplace_back(&rows.llm_calls[i], (*event_ids)[rows.llm_call_event[i]]);
  auto inserted = insert_llm_calls(c, calls);
  if (!inserted) return tl::unexpected(std::move(inserted).error());
  stored.llm_calls_inserted = *inserted;
  if (auto heads = record_trace_heads(c, *event_ids); !heads)
    return tl::unexpected(backend_error("insert trace_heads", heads.error().message()));
  if (event_ids_out != nullptr) *event_ids_out = std::move(*event_ids);
  return stored;
}

// Why a feature write-back failed, and whether the transaction is lost with
// it (the savepoint could not be set or left) or only the features are.
struct WriteBackFailure {
  StoreError error;
  bool fatal = false;
};

// The batch's features onto rows of its thoughts that it did not store now:
// rows of a thought stored before the batch (`stored_before`), rows the
// batch offered but found stored (a batch sent again, or a concurrent batch
// that stored the same rows first), and rows of a thought the batch has
// features of but no rows for. Rows holding these features already are
// left alone. Nothing runs when there are none, the usual case of a batch of
// new thoughts, whose rows went in with their features.
tl::expected<void, WriteBackFailure> write_back_features(PgConnection& c, const detail::BatchFeatureTexts& features,
                                                         const ingest::TraceRows& rows,
                                                         const std::vector<std::optional<std::int64_t>>& event_ids,
                                                         const std::set<ThoughtKey>& stored_before) {
  // The thoughts the insert could not tell about: those with a conflicted
  // row, and those without a row in the batch (the insert checked only the
  // thoughts of its rows).
  std::set<detail::BatchFeatureTexts::Key> conflicted, in_batch;
  for (std::size_t i = 0; i < rows.events.size(); ++i) {
    const trace::TraceEventRow& e = rows.events[i];
    in_batch.emplace(e.agent_id_hash, e.trace_id, e.thought_id);
    if (i < event_ids.size() && !event_ids[i]) conflicted.emplace(e.agent_id_hash, e.trace_id, e.thought_id);
  }
  std::vector<std::string> agents, traces, thoughts, texts;
  for (const auto& [key, record] : features.keys()) {
    const auto& [agent, trace_id, thought] = key;
    const bool before =
        stored_before.count(ThoughtKey{std::string(agent), std::string(trace_id), std::string(thought)}) > 0;
    if (!before && conflicted.count(key) == 0 && in_batch.count(key) > 0) continue;
    agents.emplace_back(agent);
    traces.emplace_back(trace_id);
    thoughts.emplace_back(thought);
    texts.push_back(features.texts()[record]);
  }
  if (agents.empty()) return {};
  auto failure = [](const PgError& e, bool fatal) {
    return tl::unexpected(WriteBackFailure{backend_error("update_features_batch", e.message()), fatal});
  };
  if (auto saved = c.execute_batch("SAVEPOINT feature_write_back"); !saved) return failure(saved.error(), true);
  const PgParam params[] = {PgParam(postgres_text_array_literal(agents)), PgParam(postgres_text_array_literal(traces)),
                            PgParam(postgres_text_array_literal(thoughts)),
                            PgParam(postgres_text_array_literal(texts))};
  auto written = c.query_prepared(
      "vistrel_ingest_feature_write_back",
      "UPDATE vistrel.trace_events AS t SET extracted_features = u.features FROM unnest($1::text[], $2::text[], "
      "$3::text[], $4::jsonb[]) AS u(agent_id_hash, trace_id, thought_id, features) WHERE t.agent_id_hash = "
      "u.agent_id_hash AND t.trace_id = u.trace_id AND t.thought_id = u.thought_id AND t.extracted_features IS "
      "DISTINCT FROM u.features",
      params);
  if (!written) {
    if (auto undone = c.execute_batch("ROLLBACK TO SAVEPOINT feature_write_back"); !undone)
      return failure(undone.error(), true);
    if (auto released = c.execute_batch("RELEASE SAVEPOINT feature_write_back"); !released)
      return failure(released.error(), true);
    return failure(written.error(), false);
  }
  if (auto released = c.execute_batch("RELEASE SAVEPOINT feature_write_back"); !released)
    return failure(released.error(), true);
  return {};
}

}  // namespace

namespace {

// The key rows of the ids in `key_ids_array` (a text[] literal) joined with
// their revocations, the earliest revocation kept per key.
StoreResult<ingest::SignerKeyRows> signer_key_rows(PgConnection& c, const std::string& key_ids_array) {
  static const std::string sql = fmt::format("{} WHERE k.key_id = ANY($1::text[])", kKeyRowsSql);
  const PgParam ids[] = {PgParam::text(key_ids_array)};
  auto result = c.query_prepared("vistrel_ingest_signer_keys", sql, ids);
  if (!result) return tl::unexpected(backend_error("lookup_public_key", result.error().message()));
  ingest::SignerKeyRows out;
  for (const PgRow& row : result->rows()) {
    auto joined = read_key_revocation(row);
    if (!joined) return tl::unexpected(backend_error("lookup_public_key", joined.error().message()));
    auto at = out.find(joined->key_id);
    if (at == out.end()) {
      auto pubkey = row.text("pubkey");
      if (!pubkey) return tl::unexpected(backend_error("lookup_public_key", pubkey.error().message()));
      auto identity_type = row.text("identity_type");
      if (!identity_type) return tl::unexpected(backend_error("lookup_public_key", identity_type.error().message()));
      auto identity_ref = row.text("identity_ref");
      if (!identity_ref) return tl::unexpected(backend_error("lookup_public_key", identity_ref.error().message()));
      at = out.try_emplace(joined->key_id,
                           ingest::SignerKeyRow{std::move(*pubkey), joined->valid_from, joined->valid_until,
                                                std::nullopt, std::move(*identity_type), std::move(*identity_ref)})
               .first;
    }
    detail::keep_earliest(at->second.revoked_from, joined->effective_at);
  }
  return out;
}

}  // namespace

common::Task<tl::expected<std::optional<ingest::SignerKeyRow>, StoreError>> PostgresIngestBackend::find_signer_key(
    std::string key_id) const {
  using Out = StoreResult<std::optional<ingest::SignerKeyRow>>;
  auto body = [ids = postgres_text_array_literal(std::vector<std::string>{key_id})](PgConnection& c) -> Out {
    auto rows = signer_key_rows(c, ids);
    if (!rows) return tl::unexpected(std::move(rows).error());
    if (rows->empty()) return std::optional<ingest::SignerKeyRow>();
    return std::optional<ingest::SignerKeyRow>(std::move(rows->begin()->second));
  };
  co_return co_await with_connection<std::optional<ingest::SignerKeyRow>>(*backend_, std::move(body));
}

common::Task<tl::expected<ingest::SignerKeyRows, StoreError>> PostgresIngestBackend::find_signer_keys(
    std::vector<std::string> key_ids) const {
  using Out = StoreResult<ingest::SignerKeyRows>;
  if (key_ids.empty()) co_return Out();
  auto body = [ids = postgres_text_array_literal(key_ids)](PgConnection& c) -> Out { return signer_key_rows(c, ids); };
  co_return co_await with_connection<ingest::SignerKeyRows>(*backend_, std::move(body));
}

common::Task<tl::expected<ingest::SignerKeySample, StoreError>> PostgresIngestBackend::sample_signer_keys(
    std::size_t limit, common::UtcTime now) const {
  using Out = StoreResult<ingest::SignerKeySample>;
  auto body = [limit, now](PgConnection& c) -> Out {
    const std::string sql = fmt::format("{} ORDER BY k.key_id", kKeyRowsSql);
    auto result = c.query(sql, {});
    if (!result) return tl::unexpected(backend_error("sample_public_keys", result.error().message()));
    std::vector<detail::KeyRevocationRow> rows;
    for (const PgRow& row : result->rows()) {
      auto joined = read_key_revocation(row);
      if (!joined) return tl::unexpected(backend_error("sample_public_keys", joined.error().message()));
      rows.push_back(std::move(*joined));
    }
    return detail::sample_in_force(rows, limit, now);
  };
  co_return co_await with_connection<ingest::SignerKeySample>(*backend_, std::move(body));
}

std::unique_ptr<ingest::WriteScopeAdmission> PostgresIngestBackend::begin_batch(std::string writer_key) const {
  return std::make_unique<PostgresCohortAdmission>(backend_, std::move(writer_key));
}

common::Task<tl::expected<ingest::StoredTraceBatch, StoreError>> PostgresIngestBackend::store_trace_batch(
    const ingest::TraceRows& rows) const {
  using Out = StoreResult<ingest::StoredTraceBatch>;
  if (auto refused = check_int_ranges(rows); !refused) co_return Out(tl::unexpect, std::move(refused).error());
  auto body = [&rows](PgConnection& c) -> Out {
    auto tx = c.begin();
    if (!tx) return tl::unexpected(backend_error("begin tx", tx.error().message()));
    auto stored = insert_batch_rows(c, rows);
    if (!stored) return tl::unexpected(std::move(stored).error());  // the guard rolls back
    if (auto committed = tx->commit(); !committed)
      return tl::unexpected(backend_error("commit", committed.error().message()));
    return *stored;
  };
  co_return co_await with_connection<ingest::StoredTraceBatch>(*backend_, std::move(body));
}

common::Task<tl::expected<ingest::StoredBatchWithFeatures, StoreError>>
PostgresIngestBackend::store_trace_batch_with_features(const ingest::TraceRows& rows,
                                                       std::vector<ingest::ExtractedFeatures> records) const {
  using Out = StoreResult<ingest::StoredBatchWithFeatures>;
  if (auto refused = check_int_ranges(rows); !refused) co_return Out(tl::unexpect, std::move(refused).error());
  const detail::BatchFeatureTexts features(records);
  auto body = [&rows, &features](PgConnection& c) -> Out {
    // One transaction, one commit: the rows go in with their features, and
    // rows of the same thoughts stored before (a batch sent again) get the
    // new features after them. That write-back runs under a savepoint of its
    // own: should it fail, only it is undone and the rows commit.
    auto tx = c.begin();
    if (!tx) return tl::unexpected(backend_error("begin tx", tx.error().message()));
    ingest::StoredBatchWithFeatures out;
    std::set<ThoughtKey> stored_before;
    std::vector<std::optional<std::int64_t>> event_ids;
    if (!rows.events.empty()) {
      auto stored = insert_batch_rows(c, rows, &features, &stored_before, &event_ids);
      if (!stored) return tl::unexpected(std::move(stored).error());
      out.stored = *stored;
    }
    if (auto failed = write_back_features(c, features, rows, event_ids, stored_before); !failed) {
      if (failed.error().fatal) return tl::unexpected(std::move(failed.error().error));
      out.features_error = std::move(failed.error().error);
    }
    if (auto committed = tx->commit(); !committed)
      return tl::unexpected(backend_error("commit", committed.error().message()));
    return out;
  };
  co_return co_await with_connection<ingest::StoredBatchWithFeatures>(*backend_, std::move(body));
}

common::Task<tl::expected<void, StoreError>> PostgresIngestBackend::update_features_batch(
    std::vector<ingest::ExtractedFeatures> records) const {
  using Out = StoreResult<void>;
  if (records.empty()) co_return Out();
  std::vector<std::string> agents, traces, thoughts, features;
  for (auto& r : records) {
    agents.push_back(std::move(r.agent_id_hash));
    traces.push_back(std::move(r.trace_id));
    thoughts.push_back(std::move(r.thought_id));
    features.push_back(r.features.to_json_text());
  }
  auto body = [params = std::vector<PgParam>{PgParam(postgres_text_array_literal(agents)),
                                             PgParam(postgres_text_array_literal(traces)),
                                             PgParam(postgres_text_array_literal(thoughts)),
                                             PgParam(postgres_text_array_literal(features))}](PgConnection& c) -> Out {
    auto ran = c.query_prepared(
        "vistrel_ingest_features",
        "UPDATE vistrel.trace_events AS t SET extracted_features = u.features FROM (SELECT "
        "UNNEST($1::text[]) AS agent_id_hash, UNNEST($2::text[]) AS trace_id, UNNEST($3::text[]) AS thought_id, "
        "UNNEST($4::text[]::jsonb[]) AS features) AS u WHERE t.agent_id_hash = u.agent_id_hash AND "
        "t.trace_id = u.trace_id AND t.thought_id = u.thought_id",
        params);
    if (!ran) return tl::unexpected(backend_error("update_features_batch", ran.error().message()));
    return Out();
  };
  co_return co_await with_connection<void>(*backend_, std::move(body));
}

namespace {

common::Task<StoreResult<void>> write_column(PostgresBackend& backend, std::string_view step, std::string_view sql,
                                             std::string json, std::string trace_id, std::string thought_id) {
  auto body = [step, sql, json = std::move(json), trace_id = std::move(trace_id),
               thought_id = std::move(thought_id)](PgConnection& c) -> StoreResult<void> {
    auto ran = c.execute(sql, {PgParam::jsonb(json), PgParam::text(trace_id), PgParam::text(thought_id)});
    if (!ran) return tl::unexpected(backend_error(step, ran.error().message()));
    return {};
  };
  co_return co_await with_connection<void>(backend, std::move(body));
}

}  // namespace

common::Task<tl::expected<void, StoreError>> PostgresIngestBackend::write_features(std::string trace_id,
                                                                                   std::string thought_id,
                                                                                   derived::Features features) const {
  co_return co_await write_column(
      *backend_, "write_features",
      "UPDATE vistrel.trace_events SET extracted_features = $1 WHERE trace_id = $2 AND thought_id = $3",
      features.to_json_text(), std::move(trace_id), std::move(thought_id));
}

common::Task<tl::expected<void, StoreError>> PostgresIngestBackend::write_classifications(
    std::string trace_id, std::string thought_id, scrub::Classifications classifications) const {
  co_return co_await write_column(
      *backend_, "write_classifications",
      "UPDATE vistrel.trace_events SET classifications = $1 WHERE trace_id = $2 AND thought_id = $3",
      scrub::classifications_to_json_text(classifications), std::move(trace_id), std::move(thought_id));
}

namespace {

// A call row carries no agent of its own (and rows stored before ingest set
// parent_event_id have none either), so a call is the erased owner's when its trace and thought hold the
// owner's event rows and nobody else's. Calls of a trace and thought shared
// with another owner cannot be told apart and stay, rather than erasing the
// other owner's calls with them.
constexpr std::string_view kPostgresDeleteErasedCallsSql =
    "DELETE FROM vistrel.trace_llm_calls lc WHERE EXISTS (SELECT 1 FROM vistrel.trace_events e WHERE e.trace_id = "
    "lc.trace_id AND e.thought_id = lc.thought_id AND e.agent_id_hash = $1 AND e.signing_key_id = $2) AND NOT "
    "EXISTS (SELECT 1 FROM vistrel.trace_events o WHERE o.trace_id = lc.trace_id AND o.thought_id = lc.thought_id "
    "AND (o.agent_id_hash IS DISTINCT FROM $1 OR o.signing_key_id IS DISTINCT FROM $2))";

}  // namespace

common::Task<tl::expected<DsarDeleteReport, StoreError>> PostgresIngestBackend::delete_traces_for_agent(
    std::string agent_id_hash, std::string signature_key_id, bool include_federation_key) const {
  using Out = StoreResult<DsarDeleteReport>;
  // One attempt: an erasure waits for no pool retry.
  auto lease = co_await backend_->pool().get();
  if (!lease) co_return Out(tl::unexpect, backend_error("pool", lease.error().message()));
  auto body = [agent = std::move(agent_id_hash), key = std::move(signature_key_id),
               include_federation_key](PgConnection& c) -> Out {
    auto fail = [](std::string_view step, const PgError& e) {
      return tl::unexpected(backend_error(step, e.message()));
    };
    auto tx = c.begin();
    if (!tx) return fail("begin tx", tx.error());
    DsarDeleteReport out;
    // Runs before the event rows go: the call rows are found through them.
    auto calls = c.execute(kPostgresDeleteErasedCallsSql, {PgParam::text(agent), PgParam::text(key)});
    if (!calls) return fail("delete trace_llm_calls", calls.error());
    out.trace_llm_calls_deleted = static_cast<std::uint64_t>(*calls);
    auto events = c.execute("DELETE FROM vistrel.trace_events WHERE agent_id_hash = $1 AND signing_key_id = $2",
                            {PgParam::text(agent), PgParam::text(key)});
    if (!events) return fail("delete trace_events", events.error());
    out.trace_events_deleted = static_cast<std::uint64_t>(*events);
    if (auto heads = refold_trace_heads_of_agent(c, agent); !heads) return fail("refold trace_heads", heads.error());
    if (include_federation_key) {
      auto keys = c.query(
          "SELECT key_id FROM vistrel.federation_keys WHERE identity_type = 'agent' AND identity_ref = $1 AND "
          "key_id = $2",
          {PgParam::text(agent), PgParam::text(key)});
      if (!keys) return fail("collect target_key_ids", keys.error());
      auto key_ids = first_texts(*keys);
      if (!key_ids) return fail("collect target_key_ids", key_ids.error());
      if (!key_ids->empty()) {
        const PgParam list(postgres_text_array_literal(*key_ids));
        const std::pair<std::string_view, std::string_view> steps[] = {
            {"delete federation_revocations",
             "DELETE FROM vistrel.federation_revocations WHERE revoked_key_id = ANY($1::text[]) OR "
             "revoking_key_id = ANY($1::text[]) OR scrub_key_id = ANY($1::text[])"},
            {"delete federation_attestations",
             "DELETE FROM vistrel.federation_attestations WHERE attesting_key_id = ANY($1::text[]) OR "
             "attested_key_id = ANY($1::text[]) OR scrub_key_id = ANY($1::text[])"},
            {"delete federation_keys", "DELETE FROM vistrel.federation_keys WHERE key_id = ANY($1::text[])"}};
        std::uint64_t* counts[] = {&out.federation_revocations_deleted, &out.federation_attestations_deleted,
                                   &out.federation_keys_deleted};
        for (std::size_t i = 0; i < 3; ++i) {
          auto n = c.execute(steps[i].second, {list});
          if (!n) return fail(steps[i].first, n.error());
          *counts[i] = static_cast<std::uint64_t>(*n);
        }
      }
    }
    if (auto committed = tx->commit(); !committed) return fail("commit dsar tx", committed.error());
    out.deleted_at = common::utc_now();
    return out;
  };
  co_return co_await lease->run(std::move(body));
}

}  // namespace daskor::store
