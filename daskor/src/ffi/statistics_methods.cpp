// Trace statistics and scoring-analytics methods. Each takes its arguments,
// decodes its JSON texts (ValueError with the method's own wording), then,
// with the interpreter lock released, runs its engine operation (which admits
// the caller as the trace reads do, daskor/engine/ops/analytics.hpp), and returns
// JSON text (or an int for the two counts). A caller the directory cannot
// resolve raises ValueError with the resolution text; a backend failure is a
// read error: RuntimeError "read_backend", its text logged.

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/display_text.hpp"
#include "daskor/engine/ops/analytics.hpp"
#include "frame.hpp"
#include "method_tables.hpp"

namespace daskor::ffi::python {

namespace statistics_methods_unit {
namespace {

namespace ops = engine::ops;
using ops::AnalyticsResult;

// ValueError "<prefix>: <the reader's description>".
template <class T>
pyffi::PyResult<T> decode_as(std::string_view text, std::string_view prefix) {
  // T cannot be deduced from the text, so each call names it. The same reader serves windows,
  // filters and string lists.
  auto decoded = common::json::from_text<T>(text);
  // With the prefix "TimeWindow decode" the host reads "TimeWindow decode: " followed by the
  // reader's text. The prefix is the sole clue to which argument was bad when a method takes
  // several.
  if (!decoded) return pyffi::raise(PyExc_ValueError, fmt::format("{}: {}", prefix, decoded.error().to_string()));
  // Moved out because the decoded value is not used again here.
  return std::move(*decoded);
}

// The JSON text of a successful result, or the read error raised.
template <class T>
pyffi::PyResult<pyffi::Ref> json_answer(const AnalyticsResult<T>& result) {
  // The error is raised as the operation reported it; no method prefix is added, unlike for decode
  // failures.
  if (!result) return raise_error(result.error());
  return pyffi::to_python(common::json::to_text(*result));
}

// The counterpart of json_answer for the two counts: the host gets a Python int, not JSON text.
// Being a plain function, it can be handed to trace_filter_method by name.
pyffi::PyResult<pyffi::Ref> count_answer(const AnalyticsResult<std::int64_t>& result) {
  if (!result) return raise_error(result.error());
  return pyffi::to_python(*result);
}

// --- Granular counts and the audit chain over a TraceFilter -------------------

constexpr pyffi::Param kFilterParams[] = {{"filter_json"}, {"caller_occurrence_key_id", "None"}};

// `Op(cell, caller, filter)` is the operation's task.
template <auto Op, class Answer>
pyffi::PyResult<pyffi::Ref> trace_filter_method(EngineHandle& engine, const pyffi::Args& args, Answer answer) {
  // Common body of the three methods that take a TraceFilter. The operation is a template argument
  // fixed at compile time, and the answer callable decides whether its result becomes an int or
  // JSON.
  std::string filter_json;
  std::optional<std::string> caller;
  if (!args.into(filter_json, caller)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    // Decoding happens inside the frame, so the frame's own refusal comes before a complaint about
    // the JSON. A filter that does not decode never reaches the operation.
    auto filter = decode_as<read::TraceFilter>(filter_json, "TraceFilter decode");
    if (!filter) return pyffi::error_set();
    // The caller and the filter are moved into the task, which is sound because the lambda uses
    // neither afterwards. The wait finishes first, and its result lives until answer has converted
    // it.
    return answer(call.wait(Op(call.cell(), std::move(caller), std::move(*filter))));
  });
}

constexpr pyffi::Signature kCountOverrides{"Engine", "count_overrides", kFilterParams};
pyffi::PyResult<pyffi::Ref> count_overrides(EngineHandle& engine, const pyffi::Args& args) {
  // Nothing but the operation and the answer differs between the two counts; argument handling and
  // error texts are shared.
  return trace_filter_method<&ops::count_overrides>(engine, args, count_answer);
}

constexpr pyffi::Signature kCountIdentityChanges{"Engine", "count_identity_changes", kFilterParams};
pyffi::PyResult<pyffi::Ref> count_identity_changes(EngineHandle& engine, const pyffi::Args& args) {
  return trace_filter_method<&ops::count_identity_changes>(engine, args, count_answer);
}

constexpr pyffi::Signature kAggregateAuditChain{"Engine", "aggregate_audit_chain", kFilterParams};
pyffi::PyResult<pyffi::Ref> aggregate_audit_chain(EngineHandle& engine, const pyffi::Args& args) {
  // json_answer is a template and cannot be passed as a value without naming its type, so a
  // generic lambda wraps it and lets the result type be deduced.
  return trace_filter_method<&ops::aggregate_audit_chain>(engine, args, [](const auto& r) { return json_answer(r); });
}

// --- hash_chain_gaps -----------------------------------------------------------

constexpr pyffi::Param kGapsParams[] = {{"agent_id_hash"}, {"window_json"}, {"caller_occurrence_key_id"}};
// The caller id has no default here, though it is an optional value: the host has to pass it, even
// if that is None. The filter methods above let it be left out.
constexpr pyffi::Signature kHashChainGaps{"Engine", "hash_chain_gaps", kGapsParams};
pyffi::PyResult<pyffi::Ref> hash_chain_gaps(EngineHandle& engine, const pyffi::Args& args) {
  std::string agent;
  std::string window_json;
  std::optional<std::string> caller;
  if (!args.into(agent, window_json, caller)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    // The window is decoded first, so bad JSON raises ValueError without any storage work.
    auto window = decode_as<read::TimeWindow>(window_json, "TimeWindow decode");
    if (!window) return pyffi::error_set();
    // The locals passed here outlive the task, because wait gives back the finished result before
    // the lambda returns.
    return json_answer(call.wait(ops::hash_chain_gaps(call.cell(), caller, agent, *window)));
  });
}

// --- temporal_drift ------------------------------------------------------------

constexpr pyffi::Param kDriftParams[] = {
    {"agent_id_hash"}, {"baseline_json"}, {"comparison_json"}, {"caller_occurrence_key_id"}};
constexpr pyffi::Signature kTemporalDrift{"Engine", "temporal_drift", kDriftParams};
// Compares two windows of one agent. Both have the same C++ type, so the compiler would not notice
// if they were swapped; the order is baseline, then comparison, in the parameters, the decoding
// and the call.
pyffi::PyResult<pyffi::Ref> temporal_drift(EngineHandle& engine, const pyffi::Args& args) {
  std::string agent;
  std::string baseline_json;
  std::string comparison_json;
  std::optional<std::string> caller;
  if (!args.into(agent, baseline_json, comparison_json, caller)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    // Each window has its own prefix, so the host can tell which text was wrong. If both are bad,
    // the baseline is the one reported.
    auto baseline = decode_as<read::TimeWindow>(baseline_json, "baseline TimeWindow decode");
    if (!baseline) return pyffi::error_set();
    auto comparison = decode_as<read::TimeWindow>(comparison_json, "comparison TimeWindow decode");
    if (!comparison) return pyffi::error_set();
    return json_answer(call.wait(ops::temporal_drift(call.cell(), caller, agent, *baseline, *comparison)));
  });
}

