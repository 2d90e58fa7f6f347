// The derived rows of a store: the science layer's detection events, the
// transport's detection events and the calibration bundles, each operation
// written once over the store's lane. A Store hands out the handle
// (Store::derived()); what each operation checks, stores and answers is
// described with its types in detection_events.hpp and
// calibration_bundles.hpp.
//
//   auto derived = store.derived();
//   auto stored = co_await derived.store_detection_event(event);   // verified above the store
//   auto current = co_await derived.get_current_calibration_bundle();
//
// A PostgreSQL operation that finds no pooled connection fails with the
// pool's text (detection events: Backend "backend: pool get (after 4
// attempts): ..."; calibration bundles: Backend "pool get (after 4 attempts):
// ...").
//
// Ownership: shares the store's lane; each task keeps its own
// share, so a handle may go before its tasks finish.
// Thread-safety: an immutable handle; any number of operations may run at
// once from any thread (SQLite's queue on its lane, PostgreSQL's each take a
// pooled connection).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "common/task.hpp"
#include "daskor/db/db.hpp"
#include "daskor/store/derived/calibration_bundles.hpp"
#include "daskor/store/derived/detection_events.hpp"

namespace daskor::store {

class DerivedStore {
 public:
  explicit DerivedStore(std::shared_ptr<db::DbLane> lane);

  // Science-layer events, whose signatures the engine verified.
  common::Task<common::Result<void, BackendError>> store_detection_event(derived::DetectionEvent event) const;
  common::Task<common::Result<std::vector<derived::DetectionEvent>, BackendError>> get_detection_events(
      EventFilter filter) const;
  common::Task<common::Result<std::vector<derived::DetectionEvent>, BackendError>> list_detection_events_page(
      DetectionEventPageQuery query) const;
  common::Task<common::Result<std::vector<DetectionEventCount>, BackendError>> count_detection_events(
      common::UtcTime start, common::UtcTime end, std::optional<std::string> detector) const;

  // Transport events.
  common::Task<common::Result<void, BackendError>> put_wendril_detection_event(
      derived::WendrilDetectionEvent event) const;
  common::Task<common::Result<std::vector<derived::WendrilDetectionEvent>, BackendError>> get_wendril_detection_events(
      WendrilEventFilter filter) const;
  // The transport's way into the transport-event table.
  std::shared_ptr<DetectionEventSink> detection_event_sink() const;

  // Calibration bundles.
  common::Task<DerivedResult<void>> put_calibration_bundle(derived::CalibrationBundle bundle) const;
  common::Task<DerivedResult<std::optional<derived::CalibrationBundle>>> get_current_calibration_bundle() const;
  common::Task<DerivedResult<std::optional<derived::CalibrationBundle>>> get_calibration_bundle_by_version(
      std::int32_t version) const;

 private:
  std::shared_ptr<db::DbLane> lane_;
};

}  // namespace daskor::store
