// The rows of the scoring analytics (drift between windows, conscience
// override rates, cross-agent divergence, audit-chain gaps), the metric they
// name, and the reader of a trace's cost figures. Rows are written only:
// integers as JSON integers, floats in shortest form (non-finite as null),
// absent texts as null.
//
// Plain values that own their members; find_hash_chain_gaps borrows its points
// for the call and returns new rows. Pure; safe from any thread like any value.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/export.hpp"
#include "common/json.hpp"
#include "common/record.hpp"
#include "common/record_codecs.hpp"
#include "common/time.hpp"
#include "daskor/read/time_window.hpp"

namespace daskor::read {

enum class DeviationMetric : std::uint8_t {
  csdma_plausibility,
  dsdma_domain_alignment,
  idma_k_eff,
  idma_correlation_risk,
  conscience_override_rate,  // divergence only: 1 per overridden trace, else 0
};

}  // namespace daskor::read

template <>
struct common::json::EnumNames<daskor::read::DeviationMetric> {
  using E = daskor::read::DeviationMetric;
  static constexpr std::array<std::pair<E, std::string_view>, 5> names{{
      {E::csdma_plausibility, "csdma_plausibility"},
      {E::dsdma_domain_alignment, "dsdma_domain_alignment"},
      {E::idma_k_eff, "idma_k_eff"},
      {E::idma_correlation_risk, "idma_correlation_risk"},
      {E::conscience_override_rate, "conscience_override_rate"},
  }};
};

namespace daskor::read {

// A metric from JSON text (a JSON string holding one of the five names).
VISTREL_EXPORT common::json::Result<DeviationMetric> deviation_metric_from_text(std::string_view text);

// The metrics a temporal drift compares, in the order of its rows.
inline constexpr std::array<DeviationMetric, 4> kDriftMetrics{
    DeviationMetric::csdma_plausibility, DeviationMetric::dsdma_domain_alignment, DeviationMetric::idma_k_eff,
    DeviationMetric::idma_correlation_risk};

// A metric's samples in one window as the store aggregates them; a mean or
// variance the store could not compute is none and counts as 0.
struct SampleStats {
  std::int64_t count = 0;
  std::optional<double> mean;
  std::optional<double> variance;  // sample variance
};

struct TemporalDriftRow {
  DeviationMetric deviation_metric{};
  TimeWindow baseline_window;
  TimeWindow comparison_window;
  double mean_shift = 0;
  double variance_ratio = 0;
  double significance = 0;  // Welch statistic

  // The row for one metric with samples in both windows.
  static TemporalDriftRow compare(DeviationMetric metric, const TimeWindow& baseline_window,
                                  const TimeWindow& comparison_window, const SampleStats& baseline,
                                  const SampleStats& comparison);

  static const auto& json_record() {
    using namespace common::json;
    using R = TemporalDriftRow;
    static const auto r =
        record<R>("TemporalDriftRow", field("deviation_metric", &R::deviation_metric),
                  field("baseline_window", &R::baseline_window), field("comparison_window", &R::comparison_window),
                  field("mean_shift", &R::mean_shift), field("variance_ratio", &R::variance_ratio),
                  field("significance", &R::significance));
    return r;
  }
  friend bool operator==(const TemporalDriftRow&, const TemporalDriftRow&) = default;
};

struct OverrideRateRow {
  std::string agent_id_hash;
  std::optional<std::string> agent_name;
  std::optional<std::string> deployment_domain;
  std::int64_t override_count = 0;
  std::int64_t trace_count = 0;
  double override_rate = 0;
  double domain_avg_rate = 0;
  double multiple_of_domain_avg = 0;

  // The rates from the counts; a zero denominator gives 0, never NaN.
  static OverrideRateRow from_counts(std::string agent_id_hash, std::optional<std::string> agent_name,
                                     std::optional<std::string> deployment_domain, std::int64_t override_count,
                                     std::int64_t trace_count, std::int64_t domain_override_count,
                                     std::int64_t domain_trace_count);

