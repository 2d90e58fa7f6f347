// The derived-rows handle and the transport's detection-event sink over it;
// the operations are in detection_events.cpp and calibration_bundles.cpp.

#include "daskor/store/derived/derived_store.hpp"

#include <utility>

namespace daskor::store {

namespace {

class LaneDetectionEventSink final : public DetectionEventSink {
 public:
  explicit LaneDetectionEventSink(DerivedStore derived) : derived_(std::move(derived)) {}
  common::Task<common::Result<void, BackendError>> put_wendril_detection_event(
      derived::WendrilDetectionEvent event) override {
    return derived_.put_wendril_detection_event(std::move(event));
  }

 private:
  DerivedStore derived_;
};

}  // namespace

DerivedStore::DerivedStore(std::shared_ptr<db::DbLane> lane) : lane_(std::move(lane)) {}

std::shared_ptr<DetectionEventSink> DerivedStore::detection_event_sink() const {
  return std::make_shared<LaneDetectionEventSink>(*this);
}

}  // namespace daskor::store
