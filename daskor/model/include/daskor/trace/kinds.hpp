// The three enumerations a trace carries (detail level, step kind, reasoning
// event kind) with their wire names, and the lenient holder for step and event
// kinds that keeps a name it does not know.
//
// Values: a Lenient kind owns the foreign name it keeps, and wire_name()'s view
// lives as long as the holder (for a known kind, for ever). Safe from any
// thread like any value.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/export.hpp"

namespace daskor::trace {

enum class TraceLevel : std::uint8_t { Generic, Detailed, FullTraces };

enum class ComponentType : std::uint8_t {
  Observation,
  Context,
  Rationale,
  Conscience,
  Action,
  VerbSecondPass,
  LlmCall,
  DeferralRouted,
  Unknown,
};

enum class ReasoningEventType : std::uint8_t {
  ThoughtStart,
  SnapshotAndContext,
  DmaResults,
  IdmaResult,
  AspdmaResult,
  TsaspdmaResult,
  VerbSecondPassResult,
  ConscienceResult,
  ActionResult,
  LlmCall,
  RoundComplete,
  Unknown,
};

// Wire names in declaration order; index i names the variant of value i.
inline constexpr std::array<std::string_view, 3> kTraceLevelNames = {"generic", "detailed", "full_traces"};
inline constexpr std::array<std::string_view, 9> kComponentTypeNames = {
    "observation",      "context",  "rationale",       "conscience", "action",
    "verb_second_pass", "llm_call", "deferral_routed", "unknown"};
inline constexpr std::array<std::string_view, 12> kReasoningEventTypeNames = {"THOUGHT_START",
                                                                              "SNAPSHOT_AND_CONTEXT",
                                                                              "DMA_RESULTS",
                                                                              "IDMA_RESULT",
                                                                              "ASPDMA_RESULT",
                                                                              "TSASPDMA_RESULT",
                                                                              "VERB_SECOND_PASS_RESULT",
                                                                              "CONSCIENCE_RESULT",
                                                                              "ACTION_RESULT",
                                                                              "LLM_CALL",
                                                                              "ROUND_COMPLETE",
                                                                              "UNKNOWN"};

constexpr std::string_view as_str(TraceLevel v) noexcept { return kTraceLevelNames[static_cast<std::size_t>(v)]; }
constexpr std::string_view as_str(ComponentType v) noexcept { return kComponentTypeNames[static_cast<std::size_t>(v)]; }
constexpr std::string_view as_str(ReasoningEventType v) noexcept {
  return kReasoningEventTypeNames[static_cast<std::size_t>(v)];
}

// Exact, case-sensitive lookup; no value for any other text.
VISTREL_EXPORT std::optional<TraceLevel> trace_level_from_str(std::string_view name) noexcept;
std::optional<ReasoningEventType> reasoning_event_type_from_str(std::string_view name) noexcept;
std::optional<ComponentType> component_type_from_str(std::string_view name) noexcept;

// Lenient lookup: every name outside the list gives the catch-all variant.
ComponentType component_type_from_wire_name(std::string_view name) noexcept;
ReasoningEventType reasoning_event_type_from_wire_name(std::string_view name) noexcept;

// The lenient kinds: their catch-all variant and exact lookup.
template <class E>
struct KindTraits;
template <>
struct KindTraits<ComponentType> {
  static constexpr ComponentType catch_all = ComponentType::Unknown;
  static std::optional<ComponentType> find(std::string_view name) noexcept { return component_type_from_str(name); }
};
template <>
struct KindTraits<ReasoningEventType> {
  static constexpr ReasoningEventType catch_all = ReasoningEventType::Unknown;
  static std::optional<ReasoningEventType> find(std::string_view name) noexcept {
    return reasoning_event_type_from_str(name);
  }
};

// A step or event kind as read from the wire. A name outside the list reads
// as the catch-all variant, but the name itself is kept and written back, so
// a relayed trace keeps its kinds and its signed bytes can be rebuilt.
template <class E>
class Lenient {
 public:
  constexpr Lenient(E kind = KindTraits<E>::catch_all) noexcept : kind_(kind) {}  // NOLINT: implicit

  static Lenient from_wire_name(std::string_view name) {
    Lenient out;
    if (auto known = KindTraits<E>::find(name)) {
      out.kind_ = *known;
    } else {
      out.foreign_ = true;
      out.foreign_name_.assign(name);
    }
    return out;
  }

  constexpr E kind() const noexcept { return kind_; }
  // True when the name read was outside the list (kind() is the catch-all).
  constexpr bool is_foreign() const noexcept { return foreign_; }
  // The name written to the wire: the name read, or the variant's own.
  std::string_view wire_name() const noexcept { return foreign_ ? std::string_view(foreign_name_) : as_str(kind_); }

  friend bool operator==(const Lenient& a, const Lenient& b) noexcept {
    return a.kind_ == b.kind_ && a.wire_name() == b.wire_name();
  }
  friend bool operator==(const Lenient& a, E b) noexcept { return a.kind_ == b; }

 private:
  E kind_;
  bool foreign_ = false;
  std::string foreign_name_;
};

using ComponentKind = Lenient<ComponentType>;
using EventKind = Lenient<ReasoningEventType>;

}  // namespace daskor::trace
