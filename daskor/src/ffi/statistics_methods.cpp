// Trace statistics and scoring-analytics methods. Each takes its arguments,
// decodes its JSON texts (ValueError with the method's own wording), admits
// the caller's scope, runs its operation on the engine's backend with the
// interpreter lock released, and returns JSON text (or an int for the two
// counts). A backend failure is a read error: RuntimeError "read_backend",
// its text logged.

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/overloaded.hpp"
#include "daskor/store/postgres_analytics.hpp"
#include "daskor/store/sqlite_analytics.hpp"
#include "frame.hpp"
#include "method_tables.hpp"

namespace daskor::ffi::python {

namespace {

using store::AdmittedScope;
using store::AnalyticsError;
using store::AnalyticsResult;
using store::PgConnection;
using store::SqliteConnection;

// ValueError "<prefix>: <the reader's description>".
template <class T>
pyffi::PyResult<T> decode_as(std::string_view text, std::string_view prefix) {
  auto decoded = common::json::from_text<T>(text);
  if (!decoded) return pyffi::raise(PyExc_ValueError, fmt::format("{}: {}", prefix, decoded.error().to_string()));
  return std::move(*decoded);
}

// The caller's scope as admission resolves it. Every operation below takes
// the admitted scope as a value, so this is the one place that asks the
// directory: an absent key is the unauthenticated caller; a key is a caller
// who sees, beyond the broad scopes, the "self" rows aimed at that key.
// Family and community memberships come from the read API's admission.
pyffi::PyResult<AdmittedScope> admit_caller(EngineCall&, const std::optional<std::string>& caller_key) {
  if (!caller_key) return AdmittedScope::unauthenticated();
  return AdmittedScope{true, *caller_key, {}, {}};
}

// Runs `sqlite_body(SqliteConnection&)` or `postgres_body(PgConnection&)` on
// the engine's backend with the interpreter lock released.
template <class SqliteBody, class PostgresBody>
auto on_backend(EngineCall& call, SqliteBody sqlite_body, PostgresBody postgres_body) {
  return call.backend().visit(
      common::Overloaded{[&](const std::shared_ptr<store::SqliteBackend>& backend) {
                           return call.wait(backend->run(std::move(sqlite_body)));
                         },
                         [&](const std::shared_ptr<store::PostgresBackend>& backend) {
                           return call.wait(store::with_analytics_connection(backend, std::move(postgres_body)));
                         }});
}

std::shared_ptr<store::AnalyticsCaches> caches_of(EngineCall& call) {
  return call.backend().visit(
      [](const auto& backend) { return store::analytics_caches(std::static_pointer_cast<const void>(backend)); });
}

tl::unexpected<pyffi::ErrorSet> raise_read(const AnalyticsError& error) {
  return raise_coded(kReadDomain, error.kind(), error.message());
}

// The JSON text of a successful result, or the read error raised.
template <class T>
pyffi::PyResult<pyffi::Ref> json_answer(const AnalyticsResult<T>& result) {
  if (!result) return raise_read(result.error());
  return pyffi::to_python(common::json::to_text(*result));
}

pyffi::PyResult<pyffi::Ref> count_answer(const AnalyticsResult<std::int64_t>& result) {
  if (!result) return raise_read(result.error());
  return pyffi::to_python(*result);
}

// --- Granular counts and the audit chain over a TraceFilter -------------------

constexpr pyffi::Param kFilterParams[] = {{"filter_json"}, {"caller_occurrence_key_id", "None"}};

template <class SqliteOp, class PostgresOp, class Answer>
pyffi::PyResult<pyffi::Ref> trace_filter_method(EngineHandle& engine, const pyffi::Args& args, SqliteOp sqlite_op,
                                                PostgresOp postgres_op, Answer answer) {
  std::string filter_json;
  std::optional<std::string> caller;
  if (!args.into(filter_json, caller)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    auto filter = decode_as<read::TraceFilter>(filter_json, "TraceFilter decode");
    if (!filter) return pyffi::error_set();
    auto scope = admit_caller(call, caller);
    if (!scope) return pyffi::error_set();
    auto result = on_backend(
        call, [&, f = *filter, s = *scope](SqliteConnection& c) { return sqlite_op(c, f, s); },
        [&, f = *filter, s = *scope](PgConnection& c) { return postgres_op(c, f, s); });
    return answer(result);
  });
}

constexpr pyffi::Signature kCountOverrides{"Engine", "count_overrides", kFilterParams};
pyffi::PyResult<pyffi::Ref> count_overrides(EngineHandle& engine, const pyffi::Args& args) {
  return trace_filter_method(engine, args, store::sqlite_analytics::count_overrides,
                             store::postgres_analytics::count_overrides, count_answer);
}

constexpr pyffi::Signature kCountIdentityChanges{"Engine", "count_identity_changes", kFilterParams};
pyffi::PyResult<pyffi::Ref> count_identity_changes(EngineHandle& engine, const pyffi::Args& args) {
  return trace_filter_method(engine, args, store::sqlite_analytics::count_identity_changes,
                             store::postgres_analytics::count_identity_changes, count_answer);
}

constexpr pyffi::Signature kAggregateAuditChain{"Engine", "aggregate_audit_chain", kFilterParams};
pyffi::PyResult<pyffi::Ref> aggregate_audit_chain(EngineHandle& engine, const pyffi::Args& args) {
  return trace_filter_method(engine, args, store::sqlite_analytics::aggregate_audit_chain,
                             store::postgres_analytics::aggregate_audit_chain,
                             [](const auto& r) { return json_answer(r); });
}

// --- hash_chain_gaps -----------------------------------------------------------

constexpr pyffi::Param kGapsParams[] = {{"agent_id_hash"}, {"window_json"}, {"caller_occurrence_key_id"}};
constexpr pyffi::Signature kHashChainGaps{"Engine", "hash_chain_gaps", kGapsParams};
pyffi::PyResult<pyffi::Ref> hash_chain_gaps(EngineHandle& engine, const pyffi::Args& args) {
  std::string agent;
  std::string window_json;
  std::optional<std::string> caller;
  if (!args.into(agent, window_json, caller)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    auto window = decode_as<read::TimeWindow>(window_json, "TimeWindow decode");
    if (!window) return pyffi::error_set();
    auto scope = admit_caller(call, caller);
    if (!scope) return pyffi::error_set();
    return json_answer(on_backend(
        call, [&](SqliteConnection& c) { return store::sqlite_analytics::hash_chain_gaps(c, *scope, agent, *window); },
        [&](PgConnection& c) { return store::postgres_analytics::hash_chain_gaps(c, *scope, agent, *window); }));
  });
}

