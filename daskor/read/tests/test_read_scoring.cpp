/*
 * Checks the scoring rows of the read side by feeding their builders small hand-picked figures and
 * comparing the resulting fields, and for several rows the exact JSON text as well. Most numeric
 * cases come in two kinds: an ordinary one whose result can be worked out by hand, and degenerate
 * ones where a division has nothing to divide by and the field must become 0 instead of NaN or
 * infinity. The remaining cases cover the reading of names and cost figures from JSON and the
 * search for holes in a numbered audit sequence. The tests share no state, so they can run in any
 * order.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/record.hpp"
#include "daskor/read/scoring.hpp"
#include "record_test_support.hpp"

namespace read_scoring_test {

using namespace daskor::read;

// Callers must pass text that parses: EXPECT_TRUE records a failure but does not stop the
// function, and the dereference below needs a value.
common::UtcTime at(std::string_view text) {
  auto t = common::parse_rfc3339_utc(text);
  EXPECT_TRUE(t.has_value()) << text;
  return *t;
}

TEST(DeviationMetricRead, Forms) {
  // Both refusals below end with this list in this order, so adding, renaming or reordering a
  // metric means changing it here too.
  const std::string names =
      "`csdma_plausibility`, `dsdma_domain_alignment`, `idma_k_eff`, `idma_correlation_risk`, "
      "`conscience_override_rate`";
  // A name is accepted bare or as the single member of an object whose value is null, and is
  // written back bare in both cases. Matching is exact in case and length, so `k_eff` does not
  // stand in for `idma_k_eff`.
  recordtest::check_cases<DeviationMetric>({
      {R"("csdma_plausibility")", R"(ok "csdma_plausibility")"},
      {R"({"csdma_plausibility": null})", R"(ok "csdma_plausibility")"},
      {R"("idma_k_eff")", R"(ok "idma_k_eff")"},
      {R"("CSDMA_PLAUSIBILITY")", "unknown variant `CSDMA_PLAUSIBILITY`, expected one of " + names},
      {R"("k_eff")", "unknown variant `k_eff`, expected one of " + names},
  });
  // Either member would be accepted alone, but together they do not name one metric. The error
  // text is left open here.
  EXPECT_FALSE(
      common::json::from_text<DeviationMetric>(R"({"idma_k_eff": null, "idma_correlation_risk": null})").has_value());
}

TEST(TemporalDrift, FormulasAndZeroGuards) {
  const TimeWindow base{at("2024-01-01T00:00:00Z"), at("2024-01-02T00:00:00Z")};
  const TimeWindow comp{at("2024-01-02T00:00:00Z"), at("2024-01-03T00:00:00Z")};

  // The braces hold count, mean and variance, baseline first. The shift is 2 - 1 = 1, the variance
  // ratio 4 / 2 = 2, and the significance 1 / sqrt(2/4 + 4/2) = 1 / sqrt(2.5), about 0.632.
  auto row = TemporalDriftRow::compare(DeviationMetric::idma_k_eff, base, comp, {4, 1.0, 2.0}, {2, 2.0, 4.0});
  EXPECT_DOUBLE_EQ(row.mean_shift, 1.0);
  EXPECT_DOUBLE_EQ(row.variance_ratio, 2.0);
  EXPECT_DOUBLE_EQ(row.significance, 1.0 / std::sqrt(2.0 / 4 + 4.0 / 2));
  EXPECT_EQ(
      common::json::to_text(row),
      R"({"deviation_metric":"idma_k_eff","baseline_window":{"since":"2024-01-01T00:00:00Z","until":"2024-01-02T00:00:00Z"},)"
      R"("comparison_window":{"since":"2024-01-02T00:00:00Z","until":"2024-01-03T00:00:00Z"},)"
      R"("mean_shift":1.0,"variance_ratio":2.0,"significance":0.6324555320336759})");

  // Baseline variance 0: no ratio. Both 0: no significance, but the shift stays.
  row = TemporalDriftRow::compare(DeviationMetric::csdma_plausibility, base, comp, {3, 0.5, 0.0}, {3, 0.75, 0.25});
  // Unguarded, 0.25 / 0.0 would be infinity.
  EXPECT_EQ(row.variance_ratio, 0.0);
  row = TemporalDriftRow::compare(DeviationMetric::csdma_plausibility, base, comp, {1, 0.5, std::nullopt},
                                  {1, 0.75, std::nullopt});
  EXPECT_EQ(row.variance_ratio, 0.0);
  // With both variances missing the standard error is 0, and 0.25 divided by it would be infinity.
  // The exact comparison shows that the guard's plain 0 comes back.
  EXPECT_EQ(row.significance, 0.0);
  EXPECT_DOUBLE_EQ(row.mean_shift, 0.25);
  // A missing mean counts as 0.
  row = TemporalDriftRow::compare(DeviationMetric::csdma_plausibility, base, comp, {0, std::nullopt, std::nullopt},
                                  {1, 0.75, std::nullopt});
  EXPECT_DOUBLE_EQ(row.mean_shift, 0.75);
}

TEST(OverrideRate, RatesAndWrittenForm) {
  // The counts are 1 override in 3 traces for the agent, then 2 in 10 for its domain. That gives
  // rates of 1/3 and 0.2, so the agent overrides about 1.67 times as often as its domain.
  auto row = OverrideRateRow::from_counts("a1", std::nullopt, "medical", 1, 3, 2, 10);
  EXPECT_DOUBLE_EQ(row.override_rate, 1.0 / 3);
  EXPECT_DOUBLE_EQ(row.domain_avg_rate, 0.2);
  EXPECT_DOUBLE_EQ(row.multiple_of_domain_avg, (1.0 / 3) / 0.2);
  // The last digits depend on the order of the arithmetic: dividing the two rounded rates gives
  // 1.6666666666666665, while 10.0 / 6.0 would print 1.6666666666666667 and fail here.
  EXPECT_EQ(common::json::to_text(row),
            R"({"agent_id_hash":"a1","agent_name":null,"deployment_domain":"medical","override_count":1,)"
            R"("trace_count":3,"override_rate":0.3333333333333333,"domain_avg_rate":0.2,)"
            R"("multiple_of_domain_avg":1.6666666666666665})");

  // The domain has traces but no overrides, so its average is 0 and the multiple would be 0 / 0.
  row = OverrideRateRow::from_counts("a2", "n", std::nullopt, 0, 5, 0, 10);
  EXPECT_EQ(row.multiple_of_domain_avg, 0.0);
  // Without traces both rates would themselves be 0 / 0, and a NaN would fail these comparisons.
  row = OverrideRateRow::from_counts("a3", "n", std::nullopt, 0, 0, 0, 0);
  EXPECT_EQ(row.override_rate, 0.0);
  EXPECT_EQ(row.domain_avg_rate, 0.0);
}

TEST(Divergence, ZScoreGuardsAndWrittenForm) {
  // The arguments are value, mean and deviation: (3 - 1) / 2 = 1.
  EXPECT_DOUBLE_EQ(DivergenceRow::z_score_of(3.0, 1.0, 2.0), 1.0);
  EXPECT_EQ(DivergenceRow::z_score_of(3.0, 1.0, 0.0), 0.0);
  EXPECT_EQ(DivergenceRow::z_score_of(3.0, 1.0, std::nullopt), 0.0);
  EXPECT_EQ(DivergenceRow::z_score_of(3.0, 1.0, std::nan("")), 0.0);
  // A negative deviation is refused like a missing one; dividing by it would give a plausible but
  // meaningless -1.
  EXPECT_EQ(DivergenceRow::z_score_of(3.0, 1.0, -2.0), 0.0);

  DivergenceRow row{"a1", std::nullopt, -1.5, DeviationMetric::conscience_override_rate, 7};
  EXPECT_EQ(
      common::json::to_text(row),
      R"({"agent_id_hash":"a1","agent_name":null,"z_score":-1.5,"deviation_metric":"conscience_override_rate","sample_count":7})");
  // JSON has no number for infinity, so the writer puts null and the row still yields valid text.
  // The field is set directly to reach that path.
  row.z_score = std::numeric_limits<double>::infinity();
  EXPECT_EQ(
      common::json::to_text(row),
      R"({"agent_id_hash":"a1","agent_name":null,"z_score":null,"deviation_metric":"conscience_override_rate","sample_count":7})");
  EXPECT_EQ(common::json::to_text(std::vector<DivergenceRow>{}), "[]");
}

TEST(HashChainGaps, NeighboursMoreThanOneApart) {
  // The step from 4 to 5 is no gap; 5 to 9 and 9 to 12 are. A gap is reported by the entries
  // present on both sides, not by the missing numbers 6 to 8, so entry 9 closes the first gap and
  // opens the second.
  const std::vector<AuditPoint> points = {{4, at("2024-01-01T00:00:04Z")},
                                          {5, at("2024-01-01T00:00:05Z")},
                                          {9, at("2024-01-01T00:00:09.5Z")},
                                          {12, at("2024-01-01T00:00:12Z")}};
  EXPECT_EQ(
      common::json::to_text(find_hash_chain_gaps("a1", points)),
      R"([{"agent_id_hash":"a1","gap_start_seq":5,"gap_end_seq":9,"gap_start_ts":"2024-01-01T00:00:05Z","gap_end_ts":"2024-01-01T00:00:09.500Z"},)"
      R"({"agent_id_hash":"a1","gap_start_seq":9,"gap_end_seq":12,"gap_start_ts":"2024-01-01T00:00:09.500Z","gap_end_ts":"2024-01-01T00:00:12Z"}])");

  const std::vector<AuditPoint> consecutive = {{1, at("2024-01-01T00:00:01Z")}, {2, at("2024-01-01T00:00:02Z")}};
  EXPECT_TRUE(find_hash_chain_gaps("a1", consecutive).empty());
  EXPECT_TRUE(find_hash_chain_gaps("a1", {}).empty());

  // The distance between these two is 2^64 - 1, which a signed 64-bit subtraction cannot hold, so
  // the comparison must find the gap without overflowing.
  const std::vector<AuditPoint> extremes = {{INT64_MIN, at("2024-01-01T00:00:00Z")},
                                            {INT64_MAX, at("2024-01-01T00:00:01Z")}};
  ASSERT_EQ(find_hash_chain_gaps("a1", extremes).size(), 1u);
}

TEST(TraceCostFigures, ReadRules) {
  auto figures = [](std::string_view text) {
    auto v = common::json::parse(text);
    EXPECT_TRUE(v.has_value()) << text;
    return TraceCostFigures::from_value(*v);
  };
  using F = TraceCostFigures;
  constexpr auto i32max = std::numeric_limits<std::int32_t>::max();
  constexpr auto i32min = std::numeric_limits<std::int32_t>::min();
  // The expected fields are calls, tokens, cost in dollars and carbon. Counts need a JSON integer:
  // 2.5, 2e1 and "5" leave the field empty. A numeric `cost_usd` wins over `cost_cents`; when it
  // is a string, the cents are used, 999 becoming 9.99. A cost too large for a double and a value
  // that is no object give nothing. Integers too long even for 64 bits are still held at the bound
  // of their sign.
  const std::vector<std::pair<std::string, F>> cases = {
      {R"({"llm_calls": 3, "cost_cents": 250})", F{3, std::nullopt, 2.5, std::nullopt}},
      {R"({"llm_calls": 2.5})", F{}},
      {R"({"llm_calls": 2e1, "tokens_total": "5"})", F{}},
      {R"({"llm_calls": -4, "tokens_total": 0})", F{-4, 0, std::nullopt, std::nullopt}},
      {R"({"cost_usd": 1.2, "cost_cents": 999})", F{std::nullopt, std::nullopt, 1.2, std::nullopt}},
      {R"({"cost_usd": "1.2", "cost_cents": 999})", F{std::nullopt, std::nullopt, 9.99, std::nullopt}},
      {R"({"cost_usd": null, "carbon_grams": 0.5})", F{std::nullopt, std::nullopt, std::nullopt, 0.5}},
      {R"({"cost_usd": 1e400})", F{}},
      {"[]", F{}},
      {"null", F{}},
      // Counts beyond 32 bits are held at the bound, never wrapped
      // (4294967297 would wrap to 1, 3000000000 to a negative count).
      {R"({"llm_calls": 4294967297, "tokens_total": 3000000000})", F{i32max, i32max, std::nullopt, std::nullopt}},
      {R"({"llm_calls": -3000000000})", F{i32min, std::nullopt, std::nullopt, std::nullopt}},
      {R"({"tokens_total": 123456789012345678901234567890})", F{std::nullopt, i32max, std::nullopt, std::nullopt}},
      {R"({"tokens_total": -123456789012345678901234567890})", F{std::nullopt, i32min, std::nullopt, std::nullopt}},
      {R"({"tokens_total": 2147483647})", F{std::nullopt, i32max, std::nullopt, std::nullopt}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(figures(text), expected) << text;
}

}  // namespace read_scoring_test
