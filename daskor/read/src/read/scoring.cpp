/*
 * Computes the derived figures of the scoring records from counts, sample statistics and audit
 * points already gathered elsewhere. Each function depends on its arguments alone and keeps no
 * state. Where a divisor is zero or a spread is missing the result is 0.0, so sparse data yields a
 * plain number instead of a division by zero. Cost figures are read leniently from JSON: an
 * unusable member is left empty and does not fail the whole read.
 */
#include "daskor/read/scoring.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace daskor::read {

namespace {

// The comparison is also false for a negative or NaN denominator, so these give 0.0 as well.
double ratio_or_zero(double numerator, double denominator) noexcept {
  return denominator > 0 ? numerator / denominator : 0.0;
}

// A JSON integer (no fraction, no exponent) of any size, held within 32 bits.
std::optional<std::int32_t> saturated_count(const common::json::Value* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  const std::string_view text = v->number_text();
  // The spelling decides, not the value: 5.0 and 1e3 are refused although both are whole numbers.
  if (text.find_first_of(".eE") != std::string_view::npos) return std::nullopt;
  constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t hi = std::numeric_limits<std::int32_t>::max();
  // Clamping comes before the narrowing cast, so 3000000000 becomes 2147483647 instead of
  // wrapping.
  if (auto i = v->to_int64()) return static_cast<std::int32_t>(std::clamp(*i, lo, hi));
  // Beyond 64 bits: the sign decides the bound.
  return static_cast<std::int32_t>(text.starts_with('-') ? lo : hi);
}

std::optional<double> finite_number(const common::json::Value* v) {
  if (v == nullptr) return std::nullopt;
  auto d = v->to_double();
  if (!d || !std::isfinite(*d)) return std::nullopt;
  return d;
}

}  // namespace

common::json::Result<DeviationMetric> deviation_metric_from_text(std::string_view text) {
  return common::json::from_text<DeviationMetric>(text);
}

TemporalDriftRow TemporalDriftRow::compare(DeviationMetric metric, const TimeWindow& baseline_window,
                                           const TimeWindow& comparison_window, const SampleStats& baseline,
                                           const SampleStats& comparison) {
  // A missing mean or variance counts as zero, so a window without a mean shifts the result by the
  // other window's whole mean.
  const double base_var = baseline.variance.value_or(0.0);
  const double comp_var = comparison.variance.value_or(0.0);
  const double shift = comparison.mean.value_or(0.0) - baseline.mean.value_or(0.0);
  // Variance of the difference of the two means, with counts raised to at least 1 to avoid
  // dividing by zero. Means 0.5 and 0.7, variances 0.04 and 0.09 and counts 4 and 9 give 0.01 +
  // 0.01 = 0.02; the shift 0.2 over its root is about 1.41, and the variance ratio is 2.25.
  const double spread = base_var / static_cast<double>(std::max<std::int64_t>(baseline.count, 1)) +
                        comp_var / static_cast<double>(std::max<std::int64_t>(comparison.count, 1));
  return TemporalDriftRow{metric,
                          baseline_window,
                          comparison_window,
                          shift,
                          ratio_or_zero(comp_var, base_var),
                          spread > 0 ? shift / std::sqrt(spread) : 0.0};
}

OverrideRateRow OverrideRateRow::from_counts(std::string agent_id_hash, std::optional<std::string> agent_name,
                                             std::optional<std::string> deployment_domain, std::int64_t override_count,
                                             std::int64_t trace_count, std::int64_t domain_override_count,
                                             std::int64_t domain_trace_count) {
  // With 6 overrides in 20 traces the rate is 0.3; against a domain at 10 in 100, or 0.1, the last
  // field becomes about 3. A domain without overrides gives 0.0 there, whatever the agent's own
  // rate.
  const double rate = ratio_or_zero(static_cast<double>(override_count), static_cast<double>(trace_count));
  const double domain_rate =
      ratio_or_zero(static_cast<double>(domain_override_count), static_cast<double>(domain_trace_count));
  return OverrideRateRow{std::move(agent_id_hash),
                         std::move(agent_name),
                         std::move(deployment_domain),
                         override_count,
                         trace_count,
                         rate,
                         domain_rate,
                         ratio_or_zero(rate, domain_rate)};
}

double DivergenceRow::z_score_of(double agent_mean, double mean_of_means,
                                 std::optional<double> stddev_of_means) noexcept {
  // Not positive (or NaN): no spread to measure against.
  if (!stddev_of_means || !(*stddev_of_means > 0)) return 0.0;
  return (agent_mean - mean_of_means) / *stddev_of_means;
}

std::vector<HashChainGap> find_hash_chain_gaps(std::string_view agent_id_hash, std::span<const AuditPoint> points) {
  std::vector<HashChainGap> gaps;
  // Compares neighbours only, so the points must be in ascending sequence order. Sequences 3 and 7
  // give one gap bounded by 3 and 7, both of which exist; equal or falling numbers give none.
  for (std::size_t i = 1; i < points.size(); ++i) {
    const AuditPoint& before = points[i - 1];
    const AuditPoint& after = points[i];
    // Written so that sequence numbers near the ends of the range cannot overflow.
    if (after.seq > before.seq && after.seq - 1 > before.seq) {
      gaps.push_back(HashChainGap{std::string(agent_id_hash), before.seq, after.seq, before.ts, after.ts});
    }
  }
  return gaps;
}

TraceCostFigures TraceCostFigures::from_value(const common::json::Value& figures) {
  TraceCostFigures out;
  if (!figures.is_object()) return out;
  out.llm_calls = saturated_count(figures.find("llm_calls"));
  out.tokens_total = saturated_count(figures.find("tokens_total"));
  // Dollars win when both are given. Cents are used if cost_usd is absent or not a finite number,
  // so 250 cents become 2.5.
  if (auto usd = finite_number(figures.find("cost_usd"))) {
    out.cost_usd = usd;
  } else if (auto cents = finite_number(figures.find("cost_cents"))) {
    out.cost_usd = *cents / 100.0;
  }
  out.carbon_grams = finite_number(figures.find("carbon_grams"));
  return out;
}

}  // namespace daskor::read
