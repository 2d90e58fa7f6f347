// The engine's maintenance operations: each runs the store's operation
// (daskor/store/maintenance/maintenance.hpp), and `maintain`
// is the umbrella an operator or scheduler calls: a vacuum, then the archive
// with the substrate defaults, reported together.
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
#include <string_view>

#include "common/export.hpp"
#include "common/task.hpp"
#include "common/time.hpp"
#include "daskor/store/maintenance/maintenance.hpp"
#include "daskor/store/store.hpp"

namespace daskor::engine {

VISTREL_EXPORT common::Task<store::MaintenanceResult<store::ArchiveReport>> archive_expired(
    store::Store backend, store::ArchiveWindow window);
VISTREL_EXPORT common::Task<store::MaintenanceResult<store::VacuumReport>> vacuum(store::Store backend);

// Records the start (system clock) and times the run (monotonic clock); a
// failed vacuum ends the run before the archive, a failed archive discards
// the vacuum's report.
VISTREL_EXPORT common::Task<store::MaintenanceResult<store::MaintenanceReport>> maintain(store::Store backend);

// The cut-off a prune takes: strict RFC 3339 (date and time separated by "T",
// "t" or a blank, an optional fraction, "Z" or a numeric offset), in UTC.
VISTREL_EXPORT tl::expected<common::UtcTime, common::TimeParseError> parse_prune_cutoff(std::string_view text);

VISTREL_EXPORT common::Task<store::PruneReport> prune_audit_chain(store::Store backend, std::string tenant,
                                                                  common::UtcTime before);

}  // namespace daskor::engine
