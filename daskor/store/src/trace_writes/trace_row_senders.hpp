// How each dialect sends a batch's event and LLM-call rows: the one place
// where the trace writes differ in strategy rather than in wording.
//
// SQLite takes multi-row VALUES lists (kSqliteRowsPerInsert rows, then
// powers of two of the rest, so a few statement texts serve every size);
// PostgreSQL takes one array per column through unnest, so the statement's
// text and plan stay the same whatever the number of rows (a VALUES list of
// one parameter per value costs the server a parse and plan of every value).
//
// Both insert each event row with its thought's features and skip a row the
// dedup index holds already, returning each stored row's dedup key, instant
// and event_id. With features, PostgreSQL also returns (with a NULL
// event_id) each agent, trace and thought of the batch that had rows before
// the statement: those rows still need the batch's features.
//
// Statement texts are built once; a sender holds no state. Safe from any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/time.hpp"
#include "daskor/db/db.hpp"
#include "daskor/store/trace_writes/trace_writes.hpp"
#include "daskor/trace/event_row.hpp"
#include "daskor/trace/llm_call_row.hpp"
#include "trace_write_common.hpp"

namespace daskor::store::trace_row_senders {

// A call row with the event_id of the event row stored for it.
struct CallToStore {
  const trace::LlmCallRow* call = nullptr;
  std::optional<std::int64_t> parent_event_id;
};

// The columns the event insert returns (by these names): agent_id_hash,
// trace_id, thought_id, event_type, attempt_index, ts_key (the stored instant
// as text: SQLite's stored text, PostgreSQL's microseconds) and event_id.
class RowSender {
 public:
  virtual ~RowSender() = default;

  // How many of `remaining` rows the next statement takes.
  virtual std::size_t rows_in_next(std::size_t remaining) const = 0;

  // The event insert of `rows` rows and its values. `features`, when given,
  // holds the text each row's thought gets (none for rows without one).
  virtual const std::string& event_sql(std::size_t rows, bool with_features) const = 0;
  virtual db::SqlValues event_values(std::span<const trace::TraceEventRow> rows,
                                     const detail::BatchFeatureTexts* features) const = 0;
  // Whether the returned instant `ts_key` is that of a row offered at `ts`.
  virtual bool same_instant(std::string_view ts_key, const common::UtcTime& ts) const = 0;

  virtual const std::string& call_sql(std::size_t rows) const = 0;
  virtual db::SqlValues call_values(std::span<const CallToStore> calls) const = 0;
};

const RowSender& row_sender(db::SqlDialect dialect);

}  // namespace daskor::store::trace_row_senders
