// The engine's operations on derived rows, one function per operation, as
// the Python binding, the transport and the C ABI call them: the science
// layer's hybrid-signed detection events (verified against the key
// directory before they are stored), the reads of the transport's detection
// verdicts (which are written through the engine's detection-event service,
// transport_services.hpp, as given) and the calibration bundles (put_calibration_bundle of
// calibration_bundles.hpp verifies and stores one).
//
//   auto stored = co_await ops::put_detection_event(cell, std::move(event));
//   auto current = co_await ops::get_current_calibration_bundle(cell);
//
// Failures: SignedPutError for a signed put (the refused signature, a
// verification that did not cover both halves, or the store's failure);
// BackendError and DerivedResult's error otherwise (the derived domain's
// codes).
//
// Ownership: each task shares the cell until it ends. Thread-safety: free
// functions, safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/export.hpp"
#include "common/result.hpp"
#include "common/task.hpp"
#include "daskor/derived/calibration.hpp"
#include "daskor/derived/detection.hpp"
#include "daskor/derived/detection_queries.hpp"
#include "daskor/engine/calibration_bundles.hpp"
#include "daskor/errors.hpp"
#include "daskor/read/detection_query.hpp"

namespace daskor::engine {
class EngineCell;
}

namespace daskor::engine::ops {

template <class T>
using DerivedResult = common::Result<T, BackendError>;
using derived::DetectionEventCount;
using derived::DetectionEventPageQuery;
using derived::SignedPutError;
using EventFilter = read::EventFilterJson;
using WendrilEventFilter = read::WendrilEventFilterJson;

// Verifies the event's two signatures against the key directory, then
// stores it.
VISTREL_EXPORT common::Task<common::Result<void, SignedPutError>> put_detection_event(std::shared_ptr<EngineCell> cell,
                                                                                      derived::DetectionEvent event);
VISTREL_EXPORT common::Task<common::Result<std::vector<derived::DetectionEvent>, BackendError>> get_detection_events(
    std::shared_ptr<EngineCell> cell, EventFilter filter);
// Every stored event is reachable through these two: a keyset page, and the
// window's counts (detection_events.hpp).
VISTREL_EXPORT common::Task<common::Result<std::vector<derived::DetectionEvent>, BackendError>>
list_detection_events_page(std::shared_ptr<EngineCell> cell, DetectionEventPageQuery query);
VISTREL_EXPORT common::Task<common::Result<std::vector<DetectionEventCount>, BackendError>> count_detection_events(
    std::shared_ptr<EngineCell> cell, common::UtcTime start, common::UtcTime end, std::optional<std::string> detector);
VISTREL_EXPORT common::Task<common::Result<std::vector<derived::WendrilDetectionEvent>, BackendError>>
get_wendril_detection_events(std::shared_ptr<EngineCell> cell, WendrilEventFilter filter);

// Verifies and stores a bundle (calibration_bundles.hpp).
using engine::put_calibration_bundle;
VISTREL_EXPORT common::Task<DerivedResult<std::optional<derived::CalibrationBundle>>> get_current_calibration_bundle(
    std::shared_ptr<EngineCell> cell);
VISTREL_EXPORT common::Task<DerivedResult<std::optional<derived::CalibrationBundle>>> get_calibration_bundle_by_version(
    std::shared_ptr<EngineCell> cell, std::int32_t version);

}  // namespace daskor::engine::ops