  static const auto& json_record() {
    using namespace common::json;
    using R = OverrideRateRow;
    static const auto r = record<R>(
        "OverrideRateRow", field("agent_id_hash", &R::agent_id_hash), field("agent_name", &R::agent_name).write_null(),
        field("deployment_domain", &R::deployment_domain).write_null(), field("override_count", &R::override_count),
        field("trace_count", &R::trace_count), field("override_rate", &R::override_rate),
        field("domain_avg_rate", &R::domain_avg_rate), field("multiple_of_domain_avg", &R::multiple_of_domain_avg));
    return r;
  }
  friend bool operator==(const OverrideRateRow&, const OverrideRateRow&) = default;
};

struct DivergenceRow {
  std::string agent_id_hash;
  std::optional<std::string> agent_name;
  double z_score = 0;
  DeviationMetric deviation_metric{};
  std::int64_t sample_count = 0;

  // (agent_mean - mean_of_means) / stddev_of_means; 0 when the deviation is
  // missing (a single agent) or not positive (all agents alike).
  static double z_score_of(double agent_mean, double mean_of_means, std::optional<double> stddev_of_means) noexcept;

  static const auto& json_record() {
    using namespace common::json;
    using R = DivergenceRow;
    static const auto r =
        record<R>("DivergenceRow", field("agent_id_hash", &R::agent_id_hash),
                  field("agent_name", &R::agent_name).write_null(), field("z_score", &R::z_score),
                  field("deviation_metric", &R::deviation_metric), field("sample_count", &R::sample_count));
    return r;
  }
  friend bool operator==(const DivergenceRow&, const DivergenceRow&) = default;
};

struct HashChainGap {
  std::string agent_id_hash;
  std::int64_t gap_start_seq = 0;  // last number present before the gap
  std::int64_t gap_end_seq = 0;    // first number present after it
  common::UtcTime gap_start_ts;
  common::UtcTime gap_end_ts;

  static const auto& json_record() {
    using namespace common::json;
    using R = HashChainGap;
    static const auto r = record<R>("HashChainGap", field("agent_id_hash", &R::agent_id_hash),
                                    field("gap_start_seq", &R::gap_start_seq), field("gap_end_seq", &R::gap_end_seq),
                                    field("gap_start_ts", &R::gap_start_ts), field("gap_end_ts", &R::gap_end_ts));
    return r;
  }
  friend bool operator==(const HashChainGap&, const HashChainGap&) = default;
};

// One audited event of an agent: its audit sequence number and event time.
struct AuditPoint {
  std::int64_t seq = 0;
  common::UtcTime ts;
};

// The gaps of one agent's chain: neighbours (in sequence order) whose numbers
// differ by more than 1, in ascending order. `points` must be sorted by seq.
std::vector<HashChainGap> find_hash_chain_gaps(std::string_view agent_id_hash, std::span<const AuditPoint> points);

// The cost figures of a trace, each absent unless the source member holds a
// usable value. The counts are kept in 32 bits (the width of their columns);
// a count beyond that range is held at the nearest bound instead of wrapping.
struct TraceCostFigures {
  std::optional<std::int32_t> llm_calls;
  std::optional<std::int32_t> tokens_total;
  std::optional<double> cost_usd;  // "cost_usd", else "cost_cents" / 100
  std::optional<double> carbon_grams;

  // Reads the members of `figures`; anything but an object gives no figures.
  static TraceCostFigures from_value(const common::json::Value& figures);

  friend bool operator==(const TraceCostFigures&, const TraceCostFigures&) = default;
};

}  // namespace daskor::read

// The JSON codecs of these records are compiled once, in the library.
extern template struct VISTREL_EXPORT common::json::RecordCodec<daskor::read::TemporalDriftRow>;
extern template struct VISTREL_EXPORT common::json::RecordCodec<daskor::read::OverrideRateRow>;
extern template struct VISTREL_EXPORT common::json::RecordCodec<daskor::read::DivergenceRow>;
extern template struct VISTREL_EXPORT common::json::RecordCodec<daskor::read::HashChainGap>;
