/*
 * Runs the trace writes of an engine cell against its store. An operation that takes JSON parses
 * it first, then gets a TraceWrites handle from trace_write_backend and awaits the store, so a
 * refused argument ends the call before any handle is made. Each handle carries the write-scope
 * admitter over the same store's directory. The operations are coroutines that hold the cell by
 * shared pointer and their arguments by value, so both last until the task completes, whatever the
 * caller does meanwhile.
 */
#include "daskor/engine/trace_writes.hpp"

#include <fmt/format.h>

#include "daskor/engine/engine_cell.hpp"
#include "engine_backend.hpp"
#include "trace_write_backend.hpp"
#include "write_scope.hpp"

namespace daskor::engine {

VISTREL_FRAME_DELETE_WARNING_OFF

std::shared_ptr<store::TraceWrites> trace_write_backend(const store::Store& backend) {
  // The admitter is attached here, the one place where these operations obtain a handle, so none
  // of them works on a handle without it.
  return std::make_shared<store::TraceWrites>(backend.trace_writes(write_scope_admitter(backend.directory())));
}

// The step says which write failed: a failed set_features reads "write_features: " followed by the
// store's own message.
std::string TraceWriteErrorCases::Store::message() const { return fmt::format("{}: {}", step, error.message()); }
std::string TraceWriteErrorCases::Verify::message() const { return error.message(); }
std::string TraceWriteError::message() const { return common::case_message(*this); }

common::Task<tl::expected<ingest::BatchSummary, EngineError>> receive_and_persist(std::shared_ptr<EngineCell> cell,
                                                                                  std::vector<std::uint8_t> body,
                                                                                  bool pre_verified) {
  // The pipeline is a local of the coroutine and the body one of its parameters, so both stay
  // alive while the call below is suspended. The signer is looked up by the same key id that is
  // handed over beside it.
  const ingest::IngestPipeline pipeline(trace_write_backend(cell->backend()), cell->scrubber(),
                                        cell->signer_for_key_id(cell->signing_key_id()), cell->signing_key_id());
  co_return co_await pipeline.receive_and_persist(
      body, pre_verified ? ingest::VerifyMode::TrustPreVerified : ingest::VerifyMode::Full);
}

namespace {

// The step is copied into a string, so the error owns its text and may outlive the view it was
// made from.
tl::unexpected<TraceWriteError> write_failure(std::string_view step, StoreError error) {
  return tl::unexpected<TraceWriteError>(TraceWriteError::Store{std::string(step), std::move(error)});
}

}  // namespace

common::Task<tl::expected<void, TraceWriteError>> set_features(std::shared_ptr<EngineCell> cell, std::string trace_id,
                                                               std::string thought_id, std::string features_json) {
  auto features = derived::Features::from_json_text(features_json);
  if (!features) co_return tl::unexpected<TraceWriteError>(JsonArgumentRefused::of("Features", features.error()));
  auto writes = trace_write_backend(cell->backend());
  auto written = co_await writes->write_features(std::move(trace_id), std::move(thought_id), std::move(*features));
  if (!written) co_return write_failure("write_features", written.error());
  co_return tl::expected<void, TraceWriteError>();
}

common::Task<tl::expected<void, TraceWriteError>> set_classifications(std::shared_ptr<EngineCell> cell,
                                                                      std::string trace_id, std::string thought_id,
                                                                      std::string classifications_json) {
  // Parsed before the handle is made, as in set_features; the refusal carries the argument's name
  // and the parser's error.
  auto classifications = scrub::classifications_from_json_text(classifications_json);
  if (!classifications)
    co_return tl::unexpected<TraceWriteError>(JsonArgumentRefused::of("classifications", classifications.error()));
  auto writes = trace_write_backend(cell->backend());
  auto written =
      co_await writes->write_classifications(std::move(trace_id), std::move(thought_id), std::move(*classifications));
  if (!written) co_return write_failure("write_classifications", written.error());
  co_return tl::expected<void, TraceWriteError>();
}

// There is no JSON to refuse here, so the store's error goes back as it is, without the step name
// the two setters add.
common::Task<tl::expected<maintenance::DsarDeleteReport, StoreError>> delete_traces_for_agent(
    std::shared_ptr<EngineCell> cell, std::string agent_id_hash, std::string signature_key_id,
    bool include_federation_key) {
  auto writes = trace_write_backend(cell->backend());
  co_return co_await writes->delete_traces_for_agent(std::move(agent_id_hash), std::move(signature_key_id),
                                                     include_federation_key);
}

common::Task<tl::expected<std::string, TraceWriteError>> verify_trace(std::shared_ptr<EngineCell> cell,
                                                                      std::string complete_trace_json) {
  auto t = common::json::from_text<trace::CompleteTrace>(complete_trace_json, common::json::kSignedDocument);
  if (!t) co_return tl::unexpected<TraceWriteError>(JsonArgumentRefused::of("CompleteTrace", t.error()));
  auto writes = trace_write_backend(cell->backend());
  // The handle serves as the directory for the check, and the time is read once, at the call. The
  // parsed trace is a local, so the reference passed here stays valid across the await.
  auto verified = co_await ingest::verify_trace_with_directory(*writes, *t, common::utc_now());
  if (!verified) co_return tl::unexpected<TraceWriteError>(std::move(verified).error());
  // The answer is the trace's schema version, copied into a string because the parsed trace ends
  // with the coroutine.
  co_return std::string(t->trace_schema_version.text());
}

VISTREL_FRAME_DELETE_WARNING_ON

}  // namespace daskor::engine
