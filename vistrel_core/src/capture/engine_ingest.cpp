#include "engine_ingest.hpp"

#include <vector>

#include "daskor/engine/trace_writes.hpp"

namespace vistrel_core::capture {

common::Task<tl::expected<daskor::ingest::BatchSummary, std::string>> ingest_sealed_batch(
    std::shared_ptr<daskor::engine::EngineCell> engine, std::string batch) {
  // Every signature is verified against the directory, as for any batch.
  std::vector<std::uint8_t> body(batch.begin(), batch.end());
  auto summary = co_await daskor::engine::receive_and_persist(std::move(engine), std::move(body), false);
  if (!summary) co_return tl::unexpected(std::move(summary.error().text));
  co_return *summary;
}

}  // namespace vistrel_core::capture