// --- cross_agent_divergence ------------------------------------------------------

constexpr pyffi::Param kDivergenceParams[] = {
    {"deployment_domain"}, {"window_json"}, {"metric"}, {"caller_occurrence_key_id"}};
constexpr pyffi::Signature kCrossAgentDivergence{"Engine", "cross_agent_divergence", kDivergenceParams};
// Takes a metric name besides the window. The name arrives bare, not as JSON, and is turned into a
// metric here before the operation starts.
pyffi::PyResult<pyffi::Ref> cross_agent_divergence(EngineHandle& engine, const pyffi::Args& args) {
  std::string domain;
  std::string window_json;
  std::string metric_text;
  std::optional<std::string> caller;
  if (!args.into(domain, window_json, metric_text, caller)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    // This prefix has an extra word compared with the other methods' window prefix. It is text
    // that hosts see, so unifying the two would change the message.
    auto window = decode_as<read::TimeWindow>(window_json, "TimeWindow JSON decode");
    if (!window) return pyffi::error_set();
    // The bare name, quoted as it is: nothing in it is escaped. No metric
    // name is near the echo limit, so cutting a long text first changes no
    // answer, only how much of it the refusal repeats.
    auto metric = read::deviation_metric_from_text(fmt::format("\"{}\"", common::clipped_echo(metric_text)));
    // The window has been decoded by now, so a call with a bad window and an unknown metric
    // reports the window.
    if (!metric)
      return pyffi::raise(PyExc_ValueError, fmt::format("DeviationMetric decode: {}", metric.error().to_string()));
    return json_answer(call.wait(ops::cross_agent_divergence(call.cell(), caller, domain, *window, *metric)));
  });
}

