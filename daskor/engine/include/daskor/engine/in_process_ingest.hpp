// The engine's in-process ingest: the road by which native callers (the
// capture client that stores its own sealed traces, the relay handler that
// stores batches received from peers) run the same ingest pipeline as
// Engine.receive_and_persist, without the Python method around it.
//
//   // asynchronous, on the engine's runtime (the relay handler):
//   auto summary = co_await ingest_with_scrubber(cell, body, scrub::null_scrubber());
//
//   // the capture client, from a host thread (pyffi::wait_on releases the
//   // interpreter lock while the runtime works):
//   auto stored = pyffi::wait_on(cell->runtime(), store_captured_batch(cell, body));
//   if (!stored) raise RuntimeError(fmt::format("capture_event: daskor: {}", stored.error().message()));
//
// Every signature is verified against the engine's key directory (never
// trusted as pre-verified), the scrub signatures are made by the engine's
// platform signer and carry its alias as scrub key id, and the backend the
// engine opened (SQLite or PostgreSQL) stores the rows. The pipeline's own
// log events, refusals and counters are those of receive_and_persist.
//
// Ownership: the caller keeps `body` alive until the call completes; the
// calls share the engine cell and the scrubber. Thread-safety: any number of
// calls may run at once; on SQLite they meet at the backend's one connection.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "common/export.hpp"
#include "common/task.hpp"
#include "daskor/errors.hpp"
#include "daskor/ingest/ingest_pipeline.hpp"
#include "daskor/scrub/scrubber.hpp"

namespace daskor::engine {

class EngineCell;

// One batch through the pipeline in VerifyMode::Full with `scrubber`; the
// summary or the pipeline's error unchanged.
common::Task<tl::expected<ingest::BatchSummary, EngineError>> ingest_with_scrubber(
    std::shared_ptr<EngineCell> cell, std::span<const std::uint8_t> body,
    std::shared_ptr<const scrub::Scrubber> scrubber);

// What the capture client keeps of a stored trace's summary.
struct CapturedBatchStored {
  std::uint64_t trace_events_inserted = 0;
  std::uint64_t signatures_verified = 0;
};

// The capture client's road: the batch of one sealed trace (its JSON bytes,
// owned by the call) stored with a NullScrubber. The failure is the
// pipeline's error unchanged (its display "verify: ...", "scope: ...",
// "store: ..."), refusals and backend failures alike; the caller logs
// nothing of it.
common::Task<tl::expected<CapturedBatchStored, EngineError>> store_captured_batch(std::shared_ptr<EngineCell> cell,
                                                                                  std::vector<std::uint8_t> body);

}  // namespace daskor::engine
