/*
 * Turns the result rows of the statistics and scoring queries into typed values, finding columns
 * by name. The plain converters share one path: a ColumnReader is built on the row, each column is
 * read into a field, derived fields are computed only if no read has failed, and finish() hands
 * back the struct or the error. Scoring-factor rows take another path that cannot fail: columns
 * are read by remembered position and anything unreadable becomes absent. parse_qa_task_id stands
 * apart, since it works on a task id's text and needs no row.
 */
#include "daskor/store/trace_stats_rows.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "column_reader.hpp"

namespace daskor::store {

using detail::ColumnReader;

namespace {

// A column read that must not fail the row: any failure reads as absent.
template <class T>
std::optional<T> or_absent(SqliteResult<std::optional<T>> value) {
  // The test looks at the outer result only. A successful read of NULL passes through as an empty
  // optional, so callers cannot tell it from a failed read.
  return value ? std::move(*value) : std::nullopt;
}

// Counts above 0 under their keys; the map holds only what occurs.
template <class Key>
void read_class_counts(ColumnReader& r, std::map<Key, std::int64_t>& out,
                       std::span<const std::pair<std::string_view, Key>> columns) {
  for (const auto& [column, key] : columns) {
    // Fresh for each column, so a count can never carry over from the column before.
    std::int64_t n = 0;
    r.int64(column, n);
    // A key missing from the map means a count of 0, or a row whose reading failed; in the second
    // case the caller's finish() reports the error.
    if (!r.failed() && n > 0) out[key] = n;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Statistics.

namespace {

// The columns of a scoring-factor row, in the order ScoringFactorReader
// keeps their positions.
constexpr std::array<std::string_view, 14> kScoringFactorColumns = {"deployment_domain",
                                                                    "agent_id_hash",
                                                                    "plausibility",
                                                                    "alignment",
                                                                    "conscience_passed",
                                                                    "action_was_overridden",
                                                                    "entropy_passed",
                                                                    "coherence_passed",
                                                                    "optimization_veto_passed",
                                                                    "epistemic_humility_passed",
                                                                    "selected_action",
                                                                    "action_success",
                                                                    "fragility_flag",
                                                                    "fragility_phase"};

// Keeps three states apart: 0 is false, any other integer is true (2 and -1 alike), and NULL or a
// failed read is absent rather than false.
std::optional<bool> optional_flag_or_absent(const SqliteRow& row, int at) {
  auto v = or_absent(row.optional_int64(at));
  if (!v) return std::nullopt;
  return *v != 0;
}

}  // namespace

// Resolves all the column names again on each call. To read many rows of one statement, keep a
// single ScoringFactorReader and call it per row.
read::ScoringFactorRow row_to_scoring_factors(const SqliteRow& row) { return ScoringFactorReader{}(row); }

// The first row fixes the column positions for the reader's whole life, so one reader must only be
// given rows with the same column layout. That first call writes at_, so threads must not share a
// reader without a lock.
read::ScoringFactorRow ScoringFactorReader::operator()(const SqliteRow& row) {
  if (!at_) {
    at_.emplace();
    for (std::size_t i = 0; i < kScoringFactorColumns.size(); ++i) {
      // A column the result lacks is remembered as -1 and not looked up again. Reads at that
      // position go through or_absent, so a failure there leaves the field empty.
      auto found = row.resolve(kScoringFactorColumns[i]);
      (*at_)[i] = found ? *found : -1;
    }
  }
  // The indexes below follow the order of kScoringFactorColumns, so at[4] is conscience_passed.
  // Inserting a name in the middle of that list shifts every later index here.
  const std::array<int, 14>& at = *at_;
  read::ScoringFactorRow s;
  s.deployment_domain = or_absent(row.optional_text(at[0]));
  s.agent_id_hash = or_absent(row.optional_text(at[1]));
  s.plausibility = or_absent(row.optional_real(at[2]));
  s.alignment = or_absent(row.optional_real(at[3]));
  s.conscience_passed = optional_flag_or_absent(row, at[4]);
  s.action_was_overridden = optional_flag_or_absent(row, at[5]);
  s.entropy_passed = optional_flag_or_absent(row, at[6]);
  s.coherence_passed = optional_flag_or_absent(row, at[7]);
  s.optimization_veto_passed = optional_flag_or_absent(row, at[8]);
  s.epistemic_humility_passed = optional_flag_or_absent(row, at[9]);
  s.selected_action = or_absent(row.optional_text(at[10]));
  s.action_success = optional_flag_or_absent(row, at[11]);
  s.fragility_flag = optional_flag_or_absent(row, at[12]);
  s.fragility_phase = or_absent(row.optional_text(at[13]));
  return s;
}

SqliteResult<LlmCostTotals> row_to_llm_cost_totals(const SqliteRow& row) {
  LlmCostTotals t;
  ColumnReader r(row);
  r.int64("call_count", t.call_count);
  r.int64("prompt_tokens", t.prompt_tokens);
  r.int64("completion_tokens", t.completion_tokens);
  r.real("cost_usd", t.cost_usd);
  r.int64("error_count", t.error_count);
  // The reads above return nothing that is checked here, so a column that failed surfaces only
  // through this call.
  return r.finish(std::move(t));
}

// Expects one row with a count column per class. With total_traces 5, c_qa 3, c_other 2 and the
// rest 0, by_class holds just two entries. The total comes from its own column and is not compared
// with the sum.
SqliteResult<TaskClassCounts> row_to_task_class_counts(const SqliteRow& row) {
  using read::TaskClass;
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
  ColumnReader r(row);
  r.int64("total_traces", t.total_traces);
  read_class_counts<TaskClass>(r, t.by_class, kColumns);
  return r.finish(std::move(t));
}

// A level with no scrubbed traces has no entry in by_level, so look levels up with a default of 0.
SqliteResult<ScrubLevelCounts> row_to_scrub_level_counts(const SqliteRow& row) {
  using trace::TraceLevel;
  static constexpr std::array<std::pair<std::string_view, TraceLevel>, 3> kColumns{{
      {"c_generic", TraceLevel::Generic},
      {"c_detailed", TraceLevel::Detailed},
      {"c_full", TraceLevel::FullTraces},
  }};
  ScrubLevelCounts t;
  ColumnReader r(row);
  r.int64("total_scrubbed", t.total_scrubbed);
  read_class_counts<TraceLevel>(r, t.by_level, kColumns);
  return r.finish(std::move(t));
}

namespace {

bool is_separator(char c) { return c == '-' || c == '_'; }

// A decimal signed 32-bit number with an optional leading "+" or "-".
std::optional<std::int32_t> parse_i32(std::string_view text) {
  // std::from_chars accepts a leading minus but no plus, so one plus is dropped first. A lone "+"
  // is left in place and refused by the next check.
  if (text.size() > 1 && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  std::int32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The error code catches overflow, as with 2147483648; the end position catches trailing text,
  // as in "12a".
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// "qa-eval-en-12" leaves "-en-12" after its prefix and gives language "en" and number 12; "qa_en"
// gives "en" and no number. The longer prefix must be tried first, or "qa-eval-en-12" would be
// read as language "eval".
std::optional<QaTaskId> parse_qa_task_id(std::string_view task_id) {
  std::string_view rest;
  if (task_id.size() > 6 && task_id.starts_with("qa-eval"))
    rest = task_id.substr(7);
  else if (task_id.starts_with("qa"))
    rest = task_id.substr(2);
  else
    return std::nullopt;
  if (rest.empty() || !is_separator(rest.front())) return std::nullopt;
  rest.remove_prefix(1);

  // With no further separator the search returns npos, which the minimum turns into the full
  // length: the language is then all that remains.
  const std::size_t language_end = std::min(rest.find_first_of("-_"), rest.size());
  const std::string_view language = rest.substr(0, language_end);
  if (language.empty()) return std::nullopt;
  for (const char c : language)
    if (c < 'a' || c > 'z') return std::nullopt;
  QaTaskId out{std::string(language), std::nullopt};
  if (language_end == rest.size()) return out;

  // The number may carry a sign, which is no separator.
  const std::string_view after = rest.substr(language_end + 1);
  // The search starts at the second character so that a leading minus stays with the number:
  // "qa-en--5" gives -5. Text after the next separator is ignored, so "qa-en-5-b" gives 5.
  const std::size_t number_end = after.empty() ? 0 : std::min(after.find_first_of("-_", 1), after.size());
  // A bad number does not reject the id: "qa-en-x" and "qa-en-" still give language "en", with the
  // number absent.
  out.number = parse_i32(after.substr(0, number_end));
  return out;
}

// ---------------------------------------------------------------------------
// Scoring analytics.

SqliteResult<AgentAggregateCounts> row_to_agent_aggregate(const SqliteRow& row) {
  AgentAggregateCounts a;
  ColumnReader r(row);
  r.int64("trace_count", a.trace_count);
  r.int64("identity_changes", a.identity_changes);
  r.int64("conscience_overrides", a.conscience_overrides);
  r.int64("audit_chain_total", a.audit_chain_total);
  r.int64("audit_signed_total", a.audit_signed_total);
  r.int64("unsafe_action_count", a.unsafe_action_count);
  return r.finish(std::move(a));
}

// A single column needs no reader; its result, value or error, is returned as it is.
SqliteResult<std::int64_t> row_to_gap_count(const SqliteRow& row) { return row.int64("gap_count"); }

SqliteResult<AuditTotals> row_to_audit_totals(const SqliteRow& row) {
  AuditTotals a;
  ColumnReader r(row);
  r.int64("audit_total", a.audit_total);
  r.int64("audit_signed", a.audit_signed);
  r.int64("audit_hashed", a.audit_hashed);
  return r.finish(std::move(a));
}

SqliteResult<read::CoherenceDecayPoint> row_to_coherence_bucket(const SqliteRow& row) {
  read::CoherenceDecayPoint p;
  ColumnReader r(row);
  r.take(p.at, [&]() -> SqliteResult<common::UtcTime> {
    // Resolved to a position first because the range error below has to name the column's index.
    auto index = row.resolve("bucket_epoch");
    if (!index) return common::make_unexpected(std::move(index).error());
    auto epoch = row.int64(*index);
    if (!epoch) return common::make_unexpected(std::move(epoch).error());
    // Both bounds are inclusive whole seconds and are computed once, on the first call. The check
    // comes before the conversion so that an epoch outside them becomes a row error.
    static const common::UtcTime kFirst = *common::from_civil({common::kMinYear, 1, 1, 0, 0, 0, 0});
    static const common::UtcTime kLast = *common::from_civil({common::kMaxYear, 12, 31, 23, 59, 59, 0});
    if (*epoch < kFirst.seconds || *epoch > kLast.seconds)
      return common::make_unexpected(SqliteError(SqliteError::Conversion{
          "Integer", *index, fmt::format("bucket_epoch {} is beyond the representable years", *epoch)}));
    return common::UtcTime::from_unix_seconds(*epoch);
  });
  r.int64("trace_count", p.trace_count);
  r.int64("coherence_passed_count", p.coherence_passed_count);
  // With no traces the division is skipped and the rate keeps its initial value. The casts keep
  // the fraction: 3 passed of 4 gives 0.75, where integer division would give 0.
  if (!r.failed() && p.trace_count > 0)
    p.coherence_pass_rate = static_cast<double>(p.coherence_passed_count) / static_cast<double>(p.trace_count);
  return r.finish(std::move(p));
}

SqliteResult<read::RecoveryEvent> row_to_recovery_event(const SqliteRow& row) {
  read::RecoveryEvent e;
  ColumnReader r(row);
  r.timestamp("override_at", e.override_at);
  r.timestamp("recovery_at", e.recovery_at);
  r.text("override_trace_id", e.override_trace_id);
  r.text("recovery_trace_id", e.recovery_trace_id);
  if (!r.failed()) {
    // Computed only when both instants were read. The cast drops what is below a millisecond, so
    // 1.2345 s becomes 1234 ms and then 1.234. A recovery earlier than its override gives a
    // negative latency.
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(e.recovery_at - e.override_at);
    e.recovery_latency_seconds = static_cast<double>(millis.count()) / 1000.0;
  }
  return r.finish(std::move(e));
}

// The agent's hash comes from the caller, not from the row. The bounds are kept as read: prev_seq
// 7 and seq 10 give a gap from 7 to 10, not from 8 to 9.
SqliteResult<read::HashChainGap> row_to_chain_gap(const SqliteRow& row, std::string_view agent_id_hash) {
  read::HashChainGap g;
  g.agent_id_hash = std::string(agent_id_hash);
  ColumnReader r(row);
  r.int64("prev_seq", g.gap_start_seq);
  r.int64("seq", g.gap_end_seq);
  r.timestamp("prev_ts", g.gap_start_ts);
  r.timestamp("ts", g.gap_end_ts);
  return r.finish(std::move(g));
}

namespace {

SqliteResult<DivergenceSample> read_divergence(const SqliteRow& row, bool null_mean_is_zero) {
  DivergenceSample s;
  ColumnReader r(row);
  r.text("agent_id_hash", s.agent_id_hash);
  r.optional_text("agent_name", s.agent_name);
  if (null_mean_is_zero) {
    // Only NULL becomes 0.0; a mean that cannot be read is still an error for the whole row.
    r.take(s.mean, [&]() -> SqliteResult<double> {
      auto v = row.optional_real("mean");
      if (!v) return common::make_unexpected(std::move(v).error());
      return v->value_or(0.0);
    });
  } else {
    r.real("mean", s.mean);
  }
  r.int64("sample_count", s.sample_count);
  return r.finish(std::move(s));
}

}  // namespace

SqliteResult<DivergenceSample> row_to_override_divergence(const SqliteRow& row) { return read_divergence(row, false); }

// A mean of 0.0 from here may stand for NULL, unlike in row_to_override_divergence, which asks for
// no such replacement.
SqliteResult<DivergenceSample> row_to_factor_divergence(const SqliteRow& row) { return read_divergence(row, true); }

// The two counts are handed on undivided, so whoever forms a rate from them must handle a
// trace_count of 0.
SqliteResult<OverrideRateSample> row_to_override_rate(const SqliteRow& row) {
  OverrideRateSample s;
  ColumnReader r(row);
  r.text("agent_id_hash", s.agent_id_hash);
  r.optional_text("agent_name", s.agent_name);
  r.optional_text("deployment_domain", s.deployment_domain);
  r.int64("override_count", s.override_count);
  r.int64("trace_count", s.trace_count);
  return r.finish(std::move(s));
}

}  // namespace daskor::store
