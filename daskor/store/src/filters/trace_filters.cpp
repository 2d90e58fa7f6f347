/*
 * Turns trace and LLM call filters into WHERE text with numbered placeholders plus a list of
 * values in the same order, which add_filter_values later binds. Task classes become pattern tests
 * written for each SQL dialect, with no bound values. Two further helpers decide whether an
 * occurrence was revoked at a given instant and write a time bound as text for SQLite.
 */
#include "daskor/store/filters/trace_filters.hpp"

#include <utility>

#include <fmt/format.h>

#include "common/overloaded.hpp"

namespace daskor::store {

namespace {

// Collects conditions and their values; each condition's placeholder is its
// value's position in the list.
class ConditionList {
 public:
  // The value goes in first, so the list's size is already its number: the first condition gets
  // $1.
  void add(std::string_view lhs, std::string_view op, FilterValue value) {
    values_.push_back(std::move(value));
    conditions_.push_back(fmt::format("{} {} ${}", lhs, op, values_.size()));
  }
  // Tests whether the field is present, not its value, so a flag set to false still adds a
  // condition.
  template <class T>
  void add_if(const std::optional<T>& field, std::string_view column) {
    if (field) add(column, "=", FilterValue(*field));
  }
  // The window is half-open: a row at since is in and a row at until is out, so adjoining windows
  // share no row.
  void add_window(const std::optional<read::TimeWindow>& window, std::string_view column) {
    if (!window) return;
    add(column, ">=", window->since);
    add(column, "<", window->until);
  }

  std::string where_text() const {
    if (conditions_.empty()) return {};
    return fmt::format("WHERE {}", fmt::join(conditions_, " AND "));
  }
  // Empties the list, so this is the last call on it.
  std::vector<FilterValue> take_values() { return std::move(values_); }

 private:
  std::vector<std::string> conditions_;
  std::vector<FilterValue> values_;
};

}  // namespace

SqlClause trace_filter_clause(const read::TraceFilter& filter) {
  ConditionList list;
  list.add_window(filter.time_window, "ts");
  list.add_if(filter.agent_id_hash, "agent_id_hash");
  list.add_if(filter.agent_name, "agent_name");
  list.add_if(filter.deployment_domain, "deployment_domain");
  list.add_if(filter.deployment_type, "deployment_type");
  if (filter.trace_level) list.add("trace_level", "=", std::string(trace::as_str(*filter.trace_level)));
  list.add_if(filter.signature_verified, "signature_verified");
  list.add_if(filter.schema_version, "schema_version");
  list.add_if(filter.cognitive_state, "cognitive_state");
  return SqlClause{list.where_text(), list.take_values()};
}

LlmCallClause llm_call_filter_clause(const read::LlmCallFilter& filter) {
  ConditionList list;
  list.add_window(filter.time_window, "lc.ts");
  list.add_if(filter.agent_id_hash, "e.agent_id_hash");
  list.add_if(filter.agent_name, "e.agent_name");
  list.add_if(filter.deployment_domain, "e.deployment_domain");
  list.add_if(filter.model, "lc.model");
  if (filter.status) list.add("lc.status", "=", std::string(derived::as_str(*filter.status)));
  list.add_if(filter.trace_id, "lc.trace_id");
  list.add_if(filter.thought_id, "lc.thought_id");
  LlmCallClause out;
  // The e. columns above exist only through this join, so needs_owning_event() has to be true
  // whenever one of those fields is set.
  if (filter.needs_owning_event()) {
    out.join = "JOIN vistrel.trace_events e ON e.trace_id = lc.trace_id AND e.event_id = lc.parent_event_id";
  }
  out.where = list.where_text();
  out.values = list.take_values();
  return out;
}

namespace {

// The task-class tests over one text expression. SQLite needs the escape
// character named and spells the substring test instr(); PostgreSQL's LIKE
// escapes with a backslash by default and spells it POSITION().
class TaskIdTests {
 public:
  // Keeps a view of expr, whose text must outlive this object.
  TaskIdTests(db::SqlDialect dialect, std::string_view expr) : dialect_(dialect), expr_(expr) {}

  std::string like(std::string_view pattern, bool negated = false) const {
    // A bare underscore in LIKE matches any one character, so literal ones are escaped. The ESCAPE
    // clause is added just for patterns that hold a backslash; qa-eval% needs none.
    const bool escapes = pattern.find('\\') != std::string_view::npos;
    const char* escape = (escapes && dialect_ == db::SqlDialect::sqlite) ? " ESCAPE '\\'" : "";
    return fmt::format("{} {}LIKE '{}'{}", expr_, negated ? "NOT " : "", pattern, escape);
  }
  // Both functions give a position counted from 1, or 0 when the text is absent, so = asks for
  // absence and > for presence.
  std::string contains_wakeup(std::string_view op) const {
    if (dialect_ == db::SqlDialect::sqlite) return fmt::format("instr({}, 'wakeup') {} 0", expr_, op);
    return fmt::format("POSITION('wakeup' IN {}) {} 0", expr_, op);
  }

