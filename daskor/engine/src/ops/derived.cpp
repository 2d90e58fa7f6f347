#include "daskor/engine/ops/derived.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "daskor/engine/engine_cell.hpp"
#include "daskor/store/derived/derived_store.hpp"
#include "daskor/store/store.hpp"
#include "engine_backend.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace daskor::engine::ops {

common::Task<common::Result<void, SignedPutError>> put_detection_event(std::shared_ptr<EngineCell> cell,
                                                                       derived::DetectionEvent event) {
  using Out = common::Result<void, SignedPutError>;
  // The halves are verified in the text form the directory holds, and only a
  // signature whose both halves verified lets the row reach the store.
  auto check = cell->directory().verify_hybrid(event.canonical_bytes, event.signing_key_id,
                                               common::base64_encode(event.ed25519_sig),
                                               common::base64_encode(event.ml_dsa_65_sig),
                                               verification::HybridPolicy::strict(), std::nullopt);
  auto verified = co_await std::move(check);
  if (!verified) co_return Out(common::make_unexpected(SignedPutError(std::move(verified).error())));
  if (!std::holds_alternative<verification::HybridVerifyOutcome::HybridVerified>(verified->value))
    co_return Out(common::make_unexpected(SignedPutError(store::HybridStrictRequired{})));
  auto put = cell->backend().derived().store_detection_event(std::move(event));
  auto stored = co_await std::move(put);
  if (!stored) co_return Out(common::make_unexpected(SignedPutError(std::move(stored).error())));
  co_return Out();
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
  // The JSON reader refuses a negative limit; a filter built in code cannot
  // ask for "no limit" with one either (SQLite would read it so).
  if (filter.limit && *filter.limit < 0)
    co_return common::make_unexpected(BackendError(BackendError::InvalidArgument{
        fmt::format("limit must be in 0..={}, got {}", std::numeric_limits<std::int64_t>::max(), *filter.limit)}));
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