// --- temporal_drift ------------------------------------------------------------

constexpr pyffi::Param kDriftParams[] = {
    {"agent_id_hash"}, {"baseline_json"}, {"comparison_json"}, {"caller_occurrence_key_id"}};
constexpr pyffi::Signature kTemporalDrift{"Engine", "temporal_drift", kDriftParams};
pyffi::PyResult<pyffi::Ref> temporal_drift(EngineHandle& engine, const pyffi::Args& args) {
  std::string agent;
  std::string baseline_json;
  std::string comparison_json;
  std::optional<std::string> caller;
  if (!args.into(agent, baseline_json, comparison_json, caller)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    auto baseline = decode_as<read::TimeWindow>(baseline_json, "baseline TimeWindow decode");
    if (!baseline) return pyffi::error_set();
    auto comparison = decode_as<read::TimeWindow>(comparison_json, "comparison TimeWindow decode");
    if (!comparison) return pyffi::error_set();
    auto scope = admit_caller(call, caller);
    if (!scope) return pyffi::error_set();
    return json_answer(on_backend(
        call,
        [&](SqliteConnection& c) {
          return store::sqlite_analytics::temporal_drift(c, *scope, agent, *baseline, *comparison);
        },
        [&](PgConnection& c) {
          return store::postgres_analytics::temporal_drift(c, *scope, agent, *baseline, *comparison);
        }));
  });
}

// --- cross_agent_divergence ------------------------------------------------------

constexpr pyffi::Param kDivergenceParams[] = {
    {"deployment_domain"}, {"window_json"}, {"metric"}, {"caller_occurrence_key_id"}};
constexpr pyffi::Signature kCrossAgentDivergence{"Engine", "cross_agent_divergence", kDivergenceParams};
pyffi::PyResult<pyffi::Ref> cross_agent_divergence(EngineHandle& engine, const pyffi::Args& args) {
  std::string domain;
  std::string window_json;
  std::string metric_text;
  std::optional<std::string> caller;
  if (!args.into(domain, window_json, metric_text, caller)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    auto window = decode_as<read::TimeWindow>(window_json, "TimeWindow JSON decode");
    if (!window) return pyffi::error_set();
    // The bare name, quoted as it is: nothing in it is escaped.
    auto metric = read::deviation_metric_from_text("\"" + metric_text + "\"");
    if (!metric)
      return pyffi::raise(PyExc_ValueError, fmt::format("DeviationMetric decode: {}", metric.error().to_string()));
    auto scope = admit_caller(call, caller);
    if (!scope) return pyffi::error_set();
    return json_answer(on_backend(
        call,
        [&](SqliteConnection& c) {
          return store::sqlite_analytics::cross_agent_divergence(c, *scope, domain, *window, *metric);
        },
        [&](PgConnection& c) {
          return store::postgres_analytics::cross_agent_divergence(c, *scope, domain, *window, *metric);
        }));
  });
}

