// The engine's writes of traces: the ingest of a signed batch, the host's
// derived-column writes and the erasure of one agent's traces, each on the
// backend the engine opened. Failures are error values whose texts are made
// here; the binding layer's error mapping alone picks the host's exception.
//
//   auto summary = co_await receive_and_persist(cell, body, /*pre_verified=*/false);
//   if (!summary) report(summary.error().kind(), summary.error().detail());
//
// Ownership: each call shares the engine cell for its duration and owns its
// arguments. Thread-safety: any number of calls may run at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "common/error_cases.hpp"
#include "common/export.hpp"
#include "common/task.hpp"
#include "daskor/engine/json_argument.hpp"
#include "daskor/errors.hpp"
#include "daskor/ingest/ingest_pipeline.hpp"
#include "daskor/maintenance/erasure.hpp"

namespace daskor::engine {

class EngineCell;

// The batch in `body` through the ingest pipeline: every signature verified
// against the directory unless `pre_verified`, scrubbed with the engine's
// scrubber and signed again with the signer of the engine's signing key id.
// A failure is the pipeline's error: its kind is the code the host sees, its
// detail() the one variable fact a caller can act on.
VISTREL_EXPORT common::Task<tl::expected<ingest::BatchSummary, EngineError>> receive_and_persist(
    std::shared_ptr<EngineCell> cell, std::vector<std::uint8_t> body, bool pre_verified);

// Why a derived-column write or a trace check did not happen: its JSON
// argument did not decode (nothing was sent), the store failed
// ("write_features: {}" / "write_classifications: {}" around the store
// error's display), or the trace's signature was refused (the verifier's
// kind and text; a key not found or not in force is an unknown key, a failed
// lookup an invalid signature "key lookup failed: {}").
struct TraceWriteErrorCases {
  using Decode = JsonArgumentRefused;
  struct Store {
    std::string_view kind() const noexcept { return error.kind(); }
    std::string step;  // "write_features"
    StoreError error;
    std::string message() const;
  };
  struct VISTREL_EXPORT Verify {
    std::string_view kind() const noexcept { return error.kind(); }
    VerifyError error;
    std::string message() const;
  };
};

class VISTREL_EXPORT TraceWriteError
    : public TraceWriteErrorCases,
      public common::ErrorCases<TraceWriteErrorCases::Decode, TraceWriteErrorCases::Store,
                                TraceWriteErrorCases::Verify> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

VISTREL_EXPORT common::Task<tl::expected<void, TraceWriteError>> set_features(std::shared_ptr<EngineCell> cell,
                                                                              std::string trace_id,
                                                                              std::string thought_id,
                                                                              std::string features_json);
VISTREL_EXPORT common::Task<tl::expected<void, TraceWriteError>> set_classifications(std::shared_ptr<EngineCell> cell,
                                                                                     std::string trace_id,
                                                                                     std::string thought_id,
                                                                                     std::string classifications_json);

// The erasure; a failure is the store's error ("backend: ...").
VISTREL_EXPORT common::Task<tl::expected<maintenance::DsarDeleteReport, StoreError>> delete_traces_for_agent(
    std::shared_ptr<EngineCell> cell, std::string agent_id_hash, std::string signature_key_id,
    bool include_federation_key);

// One complete trace checked against the directory as ingest checks it;
// stores nothing. The trace's schema version text on success; a Decode or
// Verify failure otherwise.
VISTREL_EXPORT common::Task<tl::expected<std::string, TraceWriteError>> verify_trace(std::shared_ptr<EngineCell> cell,
                                                                                     std::string complete_trace_json);

}  // namespace daskor::engine
