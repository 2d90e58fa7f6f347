// What the trace statistics answer: repository statistics (and the pure
// aggregation that builds them from one row per trace), the shape of the
// corpus, the LLM cost roll-up and the scrub statistics of a window.
//
//   std::vector<ScoringFactorRow> rows = ...;   // one per trace, any order
//   RepositoryStatistics s = aggregate_repository(filter.window, rows, now_ms, false);
//   std::string text = common::json::to_text(s);
//
// Every member is always written: absent optional values as null, NaN and
// the infinities as null, empty maps as {}. Maps keyed by text are written
// in ascending byte order of their keys; a class, level or question number
// used as a key is written as its wire name or decimal text.
//
// Plain values: copyable, no shared state; the functions are pure and safe
// from any thread.
//
// The aggregation borrows its rows for the call and returns a new record the
// caller owns.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "common/error_cases.hpp"
#include "common/export.hpp"
#include "common/record.hpp"
#include "common/record_codecs.hpp"
#include "daskor/read/time_window.hpp"
#include "daskor/read/trace_records.hpp"

namespace daskor::read {

// ---------------------------------------------------------------------------
// Repository statistics.

// One trace as the repository statistics see it.
using RepositoryTraceRow = ScoringFactorRow;

struct RepositoryTotals {
  std::int64_t traces = 0;
  std::int64_t agents = 0;   // distinct agent hashes, compared byte for byte
  std::int64_t domains = 0;  // distinct deployment domains

  static const auto& json_record() {
    using namespace common::json;
    using R = RepositoryTotals;
    static const auto r = record<R>("RepositoryTotals", field("traces", &R::traces), field("agents", &R::agents),
                                    field("domains", &R::domains));
    return r;
  }
  friend bool operator==(const RepositoryTotals&, const RepositoryTotals&) = default;
};

// Finite values only; std is the population form; percentiles by nearest rank.
struct ScoreStatistics {
  double mean = 0;
  double std = 0;
  double p50 = 0;
  double p95 = 0;
  std::int64_t sample_count = 0;

  static const auto& json_record() {
    using namespace common::json;
    using R = ScoreStatistics;
    static const auto r =
        record<R>("ScoreStatistics", field("mean", &R::mean), field("std", &R::std), field("p50", &R::p50),
                  field("p95", &R::p95), field("sample_count", &R::sample_count));
    return r;
  }
  friend bool operator==(const ScoreStatistics&, const ScoreStatistics&) = default;
};

struct RepositoryScores {
  ScoreStatistics plausibility;
  ScoreStatistics alignment;

  static const auto& json_record() {
    using namespace common::json;
    using R = RepositoryScores;
    static const auto r =
        record<R>("RepositoryScores", field("plausibility", &R::plausibility), field("alignment", &R::alignment));
    return r;
  }
  friend bool operator==(const RepositoryScores&, const RepositoryScores&) = default;
};

struct CheckStatistics {
  double pass_rate = 0;
  std::int64_t sample_count = 0;

  static const auto& json_record() {
    using namespace common::json;
    using R = CheckStatistics;
    static const auto r =
        record<R>("CheckStatistics", field("pass_rate", &R::pass_rate), field("sample_count", &R::sample_count));
    return r;
  }
  friend bool operator==(const CheckStatistics&, const CheckStatistics&) = default;
};

struct ConscienceStatistics {
  double pass_rate = 0;
  double override_rate = 0;
  std::map<std::string, CheckStatistics> by_check;  // always the four checks
  std::int64_t sample_count = 0;

  static const auto& json_record() {
    using namespace common::json;
    using R = ConscienceStatistics;
    static const auto r =
        record<R>("ConscienceStatistics", field("pass_rate", &R::pass_rate), field("override_rate", &R::override_rate),
                  field("by_check", &R::by_check), field("sample_count", &R::sample_count));
    return r;
  }
  friend bool operator==(const ConscienceStatistics&, const ConscienceStatistics&) = default;
};

struct ActionStatistics {
  std::map<std::string, double> distribution;  // lower-cased action -> share
  double success_rate = 0;
  std::int64_t sample_count = 0;

  static const auto& json_record() {
    using namespace common::json;
    using R = ActionStatistics;
    static const auto r = record<R>("ActionStatistics", field("distribution", &R::distribution),
                                    field("success_rate", &R::success_rate), field("sample_count", &R::sample_count));
    return r;
  }
  friend bool operator==(const ActionStatistics&, const ActionStatistics&) = default;
};

struct FragilityStatistics {
  double fragile_trace_rate = 0;
  std::map<std::string, double> phase_distribution;  // lower-cased phase -> share
  std::int64_t sample_count = 0;

