// The engine's upkeep operations over the cell's store, one function per
// operation, as the Python binding, an operator's scheduler and the C ABI
// call them: the vacuum, the retention archive, both in one run, and a
// tenant's audit-chain prune (maintenance.hpp describes each).
//
//   auto report = co_await ops::maintain(cell);   // {"vacuum":{...},"archive":{...},...}
//
// Failures are MaintenanceError values; the prune answers its report.
//
// Ownership: each task shares the cell until it ends. Thread-safety: free
// functions, safe from any thread.
#pragma once

#include <memory>
#include <string>

#include "common/export.hpp"
#include "common/task.hpp"
#include "common/time.hpp"
#include "daskor/engine/maintenance.hpp"
#include "daskor/maintenance/reports.hpp"
#include "daskor/service_errors.hpp"

namespace daskor::engine {
class EngineCell;
}

namespace daskor::engine::ops {

using daskor::MaintenanceResult;
using maintenance::ArchiveWindow;

VISTREL_EXPORT common::Task<MaintenanceResult<maintenance::MaintenanceReport>> maintain(std::shared_ptr<EngineCell> cell);
VISTREL_EXPORT common::Task<MaintenanceResult<maintenance::VacuumReport>> vacuum(std::shared_ptr<EngineCell> cell);
VISTREL_EXPORT common::Task<MaintenanceResult<maintenance::ArchiveReport>> archive_expired(std::shared_ptr<EngineCell> cell,
                                                                                     ArchiveWindow window);
// The cut-off's text form (parse_prune_cutoff) is the caller's to read.
using engine::parse_prune_cutoff;
VISTREL_EXPORT common::Task<maintenance::PruneReport> prune_audit_chain(std::shared_ptr<EngineCell> cell, std::string tenant,
                                                                  common::UtcTime before);

}  // namespace daskor::engine::ops
