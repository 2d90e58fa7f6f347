#include "trace_row_senders.hpp"

#include <array>
#include <bit>
#include <cmath>

#include <fmt/format.h>

#include "common/json.hpp"
#include "daskor/store/reads/trace_rows.hpp"
#include "trace_writes/postgres_payload.hpp"

namespace daskor::store {

namespace trace_row_binds {

// The optional values of a row: NULL when absent.
struct Nullable {
  common::sql::RowBinder& b;
  void text(std::string_view column, const std::optional<std::string>& v) const {
    (void)(v ? b.bind_text(column, *v) : b.bind_null(column));
  }
  void int32(std::string_view column, const std::optional<std::int32_t>& v) const {
    (void)(v ? b.bind_int64(column, *v) : b.bind_null(column));
  }
};

}  // namespace trace_row_binds

// An event row has no record description of its own: the three audit
// columns come from its payload, and its enumerations bind as their wire
// words.
namespace {

// The row's values with `payload` as the payload column's text.
void bind_event_row_with(common::sql::RowBinder& b, const trace::TraceEventRow& e, std::string_view payload) {
  const AuditColumns audit = audit_columns_of(e);
  const trace_row_binds::Nullable bind{b};
  (void)b.bind_text("trace_id", e.trace_id);
  (void)b.bind_text("thought_id", e.thought_id);
  bind.text("task_id", e.task_id);
  bind.text("step_point", e.step_point);
  (void)b.bind_text("event_type", e.event_type.wire_name());
  (void)b.bind_int64("attempt_index", e.attempt_index);
  (void)b.bind_time("ts", e.ts);
  bind.text("agent_name", e.agent_name);
  (void)b.bind_text("agent_id_hash", e.agent_id_hash);
  bind.text("cognitive_state", e.cognitive_state);
  (void)b.bind_text("trace_level", trace::as_str(e.trace_level));
  (void)b.bind_json("payload", payload);
  bind.int32("cost_llm_calls", e.cost_llm_calls);
  bind.int32("cost_tokens", e.cost_tokens);
  (void)(e.cost_usd ? b.bind_double("cost_usd", *e.cost_usd) : b.bind_null("cost_usd"));
  (void)b.bind_text("signature", e.signature);
  (void)b.bind_text("signing_key_id", e.signing_key_id);
  (void)b.bind_bool("signature_verified", e.signature_verified);
  (void)b.bind_text("schema_version", e.schema_version);
  (void)b.bind_bool("pii_scrubbed", e.pii_scrubbed);
  (void)(audit.audit_sequence_number ? b.bind_int64("audit_sequence_number", *audit.audit_sequence_number)
                                     : b.bind_null("audit_sequence_number"));
  bind.text("audit_entry_hash", audit.audit_entry_hash);
  bind.text("audit_signature", audit.audit_signature);
  bind.text("original_content_hash", e.original_content_hash);
  bind.text("scrub_signature", e.scrub_signature);
  bind.text("scrub_key_id", e.scrub_key_id);
  (void)(e.scrub_timestamp ? b.bind_time("scrub_timestamp", *e.scrub_timestamp) : b.bind_null("scrub_timestamp"));
  bind.text("agent_role", e.agent_role);
  bind.text("agent_template", e.agent_template);
  bind.text("deployment_domain", e.deployment_domain);
  bind.text("deployment_type", e.deployment_type);
  bind.text("deployment_region", e.deployment_region);
  bind.text("deployment_trust_mode", e.deployment_trust_mode);
  (void)b.bind_text("verification_source", trace::as_str(e.verification_source));
  (void)b.bind_text("cohort_scope", e.cohort_scope);
  bind.text("cohort_target_id", e.cohort_target_id);
}

}  // namespace

void bind_trace_event_row(common::sql::RowBinder& b, const trace::TraceEventRow& e) {
  bind_event_row_with(b, e, common::json::to_string(common::json::Value(e.payload)));
}

// The call row's record description has no column form for its event
// kind, so it binds here.
void bind_llm_call_row(common::sql::RowBinder& b, const trace::LlmCallRow& r,
                       std::optional<std::int64_t> parent_event_id) {
  const trace_row_binds::Nullable bind{b};
  (void)b.bind_text("trace_id", r.trace_id);
  (void)b.bind_text("thought_id", r.thought_id);
  bind.text("task_id", r.task_id);
  (void)(parent_event_id ? b.bind_int64("parent_event_id", *parent_event_id) : b.bind_null("parent_event_id"));
  (void)b.bind_text("parent_event_type", r.parent_event_type.wire_name());
  (void)b.bind_int64("parent_attempt_index", r.parent_attempt_index);
  (void)b.bind_int64("attempt_index", r.attempt_index);
  (void)b.bind_time("ts", r.ts);
  (void)b.bind_double("duration_ms", r.duration_ms);
  (void)b.bind_text("handler_name", r.handler_name);
  (void)b.bind_text("service_name", r.service_name);
  bind.text("model", r.model);
  bind.text("base_url", r.base_url);
  bind.text("response_model", r.response_model);
  bind.int32("prompt_tokens", r.prompt_tokens);
  bind.int32("completion_tokens", r.completion_tokens);
  bind.int32("prompt_bytes", r.prompt_bytes);
  bind.int32("completion_bytes", r.completion_bytes);
  (void)(r.cost_usd ? b.bind_double("cost_usd", *r.cost_usd) : b.bind_null("cost_usd"));
  (void)b.bind_text("status", derived::as_str(r.status));
  bind.text("error_class", r.error_class);
  bind.int32("attempt_count", r.attempt_count);
  bind.int32("retry_count", r.retry_count);
  bind.text("prompt_hash", r.prompt_hash);
  bind.text("prompt", r.prompt);
  bind.text("response_text", r.response_text);
}

namespace trace_row_senders {

namespace {
namespace senders {

using common::sql::RowBinder;
using common::sql::RowResult;

void bind_call(RowBinder& b, const CallToStore& c) { bind_llm_call_row(b, *c.call, c.parent_event_id); }

// The dedup key: a row already stored (or met earlier in the statement) is
// skipped.
constexpr std::string_view kEventConflict =
    " ON CONFLICT (agent_id_hash, trace_id, thought_id, event_type, attempt_index, ts) DO NOTHING";

// ---------------------------------------------------------------------------
// SQLite: multi-row VALUES lists.

// "(?, ?, ?), (?, ?, ?)" for `rows` rows of `columns` values: anonymous
// placeholders number themselves, which keeps the text short.
std::string value_rows(std::size_t columns, std::size_t rows) {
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

// Statement texts by row count (a power of two up to kSqliteRowsPerInsert),
// built once.
using TextsByRows = std::array<std::string, std::bit_width(kSqliteRowsPerInsert)>;
template <class Make>
TextsByRows texts_by_rows(Make make) {
  TextsByRows out;
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = make(std::size_t{1} << i);
  return out;
}

class SqliteValueLists final : public RowSender {
 public:
  std::size_t rows_in_next(std::size_t remaining) const override {
    return remaining >= kSqliteRowsPerInsert ? kSqliteRowsPerInsert : std::bit_floor(remaining);
  }

  // One text whether or not the batch has features: a row without them binds
  // NULL.
  const std::string& event_sql(std::size_t rows, bool) const override {
    static const TextsByRows texts = texts_by_rows([](std::size_t n) {
      return fmt::format(
          "INSERT INTO trace_events ({}, extracted_features) VALUES {}{} RETURNING event_id, agent_id_hash, trace_id, "
          "thought_id, event_type, attempt_index, ts AS ts_key",
          fmt::join(kTraceEventInsertColumns, ", "), value_rows(kTraceEventInsertColumns.size() + 1, n),
          kEventConflict);
    });
    return texts[std::bit_width(rows) - 1];
  }
  db::SqlValues event_values(std::span<const trace::TraceEventRow> rows,
                             const detail::BatchFeatureTexts* features) const override {
    db::SqlValues values;
    for (const trace::TraceEventRow& e : rows) {
      bind_trace_event_row(values, e);
      const std::string* text = features == nullptr ? nullptr : features->of(e.agent_id_hash, e.trace_id, e.thought_id);
      (void)(text == nullptr ? values.bind_null("extracted_features") : values.bind_text("extracted_features", *text));
    }
    return values;
  }
  // SQLite keeps the text it was given.
  bool same_instant(std::string_view ts_key, const common::UtcTime& ts) const override {
    return ts_key == db::sqlite_timestamp_text(ts);
  }

  const std::string& call_sql(std::size_t rows) const override {
    static const TextsByRows texts = texts_by_rows([](std::size_t n) {
      return fmt::format("INSERT INTO trace_llm_calls ({}) VALUES {}", fmt::join(kLlmCallColumns, ", "),
                         value_rows(kLlmCallColumns.size(), n));
    });
    return texts[std::bit_width(rows) - 1];
  }
  db::SqlValues call_values(std::span<const CallToStore> calls) const override {
    db::SqlValues values;
    for (const CallToStore& c : calls) bind_call(values, c);
    return values;
  }
};

// ---------------------------------------------------------------------------
// PostgreSQL: one array per column through unnest.

// clang-format off
// The element type of each event column, in kTraceEventInsertColumns order.
constexpr std::array<std::string_view, 36> kEventColumnTypes = {
    "text", "text", "text", "text", "text", "int4", "timestamptz", "text", "text",  // trace_id .. cognitive_state
    "text", "text", "jsonb", "int4", "int4", "float8", "text", "text", "bool",     // .. signature_verified
    "text", "bool", "int8", "text", "text", "text", "text", "text", "timestamptz", // .. scrub_timestamp
    "text", "text", "text", "text", "text", "text", "text", "text", "text"};       // agent_role .. cohort_target_id
static_assert(kEventColumnTypes.size() == kTraceEventInsertColumns.size());

// PostgreSQL's event columns: the portable ones and the payload's own text
// beside its jsonb document (postgres_payload.hpp).
constexpr std::array<std::string_view, 37> kPgEventColumns = [] {
  std::array<std::string_view, 37> out{};
  for (std::size_t i = 0; i < kTraceEventInsertColumns.size(); ++i) out[i] = kTraceEventInsertColumns[i];
  out.back() = "payload_text";
  return out;
}();
constexpr std::array<std::string_view, 37> kPgEventColumnTypes = [] {
  std::array<std::string_view, 37> out{};
  for (std::size_t i = 0; i < kEventColumnTypes.size(); ++i) out[i] = kEventColumnTypes[i];
  out.back() = "text";
  return out;
}();

// The element type of each call column, in kLlmCallColumns order.
constexpr std::array<std::string_view, 26> kLlmCallColumnTypes = {
    "text", "text", "text", "int8", "text", "int4", "int4", "timestamptz", "float8",  // .. duration_ms
    "text", "text", "text", "text", "text", "int4", "int4", "int4", "int4",           // .. completion_bytes
    "float8", "text", "text", "int4", "int4", "text", "text", "text"};                // cost_usd .. response_text
// clang-format on
static_assert(kLlmCallColumnTypes.size() == kLlmCallColumns.size());

// Rows bound one value at a time turned into one array literal per column:
// each value as PostgreSQL reads its text form, quoted, NULL unquoted. The
// statement's casts give the types. After the first row each array is sized
// for the rest, so that the large ones (payloads, features) are not copied
// over and over while a transaction stands open.
class ColumnArrays final : public RowBinder {
 public:
  ColumnArrays(std::size_t columns, std::size_t rows) : arrays_(columns, std::string(1, '{')), rows_(rows) {}

  RowResult<void> bind_null(std::string_view) override { return put_raw("NULL"); }
  RowResult<void> bind_int64(std::string_view, std::int64_t v) override { return put_raw(std::to_string(v)); }
  RowResult<void> bind_double(std::string_view, double v) override {
    if (std::isnan(v)) return put_raw("NaN");
    if (std::isinf(v)) return put_raw(v > 0 ? "Infinity" : "-Infinity");
    return put_raw(fmt::format("{}", v));
  }
  RowResult<void> bind_text(std::string_view, std::string_view v) override { return put_quoted(v); }
  RowResult<void> bind_blob(std::string_view, std::span<const std::uint8_t> v) override {
    std::string hex = "\\x";
    for (std::uint8_t byte : v) hex += fmt::format("{:02x}", byte);
    return put_quoted(hex);
  }
  RowResult<void> bind_bool(std::string_view, bool v) override { return put_raw(v ? "true" : "false"); }
  RowResult<void> bind_time(std::string_view, const common::UtcTime& v) override {
    return put_raw(common::format_rfc3339(v));
  }

  // The arrays as the statement's values, in column order.
  db::SqlValues take() {
    db::SqlValues values;
    for (std::string& array : arrays_) {
      array += '}';
      values.text(std::move(array));
    }
    return values;
  }

 private:
  std::string& next() {
    std::string& array = arrays_[bound_ % arrays_.size()];
    if (bound_ >= arrays_.size()) array += ',';
    if (++bound_ == arrays_.size() && rows_ > 1)
      for (std::string& a : arrays_) a.reserve(a.size() * rows_ + a.size() / 4 + 16);
    return array;
  }
  RowResult<void> put_raw(std::string_view v) {
    next().append(v);
    return {};
  }
  RowResult<void> put_quoted(std::string_view value) {
    std::string& array = next();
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
    return {};
  }

  std::vector<std::string> arrays_;
  std::size_t rows_;
  std::size_t bound_ = 0;
};

// "$1::t1[], ..., $n::tn[]".
template <std::size_t N>
std::string typed_arrays(const std::array<std::string_view, N>& types) {
  std::string out;
  for (std::size_t c = 0; c < N; ++c) out += fmt::format("{}${}::{}[]", c == 0 ? "" : ", ", c + 1, types[c]);
  return out;
}

// The stored row's dedup key, its instant in whole microseconds (what the
// column keeps) and its event_id.
constexpr std::string_view kPgEventReturning =
    " RETURNING agent_id_hash, trace_id, thought_id, event_type, attempt_index, "
    "((EXTRACT(EPOCH FROM ts) * 1000000)::BIGINT)::text AS ts_key, event_id";

class PostgresColumnArrays final : public RowSender {
 public:
  std::size_t rows_in_next(std::size_t remaining) const override { return std::min(kPgRowsPerStatement, remaining); }

  const std::string& event_sql(std::size_t, bool with_features) const override {
    static const std::string plain = fmt::format("INSERT INTO vistrel.trace_events ({}) SELECT * FROM unnest({}){}{}",
                                                 fmt::join(kPgEventColumns, ", "), typed_arrays(kPgEventColumnTypes),
                                                 kEventConflict, kPgEventReturning);
    // Each row names by position (its last array) one of the batch's feature
    // texts (the parameter after it), a thought's features thus travelling
    // once for all its rows. Every part of the statement reads one snapshot,
    // taken before the insert, so the rows it stores itself are not among
    // those reported as stored before.
    static const std::string featured = [] {
      const std::size_t feature_index = kPgEventColumnTypes.size() + 1;
      const std::string columns = fmt::format("{}", fmt::join(kPgEventColumns, ", "));
      return fmt::format(
          "WITH batch AS MATERIALIZED (SELECT {1}, (${4}::json[])[feature_index] AS extracted_features FROM "
          "unnest({0}, ${5}::int4[]) AS b({1}, feature_index)), stored AS (INSERT INTO vistrel.trace_events ({1}, "
          "extracted_features) SELECT * FROM batch{2}{3}) SELECT * FROM stored UNION ALL SELECT "
          "k.agent_id_hash, k.trace_id, k.thought_id, NULL, NULL, NULL, NULL FROM (SELECT DISTINCT agent_id_hash, "
          "trace_id, thought_id FROM batch) k WHERE EXISTS (SELECT 1 FROM vistrel.trace_events e WHERE "
          "e.agent_id_hash = k.agent_id_hash AND e.trace_id = k.trace_id AND e.thought_id = k.thought_id)",
          typed_arrays(kPgEventColumnTypes), columns, kEventConflict, kPgEventReturning, feature_index + 1,
          feature_index);
    }();
    return with_features ? featured : plain;
  }
  db::SqlValues event_values(std::span<const trace::TraceEventRow> rows,
                             const detail::BatchFeatureTexts* features) const override {
    ColumnArrays arrays(kPgEventColumnTypes.size() + (features != nullptr ? 1 : 0), rows.size());
    for (const trace::TraceEventRow& e : rows) {
      const PostgresPayload payload = postgres_payload(e.payload);
      bind_event_row_with(arrays, e, payload.document);
      (void)(payload.exact ? arrays.bind_text("payload_text", *payload.exact) : arrays.bind_null("payload_text"));
      if (features == nullptr) continue;
      const auto index = features->index_of(e.agent_id_hash, e.trace_id, e.thought_id);
      (void)(index ? arrays.bind_int64("feature_index", static_cast<std::int64_t>(*index) + 1)
                   : arrays.bind_null("feature_index"));
    }
    db::SqlValues values = arrays.take();
    if (features != nullptr) values.text_list(features->texts());
    return values;
  }
  // The instant in microseconds as PostgreSQL keeps it, give or take the
  // rounding of the last digit.
  bool same_instant(std::string_view ts_key, const common::UtcTime& ts) const override {
    const std::int64_t micros = ts.unix_seconds() * 1'000'000 + static_cast<std::int64_t>(ts.subsec_nanos() / 1000);
    return ts_key == std::to_string(micros) || ts_key == std::to_string(micros + 1);
  }

  const std::string& call_sql(std::size_t) const override {
    static const std::string sql = fmt::format("INSERT INTO vistrel.trace_llm_calls ({}) SELECT * FROM unnest({})",
                                               fmt::join(kLlmCallColumns, ", "), typed_arrays(kLlmCallColumnTypes));
    return sql;
  }
  db::SqlValues call_values(std::span<const CallToStore> calls) const override {
    ColumnArrays arrays(kLlmCallColumnTypes.size(), calls.size());
    for (const CallToStore& c : calls) bind_call(arrays, c);
    return arrays.take();
  }
};

}  // namespace senders
}  // namespace

const RowSender& row_sender(db::SqlDialect dialect) {
  static const senders::SqliteValueLists sqlite;
  static const senders::PostgresColumnArrays postgres;
  if (dialect == db::SqlDialect::postgres) return postgres;
  return sqlite;
}

}  // namespace trace_row_senders

}  // namespace daskor::store
