// Where a sealed batch of the sovereign client enters the engine: the one
// call to switch when the engine grows an entry of its own for the capture
// client.
#pragma once

#include <memory>
#include <string>

#include <tl/expected.hpp>

#include "common/task.hpp"
#include "daskor/ingest/ingest_pipeline.hpp"

namespace daskor::engine {
class EngineCell;
}

namespace vistrel_core::capture {

// The engine's summary, or the display text of the ingest's refusal.
common::Task<tl::expected<daskor::ingest::BatchSummary, std::string>> ingest_sealed_batch(
    std::shared_ptr<daskor::engine::EngineCell> engine, std::string batch);

}  // namespace vistrel_core::capture
