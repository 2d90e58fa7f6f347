// The runtimes that engine cells of this process built, so that the host's
// exit can shut down every one still alive (engine_slot.hpp).
#pragma once

#include <memory>

#include "common/runtime.hpp"

namespace daskor::engine {

void track_engine_runtime(const std::shared_ptr<common::Runtime>& runtime);

}  // namespace daskor::engine