// --- conscience_override_rates ---------------------------------------------------

constexpr pyffi::Param kOverrideRateParams[] = {{"deployment_domain"}, {"window_json"}, {"caller_occurrence_key_id"}};
constexpr pyffi::Signature kConscienceOverrideRates{"Engine", "conscience_override_rates", kOverrideRateParams};
// Follows the same path as hash_chain_gaps, but selects by deployment domain instead of by agent;
// the answer has a row per agent.
pyffi::PyResult<pyffi::Ref> conscience_override_rates(EngineHandle& engine, const pyffi::Args& args) {
  std::string domain;
  std::string window_json;
  std::optional<std::string> caller;
  if (!args.into(domain, window_json, caller)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    auto window = decode_as<read::TimeWindow>(window_json, "TimeWindow decode");
    if (!window) return pyffi::error_set();
    return json_answer(call.wait(ops::conscience_override_rates(call.cell(), caller, domain, *window)));
  });
}

// --- scoring-factor aggregates -----------------------------------------------------

AnalyticsResult<std::vector<read::ScoringFactorAggregate>> scoring_list(
    EngineCall& call, const std::optional<std::string>& caller, const std::vector<std::string>& agents,
    const read::TimeWindow& window, const std::optional<read::TimeWindow>& baseline) {
  // The single and the batch method both come through here, so their numbers come from the same
  // operation. An empty baseline means that none was given. The result is handed back unraised,
  // since the two callers answer it differently.
  return call.wait(ops::aggregate_scoring_factors(call.cell(), caller, agents, window, baseline));
}

// The return type has two layers. The outer one fails when an exception is set; the inner one is
// empty when the host gave no baseline. A caller's test of the result checks the outer layer
// alone, and *baseline then yields the inner optional.
pyffi::PyResult<std::optional<read::TimeWindow>> optional_baseline(const std::optional<std::string>& text) {
  // None is a success that holds no window, not an error.
  if (!text) return std::optional<read::TimeWindow>();
  // A text that is present must decode. An empty string is not treated as None and goes to the
  // reader like any other text.
  auto window = decode_as<read::TimeWindow>(*text, "baseline TimeWindow decode");
  if (!window) return pyffi::error_set();
  // Wrapped explicitly, so that the window becomes the inner optional inside a successful outer
  // result.
  return std::optional<read::TimeWindow>(std::move(*window));
}

constexpr pyffi::Param kScoringParams[] = {
    {"agent_id_hash"}, {"window_json"}, {"baseline_window_json", "None"}, {"caller_occurrence_key_id", "None"}};
constexpr pyffi::Signature kAggregateScoringFactors{"Engine", "aggregate_scoring_factors", kScoringParams};
// The batch operation run with a list of one, whose single entry is returned as a JSON object
// instead of an array.
pyffi::PyResult<pyffi::Ref> aggregate_scoring_factors(EngineHandle& engine, const pyffi::Args& args) {
  std::string agent;
  std::string window_json;
  std::optional<std::string> baseline_json;
  std::optional<std::string> caller;
  if (!args.into(agent, window_json, baseline_json, caller)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    auto window = decode_as<read::TimeWindow>(window_json, "TimeWindow decode");
    if (!window) return pyffi::error_set();
    // Decoded after the window, so of two bad texts the window is reported.
    auto baseline = optional_baseline(baseline_json);
    if (!baseline) return pyffi::error_set();
    // The braces build a one-element list for this call. It lives until scoring_list returns, and
    // the wait inside has ended by then.
    auto list = scoring_list(call, caller, {agent}, *window, *baseline);
    if (!list) return raise_error(list.error());
    // front needs a list with at least one entry. That rests on the operation answering each
    // listed agent, in list order: one agent asked for, one aggregate back. The error test above
    // must stay ahead of it.
    return pyffi::to_python(common::json::to_text(list->front()));
  });
}

constexpr pyffi::Param kScoringBatchParams[] = {
    {"agent_id_hashes_json"}, {"window_json"}, {"baseline_window_json", "None"}, {"caller_occurrence_key_id", "None"}};
