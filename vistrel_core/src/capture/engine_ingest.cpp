#include "engine_ingest.hpp"

#include <vector>

#include "daskor/engine/in_process_ingest.hpp"

namespace vistrel_core::capture {

common::Task<tl::expected<daskor::engine::CapturedBatchStored, std::string>> ingest_sealed_batch(
    std::shared_ptr<daskor::engine::EngineCell> engine, std::string batch) {
  // The capture road: every signature is verified against the directory, as
  // for any batch, and the components are stored as sealed (no scrubber).
  std::vector<std::uint8_t> body(batch.begin(), batch.end());
  auto stored = co_await daskor::engine::store_captured_batch(std::move(engine), std::move(body));
  if (!stored) co_return tl::unexpected(stored.error().message());
  co_return *stored;
}

}  // namespace vistrel_core::capture
