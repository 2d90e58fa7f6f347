#include "daskor/engine/ops/derived.hpp"

#include <string>
#include <utility>

#include "common/encoding.hpp"
#include "daskor/engine/engine_cell.hpp"
#include "daskor/store/derived/derived_store.hpp"
#include "daskor/store/store.hpp"
#include "engine_backend.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace daskor::engine::ops {

common::Task<common::Result<void, SignedPutError>> put_detection_event(std::shared_ptr<EngineCell> cell,
                                                                       derived::DetectionEvent event) {
  // The store verifies the halves in the text form the directory holds.
  std::string ed_b64 = common::base64_encode(event.ed25519_sig);
  std::string pqc_b64 = common::base64_encode(event.ml_dsa_65_sig);
  co_return co_await cell->backend().derived().put_detection_event(std::move(event), std::move(ed_b64),
                                                                   std::move(pqc_b64));
}

common::Task<common::Result<std::vector<derived::DetectionEvent>, BackendError>> get_detection_events(
    std::shared_ptr<EngineCell> cell, EventFilter filter) {
  co_return co_await cell->backend().derived().get_detection_events(std::move(filter));
}

common::Task<common::Result<std::vector<derived::DetectionEvent>, BackendError>> list_detection_events_page(
    std::shared_ptr<EngineCell> cell, DetectionEventPageQuery query) {
  // The read is made before it is awaited: g++ 12 destroys twice an
  // argument temporary made inside a co_await expression.
  auto read = cell->backend().derived().list_detection_events_page(std::move(query));
  co_return co_await std::move(read);
}

common::Task<common::Result<std::vector<DetectionEventCount>, BackendError>> count_detection_events(
    std::shared_ptr<EngineCell> cell, common::UtcTime start, common::UtcTime end, std::optional<std::string> detector) {
  auto read = cell->backend().derived().count_detection_events(start, end, std::move(detector));
  co_return co_await std::move(read);
}

common::Task<common::Result<std::vector<derived::WendrilDetectionEvent>, BackendError>> get_wendril_detection_events(
    std::shared_ptr<EngineCell> cell, WendrilEventFilter filter) {
  co_return co_await cell->backend().derived().get_wendril_detection_events(std::move(filter));
}

common::Task<DerivedResult<std::optional<derived::CalibrationBundle>>> get_current_calibration_bundle(
    std::shared_ptr<EngineCell> cell) {
  co_return co_await cell->backend().derived().get_current_calibration_bundle();
}

common::Task<DerivedResult<std::optional<derived::CalibrationBundle>>> get_calibration_bundle_by_version(
    std::shared_ptr<EngineCell> cell, std::int32_t version) {
  co_return co_await cell->backend().derived().get_calibration_bundle_by_version(version);
}

}  // namespace daskor::engine::ops
