// The WHERE texts with which trace, LLM-call and statistics reads narrow
// trace_events and trace_llm_calls, for either dialect.
//
//   SqlClause where = trace_filter_clause(filter);
//   // where.text: "WHERE agent_name = $1 AND ts >= $2 ..." (or ""), where.values: their values
//   SqlValues values;
//   add_filter_values(values, db.dialect(), where.values);
//   db.query_list<T>(fmt::format("SELECT ... FROM vistrel.trace_events {} ...", where.text), values, map);
//
// The texts are portable (a Db runs them on either dialect); only the values
// take each dialect's form, through add_filter_values.
//
// The text holds only fixed fragments, fixed column names and placeholder
// numbers; every filter value travels in `values`, in placeholder order, and
// never changes what the statement does. A placeholder's number is its
// value's position in the statement's whole value list, so a read that adds
// conditions after a clause numbers on from values.size() + 1.
//
// Pure functions over their arguments; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "common/time.hpp"
#include "daskor/db/db.hpp"
#include "daskor/db/sql_dialect.hpp"
#include "daskor/directory/caller_scope.hpp"
#include "daskor/groups/membership_revocation.hpp"
#include "daskor/read/llm_call_query.hpp"
#include "daskor/read/time_window.hpp"
#include "daskor/read/trace_query.hpp"

namespace daskor::store {

// A value a clause binds. Each backend binds it in its own column form:
// SQLite binds a flag as 0 / 1 and an instant as the store's timestamp text;
// PostgreSQL binds a boolean and a timestamp with time zone.
using FilterValue = std::variant<std::string, bool, common::UtcTime>;

struct SqlClause {
  std::string text;  // "" or "WHERE ..." (or a bare predicate where said)
  std::vector<FilterValue> values;

  friend bool operator==(const SqlClause&, const SqlClause&) = default;
};

// "WHERE " and the present fields' conditions joined by " AND ", in this
// order: ts >= since, ts < until, agent_id_hash, agent_name,
// deployment_domain, deployment_type, trace_level (its word), signature_verified,
// schema_version, cognitive_state. Empty text and no values when no field is
// present.
SqlClause trace_filter_clause(const read::TraceFilter& filter);

// The LLM-call filter over trace_llm_calls aliased lc. `join` joins the
// calling event (trace_events aliased e) and is given only when a condition
// is on the event (agent_id_hash, agent_name, deployment_domain): a call
// without such an event then matches none of them. Conditions in this order:
// lc.ts >= since, lc.ts < until, e.agent_id_hash, e.agent_name,
// e.deployment_domain, lc.model, lc.status (its word), lc.trace_id,
// lc.thought_id.
struct LlmCallClause {
  std::string join;   // "" or "JOIN vistrel.trace_events e ON ..."
  std::string where;  // "" or "WHERE ..."
  std::vector<FilterValue> values;

  friend bool operator==(const LlmCallClause&, const LlmCallClause&) = default;
};
LlmCallClause llm_call_filter_clause(const read::LlmCallFilter& filter);

// A predicate over a group of trace_events rows (for HAVING): true when the
// group's MAX(task_id) is of one of `classes`, "((P1) OR (P2) ...)" in list
// order. `classes` must not be empty (a read with no class adds no
// predicate). A task id of more than one class (qa_wakeup_1: qa_eval and
// wakeup_ritual) satisfies each of their predicates.
std::string or_join(std::span<const read::TaskClass> classes, db::SqlDialect dialect);

// Whether the caller's occurrence was revoked at `at`: one of the identity's
// occurrence revocations names `occurrence_key_id` (byte for byte) and takes
// effect at or before `at`. Caller-scope resolution asks before it builds a
// scope.
bool occurrence_revoked_as_of(std::span<const groups::IdentityOccurrenceRevocation> revocations,
                              std::string_view occurrence_key_id, const common::UtcTime& at);

// The text a SQLite clause compares a stored timestamp with, for a window
// bound. The store writes timestamps in one fixed-width text form
// ("YYYY-MM-DDTHH:MM:SS.fffZ"), whose text order is time order, and compares
// them as text. The bound is rounded up to the next whole millisecond (the
// stored instants are whole milliseconds, so "ts >= since" and "ts < until"
// select what the instants would) and written without its "Z", which every
// stored text of that millisecond extends, so that a finer stored text of
// that millisecond ("...fff123Z") also falls on the right side.
std::string sqlite_bound_text(const common::UtcTime& t);

// The clause values added to a statement's values as `dialect` compares
// them: SQLite's instants as sqlite_bound_text, PostgreSQL's as timestamptz;
// texts and flags as themselves.
void add_filter_values(db::SqlValues& values, db::SqlDialect dialect, std::span<const FilterValue> filter);

}  // namespace daskor::store
