/*
 * Maps names to trace enums by searching the name tables. The from_str functions report an unknown
 * name as nullopt, while the from_wire_name functions build on them and fall back to Unknown.
 */
#include "daskor/trace/kinds.hpp"

namespace daskor::trace {

namespace {

// The position in the table becomes the enum value, so enumerators must count up from 0 in the
// table's order; a name at index 2 yields the enumerator with value 2. Matching is exact,
// including case.
template <class E, std::size_t N>
std::optional<E> find_name(const std::array<std::string_view, N>& names, std::string_view name) noexcept {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace

std::optional<TraceLevel> trace_level_from_str(std::string_view name) noexcept {
  return find_name<TraceLevel>(kTraceLevelNames, name);
}

std::optional<ReasoningEventType> reasoning_event_type_from_str(std::string_view name) noexcept {
  return find_name<ReasoningEventType>(kReasoningEventTypeNames, name);
}

std::optional<ComponentType> component_type_from_str(std::string_view name) noexcept {
  return find_name<ComponentType>(kComponentTypeNames, name);
}

ComponentType component_type_from_wire_name(std::string_view name) noexcept {
  return component_type_from_str(name).value_or(ComponentType::Unknown);
}

ReasoningEventType reasoning_event_type_from_wire_name(std::string_view name) noexcept {
  return reasoning_event_type_from_str(name).value_or(ReasoningEventType::Unknown);
}

}  // namespace daskor::trace
