#include "daskor/engine/maintenance.hpp"

#include <chrono>
#include <utility>

namespace daskor::engine {

common::Task<store::MaintenanceResult<store::ArchiveReport>> archive_expired(store::Store backend,
                                                                             store::ArchiveWindow window) {
  if (auto sqlite = backend.sqlite()) co_return co_await store::archive_expired_sqlite(*sqlite, window);
  co_return co_await store::archive_expired_pg(*backend.postgres(), window);
}

common::Task<store::MaintenanceResult<store::VacuumReport>> vacuum(store::Store backend) {
  if (auto sqlite = backend.sqlite()) co_return co_await store::vacuum_sqlite(*sqlite);
  co_return co_await store::vacuum_pg(*backend.postgres());
}

common::Task<store::MaintenanceResult<store::MaintenanceReport>> maintain(store::Store backend) {
  const common::UtcTime started_at = common::utc_now();
  const auto started = std::chrono::steady_clock::now();
  auto vacuumed = co_await vacuum(backend);
  if (!vacuumed) co_return common::make_unexpected(std::move(vacuumed).error());
  auto archived = co_await archive_expired(backend, store::ArchiveWindow::substrate_default());
  if (!archived) co_return common::make_unexpected(std::move(archived).error());
  const auto elapsed = std::chrono::steady_clock::now() - started;
  co_return store::MaintenanceReport{std::move(*vacuumed), std::move(*archived), started_at,
                                     store::saturating_millis(elapsed)};
}

tl::expected<common::UtcTime, common::TimeParseError> parse_prune_cutoff(std::string_view text) {
  return common::parse_rfc3339_utc(text);
}

common::Task<store::PruneReport> prune_audit_chain(store::Store backend, std::string tenant, common::UtcTime before) {
  if (auto sqlite = backend.sqlite())
    co_return co_await store::prune_audit_chain_sqlite(*sqlite, std::move(tenant), before);
  co_return co_await store::prune_audit_chain_pg(*backend.postgres(), std::move(tenant), before);
}

}  // namespace daskor::engine
