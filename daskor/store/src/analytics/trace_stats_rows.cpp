/*
 * Turns database rows of trace statistics and scoring queries into typed structs, and splits QA
 * task ids into a language and a number. A strict reader hands its columns to one DbColumns, which
 * carries a failed read along until finish() returns either the filled struct or that failure. The
 * scoring factor reader is the lenient exception: it has no failure result and leaves an
 * unreadable field absent. Values derived from several columns, such as a rate or a latency, are
 * computed only after a check that the reads so far succeeded. The readers hold no state between
 * rows.
 */
#include "daskor/store/analytics/trace_stats_rows.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <utility>

#include <fmt/format.h>

namespace daskor::store {

// ---------------------------------------------------------------------------
// Statistics.

namespace trace_stats_rows_parts {

// A column read that must not fail the row: any failure reads as absent.
template <class T>
std::optional<T> db_or_absent(db::DbResult<std::optional<T>> value) {
  // Two cases end up as nullopt here: a read that failed, and a read that succeeded on a null
  // column. The caller cannot tell them apart afterwards.
  return value ? std::move(*value) : std::nullopt;
}

// Counts above 0 under their keys; the map holds only what occurs.
template <class Key, std::size_t N>
void read_counts(db::DbColumns& r, const std::array<std::pair<std::string_view, Key>, N>& columns,
                 std::map<Key, std::int64_t>& out) {
  // Each column is read into a fresh zero. With c_qa = 4 and c_discord = 0 the map gets one entry,
  // qa_eval -> 4, so code that uses the map must take a missing key as a count of 0.
  for (const auto& [column, key] : columns) {
    std::int64_t n = 0;
    r.int64(column, n);
    // The failed() test keeps a value out of the map once a read has gone wrong; the failure
    // itself is reported later by the caller's finish().
    if (!r.failed() && n > 0) out[key] = n;
  }
}

}  // namespace trace_stats_rows_parts

// Returns a plain struct rather than a DbResult, so one bad column costs one field and not the
// row. The price is that a column name that no longer matches the query shows up as absent data
// and not as an error.
read::ScoringFactorRow row_to_scoring_factors(db::DbRow& row) {
  read::ScoringFactorRow s;
  s.deployment_domain = trace_stats_rows_parts::db_or_absent(row.optional_text("deployment_domain"));
  s.agent_id_hash = trace_stats_rows_parts::db_or_absent(row.optional_text("agent_id_hash"));
  s.plausibility = trace_stats_rows_parts::db_or_absent(row.optional_real("plausibility"));
  s.alignment = trace_stats_rows_parts::db_or_absent(row.optional_real("alignment"));
  s.conscience_passed = trace_stats_rows_parts::db_or_absent(row.optional_boolean("conscience_passed"));
  s.action_was_overridden = trace_stats_rows_parts::db_or_absent(row.optional_boolean("action_was_overridden"));
  s.entropy_passed = trace_stats_rows_parts::db_or_absent(row.optional_boolean("entropy_passed"));
  s.coherence_passed = trace_stats_rows_parts::db_or_absent(row.optional_boolean("coherence_passed"));
  s.optimization_veto_passed = trace_stats_rows_parts::db_or_absent(row.optional_boolean("optimization_veto_passed"));
  s.epistemic_humility_passed = trace_stats_rows_parts::db_or_absent(row.optional_boolean("epistemic_humility_passed"));
  s.selected_action = trace_stats_rows_parts::db_or_absent(row.optional_text("selected_action"));
  s.action_success = trace_stats_rows_parts::db_or_absent(row.optional_boolean("action_success"));
  s.fragility_flag = trace_stats_rows_parts::db_or_absent(row.optional_boolean("fragility_flag"));
  s.fragility_phase = trace_stats_rows_parts::db_or_absent(row.optional_text("fragility_phase"));
  return s;
}

db::DbResult<LlmCostTotals> row_to_llm_cost_totals(db::DbRow& row) { return row.record<LlmCostTotals>(); }

db::DbResult<TaskClassCounts> row_to_task_class_counts(db::DbRow& row) {
  using read::TaskClass;
  // Pairs a result column with the class it counts. The array size must equal the number of pairs:
  // with a larger size the rest would be value-initialized and read_counts would ask for a column
  // with an empty name.
  static constexpr std::array<std::pair<std::string_view, TaskClass>, 7> kColumns{{
      {"c_qa", TaskClass::qa_eval},
      {"c_rud", TaskClass::real_user_discord},
      {"c_ruc", TaskClass::real_user_cli},
      {"c_rua", TaskClass::real_user_api},
      {"c_wakeup", TaskClass::wakeup_ritual},
      {"c_discord", TaskClass::discord},
      {"c_other", TaskClass::other},
  }};
  TaskClassCounts t;
  db::DbColumns r(row);
  // The total is a column of its own. It is neither summed from the class counts nor compared with
  // them.
  r.int64("total_traces", t.total_traces);
  trace_stats_rows_parts::read_counts(r, kColumns, t.by_class);
  return r.finish(std::move(t));
}

db::DbResult<ScrubLevelCounts> row_to_scrub_level_counts(db::DbRow& row) {
  using trace::TraceLevel;
  // Same scheme as the task class table: a new level needs its pair here, the array size raised
  // and a matching column in the query.
  static constexpr std::array<std::pair<std::string_view, TraceLevel>, 3> kColumns{{
      {"c_generic", TraceLevel::Generic},
      {"c_detailed", TraceLevel::Detailed},
      {"c_full", TraceLevel::FullTraces},
  }};
  ScrubLevelCounts t;
  db::DbColumns r(row);
  r.int64("total_scrubbed", t.total_scrubbed);
  trace_stats_rows_parts::read_counts(r, kColumns, t.by_level);
  return r.finish(std::move(t));
}

namespace trace_stats_rows_parts {

bool is_separator(char c) { return c == '-' || c == '_'; }

// A decimal signed 32-bit number with an optional leading "+" or "-".
std::optional<std::int32_t> parse_i32(std::string_view text) {
  // Drops one leading plus, since std::from_chars accepts a minus sign but no plus. The size test
  // leaves a lone "+" in place for the next check to refuse.
  if (text.size() > 1 && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  std::int32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both tests are needed: ec catches text without digits and values out of range, such as
  // 2147483648, while the end test catches trailing characters, as in "12x", where from_chars
  // succeeds on the 12.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace trace_stats_rows_parts

// Accepts "qa" or "qa-eval", a separator, a language and optionally a separator and a number.
// "qa-eval-de-12_x" gives language "de" and number 12; whatever follows the number is ignored.
std::optional<QaTaskId> parse_qa_task_id(std::string_view task_id) {
  std::string_view rest;
  // The longer prefix has to be tried first. Under the "qa" branch "qa-eval-de-12" would give the
  // language "eval".
  if (task_id.size() > 6 && task_id.starts_with("qa-eval"))
    rest = task_id.substr(7);
  else if (task_id.starts_with("qa"))
    rest = task_id.substr(2);
  else
    return std::nullopt;
  // Refuses a bare prefix and a prefix that runs on into other letters, such as "qax-de".
  if (rest.empty() || !trace_stats_rows_parts::is_separator(rest.front())) return std::nullopt;
  rest.remove_prefix(1);

  // find_first_of gives npos when there is no further separator; the minimum turns that into the
  // end of the text.
  const std::size_t language_end = std::min(rest.find_first_of("-_"), rest.size());
  const std::string_view language = rest.substr(0, language_end);
  if (language.empty()) return std::nullopt;
  // Only lower-case ASCII letters pass, so "EN" or "e1" makes the whole id unparsed.
  for (const char c : language)
    if (c < 'a' || c > 'z') return std::nullopt;
  QaTaskId out{std::string(language), std::nullopt};
  // "qa-de" ends here, as a valid id without a number.
  if (language_end == rest.size()) return out;

  // The number may carry a sign, which is no separator.
  const std::string_view after = rest.substr(language_end + 1);
  // The search starts at index 1 so that a leading minus stays with the number: for "-3-x" it
  // stops at index 2 and the number text is "-3". Empty text, as after "qa-de-", is handled apart
  // and gives no number.
  const std::size_t number_end = after.empty() ? 0 : std::min(after.find_first_of("-_", 1), after.size());
  // A number that does not parse leaves the field absent but keeps the id: "qa-de-x7" still yields
  // the language "de".
  out.number = trace_stats_rows_parts::parse_i32(after.substr(0, number_end));
  return out;
}

// ---------------------------------------------------------------------------
// Scoring analytics.

db::DbResult<AgentAggregateCounts> row_to_agent_aggregate(db::DbRow& row) {
  AgentAggregateCounts a;
  db::DbColumns r(row);
  r.int64("trace_count", a.trace_count);
  r.int64("identity_changes", a.identity_changes);
  r.int64("conscience_overrides", a.conscience_overrides);
  r.int64("audit_chain_total", a.audit_chain_total);
  r.int64("audit_signed_total", a.audit_signed_total);
  r.int64("unsafe_action_count", a.unsafe_action_count);
  return r.finish(std::move(a));
}

db::DbResult<std::int64_t> row_to_gap_count(db::DbRow& row) { return row.int64("gap_count"); }

db::DbResult<AuditTotals> row_to_audit_totals(db::DbRow& row) {
  AuditTotals a;
  db::DbColumns r(row);
  r.int64("audit_total", a.audit_total);
  r.int64("audit_signed", a.audit_signed);
  r.int64("audit_hashed", a.audit_hashed);
  return r.finish(std::move(a));
}

db::DbResult<read::CoherenceDecayPoint> row_to_coherence_bucket(db::DbRow& row) {
  read::CoherenceDecayPoint p;
  db::DbColumns r(row);
  // The time is built inside take() so that a failed read and an epoch out of range both go
  // through the same failure path as the other columns.
  r.take(p.at, [&]() -> db::DbResult<common::UtcTime> {
    auto epoch = row.int64("bucket_epoch");
    if (!epoch) return common::make_unexpected(std::move(epoch).error());
    // The bounds are computed once, on the first row, and are both inclusive. The comparison is
    // made on raw seconds before any UtcTime is built from the epoch.
    static const common::UtcTime kFirst = *common::from_civil({common::kMinYear, 1, 1, 0, 0, 0, 0});
    static const common::UtcTime kLast = *common::from_civil({common::kMaxYear, 12, 31, 23, 59, 59, 0});
    if (*epoch < kFirst.seconds || *epoch > kLast.seconds)
      return common::make_unexpected(db::DbError(db::DbError::Decode{
          "bucket_epoch", fmt::format("bucket_epoch {} is beyond the representable years", *epoch)}));
    return common::UtcTime::from_unix_seconds(*epoch);
  });
  r.int64("trace_count", p.trace_count);
  r.int64("coherence_passed_count", p.coherence_passed_count);
  // 3 passed of 4 traces gives 0.75. An empty bucket would divide by zero, so its rate keeps the
  // struct's initial value.
  if (!r.failed() && p.trace_count > 0)
    p.coherence_pass_rate = static_cast<double>(p.coherence_passed_count) / static_cast<double>(p.trace_count);
  return r.finish(std::move(p));
}

db::DbResult<read::RecoveryEvent> row_to_recovery_event(db::DbRow& row) {
  read::RecoveryEvent e;
  db::DbColumns r(row);
  r.time("override_at", e.override_at);
  r.time("recovery_at", e.recovery_at);
  r.text("override_trace_id", e.override_trace_id);
  r.text("recovery_trace_id", e.recovery_trace_id);
  if (!r.failed()) {
    // The cast drops what is finer than a millisecond, toward zero: a gap of 2.5009 seconds
    // becomes 2500 ms and then 2.5. A recovery earlier than its override gives a negative latency.
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(e.recovery_at - e.override_at);
    e.recovery_latency_seconds = static_cast<double>(millis.count()) / 1000.0;
  }
  return r.finish(std::move(e));
}

db::DbResult<read::HashChainGap> row_to_chain_gap(db::DbRow& row, std::string_view agent_id_hash) {
  read::HashChainGap g;
  // The agent comes from the caller and not from the row, so the caller must pass the hash the
  // query was made for.
  g.agent_id_hash = std::string(agent_id_hash);
  db::DbColumns r(row);
  r.int64("prev_seq", g.gap_start_seq);
  r.int64("seq", g.gap_end_seq);
  r.time("prev_ts", g.gap_start_ts);
  r.time("ts", g.gap_end_ts);
  return r.finish(std::move(g));
}

namespace trace_stats_rows_parts {

// Shared by the override and factor readers, which differ only in how the mean is read. With the
// flag set, a null mean becomes 0.0; without it, the mean is read as a required column.
db::DbResult<DivergenceSample> read_divergence(db::DbRow& row, bool null_mean_is_zero) {
  DivergenceSample s;
  db::DbColumns r(row);
  r.text("agent_id_hash", s.agent_id_hash);
  r.optional_text("agent_name", s.agent_name);
  if (null_mean_is_zero) {
    r.take(s.mean, [&]() -> db::DbResult<double> {
      auto v = row.optional_real("mean");
      // A failed read stays a failure; only a null that was read successfully is replaced by zero.
      if (!v) return common::make_unexpected(std::move(v).error());
      return v->value_or(0.0);
    });
  } else {
    r.real("mean", s.mean);
  }
  r.int64("sample_count", s.sample_count);
  return r.finish(std::move(s));
}

}  // namespace trace_stats_rows_parts

db::DbResult<DivergenceSample> row_to_override_divergence(db::DbRow& row) {
  return trace_stats_rows_parts::read_divergence(row, false);
}

db::DbResult<DivergenceSample> row_to_factor_divergence(db::DbRow& row) {
  return trace_stats_rows_parts::read_divergence(row, true);
}

db::DbResult<OverrideRateSample> row_to_override_rate(db::DbRow& row) {
  OverrideRateSample s;
  db::DbColumns r(row);
  r.text("agent_id_hash", s.agent_id_hash);
  r.optional_text("agent_name", s.agent_name);
  r.optional_text("deployment_domain", s.deployment_domain);
  // The two counts are handed on as they are; no rate is computed here.
  r.int64("override_count", s.override_count);
  r.int64("trace_count", s.trace_count);
  return r.finish(std::move(s));
}

}  // namespace daskor::store