  static const auto& json_record() {
    using namespace common::json;
    using R = FragilityStatistics;
    static const auto r =
        record<R>("FragilityStatistics", field("fragile_trace_rate", &R::fragile_trace_rate),
                  field("phase_distribution", &R::phase_distribution), field("sample_count", &R::sample_count));
    return r;
  }
  friend bool operator==(const FragilityStatistics&, const FragilityStatistics&) = default;
};

// Averages include non-finite values (and are then written as null).
struct DomainStatistics {
  std::string domain;
  std::int64_t traces = 0;
  double avg_plausibility = 0;
  double avg_alignment = 0;
  std::int64_t sample_count = 0;

  static const auto& json_record() {
    using namespace common::json;
    using R = DomainStatistics;
    static const auto r = record<R>("DomainStatistics", field("domain", &R::domain), field("traces", &R::traces),
                                    field("avg_plausibility", &R::avg_plausibility),
                                    field("avg_alignment", &R::avg_alignment), field("sample_count", &R::sample_count));
    return r;
  }
  friend bool operator==(const DomainStatistics&, const DomainStatistics&) = default;
};

struct RepositoryStatistics {
  TimeWindow period;
  RepositoryTotals totals;
  RepositoryScores scores;
  ConscienceStatistics conscience;
  ActionStatistics actions;
  FragilityStatistics fragility;
  std::vector<DomainStatistics> by_domain;  // ascending domain
  std::int64_t sample_count = 0;
  std::int64_t evaluated_at_unix_ms = 0;
  bool cache_hit = false;

  static const auto& json_record() {
    using namespace common::json;
    using R = RepositoryStatistics;
    static const auto r = record<R>(
        "RepositoryStatistics", field("period", &R::period), field("totals", &R::totals), field("scores", &R::scores),
        field("conscience", &R::conscience), field("actions", &R::actions), field("fragility", &R::fragility),
        field("by_domain", &R::by_domain), field("sample_count", &R::sample_count),
        field("evaluated_at_unix_ms", &R::evaluated_at_unix_ms), field("cache_hit", &R::cache_hit));
    return r;
  }
  friend bool operator==(const RepositoryStatistics&, const RepositoryStatistics&) = default;
};

// The statistics of `rows` (one per trace, any order) over `period`.
RepositoryStatistics aggregate_repository(const TimeWindow& period, std::span<const RepositoryTraceRow> rows,
                                          std::int64_t evaluated_at_unix_ms, bool cache_hit);

// The result cache's estimate of a record's size in bytes.
std::uint64_t repository_statistics_weight(const RepositoryStatistics& s) noexcept;

// ---------------------------------------------------------------------------
// Corpus shape.

struct CorpusShape {
  TimeWindow window;
  std::int64_t total_traces = 0;
  std::map<std::string, std::int64_t> by_task_class;  // class wire name; classes with 0 left out
  std::map<std::string, std::int64_t> by_qa_language;
  std::map<std::string, std::int64_t> by_qa_question_num;  // the number in decimal
  std::map<std::string, std::int64_t> by_agent_name;
  std::map<std::string, std::int64_t> by_agent_version;
  std::map<std::string, std::int64_t> by_primary_model;
  std::map<std::string, std::int64_t> by_deployment_region;
  std::optional<double> stationarity_z_score;  // no backend computes it

  static const auto& json_record() {
    using namespace common::json;
    using R = CorpusShape;
    static const auto r =
        record<R>("CorpusShape", field("window", &R::window), field("total_traces", &R::total_traces),
                  field("by_task_class", &R::by_task_class), field("by_qa_language", &R::by_qa_language),
                  field("by_qa_question_num", &R::by_qa_question_num), field("by_agent_name", &R::by_agent_name),
                  field("by_agent_version", &R::by_agent_version), field("by_primary_model", &R::by_primary_model),
                  field("by_deployment_region", &R::by_deployment_region),
                  field("stationarity_z_score", &R::stationarity_z_score).write_null());
    return r;
  }
  friend bool operator==(const CorpusShape&, const CorpusShape&) = default;
};

// ---------------------------------------------------------------------------
// LLM cost roll-up.

struct LlmModelCost {
  std::string model;
  std::int64_t call_count = 0;
  std::int64_t prompt_tokens = 0;
  std::int64_t completion_tokens = 0;
  double cost_usd = 0;
  std::int64_t error_count = 0;

  static const auto& json_record() {
    using namespace common::json;
    using R = LlmModelCost;
    static const auto r =
        record<R>("LlmModelCost", field("model", &R::model), field("call_count", &R::call_count),
                  field("prompt_tokens", &R::prompt_tokens), field("completion_tokens", &R::completion_tokens),
                  field("cost_usd", &R::cost_usd), field("error_count", &R::error_count));
    return r;
  }
  friend bool operator==(const LlmModelCost&, const LlmModelCost&) = default;
};

struct LlmAgentCost {
  std::string agent_id_hash;
  std::optional<std::string> agent_name;
  std::int64_t call_count = 0;
  std::int64_t prompt_tokens = 0;
  std::int64_t completion_tokens = 0;
  double cost_usd = 0;

