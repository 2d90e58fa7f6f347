// What a relay does with an accord event batch a peer sent: the batch,
// already parsed by the transport, is written out again as JSON and stored
// through the engine's in-process ingest (every signature verified against
// this relay's own key directory, scrubbed by the engine's scrubber as a
// local batch is, every component signed
// again by this engine), and answered with an acknowledgement of counts.
//
//   VistrelCoreHandler handler(engine_cell);
//   auto ack = co_await handler.handle(std::move(batch), RelayCallContext{sender_key_id});
//   // ack->trace_events_inserted, ack->trace_llm_calls_inserted, ack->deduplicated
//   // or ack.error(): HandlerError::SchemaInvalid / HandlerError::Daskor ("verify: ..." inside)
//
// The transport reaches the handler through AccordBatchHandler, so that it
// depends on this interface only.
//
// Ownership: the handler shares the engine cell; each call owns its batch and
// its re-serialized body. Thread-safety: the handler holds no state of a
// call; calls may run at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "common/error_cases.hpp"
#include "common/export.hpp"
#include "common/task.hpp"
#include "daskor/trace/batch.hpp"

namespace daskor::engine {

class EngineCell;

// The relay's answer for a stored batch: the low 32 bits of the summary's
// counts.
struct RelayBatchAck {
  std::uint32_t trace_events_inserted = 0;
  std::uint32_t trace_llm_calls_inserted = 0;
  std::uint32_t deduplicated = 0;  // the event rows that were stored already

  // {"trace_events_inserted":N,"trace_llm_calls_inserted":N,"deduplicated":N}
  VISTREL_EXPORT std::string to_json() const;
  friend bool operator==(const RelayBatchAck&, const RelayBatchAck&) = default;
};

// Of the call's context, what the handler reads.
struct RelayCallContext {
  std::string sender_key_id;
};

struct HandlerErrorCases {
  // The batch could not be written out again: "re-serialize
  // AccordEventsBatch: {}".
  struct SchemaInvalid {
    static constexpr std::string_view kind = "schema_invalid";
    std::string text;
    std::string message() const { return text; }
  };
  // The engine refused or failed to store it; the text is the pipeline
  // error's display ("verify: ...", "scope: ...", "store: ...").
  struct Daskor {
    static constexpr std::string_view kind = "daskor";
    std::string text;
    // As the transport shows it.
    std::string message() const { return "daskor error: " + text; }
  };
};

class HandlerError : public HandlerErrorCases,
                     public common::ErrorCases<HandlerErrorCases::SchemaInvalid, HandlerErrorCases::Daskor> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

using RelayHandlerResult = tl::expected<RelayBatchAck, HandlerError>;

// What the transport calls for each received AccordEventsBatch message.
class AccordBatchHandler {
 public:
  virtual ~AccordBatchHandler() = default;
  virtual common::Task<RelayHandlerResult> handle(trace::BatchEnvelope batch, RelayCallContext context) const = 0;
};

class VistrelCoreHandler final : public AccordBatchHandler {
 public:
  explicit VistrelCoreHandler(std::shared_ptr<EngineCell> engine) : engine_(std::move(engine)) {}

  // On a stored batch logs DEBUG "relay persisted AccordEventsBatch" (target
  // "vistrel_core::role::handler"; fields peer, envelopes, trace_events,
  // llm_calls, deduplicated) and answers the acknowledgement; a refusal is
  // answered as HandlerError::Daskor and logged by nobody here.
  common::Task<RelayHandlerResult> handle(trace::BatchEnvelope batch, RelayCallContext context) const override;

 private:
  std::shared_ptr<EngineCell> engine_;
};

}  // namespace daskor::engine
