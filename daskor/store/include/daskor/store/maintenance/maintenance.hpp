// Upkeep of a store: deleting rows past their retention (telemetry metrics,
// the secrets access log, closed incidents, expired federation keys),
// compacting the database and refreshing its planner statistics, and the
// tenant-scoped audit-chain prune. Each operation is written once over the
// store's lane; a Store hands out the handle (Store::maintenance()).
//
//   auto report = co_await store.maintenance().archive_expired(ArchiveWindow::custom(3600));
//   if (!report) log(report.error().message());      // "backend: DELETE incidents: ..."
//   to_text(*report);  // {"per_module":{...},"total_removed":7,"federation_keys_kept":0}
//
// Retention per module (the key of ArchiveReport::per_module):
//   "telemetry"               expires_at before now (default), or observed_at
//                             older than the custom window
//   "secrets_access_log"      created_at older than 30 days, or the window
//   "incidents"               state 'closed' and last_seen_at older than
//                             90 days, or the window
//   "federation_keys_expired" valid_until set and older than 180 days, or the
//                             window
// The modules run in that order, one DELETE each, each committing on its own:
// a failed step ends the run with the earlier steps committed. An expired
// federation key that another row still refers to (an attestation, a
// revocation, a grant, a key it signed) stays, and is counted in
// federation_keys_kept instead: deleting it would break the referring rows,
// and refusing the whole step would fail every later run the same way.
//
// Ownership: a MaintenanceStore shares the store's lane; each task keeps its
// own share, so a handle may go before its tasks finish.
// Thread-safety: the operations may run from any thread. A run holds one
// connection from its first statement to its last (SQLite's one connection,
// or one pooled PostgreSQL connection).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/task.hpp"
#include "common/time.hpp"
#include "daskor/db/db.hpp"
#include "daskor/maintenance/reports.hpp"
#include "daskor/service_errors.hpp"

namespace daskor::store {

// The window and the reports are the model's.
using maintenance::ArchiveReport;
using maintenance::ArchiveWindow;
using maintenance::MaintenanceReport;
using maintenance::PruneReport;
using maintenance::VacuumReport;

// The substrate defaults of the modules that age rows by a window.
inline constexpr std::uint64_t kSecretsAccessLogRetentionSeconds = 2'592'000;       // 30 days
inline constexpr std::uint64_t kClosedIncidentRetentionSeconds = 7'776'000;         // 90 days
inline constexpr std::uint64_t kExpiredFederationKeyRetentionSeconds = 15'552'000;  // 180 days

// A custom window beyond this (6,000 years) is held at it: no stored time is
// that old, and the cut-off stays inside the range both databases can hold, so
// such a window removes nothing instead of failing on an out-of-range time.
inline constexpr std::uint64_t kLongestArchiveWindowSeconds = 189'345'600'000;

// The report's module keys, in the order the steps run.
inline constexpr std::string_view kTelemetryModule = "telemetry";
inline constexpr std::string_view kSecretsAccessLogModule = "secrets_access_log";
inline constexpr std::string_view kIncidentsModule = "incidents";
inline constexpr std::string_view kFederationKeysModule = "federation_keys_expired";

// Whole milliseconds of `elapsed`, 4,294,967,295 when they do not fit (and 0
// for a negative duration).
std::uint32_t saturating_millis(std::chrono::nanoseconds elapsed) noexcept;

class MaintenanceStore {
 public:
  explicit MaintenanceStore(std::shared_ptr<db::DbLane> lane);

  // The archive. Failures are Backend: "{label}: {cause}" with the labels
  // "DELETE telemetry (custom)", "DELETE telemetry", "DELETE secrets
  // access_log", "DELETE incidents", "DELETE federation_keys"; "archive
  // pool: {}" when no connection could be had (nothing deleted then).
  common::Task<MaintenanceResult<ArchiveReport>> archive_expired(ArchiveWindow window) const;

  // "VACUUM; ANALYZE;" on SQLite (failure "VACUUM: {}"), "VACUUM ANALYZE"
  // outside any transaction on PostgreSQL (failure "VACUUM ANALYZE: {}");
  // "vacuum pool: {}" when no connection could be had. The time starts once
  // the connection is had.
  common::Task<MaintenanceResult<VacuumReport>> vacuum() const;

  // The audit chain keeps every entry for now: reports nothing removed and
  // no new anchor, touching nothing. Never fails.
  common::Task<PruneReport> prune_audit_chain(std::string tenant, common::UtcTime before) const;

 private:
  std::shared_ptr<db::DbLane> lane_;
};

}  // namespace daskor::store
