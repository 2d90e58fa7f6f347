// Where a sealed batch of the sovereign client enters the engine: the
// engine's capture-road entry, kept behind this one call.
#pragma once

#include <memory>
#include <string>

#include <tl/expected.hpp>

#include "common/task.hpp"
#include "daskor/engine/in_process_ingest.hpp"

namespace vistrel_core::capture {

// What the engine stored, or the display text of the ingest's refusal.
common::Task<tl::expected<daskor::engine::CapturedBatchStored, std::string>> ingest_sealed_batch(
    std::shared_ptr<daskor::engine::EngineCell> engine, std::string batch);

}  // namespace vistrel_core::capture
