// The trust threshold of write admission, kept in the engine's replication
// settings.
//
// A threshold is a trust score from 0.0 (admit every writer) to 1.0; a value
// outside that range is brought to the nearer end. A value that is not a
// number, or is infinite, is refused: it would order against no score, and
// an infinity would only clamp to an end the caller did not name.
//
// Free functions; set_trust_threshold replaces the engine's settings as a
// whole under their write lock and is safe from any thread.
#pragma once

#include "common/export.hpp"
#include "common/operation_error.hpp"

namespace daskor::engine {

class EngineCell;

// The threshold that `requested` stands for, or the invalid input
// "trust threshold must be a finite number".
common::OperationResult<double> clamp_trust_threshold(double requested);

// Stores clamp_trust_threshold(requested) in the cell's replication settings;
// readers holding the earlier settings keep them. Returns what was stored.
VISTREL_EXPORT common::OperationResult<double> set_trust_threshold(EngineCell& cell, double requested);

}  // namespace daskor::engine
