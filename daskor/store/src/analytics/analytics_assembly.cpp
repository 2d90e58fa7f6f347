/*
 * Turns per-agent samples into ranked rows in memory, without touching the database. Both row
 * builders first pass over all samples for the group's figures, then build one row per sample
 * against them, and finally sort. The group figures therefore depend on every sample passed in.
 */
#include "analytics_assembly.hpp"

#include <cmath>

namespace daskor::store::analytics {

namespace {

// Stable: larger key first; equal or incomparable keys by agent_id_hash bytes.
template <class Row, class Key>
void sort_descending(std::vector<Row>& rows, Key key) {
  std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
    const double ka = key(a);
    const double kb = key(b);
    if (ka > kb) return true;
    if (ka < kb) return false;
    return a.agent_id_hash < b.agent_id_hash;
  });
}

}  // namespace

std::vector<read::DivergenceRow> divergence_rows(std::vector<DivergenceSample> samples, read::DeviationMetric metric) {
  const std::size_t n = samples.size();
  double mean_of_means = 0;
  // Left empty for fewer than two samples, where a sample deviation does not exist; z_score_of is
  // told so by the empty value.
  std::optional<double> deviation;
  if (n == 1) {
    mean_of_means = samples.front().mean;
  } else if (n >= 2) {
    double sum = 0;
    for (const auto& s : samples) sum += s.mean;
    mean_of_means = sum / static_cast<double>(n);
    double squares = 0;
    for (const auto& s : samples) squares += (s.mean - mean_of_means) * (s.mean - mean_of_means);
    // Dividing by n - 1 gives the sample deviation: means 1, 2 and 3 have mean 2 and squares 2, so
    // the deviation is sqrt(2 / 2) = 1.
    deviation = std::sqrt(squares / static_cast<double>(n - 1));
  }
  std::vector<read::DivergenceRow> rows;
  rows.reserve(n);
  for (auto& s : samples)
    rows.push_back(read::DivergenceRow{std::move(s.agent_id_hash), std::move(s.agent_name),
                                       read::DivergenceRow::z_score_of(s.mean, mean_of_means, deviation), metric,
                                       s.sample_count});
  // Ranked by size, not sign: a z-score of -2.5 comes before 1.5.
  sort_descending(rows, [](const read::DivergenceRow& r) { return std::abs(r.z_score); });
  return rows;
}

// The domain's rate is pooled from the totals, not averaged over agents: 1 of 10 and 9 of 30 give
// 10 of 40, or 0.25, where the average of the two rates would be 0.2. The totals must be complete
// before the first row is built.
std::vector<read::OverrideRateRow> override_rate_rows(std::vector<OverrideRateSample> samples) {
  std::int64_t overrides = 0;
  std::int64_t traces = 0;
  for (const auto& s : samples) {
    overrides += s.override_count;
    traces += s.trace_count;
  }
  std::vector<read::OverrideRateRow> rows;
  rows.reserve(samples.size());
  for (auto& s : samples)
    rows.push_back(read::OverrideRateRow::from_counts(std::move(s.agent_id_hash), std::move(s.agent_name),
                                                      std::move(s.deployment_domain), s.override_count, s.trace_count,
                                                      overrides, traces));
  sort_descending(rows, [](const read::OverrideRateRow& r) { return r.override_rate; });
  return rows;
}

// Rows of other metrics are skipped and the first match wins, so the order of the drift rows
// matters if the metric occurs twice.
std::optional<double> drift_z_score(std::span<const read::TemporalDriftRow> drift) {
  for (const auto& row : drift)
    if (row.deviation_metric == read::DeviationMetric::csdma_plausibility) return row.significance;
  return std::nullopt;
}

}  // namespace daskor::store::analytics
