// What the audit-chain and scoring-factor analytics answer: the audit totals
// of a trace selection and one agent's scoring factors over a window, and the
// step that lays a cached batch answer out in the order of a new request.
//
// Plain values: copyable, no shared state. Floats are written in shortest
// form and non-finite ones as null; every member is always written.
//
// restore_input_order borrows both lists for the call and returns copies the
// caller owns. Safe from any thread like any value.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/export.hpp"
#include "common/record.hpp"
#include "common/record_codecs.hpp"
#include "daskor/read/time_window.hpp"
#include "daskor/read/trace_records.hpp"

namespace daskor::read {

// Event rows (not traces) of a selection that carry each audit column, and the
// breaks in the selection's audit sequence.
struct AuditChainAggregate {
  std::int64_t audit_total = 0;
  std::int64_t audit_signed = 0;
  std::int64_t audit_hashed = 0;
  std::int64_t gap_count = 0;  // 0 unless the selection is one agent's

  static const auto& json_record() {
    using namespace common::json;
    using R = AuditChainAggregate;
    static const auto r =
        record<R>("AuditChainAggregate", field("audit_total", &R::audit_total), field("audit_signed", &R::audit_signed),
                  field("audit_hashed", &R::audit_hashed), field("gap_count", &R::gap_count));
    return r;
  }
  friend bool operator==(const AuditChainAggregate&, const AuditChainAggregate&) = default;
};

// One agent's traces in one window, as the caller's scope admits them.
struct ScoringFactorAggregate {
  std::string agent_id_hash;
  TimeWindow window;
  std::int64_t trace_count = 0;
  std::int64_t identity_changes = 0;
  std::int64_t conscience_overrides = 0;
  std::int64_t audit_chain_total = 0;
  std::int64_t audit_chain_gaps = 0;
  std::int64_t audit_signed_total = 0;
  std::vector<RecoveryEvent> recovery_events;  // newest override first, at most 50
  std::optional<double> drift_z_score;         // only with a baseline window
  std::optional<double> calibration_error;     // no producer computes it
  double unsafe_action_rate = 0;
  std::vector<CoherenceDecayPoint> coherence_decay_series;
  std::int64_t evaluated_at_unix_ms = 0;
  bool cache_hit = false;

  static const auto& json_record() {
    using namespace common::json;
    using R = ScoringFactorAggregate;
    static const auto r = record<R>(
        "ScoringFactorAggregate", field("agent_id_hash", &R::agent_id_hash), field("window", &R::window),
        field("trace_count", &R::trace_count), field("identity_changes", &R::identity_changes),
        field("conscience_overrides", &R::conscience_overrides), field("audit_chain_total", &R::audit_chain_total),
        field("audit_chain_gaps", &R::audit_chain_gaps), field("audit_signed_total", &R::audit_signed_total),
        field("recovery_events", &R::recovery_events), field("drift_z_score", &R::drift_z_score).write_null(),
        field("calibration_error", &R::calibration_error).write_null(),
        field("unsafe_action_rate", &R::unsafe_action_rate),
        field("coherence_decay_series", &R::coherence_decay_series),
        field("evaluated_at_unix_ms", &R::evaluated_at_unix_ms), field("cache_hit", &R::cache_hit));
    return r;
  }
  friend bool operator==(const ScoringFactorAggregate&, const ScoringFactorAggregate&) = default;
};

// The cache's estimate of a scoring list's size in bytes.
std::uint64_t scoring_list_weight(std::span<const ScoringFactorAggregate> list) noexcept;

// One aggregate per requested id, in request order: each id takes the cached
// aggregate of its agent, so an agent named twice is answered twice. An id
// without a cached aggregate is skipped.
std::vector<ScoringFactorAggregate> restore_input_order(std::span<const ScoringFactorAggregate> cached,
                                                        std::span<const std::string> requested);

}  // namespace daskor::read

extern template struct VISTREL_EXPORT common::json::RecordCodec<daskor::read::AuditChainAggregate>;
extern template struct VISTREL_EXPORT common::json::RecordCodec<daskor::read::ScoringFactorAggregate>;
