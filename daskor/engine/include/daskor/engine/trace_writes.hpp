// The engine's writes of traces: the ingest of a signed batch, the host's
// derived-column writes and the erasure of one agent's traces, each on the
// backend the engine opened. The binding layer calls these and only turns
// their outcomes into host values; every text a host sees is made here.
//
//   auto summary = co_await receive_and_persist(cell, body, /*pre_verified=*/false);
//   if (!summary) raise(summary.error().code, summary.error().detail);
//
// Ownership: each call shares the engine cell for its duration and owns its
// arguments. Thread-safety: any number of calls may run at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "common/export.hpp"
#include "common/task.hpp"
#include "daskor/errors.hpp"
#include "daskor/ingest/ingest_pipeline.hpp"
#include "daskor/store/store.hpp"
#include "daskor/store/trace_writes/trace_writes.hpp"

namespace daskor::engine {

class EngineCell;

// The trace writes of the engine's store.
std::shared_ptr<store::TraceWrites> trace_write_backend(const store::Store& backend);

// A refused or failed ingest as the host reports it: the failure's code
// (its kind), the one variable fact a caller can act on (the schema detail,
// the scope code or the invariant's message), its whole display text, and
// whether it is a failure of the system (storage, signing) rather than a
// refusal of the batch.
struct IngestFailure {
  std::string code;
  std::optional<std::string> detail;
  std::string text;
  bool system_failure = false;
};

VISTREL_EXPORT IngestFailure describe_ingest_failure(const EngineError& error);

// The batch in `body` through the ingest pipeline: every signature verified
// against the directory unless `pre_verified`, scrubbed with the engine's
// scrubber and signed again with the signer of the engine's signing key id.
VISTREL_EXPORT common::Task<tl::expected<ingest::BatchSummary, IngestFailure>> receive_and_persist(
    std::shared_ptr<EngineCell> cell, std::vector<std::uint8_t> body, bool pre_verified);

// A failed derived-column write: its JSON argument did not decode (the
// reader's text; nothing was sent), or the store failed ("write_features:
// {}" / "write_classifications: {}" around the store error's display).
struct TraceWriteFailure {
  bool decode = false;
  std::string text;
};

VISTREL_EXPORT common::Task<tl::expected<void, TraceWriteFailure>> set_features(std::shared_ptr<EngineCell> cell,
                                                                                std::string trace_id,
                                                                                std::string thought_id,
                                                                                std::string features_json);
VISTREL_EXPORT common::Task<tl::expected<void, TraceWriteFailure>> set_classifications(
    std::shared_ptr<EngineCell> cell, std::string trace_id, std::string thought_id, std::string classifications_json);

// The erasure; a failure is the store error's display ("backend: ...").
VISTREL_EXPORT common::Task<tl::expected<store::DsarDeleteReport, std::string>> delete_traces_for_agent(
    std::shared_ptr<EngineCell> cell, std::string agent_id_hash, std::string signature_key_id,
    bool include_federation_key);

// A trace that did not verify: its JSON did not decode (the reader's text),
// or the check failed (the failure's token and text).
struct TraceVerifyFailure {
  bool decode = false;
  std::string token;
  std::string text;
};

// One complete trace checked against the directory as ingest checks it
// (a key not found or not in force is an unknown key; a failed lookup an
// invalid signature "key lookup failed: {}"); stores nothing. The trace's
// schema version text on success.
VISTREL_EXPORT common::Task<tl::expected<std::string, TraceVerifyFailure>> verify_trace(
    std::shared_ptr<EngineCell> cell, std::string complete_trace_json);

}  // namespace daskor::engine
