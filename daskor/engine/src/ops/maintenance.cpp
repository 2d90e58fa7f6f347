/*
 * Exposes the upkeep runs of an engine cell by passing its backend to the functions of the same
 * names in the engine namespace. The engine:: qualifier matters, because an unqualified name would
 * find the operation declared here first.
 */
#include "daskor/engine/ops/maintenance.hpp"

#include <utility>

#include "daskor/engine/engine_cell.hpp"
#include "engine_backend.hpp"
#include "maintenance_runs.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace daskor::engine::ops {

common::Task<MaintenanceResult<maintenance::MaintenanceReport>> maintain(std::shared_ptr<EngineCell> cell) {
  co_return co_await engine::maintain(cell->backend());
}

common::Task<MaintenanceResult<maintenance::VacuumReport>> vacuum(std::shared_ptr<EngineCell> cell) {
  co_return co_await engine::vacuum(cell->backend());
}

common::Task<MaintenanceResult<maintenance::ArchiveReport>> archive_expired(std::shared_ptr<EngineCell> cell,
                                                                            ArchiveWindow window) {
  co_return co_await engine::archive_expired(cell->backend(), window);
}

common::Task<maintenance::PruneReport> prune_audit_chain(std::shared_ptr<EngineCell> cell, std::string tenant,
                                                         common::UtcTime before) {
  // The report is returned bare, not inside a MaintenanceResult, so there is no error branch for a
  // caller to test.
  co_return co_await engine::prune_audit_chain(cell->backend(), std::move(tenant), before);
}

}  // namespace daskor::engine::ops