  // The text comes without outer parentheses and may hold a bare OR, so whoever combines it must
  // wrap it.
  std::string predicate(read::TaskClass c) const {
    using read::TaskClass;
    switch (c) {
      case TaskClass::qa_eval: return fmt::format("{} OR {}", like(R"(qa\_%)"), like("qa-eval%"));
      // An id such as discord_wakeup_1 fails here on the substring and counts as wakeup_ritual
      // instead.
      case TaskClass::discord: return fmt::format("{} AND {}", like(R"(discord\_%)"), contains_wakeup("="));
      case TaskClass::real_user_discord: return like(R"(real\_user\_discord\_%)");
      case TaskClass::real_user_cli: return like(R"(real\_user\_cli\_%)");
      case TaskClass::real_user_api: return like(R"(real\_user\_api\_%)");
      case TaskClass::wakeup_ritual:
        // The prefix test leaves real_user_cli_wakeup to real_user_cli.
        return fmt::format("{} AND {}", contains_wakeup(">"), like(R"(real\_user\_%)", true));
      // Negates the prefixes and the substring used above, so real_user_sms_1 lands here.
      case TaskClass::other:
        return fmt::format("{} IS NOT NULL AND {} AND {} AND {} AND {} AND {} AND {} AND {}", expr_,
                           like(R"(qa\_%)", true), like("qa-eval%", true), like(R"(real\_user\_discord\_%)", true),
                           like(R"(real\_user\_cli\_%)", true), like(R"(real\_user\_api\_%)", true),
                           like(R"(discord\_%)", true), contains_wakeup("="));
    }
    // Reached by a value outside the enumeration; it matches no row.
    return "1=0";
  }

 private:
  db::SqlDialect dialect_;
  std::string_view expr_;
};

}  // namespace

std::string or_join(std::span<const read::TaskClass> classes, db::SqlDialect dialect) {
  // MAX is an aggregate, so the result belongs in a HAVING clause or another place that allows
  // aggregates.
  const TaskIdTests tests(dialect, "MAX(task_id)");
  std::vector<std::string> parts;
  parts.reserve(classes.size());
  for (const read::TaskClass c : classes) parts.push_back(fmt::format("({})", tests.predicate(c)));
  // classes must not be empty, as the join would then leave just ().
  return fmt::format("({})", fmt::join(parts, " OR "));
}

// A revocation that takes effect exactly at the given instant already counts.
bool occurrence_revoked_as_of(std::span<const groups::IdentityOccurrenceRevocation> revocations,
                              std::string_view occurrence_key_id, const common::UtcTime& at) {
  for (const groups::IdentityOccurrenceRevocation& r : revocations)
    if (r.occurrence_key_id == occurrence_key_id && r.effective_at <= at) return true;
  return false;
}

// Rounds up to a whole millisecond: 5.0004 s becomes 5.001 s. For times held in whole milliseconds
// neither >= nor < changes its answer. Rounding down to 5.000 would let a row at 5.000 pass >=
// although it lies before the bound.
std::string sqlite_bound_text(const common::UtcTime& t) {
  constexpr std::uint32_t kMilli = 1'000'000;
  common::UtcTime bound = t;
  if (const std::uint32_t rest = t.subsec_nanos() % kMilli; rest != 0) {
    // Only the last representable millisecond has no next one.
    if (auto up = t.plus(std::chrono::nanoseconds(kMilli - rest))) bound = *up;
  }
  std::string text = db::sqlite_timestamp_text(bound);
  // Without the Z the bound is a prefix of the same time written with a suffix, so in byte order
  // that longer text sorts after it: it passes >= and fails <.
  if (!text.empty() && text.back() == 'Z') text.pop_back();
  return text;
}

// Order matters, since placeholders were numbered by position. Unless the text is renumbered,
// these must be the first values bound.
void add_filter_values(db::SqlValues& values, db::SqlDialect dialect, std::span<const FilterValue> filter) {
  for (const FilterValue& value : filter) {
    std::visit(common::Overloaded{
                   [&](const std::string& text) { values.text(text); },
                   [&](bool flag) { values.boolean(flag); },
                   [&](const common::UtcTime& t) {
                     if (dialect == db::SqlDialect::sqlite)
                       values.text(sqlite_bound_text(t));
                     else
                       values.time(t);
                   },
               },
               value);
  }
}

}  // namespace daskor::store
