// The JSON codecs of the records below, compiled here once for every user
// of the headers (which declare them extern).
#include "daskor/derived/calibration.hpp"
#include "daskor/derived/detection.hpp"
#include "daskor/derived/features.hpp"
#include "daskor/derived/llm_call.hpp"

template struct common::json::RecordCodec<daskor::derived::CalibrationBundle>;
template struct common::json::RecordCodec<daskor::derived::WendrilDetectionEvent>;
template struct common::json::RecordCodec<daskor::derived::DetectionEvent>;
template struct common::json::RecordCodec<daskor::derived::StepTimestamps>;
template struct common::json::RecordCodec<daskor::derived::ObservationWeights>;
template struct common::json::RecordCodec<daskor::derived::Features>;
template struct common::json::RecordCodec<daskor::derived::LlmCallSummary>;
template struct common::sql::RowMapping<daskor::derived::LlmCallSummary>;