constexpr pyffi::Signature kAggregateScoringFactorsBatch{"Engine", "aggregate_scoring_factors_batch",
                                                         kScoringBatchParams};
// The agents come as the text of a JSON array, not as a Python list, so the argument conversion
// checks just that it is a string and the elements are checked when it is decoded.
pyffi::PyResult<pyffi::Ref> aggregate_scoring_factors_batch(EngineHandle& engine, const pyffi::Args& args) {
  std::string agents_json;
  std::string window_json;
  std::optional<std::string> baseline_json;
  std::optional<std::string> caller;
  if (!args.into(agents_json, window_json, baseline_json, caller)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    // Agents, window and baseline are decoded in this order and the first failure ends the call.
    // An empty array decodes to an empty list and is passed on as it is.
    auto agents = decode_as<std::vector<std::string>>(agents_json, "agent_id_hashes decode");
    if (!agents) return pyffi::error_set();
    auto window = decode_as<read::TimeWindow>(window_json, "TimeWindow decode");
    if (!window) return pyffi::error_set();
    auto baseline = optional_baseline(baseline_json);
    if (!baseline) return pyffi::error_set();
    // The whole list is serialized, so the position in the answer ties an aggregate to the agent
    // at the same position in the input.
    return json_answer(scoring_list(call, caller, *agents, *window, *baseline));
  });
}

// --- statistics ---------------------------------------------------------------------

constexpr pyffi::Param kRepositoryParams[] = {{"filter_json"}, {"caller_occurrence_key_id", "None"}};
constexpr pyffi::Signature kGetRepositoryStatistics{"Engine", "get_repository_statistics", kRepositoryParams};
// From here on the filters are decoded by call.decode instead of decode_as.
pyffi::PyResult<pyffi::Ref> get_repository_statistics(EngineHandle& engine, const pyffi::Args& args) {
  std::string filter_json;
  std::optional<std::string> caller;
  if (!args.into(filter_json, caller)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    // Just the type name is passed, not a finished prefix, so the wording of a failure is set by
    // call.decode. Writing "RepositoryFilter decode" here would change the message.
    auto filter = call.decode<read::RepositoryFilter>(filter_json, "RepositoryFilter");
    if (!filter) return pyffi::error_set();
    return json_answer(call.wait(ops::get_repository_statistics(call.cell(), caller, *filter)));
  });
}

constexpr pyffi::Param kCorpusShapeParams[] = {{"filter_json"}, {"caller_occurrence_key_id"}};
constexpr pyffi::Signature kCorpusShape{"Engine", "corpus_shape", kCorpusShapeParams};
// Same path as the repository statistics, but the caller id has to be passed explicitly, if only
// as None.
pyffi::PyResult<pyffi::Ref> corpus_shape(EngineHandle& engine, const pyffi::Args& args) {
  std::string filter_json;
  std::optional<std::string> caller;
  if (!args.into(filter_json, caller)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    auto filter = call.decode<read::CorpusShapeFilter>(filter_json, "CorpusShapeFilter");
    if (!filter) return pyffi::error_set();
    return json_answer(call.wait(ops::corpus_shape(call.cell(), caller, *filter)));
  });
}

constexpr pyffi::Param kLlmCostParams[] = {{"filter_json"}, {"caller_occurrence_key_id", "None"}};
constexpr pyffi::Signature kAggregateLlmCosts{"Engine", "aggregate_llm_costs", kLlmCostParams};
// Here the caller id may be left out again, in which case its default is None. The filter selects
// LLM calls rather than traces.
pyffi::PyResult<pyffi::Ref> aggregate_llm_costs(EngineHandle& engine, const pyffi::Args& args) {
  std::string filter_json;
  std::optional<std::string> caller;
  if (!args.into(filter_json, caller)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    auto filter = call.decode<read::LlmCallFilter>(filter_json, "LlmCallFilter");
    if (!filter) return pyffi::error_set();
    return json_answer(call.wait(ops::aggregate_llm_costs(call.cell(), caller, *filter)));
  });
}