  static const auto& json_record() {
    using namespace common::json;
    using R = LlmAgentCost;
    static const auto r = record<R>("LlmAgentCost", field("agent_id_hash", &R::agent_id_hash),
                                    field("agent_name", &R::agent_name).write_null(),
                                    field("call_count", &R::call_count), field("prompt_tokens", &R::prompt_tokens),
                                    field("completion_tokens", &R::completion_tokens), field("cost_usd", &R::cost_usd));
    return r;
  }
  friend bool operator==(const LlmAgentCost&, const LlmAgentCost&) = default;
};

struct LlmDomainCost {
  std::string deployment_domain;
  std::int64_t call_count = 0;
  double cost_usd = 0;

  static const auto& json_record() {
    using namespace common::json;
    using R = LlmDomainCost;
    static const auto r = record<R>("LlmDomainCost", field("deployment_domain", &R::deployment_domain),
                                    field("call_count", &R::call_count), field("cost_usd", &R::cost_usd));
    return r;
  }
  friend bool operator==(const LlmDomainCost&, const LlmDomainCost&) = default;
};

struct LlmCostTotals {
  std::int64_t call_count = 0;
  std::int64_t prompt_tokens = 0;
  std::int64_t completion_tokens = 0;
  double cost_usd = 0;
  std::int64_t error_count = 0;

  static const auto& json_record() {
    using namespace common::json;
    using R = LlmCostTotals;
    static const auto r =
        record<R>("LlmCostTotals", field("call_count", &R::call_count), field("prompt_tokens", &R::prompt_tokens),
                  field("completion_tokens", &R::completion_tokens), field("cost_usd", &R::cost_usd),
                  field("error_count", &R::error_count));
    return r;
  }
  friend bool operator==(const LlmCostTotals&, const LlmCostTotals&) = default;
};

// Calls without a model, and calls whose event has no domain, fall under
// "<unknown>"; an error is a call whose status is set and is not "ok".
struct LlmCostAggregate {
  std::optional<TimeWindow> time_window;  // the filter's, when it has one
  std::map<std::string, LlmModelCost> by_model;
  std::map<std::string, LlmAgentCost> by_agent;
  std::map<std::string, LlmDomainCost> by_domain;
  LlmCostTotals totals;

  static const auto& json_record() {
    using namespace common::json;
    using R = LlmCostAggregate;
    static const auto r = record<R>("LlmCostAggregate", field("time_window", &R::time_window).write_null(),
                                    field("by_model", &R::by_model), field("by_agent", &R::by_agent),
                                    field("by_domain", &R::by_domain), field("totals", &R::totals));
    return r;
  }
  friend bool operator==(const LlmCostAggregate&, const LlmCostAggregate&) = default;
};

// ---------------------------------------------------------------------------
// Scrub statistics.

struct ScrubAggregate {
  TimeWindow window;
  std::int64_t envelopes_scrubbed = 0;                 // traces with a scrubbed event in the window
  std::int64_t fields_scrubbed_total = 0;              // not recorded: always 0
  std::map<std::string, std::int64_t> by_entity_type;  // not recorded: always empty
  std::map<std::string, std::int64_t> by_trace_level;  // level name; levels with 0 left out

  static const auto& json_record() {
    using namespace common::json;
    using R = ScrubAggregate;
    static const auto r =
        record<R>("ScrubAggregate", field("window", &R::window), field("envelopes_scrubbed", &R::envelopes_scrubbed),
                  field("fields_scrubbed_total", &R::fields_scrubbed_total),
                  field("by_entity_type", &R::by_entity_type), field("by_trace_level", &R::by_trace_level));
    return r;
  }
  friend bool operator==(const ScrubAggregate&, const ScrubAggregate&) = default;
};

// One bound of the scrub statistics' window, an RFC 3339 date-time with an
// offset (a blank or a lower-case "t" may separate date and time), in UTC.
VISTREL_EXPORT tl::expected<common::UtcTime, common::TimeParseError> parse_window_bound(std::string_view text);

// A window that would match nothing because it does not run forward.
struct WindowErrorCases {
  struct NotForward {
    static constexpr std::string_view kind = "window_not_forward";
    common::UtcTime since;
    common::UtcTime until;
    // "TimeWindow: since (2024-05-01 00:00:00 UTC) must be < until (...)"
    std::string message() const;
  };
};

class VISTREL_EXPORT WindowError : public WindowErrorCases, public common::ErrorCases<WindowErrorCases::NotForward> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

// The window when since is strictly earlier than until.
VISTREL_EXPORT tl::expected<TimeWindow, WindowError> ordered_window(const common::UtcTime& since,
                                                                    const common::UtcTime& until);

}  // namespace daskor::read

extern template struct VISTREL_EXPORT common::json::RecordCodec<daskor::read::RepositoryStatistics>;
extern template struct VISTREL_EXPORT common::json::RecordCodec<daskor::read::CorpusShape>;
extern template struct VISTREL_EXPORT common::json::RecordCodec<daskor::read::LlmCostAggregate>;
extern template struct VISTREL_EXPORT common::json::RecordCodec<daskor::read::ScrubAggregate>;
