// The engine's maintenance runs over a store: each runs the store's operation
// (daskor/store/maintenance/maintenance.hpp), and `maintain` is the umbrella
// an operator or scheduler calls: a vacuum, then the archive with the
// substrate defaults, reported together.
//
//   auto report = co_await maintain(cell.backend());
//   if (report) to_text(*report);  // {"vacuum":{...},"archive":{...},"started_at":"...Z","elapsed_ms":12}
//
// The audit-chain prune is no part of the umbrella: callers run it per
// tenant. Nothing here runs on a timer.
//
// Ownership: each task keeps its own copy of the store, so the database
// stays open for the run. Thread-safety: may be started from any thread; the
// vacuum and the archive each take the connection for themselves, so another
// operation may run between the two steps of `maintain`.
#pragma once

#include <string>

#include "common/task.hpp"
#include "common/time.hpp"
#include "daskor/maintenance/reports.hpp"
#include "daskor/service_errors.hpp"
#include "daskor/store/store.hpp"

namespace daskor::engine {

common::Task<MaintenanceResult<maintenance::ArchiveReport>> archive_expired(store::Store backend,
                                                                            maintenance::ArchiveWindow window);
common::Task<MaintenanceResult<maintenance::VacuumReport>> vacuum(store::Store backend);

// Records the start (system clock) and times the run (monotonic clock); a
// failed vacuum ends the run before the archive, a failed archive discards
// the vacuum's report.
common::Task<MaintenanceResult<maintenance::MaintenanceReport>> maintain(store::Store backend);

common::Task<maintenance::PruneReport> prune_audit_chain(store::Store backend, std::string tenant,
                                                         common::UtcTime before);

}  // namespace daskor::engine
