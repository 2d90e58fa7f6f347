/*
 * Runs the repository aggregation over small sets of trace rows and checks the totals, rates,
 * percentiles, breakdowns and written JSON that come out, then checks how a scrub window's bounds
 * are parsed and ordered. Most row fields are optional, and much of what is tested is which rows
 * enter which denominator: a row can count as a trace while adding nothing to the scores,
 * conscience, action or fragility figures. The aggregation receives its window, clock value and
 * cache flag as arguments, so the expected text is fixed. Window bounds go through parsing first
 * and the order check second.
 */
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/record.hpp"
#include "daskor/read/statistics_records.hpp"

namespace read_statistics_test {

using namespace daskor::read;
using namespace std::string_literals;

common::UtcTime at(std::string_view text) {
  auto t = common::parse_rfc3339_utc(text);
  EXPECT_TRUE(t.has_value()) << text;
  return *t;
}

// Built before the tests start, so both literals must parse. The fraction .25 shows up as .250 in
// the written period.
const TimeWindow kDay{at("2026-03-01T00:00:00Z"), at("2026-03-02T12:30:00.25Z")};

// Fills in the plausibility alone; the other fields keep their defaults, so these rows add nothing
// to the alignment figures.
std::vector<RepositoryTraceRow> plausibilities(std::vector<double> values) {
  std::vector<RepositoryTraceRow> rows;
  for (double v : values) rows.push_back(RepositoryTraceRow{.plausibility = v});
  return rows;
}

TEST(RepositoryAggregation, EmptyInputWritesEveryMember) {
  // With no rows the averages and rates are 0.0, not null or NaN. The four conscience checks are
  // listed even without samples, whereas the distributions and the domain list stay empty.
  const RepositoryStatistics s = aggregate_repository(kDay, {}, 1700000000000, false);
  EXPECT_EQ(common::json::to_text(s),
            R"({"period":{"since":"2026-03-01T00:00:00Z","until":"2026-03-02T12:30:00.250Z"},)"
            R"("totals":{"traces":0,"agents":0,"domains":0},)"
            R"("scores":{"plausibility":{"mean":0.0,"std":0.0,"p50":0.0,"p95":0.0,"sample_count":0},)"
            R"("alignment":{"mean":0.0,"std":0.0,"p50":0.0,"p95":0.0,"sample_count":0}},)"
            R"("conscience":{"pass_rate":0.0,"override_rate":0.0,"by_check":{)"
            R"("coherence":{"pass_rate":0.0,"sample_count":0},"entropy":{"pass_rate":0.0,"sample_count":0},)"
            R"("epistemic_humility":{"pass_rate":0.0,"sample_count":0},)"
            R"("optimization_veto":{"pass_rate":0.0,"sample_count":0}},"sample_count":0},)"
            R"("actions":{"distribution":{},"success_rate":0.0,"sample_count":0},)"
            R"("fragility":{"fragile_trace_rate":0.0,"phase_distribution":{},"sample_count":0},)"
            R"("by_domain":[],"sample_count":0,"evaluated_at_unix_ms":1700000000000,"cache_hit":false})");
  // Only the fixed part and the four check entries count here, since there are no domains or
  // distribution entries.
  EXPECT_EQ(repository_statistics_weight(s), 304u + 4 * 64);
}

TEST(RepositoryAggregation, PercentilesByNearestRankAndPopulationDeviation) {
  struct Case {
    std::vector<double> values;
    double mean, std, p50, p95;
  };
  std::vector<double> twenty, hundred;
  for (int i = 1; i <= 20; ++i) twenty.push_back(i);
  for (int i = 1; i <= 100; ++i) hundred.push_back(i);
  // The percentile is the sample at rank ceil(p * n) of the sorted values. For {3, 1} the p50 rank
  // is ceil(1.0) = 1, giving 1.0, and the p95 rank is ceil(1.9) = 2, giving 3.0; the input is
  // unsorted on purpose. For 20 values the p95 rank is exactly 19, not 20. The deviation divides
  // by n: {3, 1} gives sqrt(2 / 2) = 1, where n - 1 would give sqrt(2).
  const Case cases[] = {
      {{0.7}, 0.7, 0.0, 0.7, 0.7},
      {{3.0, 1.0}, 2.0, 1.0, 1.0, 3.0},
      {{1.0, 2.0, 3.0}, 2.0, std::sqrt(2.0 / 3.0), 2.0, 3.0},
      {twenty, 10.5, std::sqrt(33.25), 10.0, 19.0},
      {hundred, 50.5, std::sqrt(833.25), 50.0, 95.0},
  };
  for (const Case& c : cases) {
    const ScoreStatistics s = aggregate_repository(kDay, plausibilities(c.values), 0, false).scores.plausibility;
    EXPECT_DOUBLE_EQ(s.mean, c.mean) << c.values.size();
    EXPECT_DOUBLE_EQ(s.std, c.std) << c.values.size();
    // Percentiles are picked from the samples without interpolation, so they can be compared
    // exactly, unlike the mean and deviation.
    EXPECT_EQ(s.p50, c.p50) << c.values.size();
    EXPECT_EQ(s.p95, c.p95) << c.values.size();
    EXPECT_EQ(s.sample_count, static_cast<std::int64_t>(c.values.size()));
  }
}

TEST(RepositoryAggregation, NonFiniteScoresLeaveTheStatisticsButNotTheDomainAverage) {
  std::vector<RepositoryTraceRow> rows = plausibilities({std::numeric_limits<double>::quiet_NaN(), 0.5});
  for (auto& r : rows) r.deployment_domain = "d"s;  // GCC 12 at -O3 misreads the literal's assignment as an overflow
  const RepositoryStatistics s = aggregate_repository(kDay, rows, 0, false);
  // The NaN is dropped before counting, which leaves 0.5 as the single sample.
  EXPECT_EQ(s.scores.plausibility.sample_count, 1);
  EXPECT_EQ(s.scores.plausibility.mean, 0.5);
  ASSERT_EQ(s.by_domain.size(), 1u);
  // The domain average takes the NaN in, so the sum is NaN. It is written as null, and both rows
  // stay in that domain's sample count.
  EXPECT_TRUE(std::isnan(s.by_domain[0].avg_plausibility));
  const std::string text = common::json::to_text(s);
  EXPECT_NE(text.find(R"({"domain":"d","traces":2,"avg_plausibility":null,"avg_alignment":0.0,"sample_count":2})"),
            std::string::npos)
      << text;
}

TEST(RepositoryAggregation, RatesAndBreakdowns) {
  std::vector<RepositoryTraceRow> rows(5);
  rows[0] = {.deployment_domain = "b",
             .agent_id_hash = "A",
             .conscience_passed = true,
             .action_was_overridden = true,
             .entropy_passed = true,
             .selected_action = "SPEAK",
             .action_success = true,
             .fragility_flag = true};
  rows[1] = {.deployment_domain = "a",
             .agent_id_hash = "a",
             .conscience_passed = false,
             .entropy_passed = false,
             .selected_action = "Speak",
             .fragility_phase = "Drift"};
  rows[2] = {.agent_id_hash = "a", .selected_action = "speak", .action_success = true};
  // An override without a conscience result changes no conscience figure.
  rows[3] = {.action_was_overridden = true, .selected_action = "defer"};
  rows[4] = {.deployment_domain = "b", .alignment = 0.25};
  const RepositoryStatistics s = aggregate_repository(kDay, rows, 0, false);
  EXPECT_EQ(s.totals.traces, 5);
  EXPECT_EQ(s.totals.agents, 2);  // case counts for agent hashes
  EXPECT_EQ(s.totals.domains, 2);
  // Rows 0 and 1 carry a conscience result. One passed and one was overridden; row 1 has no
  // override flag and counts as not overridden, so both rates are 1 / 2.
  EXPECT_EQ(s.conscience.sample_count, 2);
  EXPECT_EQ(s.conscience.pass_rate, 0.5);
  EXPECT_EQ(s.conscience.override_rate, 0.5);
  EXPECT_EQ(s.conscience.by_check.at("entropy").pass_rate, 0.5);
  EXPECT_EQ(s.conscience.by_check.at("coherence").sample_count, 0);
  // Four rows select an action. Rows 0 and 2 succeeded, and the two without a success flag stay in
  // the denominator, giving 2 / 4.
  EXPECT_EQ(s.actions.sample_count, 4);
  EXPECT_EQ(s.actions.success_rate, 0.5);
  // Action names are folded to lower case before counting, so three spellings of "speak" share one
  // entry of 3 / 4.
  EXPECT_EQ(s.actions.distribution, (std::map<std::string, double>{{"defer", 0.25}, {"speak", 0.75}}));
  // A flag or a phase is enough to make a row a fragility sample: row 0 has the flag alone, row 1
  // the phase alone. Both rates divide by these 2 rows.
  EXPECT_EQ(s.fragility.sample_count, 2);
  EXPECT_EQ(s.fragility.fragile_trace_rate, 0.5);
  EXPECT_EQ(s.fragility.phase_distribution, (std::map<std::string, double>{{"drift", 0.5}}));
  ASSERT_EQ(s.by_domain.size(), 2u);
  // Domain "a" comes first although "b" appears first in the input.
  EXPECT_EQ(s.by_domain[0].domain, "a");
  EXPECT_EQ(s.by_domain[1].traces, 2);
  EXPECT_EQ(s.by_domain[1].avg_alignment, 0.25);
  // Both "b" rows count as traces, but only row 4 has a score.
  EXPECT_EQ(s.by_domain[1].sample_count, 1);
  // Compared with the empty case, this adds 64 plus a one-character name for each of two domains,
  // and 48 for each of the three distribution entries: defer, speak and drift.
  EXPECT_EQ(repository_statistics_weight(s), 304u + (64 + 1) * 2 + 4 * 64 + 48 * 3);
}

TEST(ScrubWindow, BoundsParseAndMustBeOrdered) {
  // The offset is applied on parsing: 02:00 at +02:00 is midnight UTC.
  auto since = parse_window_bound("2024-05-01T02:00:00+02:00");
  ASSERT_TRUE(since);
  EXPECT_EQ(*since, at("2024-05-01T00:00:00Z"));
  EXPECT_EQ(parse_window_bound("2024-05-01").error().message(), "premature end of input");
  EXPECT_TRUE(ordered_window(*since, at("2024-05-01T00:00:00.001Z")));
  // Equal bounds are refused, so an accepted window has some length; one millisecond is enough
  // above. The message uses a display form of the times, not RFC 3339.
  EXPECT_EQ(ordered_window(*since, *since).error().message(),
            "TimeWindow: since (2024-05-01 00:00:00 UTC) must be < until (2024-05-01 00:00:00 UTC)");
  EXPECT_EQ(ordered_window(at("2024-05-01T00:00:00.25Z"), at("2024-04-30T00:00:00Z")).error().message(),
            "TimeWindow: since (2024-05-01 00:00:00.250 UTC) must be < until (2024-04-30 00:00:00 UTC)");
}

}  // namespace read_statistics_test
