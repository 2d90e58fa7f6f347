#include "daskor/store/maintenance/maintenance.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/log.hpp"
#include "daskor/db/db.hpp"

namespace daskor::store {

namespace maintenance_steps {

constexpr std::string_view kMaintenanceLogTarget = "daskor::store::maintenance";

MaintenanceError backend_failure(std::string_view label, std::string_view cause) {
  return MaintenanceError::Backend{fmt::format("{}: {}", label, cause)};
}

std::uint64_t window_or(const ArchiveWindow& window, std::uint64_t default_seconds) {
  return std::min(window.custom_seconds.value_or(default_seconds), kLongestArchiveWindowSeconds);
}

// "`column` is more than `seconds` before now", binding the age in `values`.
// SQLite takes both sides through julianday(), so stored texts compare as
// instants whatever their offset or fraction digits; a text julianday()
// cannot read compares as null and its row stays.
std::string older_than(db::SqlDialect dialect, db::SqlValues& values, std::string_view column, std::uint64_t seconds) {
  if (dialect == db::SqlDialect::sqlite) {
    const std::string age = values.text(fmt::format("-{} seconds", seconds));
    return fmt::format("julianday({}) < julianday('now', {})", column, age);
  }
  const std::string age = values.real(static_cast<double>(seconds));
  return fmt::format("{} < NOW() - make_interval(secs => {})", column, age);
}

// SQLite names this table with its schema folded into the name.
std::string_view incident_table(db::SqlDialect dialect) {
  return dialect == db::SqlDialect::sqlite ? "vistrel_incident_records" : "vistrel.incident_records";
}

// What compacts the database and refreshes its statistics, and the label of
// its failure. PostgreSQL's VACUUM refuses to run inside a transaction block:
// a batch of its own on an idle connection.
struct VacuumStatement {
  std::string_view sql;
  std::string_view label;
  std::string_view dialect;  // as the report names it
};
VacuumStatement vacuum_statement(db::SqlDialect dialect) {
  if (dialect == db::SqlDialect::sqlite) return {"VACUUM; ANALYZE;", "VACUUM", "sqlite"};
  return {"VACUUM ANALYZE", "VACUUM ANALYZE", "postgres"};
}

ArchiveReport empty_report() {
  ArchiveReport report;
  for (std::string_view module : {kTelemetryModule, kSecretsAccessLogModule, kIncidentsModule, kFederationKeysModule})
    report.per_module[std::string(module)] = 0;
  return report;
}

void record(ArchiveReport& report, std::string_view module, std::int64_t removed) {
  const auto count = static_cast<std::uint64_t>(std::max<std::int64_t>(removed, 0));
  report.per_module[std::string(module)] = count;
  report.total_removed += count;
}

// One DELETE of `table` rows matching `condition(values)`; the rows removed.
template <class Condition>
MaintenanceResult<std::int64_t> delete_where(db::Db& db, std::string_view label, std::string_view table,
                                             Condition condition) {
  db::SqlValues values;
  const std::string where = condition(values);
  auto removed = db.execute(fmt::format("DELETE FROM {} WHERE {}", table, where), values);
  if (!removed) return common::make_unexpected(backend_failure(label, removed.error().message()));
  return *removed;
}

struct KeyStepOutcome {
  std::uint64_t removed = 0;
  std::uint64_t kept = 0;
};

// The expired-key step. One statement deletes every expired key when nothing
// refers to any of them. When the database refuses it for a reference, the
// expired keys are taken one by one: those still referred to stay, and passes
// repeat while a pass deletes something, because a key that only another
// expired key referred to is free once that one is gone.
db::DbResult<KeyStepOutcome> delete_unreferenced_expired_keys(db::Db& db, std::uint64_t seconds) {
  const db::SqlDialect dialect = db.dialect();
  auto expired = [&](db::SqlValues& values) {
    return "valid_until IS NOT NULL AND " + older_than(dialect, values, "valid_until", seconds);
  };
  {
    db::SqlValues values;
    const std::string where = expired(values);
    auto all = db.execute("DELETE FROM vistrel.federation_keys WHERE " + where, values);
    if (all) return KeyStepOutcome{static_cast<std::uint64_t>(std::max<std::int64_t>(*all, 0)), 0};
    if (!all.error().violates(db::Constraint::foreign_key)) return common::make_unexpected(std::move(all).error());
  }
  db::SqlValues list_values;
  const std::string list_where = expired(list_values);
  auto listed =
      db.query_list<std::string>("SELECT key_id FROM vistrel.federation_keys WHERE " + list_where + " ORDER BY key_id",
                                 list_values, [](db::DbRow& row) { return row.text("key_id"); });
  if (!listed) return common::make_unexpected(std::move(listed).error());
  std::vector<std::string> pending = std::move(*listed);
  KeyStepOutcome outcome;
  for (bool progress = true; progress && !pending.empty();) {
    progress = false;
    std::vector<std::string> referenced;
    for (std::string& key_id : pending) {
      db::SqlValues values;
      const std::string id = values.text(key_id);
      const std::string where = expired(values);
      // Re-checks the expiry: the key may have been renewed meanwhile.
      auto deleted =
          db.execute(fmt::format("DELETE FROM vistrel.federation_keys WHERE key_id = {} AND {}", id, where), values);
      if (deleted) {
        if (*deleted > 0) {
          outcome.removed += static_cast<std::uint64_t>(*deleted);
          progress = true;
        }
        continue;
      }
      if (!deleted.error().violates(db::Constraint::foreign_key))
        return common::make_unexpected(std::move(deleted).error());
      referenced.push_back(std::move(key_id));
    }
    pending = std::move(referenced);
  }
  outcome.kept = pending.size();
  if (outcome.kept > 0)
    VLOG_WARN(kMaintenanceLogTarget, {{"kept", outcome.kept}, {"removed", outcome.removed}},
              "expired federation keys kept: other rows still refer to them");
  return outcome;
}

// Each statement is its own implicit transaction.
MaintenanceResult<ArchiveReport> archive_on(db::Db& db, const ArchiveWindow& window) {
  const db::SqlDialect dialect = db.dialect();
  ArchiveReport report = empty_report();

  auto telemetry =
      window.custom_seconds
          ? delete_where(db, "DELETE telemetry (custom)", "brakkel.telemetry_metrics",
                         [&](db::SqlValues& v) { return older_than(dialect, v, "observed_at", window_or(window, 0)); })
          : delete_where(db, "DELETE telemetry", "brakkel.telemetry_metrics",
                         [&](db::SqlValues& v) { return older_than(dialect, v, "expires_at", 0); });
  if (!telemetry) return common::make_unexpected(std::move(telemetry).error());
  record(report, kTelemetryModule, *telemetry);

  auto access_log = delete_where(db, "DELETE secrets access_log", "vistrel_secrets.access_log", [&](db::SqlValues& v) {
    return older_than(dialect, v, "created_at", window_or(window, kSecretsAccessLogRetentionSeconds));
  });
  if (!access_log) return common::make_unexpected(std::move(access_log).error());
  record(report, kSecretsAccessLogModule, *access_log);

  auto incidents = delete_where(db, "DELETE incidents", incident_table(dialect), [&](db::SqlValues& v) {
    return "state = 'closed' AND " +
           older_than(dialect, v, "last_seen_at", window_or(window, kClosedIncidentRetentionSeconds));
  });
  if (!incidents) return common::make_unexpected(std::move(incidents).error());
  record(report, kIncidentsModule, *incidents);

  auto keys = delete_unreferenced_expired_keys(db, window_or(window, kExpiredFederationKeyRetentionSeconds));
  if (!keys) return common::make_unexpected(backend_failure("DELETE federation_keys", keys.error().message()));
  record(report, kFederationKeysModule, static_cast<std::int64_t>(keys->removed));
  report.federation_keys_kept = keys->kept;
  return report;
}

common::Task<MaintenanceResult<ArchiveReport>> archive_expired_on(std::shared_ptr<db::DbLane> lane,
                                                                  ArchiveWindow window) {
  auto body = [window](db::Db& db) { return archive_on(db, window); };
  auto unavailable = [](const db::DbError& e) { return backend_failure("archive pool", e.message()); };
  co_return co_await lane->run(std::move(body), unavailable);
}

common::Task<MaintenanceResult<VacuumReport>> vacuum_on(std::shared_ptr<db::DbLane> lane) {
  auto body = [](db::Db& db) -> MaintenanceResult<VacuumReport> {
    const auto started = std::chrono::steady_clock::now();
    const VacuumStatement statement = vacuum_statement(db.dialect());
    auto done = db.execute_batch(statement.sql);
    if (!done) return common::make_unexpected(backend_failure(statement.label, done.error().message()));
    return VacuumReport{std::string(statement.dialect), saturating_millis(std::chrono::steady_clock::now() - started)};
  };
  auto unavailable = [](const db::DbError& e) { return backend_failure("vacuum pool", e.message()); };
  co_return co_await lane->run(std::move(body), unavailable);
}

common::Task<PruneReport> prune_nothing() { co_return PruneReport{}; }

}  // namespace maintenance_steps

std::uint32_t saturating_millis(std::chrono::nanoseconds elapsed) noexcept {
  if (elapsed.count() <= 0) return 0;
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  return millis >= static_cast<std::int64_t>(kMax) ? kMax : static_cast<std::uint32_t>(millis);
}

MaintenanceStore::MaintenanceStore(std::shared_ptr<db::DbLane> lane) : lane_(std::move(lane)) {}

common::Task<MaintenanceResult<ArchiveReport>> MaintenanceStore::archive_expired(ArchiveWindow window) const {
  return maintenance_steps::archive_expired_on(lane_, window);
}

common::Task<MaintenanceResult<VacuumReport>> MaintenanceStore::vacuum() const {
  return maintenance_steps::vacuum_on(lane_);
}

common::Task<PruneReport> MaintenanceStore::prune_audit_chain(std::string, common::UtcTime) const {
  return maintenance_steps::prune_nothing();
}

}  // namespace daskor::store
