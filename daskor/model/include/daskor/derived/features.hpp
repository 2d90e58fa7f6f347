// The typed features extracted from one trace, stored in the trace event
// row's extracted_features column (JSONB on PostgreSQL, text on SQLite), and
// the small records and the model class they carry.
//
// Plain values that own their members; copyable. Safe from any thread like any
// value (the record descriptions are built once, on first use).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.hpp"
#include "common/record.hpp"
#include "common/record_adjacent.hpp"
#include "common/record_codecs.hpp"
#include "common/record_float.hpp"
#include "common/time.hpp"
#include "daskor/trace/deployment.hpp"
#include "daskor/trace/json_forms.hpp"

namespace daskor::derived {

// The six cohort axes a trace's deployment declared, each optional.
using trace::DeclaredCohortAxes;

// When the trace passed each of eight reasoning steps (the last component of
// that event type whose timestamp parses). Every member is written, null when
// absent; the array form gives all eight.
struct StepTimestamps : trace::JsonForms<StepTimestamps> {
  std::optional<common::UtcTime> thought_start;
  std::optional<common::UtcTime> snapshot;
  std::optional<common::UtcTime> dma_results;
  std::optional<common::UtcTime> aspdma;
  std::optional<common::UtcTime> idma;
  std::optional<common::UtcTime> tsaspdma;
  std::optional<common::UtcTime> conscience;
  std::optional<common::UtcTime> action_result;

  static const auto& json_record() {
    using namespace common::json;
    using S = StepTimestamps;
    auto at = [](std::string_view name, std::optional<common::UtcTime> S::*member) {
      return field(name, member).write_null().required_in_array();
    };
    static const auto r = record<S>("StepTimestamps", at("thought_start", &S::thought_start),
                                    at("snapshot", &S::snapshot), at("dma_results", &S::dma_results),
                                    at("aspdma", &S::aspdma), at("idma", &S::idma), at("tsaspdma", &S::tsaspdma),
                                    at("conscience", &S::conscience), at("action_result", &S::action_result));
    return r;
  }
  friend bool operator==(const StepTimestamps&, const StepTimestamps&) = default;
};

// Counts of what the agent looked at in its snapshot, action-selection and
// conscience steps. Every member is written, null when absent; the array
// form gives all five.
struct ObservationWeights : trace::JsonForms<ObservationWeights> {
  std::optional<std::uint32_t> memory_count;
  std::optional<std::uint32_t> context_tokens;
  std::optional<std::uint32_t> conversation_turns;
  std::optional<std::uint32_t> alternatives_considered;
  std::optional<std::uint32_t> conscience_checks_count;

  static const auto& json_record() {
    using namespace common::json;
    using O = ObservationWeights;
    auto count = [](std::string_view name, std::optional<std::uint32_t> O::*member) {
      return field(name, member).write_null().required_in_array();
    };
    static const auto r =
        record<O>("ObservationWeights", count("memory_count", &O::memory_count),
                  count("context_tokens", &O::context_tokens), count("conversation_turns", &O::conversation_turns),
                  count("alternatives_considered", &O::alternatives_considered),
                  count("conscience_checks_count", &O::conscience_checks_count));
    return r;
  }
  friend bool operator==(const ObservationWeights&, const ObservationWeights&) = default;
};

namespace model_class {
struct Unknown {
  friend bool operator==(const Unknown&, const Unknown&) = default;
};
struct Named {
  std::string name;
  static constexpr auto content = &Named::name;
  friend bool operator==(const Named&, const Named&) = default;
};
using Kind = std::variant<Unknown, Named>;
}  // namespace model_class

}  // namespace daskor::derived

template <>
struct common::json::Adjacent<daskor::derived::model_class::Kind> {
  static constexpr std::string_view name = "ModelClass";
  static constexpr std::string_view tag = "kind";
  static constexpr std::string_view content = "value";
  static constexpr std::array<std::string_view, 2> variants{"Unknown", "Named"};
};

namespace daskor::derived {

// The class of model that served a trace: {"kind":"Unknown"} or
// {"kind":"Named","value":"<model name>"}.
struct ModelClass : trace::JsonForms<ModelClass> {
  model_class::Kind kind;

  static ModelClass unknown() { return ModelClass{}; }
  static ModelClass named(std::string name) {
    ModelClass m;
    m.kind = model_class::Named{std::move(name)};
    return m;
  }
  // The model name, or nullptr for Unknown.
  const std::string* name() const noexcept {
    const auto* named = std::get_if<model_class::Named>(&kind);
    return named ? &named->name : nullptr;
  }

  friend bool operator==(const ModelClass&, const ModelClass&) = default;
};

}  // namespace daskor::derived

template <>
struct common::json::Codec<daskor::derived::ModelClass> {
  using Inner = Codec<daskor::derived::model_class::Kind>;
  static Result<void> read(Reader& r, daskor::derived::ModelClass& out) { return Inner::read(r, out.kind); }
  static Result<void> read(const Value& v, daskor::derived::ModelClass& out) { return Inner::read(v, out.kind); }
  template <class W>
  static void write(W& w, const daskor::derived::ModelClass& m) {
    Inner::write(w, m.kind);
  }
};

namespace daskor::derived {

// Everything the static extraction derives from one trace. All eight members
// are required on reading and always written, in declaration order.
struct Features : trace::JsonForms<Features> {
  DeclaredCohortAxes declared;
  StepTimestamps step_timestamps;
  ObservationWeights observation_weights;
  std::vector<std::string> models_used;
  // Full data of the decision-bearing steps, by step name ("dma_results" ...).
  common::json::Object component_blobs;
  double cost_estimate = 0;
  std::uint64_t total_tokens = 0;
  ModelClass model_class;

  static const auto& json_record() {
    using namespace common::json;
    using F = Features;
    static const auto r = record<F>(
        "Features", field("declared", &F::declared), field("step_timestamps", &F::step_timestamps),
        field("observation_weights", &F::observation_weights), field("models_used", &F::models_used),
        field("component_blobs", &F::component_blobs), field<FloatCodec<double>>("cost_estimate", &F::cost_estimate),
        field("total_tokens", &F::total_tokens), field("model_class", &F::model_class));
    return r;
  }
  friend bool operator==(const Features&, const Features&) = default;
};

}  // namespace daskor::derived

// The JSON codecs of these records are compiled once, in the library.
extern template struct common::json::RecordCodec<daskor::derived::StepTimestamps>;
extern template struct common::json::RecordCodec<daskor::derived::ObservationWeights>;
extern template struct common::json::RecordCodec<daskor::derived::Features>;
