/*
 * Runs upkeep over a store as coroutines. Archive, vacuum and prune forward to the store's
 * maintenance object, and maintain chains the first two into one timed report. The trace-head
 * rebuild starts from the cell instead and goes through the backend's single-attempt lane.
 */
#include "daskor/engine/maintenance.hpp"

#include <chrono>
#include <utility>

#include "daskor/engine/engine_cell.hpp"
#include "daskor/store/maintenance/maintenance.hpp"
#include "daskor/store/trace_heads/trace_heads.hpp"
#include "engine_backend.hpp"
#include "maintenance_runs.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace daskor::engine {

common::Task<MaintenanceResult<maintenance::ArchiveReport>> archive_expired(store::Store backend,
                                                                            maintenance::ArchiveWindow window) {
  co_return co_await backend.maintenance().archive_expired(window);
}

common::Task<MaintenanceResult<maintenance::VacuumReport>> vacuum(store::Store backend) {
  co_return co_await backend.maintenance().vacuum();
}

common::Task<MaintenanceResult<maintenance::MaintenanceReport>> maintain(store::Store backend) {
  const common::UtcTime started_at = common::utc_now();
  // The system clock can be set back during a run; steady_clock cannot go backwards, so the
  // elapsed time is never negative.
  const auto started = std::chrono::steady_clock::now();
  // backend is copied, not moved, because the archive below still needs it.
  auto vacuumed = co_await vacuum(backend);
  if (!vacuumed) co_return common::make_unexpected(std::move(vacuumed).error());
  auto archived = co_await archive_expired(backend, maintenance::ArchiveWindow::substrate_default());
  if (!archived) co_return common::make_unexpected(std::move(archived).error());
  const auto elapsed = std::chrono::steady_clock::now() - started;
  co_return maintenance::MaintenanceReport{std::move(*vacuumed), std::move(*archived), started_at,
                                           store::saturating_millis(elapsed)};
}

// Yields the time type that prune_audit_chain takes, so a malformed cutoff is caught before any
// prune starts.
tl::expected<common::UtcTime, common::TimeParseError> parse_prune_cutoff(std::string_view text) {
  return common::parse_rfc3339_utc(text);
}

common::Task<maintenance::PruneReport> prune_audit_chain(store::Store backend, std::string tenant,
                                                         common::UtcTime before) {
  co_return co_await backend.maintenance().prune_audit_chain(std::move(tenant), before);
}

common::Task<MaintenanceResult<void>> rebuild_trace_heads(std::shared_ptr<EngineCell> cell) {
  auto fold = [](db::Db& db) { return store::rebuild_trace_heads(db); };
  // The prefix tells the reader of a bare database error which operation it came from.
  auto failed = [](const db::DbError& e) {
    return MaintenanceError(MaintenanceError::Backend{"rebuild_trace_heads: " + e.message()});
  };
  // The frame holds its own reference to the cell, so the backend lasts until the rebuild has
  // finished.
  co_return co_await cell->backend().single_attempt_lane().run(std::move(fold), failed);
}

}  // namespace daskor::engine