// --- conscience_override_rates ---------------------------------------------------

constexpr pyffi::Param kOverrideRateParams[] = {{"deployment_domain"}, {"window_json"}, {"caller_occurrence_key_id"}};
constexpr pyffi::Signature kConscienceOverrideRates{"Engine", "conscience_override_rates", kOverrideRateParams};
pyffi::PyResult<pyffi::Ref> conscience_override_rates(EngineHandle& engine, const pyffi::Args& args) {
  std::string domain;
  std::string window_json;
  std::optional<std::string> caller;
  if (!args.into(domain, window_json, caller)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    auto window = decode_as<read::TimeWindow>(window_json, "TimeWindow decode");
    if (!window) return pyffi::error_set();
    auto scope = admit_caller(call, caller);
    if (!scope) return pyffi::error_set();
    return json_answer(on_backend(
        call,
        [&](SqliteConnection& c) {
          return store::sqlite_analytics::conscience_override_rates(c, *scope, domain, *window);
        },
        [&](PgConnection& c) {
          return store::postgres_analytics::conscience_override_rates(c, *scope, domain, *window);
        }));
  });
}

// --- scoring-factor aggregates -----------------------------------------------------

AnalyticsResult<std::vector<read::ScoringFactorAggregate>> scoring_list(
    EngineCall& call, const AdmittedScope& scope, const std::vector<std::string>& agents,
    const read::TimeWindow& window, const std::optional<read::TimeWindow>& baseline) {
  const auto caches = caches_of(call);
  return on_backend(
      call,
      [&](SqliteConnection& c) {
        return store::sqlite_analytics::aggregate_scoring_factors_list(c, caches->scoring, scope, agents, window,
                                                                       baseline);
      },
      [&](PgConnection& c) {
        return store::postgres_analytics::aggregate_scoring_factors_list(c, caches->scoring, scope, agents, window,
                                                                         baseline);
      });
}

pyffi::PyResult<std::optional<read::TimeWindow>> optional_baseline(const std::optional<std::string>& text) {
  if (!text) return std::optional<read::TimeWindow>();
  auto window = decode_as<read::TimeWindow>(*text, "baseline TimeWindow decode");
  if (!window) return pyffi::error_set();
  return std::optional<read::TimeWindow>(std::move(*window));
}

constexpr pyffi::Param kScoringParams[] = {
    {"agent_id_hash"}, {"window_json"}, {"baseline_window_json", "None"}, {"caller_occurrence_key_id", "None"}};
constexpr pyffi::Signature kAggregateScoringFactors{"Engine", "aggregate_scoring_factors", kScoringParams};
pyffi::PyResult<pyffi::Ref> aggregate_scoring_factors(EngineHandle& engine, const pyffi::Args& args) {
  std::string agent;
  std::string window_json;
  std::optional<std::string> baseline_json;
  std::optional<std::string> caller;
  if (!args.into(agent, window_json, baseline_json, caller)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    auto window = decode_as<read::TimeWindow>(window_json, "TimeWindow decode");
    if (!window) return pyffi::error_set();
    auto baseline = optional_baseline(baseline_json);
    if (!baseline) return pyffi::error_set();
    auto scope = admit_caller(call, caller);
    if (!scope) return pyffi::error_set();
    auto list = scoring_list(call, *scope, {agent}, *window, *baseline);
    if (!list) return raise_read(list.error());
    return pyffi::to_python(common::json::to_text(list->front()));
  });
}

constexpr pyffi::Param kScoringBatchParams[] = {
    {"agent_id_hashes_json"}, {"window_json"}, {"baseline_window_json", "None"}, {"caller_occurrence_key_id", "None"}};
constexpr pyffi::Signature kAggregateScoringFactorsBatch{"Engine", "aggregate_scoring_factors_batch",
                                                         kScoringBatchParams};
pyffi::PyResult<pyffi::Ref> aggregate_scoring_factors_batch(EngineHandle& engine, const pyffi::Args& args) {
  std::string agents_json;
  std::string window_json;
  std::optional<std::string> baseline_json;
  std::optional<std::string> caller;
  if (!args.into(agents_json, window_json, baseline_json, caller)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    auto agents = decode_as<std::vector<std::string>>(agents_json, "agent_id_hashes decode");
    if (!agents) return pyffi::error_set();
    auto window = decode_as<read::TimeWindow>(window_json, "TimeWindow decode");
    if (!window) return pyffi::error_set();
    auto baseline = optional_baseline(baseline_json);
    if (!baseline) return pyffi::error_set();
    auto scope = admit_caller(call, caller);
    if (!scope) return pyffi::error_set();
    return json_answer(scoring_list(call, *scope, *agents, *window, *baseline));
  });
}

}  // namespace

std::span<const PyMethodDef> statistics_methods() {
  static const PyMethodDef methods[] = {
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
