/*
 * Runs a batch body that is already in memory through the ingest pipeline, using the cell's
 * backend and platform signer and full verification. store_captured_batch takes the same path with
 * the null scrubber and reduces the summary to two counts.
 */
#include "daskor/engine/in_process_ingest.hpp"

#include <utility>

#include "daskor/engine/engine_cell.hpp"
#include "engine_backend.hpp"
#include "trace_write_backend.hpp"

namespace daskor::engine {

// body is only a view, so its bytes must stay alive until the task completes.
common::Task<tl::expected<ingest::BatchSummary, EngineError>> ingest_with_scrubber(
    std::shared_ptr<EngineCell> cell, std::span<const std::uint8_t> body,
    std::shared_ptr<const scrub::Scrubber> scrubber) {
  const SharedSigner& signer = cell->platform_signer();
  // The alias is copied: the run owns its scrub key id whatever the signer
  // does meanwhile.
  std::string scrub_key_id = signer->alias();
  const ingest::IngestPipeline pipeline(trace_write_backend(cell->backend()), std::move(scrubber), signer,
                                        std::move(scrub_key_id));
  co_return co_await pipeline.receive_and_persist(body, ingest::VerifyMode::Full);
}

common::Task<tl::expected<CapturedBatchStored, EngineError>> store_captured_batch(std::shared_ptr<EngineCell> cell,
                                                                                  std::vector<std::uint8_t> body) {
  // body belongs to this coroutine's frame, so the view passed on stays valid across the await.
  auto summary = co_await ingest_with_scrubber(std::move(cell), body, scrub::null_scrubber());
  if (!summary) co_return tl::unexpected(std::move(summary).error());
  co_return CapturedBatchStored{summary->trace_events_inserted, summary->signatures_verified};
}

}  // namespace daskor::engine
