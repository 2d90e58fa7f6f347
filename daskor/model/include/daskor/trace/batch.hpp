// A trace batch: the unit in which captured traces travel to ingest, through
// the relay and between peers.
//
// Plain values that own their members; copyable. Safe from any thread like any
// value (the record descriptions are built once, on first use). A batch owns
// its traces.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/export.hpp"
#include "common/record.hpp"
#include "common/time.hpp"
#include "daskor/trace/codecs.hpp"
#include "daskor/trace/complete_trace.hpp"
#include "daskor/trace/deployment.hpp"
#include "daskor/trace/json_forms.hpp"

namespace daskor::trace {

inline constexpr std::string_view kBatchEventTag = "event_type";
inline constexpr std::string_view kCompleteTraceEvent = "complete_trace";

// One event of a batch. Its only kind, "complete_trace", is named by the
// member `event_type`, which may stand anywhere in the event object; the
// other members are read once the kind is known.
struct BatchEvent : JsonForms<BatchEvent> {
  CompleteTrace trace;
  TraceLevel trace_level = TraceLevel::Generic;

  // Written {"event_type":"complete_trace","trace":{...},"trace_level":"..."}.

  friend bool operator==(const BatchEvent&, const BatchEvent&) = default;
};

}  // namespace daskor::trace

// The tagged event: tag first when written; any position when read.
template <>
struct VISTREL_EXPORT common::json::Codec<daskor::trace::BatchEvent> {
  static Result<void> read(Reader& r, daskor::trace::BatchEvent& out);
  static Result<void> read(const Value& v, daskor::trace::BatchEvent& out);
  template <class W>
  static void write(W& w, const daskor::trace::BatchEvent& e) {
    w.begin_object();
    w.key(daskor::trace::kBatchEventTag);
    w.string(daskor::trace::kCompleteTraceEvent);
    w.key("trace");
    Codec<daskor::trace::CompleteTrace>::write(w, e.trace);
    w.key("trace_level");
    daskor::trace::BufferedTraceLevelCodec::write(w, e.trace_level);
    w.end_object();
  }
};

namespace daskor::trace {

struct BatchEnvelope : JsonForms<BatchEnvelope> {
  std::vector<BatchEvent> events;
  common::UtcTime batch_timestamp;
  common::UtcTime consent_timestamp;
  TraceLevel trace_level = TraceLevel::Generic;
  TraceSchemaVersion trace_schema_version;
  std::optional<CorrelationMetadata> correlation_metadata;

  static const auto& json_record() {
    using common::json::field;
    using B = BatchEnvelope;
    static const auto r = common::json::record<B>(
        "BatchEnvelope", field("events", &B::events), field<BatchTimeCodec>("batch_timestamp", &B::batch_timestamp),
        field<BatchTimeCodec>("consent_timestamp", &B::consent_timestamp),
        field<TraceLevelCodec>("trace_level", &B::trace_level),
        field<SchemaVersionCodec>("trace_schema_version", &B::trace_schema_version).with_default(TraceSchemaVersion()),
        field("correlation_metadata", &B::correlation_metadata));
    return r;
  }

  // Read as one document (arrays and objects nested 128 levels deep are
  // refused), or from a tree parsed earlier (the scrubber's result).

  friend bool operator==(const BatchEnvelope&, const BatchEnvelope&) = default;
};

}  // namespace daskor::trace

// The JSON codecs of these records are compiled once, in the library. The
// batch's is exported: the daskor module's glue decodes batches itself.
extern template struct VISTREL_EXPORT common::json::RecordCodec<daskor::trace::BatchEnvelope>;
