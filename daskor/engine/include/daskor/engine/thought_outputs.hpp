// The per-thought side outputs the pipeline stores on trace rows: the
// extracted features and the content-classification matches of a
// (trace_id, thought_id) pair, decoded into their records and written again
// as their own compact JSON (keys in declaration order, unknown keys dropped,
// absent optional values as null).
//
//   auto features = co_await read_thought_features(cell->backend(), "trace-1", "thought-1");
//   // value: none when nothing is stored; error: "read_features: backend: ..."
//
// These reads take no caller and apply no cohort scope. A failure is the full
// text the Python caller sees ("read_features: backend: extracted_features
// TEXT decode: missing field `declared` ..."). Safe from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/export.hpp"
#include "common/operation_error.hpp"
#include "common/task.hpp"
#include "daskor/store/store.hpp"

namespace daskor::engine {

// The Features JSON, or none when no row of the pair carries features.
VISTREL_EXPORT common::Task<common::OperationResult<std::optional<std::string>>> read_thought_features(
    store::Store store, std::string trace_id, std::string thought_id);

// The array (per component) of arrays of matches; "[]" when nothing is stored.
VISTREL_EXPORT common::Task<common::OperationResult<std::string>> read_thought_classifications(store::Store store,
                                                                                               std::string trace_id,
                                                                                               std::string thought_id);

}  // namespace daskor::engine
