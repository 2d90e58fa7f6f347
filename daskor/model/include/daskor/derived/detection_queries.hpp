// What the detection-event operations take and answer besides the events
// themselves: the keyset page of science-layer events, the counts of a
// window, and why a signed event was not stored.
//
//   derived::DetectionEventPageQuery query{.detector = "drift", .limit = 50};
//   auto page = co_await ops::list_detection_events_page(cell, query);   // newest first
//
// Plain values that own their members; copyable. Safe from any thread like any
// value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/time.hpp"
#include "common/uuid.hpp"
#include "daskor/derived/detection.hpp"
#include "daskor/errors.hpp"
#include "verification/hybrid_verify.hpp"

namespace daskor::derived {

// The verification succeeded without covering the post-quantum half.
struct HybridStrictRequired {
  static constexpr std::string_view kCode = "hybrid_verify_strict_required";
  friend bool operator==(const HybridStrictRequired&, const HybridStrictRequired&) = default;
};

// Why a signed record was not stored: its signature was refused, verified
// only in part, or the store refused it.
using SignedPutError = std::variant<verification::HybridVerifyError, HybridStrictRequired, BackendError>;

// One page of science-layer events in keyset order, newest first: ts
// descending, then detection_id descending, so that events sharing a ts
// still have one order and a page boundary never skips or repeats one. Every
// stored event is reachable page by page; no read bound applies.
struct DetectionEventPageQuery {
  std::optional<common::Uuid> detection_id;
  std::optional<std::string> trace_id;
  std::optional<std::string> detector;
  std::optional<common::UtcTime> since;       // inclusive
  std::optional<common::UtcTime> until;       // inclusive
  std::vector<DetectionSeverity> severities;  // empty: every severity
  // The last event of the previous page: the page holds the events after it
  // in keyset order. An id no stored event has is refused.
  std::optional<common::Uuid> after;
  std::uint32_t limit = 100;
};

// How many stored events one (detector, severity, conformity variant)
// triple has inside a window.
struct DetectionEventCount {
  std::string detector;
  DetectionSeverity severity = DetectionSeverity::info;
  ConformityVariant conformity_variant = ConformityVariant::numeric;
  std::uint64_t count = 0;
};

}  // namespace daskor::derived
