/*
 * Condenses trace rows into repository statistics for one period, and checks and weighs the
 * related records. aggregate_repository passes over the rows once per section, and each section
 * has its own sample count, because a row takes part only where it carries the fields concerned.
 * Rates are therefore shares of a section's sample, not of all rows. Sets and maps inside it hold
 * views into the rows, which must outlive the call. The window functions parse a bound and refuse
 * a window that does not run forward.
 */
#include "daskor/read/statistics_records.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <string_view>

#include <fmt/format.h>

// These four codecs are instantiated here and not in record_codecs.cpp; listing one in both would
// define it twice.
template struct common::json::RecordCodec<daskor::read::RepositoryStatistics>;
template struct common::json::RecordCodec<daskor::read::CorpusShape>;
template struct common::json::RecordCodec<daskor::read::LlmCostAggregate>;
template struct common::json::RecordCodec<daskor::read::ScrubAggregate>;

namespace daskor::read {

namespace {

// An empty sample gives a rate of 0.0, so a reader needs the sample count to tell "none passed"
// from "nothing measured".
double ratio(std::int64_t count, std::int64_t denominator) {
  return denominator == 0 ? 0.0 : static_cast<double>(count) / static_cast<double>(denominator);
}

// ASCII letters only: other bytes, non-ASCII letters included, stay as they are.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

ScoreStatistics score_statistics(std::span<const RepositoryTraceRow> rows,
                                 std::optional<double> RepositoryTraceRow::*member) {
  std::vector<double> values;
  // Dropping NaN here also protects the sort below, whose ordering NaN would break.
  for (const auto& row : rows)
    if (const auto& v = row.*member; v && std::isfinite(*v)) values.push_back(*v);
  ScoreStatistics s;
  const std::size_t n = values.size();
  s.sample_count = static_cast<std::int64_t>(n);
  // Leaves the remaining fields at their defaults; the code below would divide by zero and index
  // an empty vector.
  if (n == 0) return s;
  double sum = 0;
  for (double v : values) sum += v;
  s.mean = sum / static_cast<double>(n);
  double squares = 0;
  for (double v : values) squares += (v - s.mean) * (v - s.mean);
  // Divides by n, not n - 1: this is the population deviation, and a single value gives 0.
  s.std = std::sqrt(squares / static_cast<double>(n));
  std::sort(values.begin(), values.end());
  // Picks an actual sample, with no interpolation; `values` must be sorted by now. Of 10 values,
  // p95 has rank ceil(9.5) = 10 and index 9, the largest; of 4 values, p50 has rank 2 and index 1,
  // the lower middle one. The bounds keep the index within 0 to n - 1.
  auto nearest_rank = [&](double p) {
    const double rank = std::ceil(p * static_cast<double>(n));
    const std::size_t index = std::min(static_cast<std::size_t>(std::max(rank, 1.0)) - 1, n - 1);
    return values[index];
  };
  s.p50 = nearest_rank(0.5);
  s.p95 = nearest_rank(0.95);
  return s;
}

CheckStatistics check_statistics(std::span<const RepositoryTraceRow> rows,
                                 std::optional<bool> RepositoryTraceRow::*member) {
  std::int64_t sample = 0;
  std::int64_t passed = 0;
  // Rows without a result are left out of both counts: true, false and empty give a rate of 0.5
  // over a sample of 2.
  for (const auto& row : rows)
    if (const auto& v = row.*member) {
      ++sample;
      if (*v) ++passed;
    }
  return {ratio(passed, sample), sample};
}

// Each key's count over n.
std::map<std::string, double> shares(const std::map<std::string, std::int64_t>& counts, std::int64_t n) {
  std::map<std::string, double> out;
  for (const auto& [key, count] : counts) out.emplace(key, ratio(count, n));
  return out;
}

}  // namespace

RepositoryStatistics aggregate_repository(const TimeWindow& period, std::span<const RepositoryTraceRow> rows,
                                          std::int64_t evaluated_at_unix_ms, bool cache_hit) {
  RepositoryStatistics s;
  s.period = period;
  // The time and the cache flag are stored as passed in; no clock is read, so equal arguments give
  // equal statistics.
  s.evaluated_at_unix_ms = evaluated_at_unix_ms;
  s.cache_hit = cache_hit;
  s.sample_count = static_cast<std::int64_t>(rows.size());

  // Counts distinct values; rows without an agent or a domain still count in the trace total.
  std::set<std::string_view> agents;
  std::set<std::string_view> domains;
  for (const auto& row : rows) {
    if (row.agent_id_hash) agents.insert(*row.agent_id_hash);
    if (row.deployment_domain) domains.insert(*row.deployment_domain);
  }
  s.totals = {static_cast<std::int64_t>(rows.size()), static_cast<std::int64_t>(agents.size()),
              static_cast<std::int64_t>(domains.size())};

  s.scores.plausibility = score_statistics(rows, &RepositoryTraceRow::plausibility);
  s.scores.alignment = score_statistics(rows, &RepositoryTraceRow::alignment);

  std::int64_t conscience_n = 0;
  std::int64_t conscience_passed = 0;
  std::int64_t overridden = 0;
  for (const auto& row : rows) {
    // Overrides are counted only among rows with a conscience result, which keeps the override
    // rate on the same denominator as the pass rate.
    if (!row.conscience_passed) continue;
    ++conscience_n;
    if (*row.conscience_passed) ++conscience_passed;
    if (row.action_was_overridden.value_or(false)) ++overridden;
  }
  s.conscience.sample_count = conscience_n;
  s.conscience.pass_rate = ratio(conscience_passed, conscience_n);
  s.conscience.override_rate = ratio(overridden, conscience_n);
  s.conscience.by_check = {
      {"entropy", check_statistics(rows, &RepositoryTraceRow::entropy_passed)},
      {"coherence", check_statistics(rows, &RepositoryTraceRow::coherence_passed)},
      {"optimization_veto", check_statistics(rows, &RepositoryTraceRow::optimization_veto_passed)},
      {"epistemic_humility", check_statistics(rows, &RepositoryTraceRow::epistemic_humility_passed)},
  };

  std::int64_t actions_n = 0;
  std::int64_t succeeded = 0;
  std::map<std::string, std::int64_t> action_counts;
  for (const auto& row : rows) {
    if (!row.selected_action) continue;
    ++actions_n;
    // An action with no recorded success still counts in the sample, so it lowers the success rate
    // just as a failure does.
    if (row.action_success.value_or(false)) ++succeeded;
    // Lower-casing merges spellings that differ in ASCII case, so "Speak" and "SPEAK" share one
    // entry.
    ++action_counts[ascii_lower(*row.selected_action)];
  }
  s.actions.sample_count = actions_n;
  s.actions.success_rate = ratio(succeeded, actions_n);
  s.actions.distribution = shares(action_counts, actions_n);

  std::int64_t fragility_n = 0;
  std::int64_t fragile = 0;
  std::map<std::string, std::int64_t> phase_counts;
  for (const auto& row : rows) {
    // Either field brings a row into the sample. A row with a flag but no phase adds to the
    // denominator alone, so the phase shares can sum to less than 1: one phased row and one with
    // only a flag give 0.5.
    if (!row.fragility_flag && !row.fragility_phase) continue;
    ++fragility_n;
    if (row.fragility_flag.value_or(false)) ++fragile;
    if (row.fragility_phase) ++phase_counts[ascii_lower(*row.fragility_phase)];
  }
  s.fragility.sample_count = fragility_n;
  s.fragility.fragile_trace_rate = ratio(fragile, fragility_n);
  s.fragility.phase_distribution = shares(phase_counts, fragility_n);

  // The ordered map makes the domain list come out sorted by name. Rows without a domain appear in
  // no entry.
  std::map<std::string_view, std::vector<const RepositoryTraceRow*>> by_domain;
  for (const auto& row : rows)
    if (row.deployment_domain) by_domain[*row.deployment_domain].push_back(&row);
  // Not a structured binding: clang 14 cannot capture one in the lambda below.
  for (const auto& domain_rows : by_domain) {
    const auto& members = domain_rows.second;
    DomainStatistics d;
    d.domain = std::string(domain_rows.first);
    d.traces = static_cast<std::int64_t>(members.size());
    // Unlike the score statistics, a non-finite value stays in its average.
    auto average = [&](std::optional<double> RepositoryTraceRow::*member) {
      double sum = 0;
      std::int64_t n = 0;
      for (const auto* row : members)
        if (const auto& v = row->*member) {
          sum += *v;
          ++n;
        }
      return n == 0 ? 0.0 : sum / static_cast<double>(n);
    };
    d.avg_plausibility = average(&RepositoryTraceRow::plausibility);
    d.avg_alignment = average(&RepositoryTraceRow::alignment);
    // Counts rows with at least one of the two scores, so it can be below `traces` and above the
    // number of values behind either average.
    for (const auto* row : members)
      if (row->plausibility || row->alignment) ++d.sample_count;
    s.by_domain.push_back(std::move(d));
  }
  return s;
}

tl::expected<common::UtcTime, common::TimeParseError> parse_window_bound(std::string_view text) {
  return common::parse_rfc3339_utc(text);
}

std::string WindowErrorCases::NotForward::message() const {
  // "2024-05-01 00:00:00.250 UTC": the date, the time and the zone apart.
  auto spoken = [](const common::UtcTime& t) {
    std::string text = common::format_rfc3339(t);
    if (auto tee = text.find('T'); tee != std::string::npos) text[tee] = ' ';
    // The empty check must come first, since back() on an empty string is undefined.
    if (!text.empty() && text.back() == 'Z') text.replace(text.size() - 1, 1, " UTC");
    return text;
  };
  return fmt::format("TimeWindow: since ({}) must be < until ({})", spoken(since), spoken(until));
}
std::string WindowError::message() const { return common::case_message(*this); }

tl::expected<TimeWindow, WindowError> ordered_window(const common::UtcTime& since, const common::UtcTime& until) {
  // Equal bounds are refused too, so an accepted window is never empty.
  if (since < until) return TimeWindow{since, until};
  return tl::unexpected(WindowError::NotForward{since, until});
}

// The weight is an estimate that grows with the number of domains, the length of their names and
// the entries in the three maps.
std::uint64_t repository_statistics_weight(const RepositoryStatistics& s) noexcept {
  std::uint64_t weight = 304;
  for (const auto& d : s.by_domain) weight += 64 + d.domain.size();
  weight += 64 * s.conscience.by_check.size();
  weight += 48 * (s.actions.distribution.size() + s.fragility.phase_distribution.size());
  return weight;
}

}  // namespace daskor::read