constexpr pyffi::Param kScrubParams[] = {{"since_iso8601"}, {"until_iso8601"}, {"caller_occurrence_key_id"}};
constexpr pyffi::Signature kAggregateScrubStats{"Engine", "aggregate_scrub_stats", kScrubParams};
// The window comes as two separate timestamps instead of one JSON text, so it is built here in
// three steps: parse since, parse until, then check their order.
pyffi::PyResult<pyffi::Ref> aggregate_scrub_stats(EngineHandle& engine, const pyffi::Args& args) {
  std::string since_text;
  std::string until_text;
  std::optional<std::string> caller;
  if (!args.into(since_text, until_text, caller)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    // Since is parsed first, so when both texts are bad the message speaks of since. The parser's
    // error is already text and is formatted without to_string.
    auto since = read::parse_window_bound(since_text);
    if (!since) return pyffi::raise(PyExc_ValueError, fmt::format("since RFC3339: {}", since.error()));
    auto until = read::parse_window_bound(until_text);
    if (!until) return pyffi::raise(PyExc_ValueError, fmt::format("until RFC3339: {}", until.error()));
    // An empty or inverted window is refused before any storage work.
    auto window = read::ordered_window(*since, *until);
    // Raised through raise_error like the operations' errors, so this refusal does not carry the
    // since or until prefix of a parse failure.
    if (!window) return raise_error(window.error());
    return json_answer(call.wait(ops::aggregate_scrub_stats(call.cell(), caller, *window)));
  });
}

}  // namespace
}  // namespace statistics_methods_unit

// The Python name comes from the Signature and not from the order of the rows, so rows may be
// moved freely. A method defined above but not listed here is not exported.
std::span<const PyMethodDef> statistics_methods() {
  using namespace statistics_methods_unit;
  // Built once and kept for the life of the process, since the returned span points into it. There
  // is no null end entry: a user of the table has to go by the span's length.
  static const PyMethodDef methods[] = {
      engine_method<kGetRepositoryStatistics, get_repository_statistics>(
          "Repository statistics over a filtered window: totals, score distributions, conscience,\n"
          "action and fragility rates, per-domain averages. Returns JSON `RepositoryStatistics`."),
      engine_method<kCorpusShape, corpus_shape>(
          "Distinct traces of a window by task class, QA language and question number, agent name\n"
          "and version, primary model and deployment region. Returns JSON `CorpusShape`."),
      engine_method<kAggregateLlmCosts, aggregate_llm_costs>(
          "Cost rollup by model / agent / deployment domain + window\ntotals. Returns JSON-encoded "
          "`LlmCostAggregate`."),
      engine_method<kAggregateScrubStats, aggregate_scrub_stats>(
          "Scrub-stats aggregate for a window. Drives privacy dashboards.\nReturns JSON-encoded "
          "`ScrubAggregate`.\n\n`since_iso8601` + `until_iso8601` parse via RFC3339."),
      engine_method<kCountOverrides, count_overrides>(
          "Traces of the filter's selection in which the conscience overrode the action."),
      engine_method<kCountIdentityChanges, count_identity_changes>(
          "Distinct agent names of the filter's selection less one, never below 0."),
      engine_method<kAggregateAuditChain, aggregate_audit_chain>(
          "Audit-chain totals of the filter's selection.\nReturns JSON `AuditChainAggregate`."),
      engine_method<kHashChainGaps, hash_chain_gaps>(
          "Audit-chain gaps for an agent over a window.\nReturns JSON array of `HashChainGap`."),
      engine_method<kTemporalDrift, temporal_drift>(
          "Temporal drift between two windows for one agent.\nReturns JSON array of `TemporalDriftRow`."),
      engine_method<kCrossAgentDivergence, cross_agent_divergence>(
          "Z-scores of the agents of a deployment domain for one metric.\nReturns JSON array of "
          "`DivergenceRow`."),
      engine_method<kConscienceOverrideRates, conscience_override_rates>(
          "Per-agent conscience override rates within a deployment domain.\nReturns JSON array of "
          "`OverrideRateRow`."),
      engine_method<kAggregateScoringFactors, aggregate_scoring_factors>(
          "Scoring factors of one agent over a window.\nReturns JSON `ScoringFactorAggregate`."),
      engine_method<kAggregateScoringFactorsBatch, aggregate_scoring_factors_batch>(
          "Scoring factors of every listed agent, in list order.\nReturns JSON array of "
          "`ScoringFactorAggregate`."),
  };
  return methods;
}

}  // namespace daskor::ffi::python
