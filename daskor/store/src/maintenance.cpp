/*
 * Deletes rows past their retention and compacts the database, on SQLite or PostgreSQL. An archive
 * run goes through telemetry, the secrets access log, closed incidents and expired federation keys
 * in that order, recording each step's count in one report; the first step that fails ends the
 * run, and its error is returned in place of the report. The public tasks obtain a connection and
 * run a synchronous body on it. Both databases share the logic of the key step, because a key may
 * be refused deletion while other rows refer to it.
 */
#include "daskor/store/maintenance.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/log.hpp"
#include "daskor/store/pg_error.hpp"
#include "daskor/store/postgres_backend.hpp"
#include "daskor/store/sqlite_backend.hpp"

namespace daskor::store {

std::string MaintenanceErrorCases::Backend::message() const { return fmt::format("backend: {}", detail); }
std::string MaintenanceErrorCases::InvalidArgument::message() const {
  return fmt::format("invalid argument: {}", detail);
}
std::string MaintenanceErrorCases::Internal::message() const { return fmt::format("internal: {}", detail); }
std::string MaintenanceError::message() const { return common::case_message(*this); }

namespace {

constexpr std::string_view kLogTarget = "daskor::store::maintenance";

// The foreign-key refusal of each database: the row is still referred to.
constexpr std::string_view kPgForeignKeyViolation = "23503";

MaintenanceError backend_failure(std::string_view label, std::string_view cause) {
  return MaintenanceError::Backend{fmt::format("{}: {}", label, cause)};
}

// "{label}: " and the server's own message when the server refused, else the
// client's text.
MaintenanceError pg_failure(std::string_view label, const PgError& error) {
  PgClientError described;
  // Set only for an error the server reported; for other kinds server_message stays unset and the
  // display text is what remains.
  if (const auto* server = error.get_if<PgError::Server>()) described.server_message = server->primary;
  described.display = error.message();
  return MaintenanceError::Backend{describe_pg_error(std::move(described), label)};
}

// A custom window replaces the default of whichever step asks, and the cap applies to both.
// Presence is what counts: a custom value of 0 is a real window that reaches up to the present
// moment.
std::uint64_t window_or(const ArchiveWindow& window, std::uint64_t default_seconds) {
  return std::min(window.custom_seconds.value_or(default_seconds), kLongestArchiveWindowSeconds);
}

// SQLite's date modifier for an age: "-2592000 seconds".
std::string sqlite_age_modifier(std::uint64_t seconds) { return fmt::format("-{} seconds", seconds); }

// Each module starts at 0, so its entry is present before its step has run.
ArchiveReport empty_report() {
  ArchiveReport report;
  for (std::string_view module : {kTelemetryModule, kSecretsAccessLogModule, kIncidentsModule, kFederationKeysModule})
    report.per_module[std::string(module)] = 0;
  return report;
}

// Call once per module and report: the module's count is replaced but the total grows. Recording 5
// and then 3 for one module would leave 3 there and 8 in the total. A negative count is taken as
// 0.
void record(ArchiveReport& report, std::string_view module, std::int64_t removed) {
  const auto count = static_cast<std::uint64_t>(std::max<std::int64_t>(removed, 0));
  report.per_module[std::string(module)] = count;
  report.total_removed += count;
}

// kept counts the expired keys still refused after the last pass; it is 0 when the single
// statement succeeds.
struct KeyStepOutcome {
  std::uint64_t removed = 0;
  std::uint64_t kept = 0;
};

// The expired-key step on either database. One statement deletes every
// expired key when nothing refers to any of them. When the database refuses it
// for a reference, the expired keys are taken one by one: those still referred
// to stay, and passes repeat while a pass deletes something, because a key
// that only another expired key referred to is free once that one is gone.
//   delete_all()        -> Result<int64, E>   rows deleted
//   list_expired()      -> Result<vector<string>, E>
//   delete_one(key_id)  -> Result<int64, E>   0 or 1; re-checks the expiry
//   is_reference(E)     -> bool
template <class DeleteAll, class ListExpired, class DeleteOne, class IsReference>
auto delete_unreferenced_expired_keys(DeleteAll delete_all, ListExpired list_expired, DeleteOne delete_one,
                                      IsReference is_reference)
    -> common::Result<KeyStepOutcome, typename decltype(delete_all())::error_type> {
  // A refused statement deletes nothing, so the list read afterwards still includes the keys it
  // would have removed.
  auto all = delete_all();
  if (all) return KeyStepOutcome{static_cast<std::uint64_t>(std::max<std::int64_t>(*all, 0)), 0};
  // Only a reference refusal leads to the key-by-key path; a lost connection, say, is returned at
  // once.
  if (!is_reference(all.error())) return common::make_unexpected(std::move(all).error());

  auto expired = list_expired();
  if (!expired) return common::make_unexpected(std::move(expired).error());
  std::vector<std::string> pending = std::move(*expired);
  KeyStepOutcome outcome;
  // Say expired key B refers to expired key A. The first pass is refused A and deletes B, which
  // counts as progress; the second deletes A, giving 2 removed and 0 kept. If a live row refers to
  // A instead, the second pass deletes nothing and the loop ends with 1 kept. A pass that makes
  // progress shrinks the list, so the loop must end.
  for (bool progress = true; progress && !pending.empty();) {
    progress = false;
    std::vector<std::string> referenced;
    for (std::string& key_id : pending) {
      auto deleted = delete_one(key_id);
      if (deleted) {
        // Zero rows means the key is already gone or no longer meets the expiry test. It is
        // neither counted nor tried again.
        if (*deleted > 0) {
          outcome.removed += static_cast<std::uint64_t>(*deleted);
          progress = true;
        }
        continue;
      }
      // Any other error ends the step, and the counts gathered so far are dropped with it.
      if (!is_reference(deleted.error())) return common::make_unexpected(std::move(deleted).error());
      referenced.push_back(std::move(key_id));
    }
    // The refused ids were moved out of pending, so its strings are spent and the list is replaced
    // as a whole.
    pending = std::move(referenced);
  }
  outcome.kept = pending.size();
  // Kept keys are no failure: the step still succeeds, and the callers copy the count into the
  // report.
  if (outcome.kept > 0)
    VLOG_WARN(kLogTarget, {{"kept", outcome.kept}, {"removed", outcome.removed}},
              "expired federation keys kept: other rows still refer to them");
  return outcome;
}

// ---------------------------------------------------------------------------
// SQLite. Both sides of every comparison go through julianday(), so stored
// texts compare as instants whatever their offset or fraction digits; a text
// julianday() cannot read compares as null and its row stays.

MaintenanceResult<ArchiveReport> archive_on_sqlite(SqliteConnection& c, const ArchiveWindow& window) {
  ArchiveReport report = empty_report();

  // A custom window measures age from observed_at and ignores expires_at, so it can remove a
  // metric whose own expiry is still ahead. Without one, the expiry stored in the row decides.
  if (window.custom_seconds) {
    // The 0 is a filler: custom_seconds is set in this branch, so the default is not used.
    const std::string age = sqlite_age_modifier(window_or(window, 0));
    auto removed = c.run("DELETE FROM brakkel_telemetry_metrics WHERE julianday(observed_at) < julianday('now', ?1)",
                         {SqlParam(age)});
    if (!removed)
      return common::make_unexpected(backend_failure("DELETE telemetry (custom)", removed.error().message()));
    record(report, kTelemetryModule, *removed);
  } else {
    auto removed = c.run("DELETE FROM brakkel_telemetry_metrics WHERE julianday(expires_at) < julianday('now')");
    if (!removed) return common::make_unexpected(backend_failure("DELETE telemetry", removed.error().message()));
    record(report, kTelemetryModule, *removed);
  }

  {
    const std::string age = sqlite_age_modifier(window_or(window, kSecretsAccessLogRetentionSeconds));
    auto removed = c.run("DELETE FROM vistrel_secrets_access_log WHERE julianday(created_at) < julianday('now', ?1)",
                         {SqlParam(age)});
    if (!removed)
      return common::make_unexpected(backend_failure("DELETE secrets access_log", removed.error().message()));
    record(report, kSecretsAccessLogModule, *removed);
  }

  {
    const std::string age = sqlite_age_modifier(window_or(window, kClosedIncidentRetentionSeconds));
    // Incidents in another state stay however old they are. Age runs from last_seen_at, not from
    // the moment of closing.
    auto removed = c.run(
        "DELETE FROM vistrel_incident_records WHERE state = 'closed' AND julianday(last_seen_at) < julianday('now', "
        "?1)",
        {SqlParam(age)});
    if (!removed) return common::make_unexpected(backend_failure("DELETE incidents", removed.error().message()));
    record(report, kIncidentsModule, *removed);
  }

  // The three statements below share this age, but each reads the clock anew. A key that crosses
  // the limit between the first delete and the list is therefore picked up by the list.
  const std::string age = sqlite_age_modifier(window_or(window, kExpiredFederationKeyRetentionSeconds));
  // The last argument compares with an extended result code, so e.code() has to carry the extended
  // value. A plain SQLITE_CONSTRAINT would not match, and a reference refusal would then fail the
  // whole run.
  auto keys = delete_unreferenced_expired_keys(
      [&] {
        return c.run(
            "DELETE FROM federation_keys WHERE valid_until IS NOT NULL AND julianday(valid_until) < julianday('now', "
            "?1)",
            {SqlParam(age)});
      },
      [&] {
        return c.query_list(
            "SELECT key_id FROM federation_keys WHERE valid_until IS NOT NULL "
            "AND julianday(valid_until) < julianday('now', ?1) ORDER BY key_id",
            {SqlParam(age)}, [](const SqliteRow& r) { return r.text(0); });
      },
      [&](const std::string& key_id) {
        // The expiry is tested again, so a key whose valid_until was extended after the list was
        // read is left in place.
        return c.run(
            "DELETE FROM federation_keys WHERE key_id = ?1 AND valid_until IS NOT NULL "
            "AND julianday(valid_until) < julianday('now', ?2)",
            {SqlParam(key_id), SqlParam(age)});
      },
      [](const SqliteError& e) { return e.code() == SQLITE_CONSTRAINT_FOREIGNKEY; });
  if (!keys) return common::make_unexpected(backend_failure("DELETE federation_keys", keys.error().message()));
  record(report, kFederationKeysModule, static_cast<std::int64_t>(keys->removed));
  report.federation_keys_kept = keys->kept;
  return report;
}

// ---------------------------------------------------------------------------
// PostgreSQL. Each statement is its own implicit transaction.

MaintenanceResult<ArchiveReport> archive_on_pg(PgConnection& c, const ArchiveWindow& window) {
  ArchiveReport report = empty_report();
  // make_interval takes its secs argument as double precision, hence the cast.
  auto seconds = [&](std::uint64_t default_seconds) {
    return PgParam(static_cast<double>(window_or(window, default_seconds)));
  };

  if (window.custom_seconds) {
    auto removed = c.execute(
        "DELETE FROM brakkel.telemetry_metrics WHERE observed_at < NOW() - make_interval(secs => $1)", {seconds(0)});
    // Statements commit one by one, so when a step fails, the rows deleted by earlier steps stay
    // deleted although no report is returned.
    if (!removed) return common::make_unexpected(pg_failure("DELETE telemetry (custom)", removed.error()));
    record(report, kTelemetryModule, *removed);
  } else {
    auto removed = c.execute("DELETE FROM brakkel.telemetry_metrics WHERE expires_at < NOW()");
    if (!removed) return common::make_unexpected(pg_failure("DELETE telemetry", removed.error()));
    record(report, kTelemetryModule, *removed);
  }

  {
    auto removed =
        c.execute("DELETE FROM vistrel_secrets.access_log WHERE created_at < NOW() - make_interval(secs => $1)",
                  {seconds(kSecretsAccessLogRetentionSeconds)});
    if (!removed) return common::make_unexpected(pg_failure("DELETE secrets access_log", removed.error()));
    record(report, kSecretsAccessLogModule, *removed);
  }

  {
    // Same rule as on SQLite: closed incidents only, aged by when they were last seen.
    auto removed = c.execute(
        "DELETE FROM vistrel.incident_records WHERE state = 'closed' "
        "AND last_seen_at < NOW() - make_interval(secs => $1)",
        {seconds(kClosedIncidentRetentionSeconds)});
    if (!removed) return common::make_unexpected(pg_failure("DELETE incidents", removed.error()));
    record(report, kIncidentsModule, *removed);
  }

  const PgParam age = seconds(kExpiredFederationKeyRetentionSeconds);
  // Here a reference refusal is recognised by SQLSTATE. Since each statement is its own
  // transaction, a refused delete does not block the ones after it, which the key-by-key passes
  // depend on.
  auto keys = delete_unreferenced_expired_keys(
      [&] {
        return c.execute(
            "DELETE FROM vistrel.federation_keys WHERE valid_until IS NOT NULL "
            "AND valid_until < NOW() - make_interval(secs => $1)",
            {age});
      },
      [&]() -> PgResultOr<std::vector<std::string>> {
        auto rows = c.query(
            "SELECT key_id FROM vistrel.federation_keys WHERE valid_until IS NOT NULL "
            "AND valid_until < NOW() - make_interval(secs => $1) ORDER BY key_id",
            {age});
        if (!rows) return common::make_unexpected(std::move(rows).error());
        std::vector<std::string> ids;
        for (const PgRow& row : rows->rows()) {
          // An id that cannot be read fails the whole step; it is not skipped.
          auto id = row.text(0);
          if (!id) return common::make_unexpected(std::move(id).error());
          ids.push_back(std::move(*id));
        }
        return ids;
      },
      [&](const std::string& key_id) {
        return c.execute(
            "DELETE FROM vistrel.federation_keys WHERE key_id = $1 AND valid_until IS NOT NULL "
            "AND valid_until < NOW() - make_interval(secs => $2)",
            {PgParam(key_id), age});
      },
      [](const PgError& e) { return e.sqlstate() == kPgForeignKeyViolation; });
  if (!keys) return common::make_unexpected(pg_failure("DELETE federation_keys", keys.error()));
  // The count was summed from signed 64-bit row counts, so the cast back suits record's signed
  // parameter.
  record(report, kFederationKeysModule, static_cast<std::int64_t>(keys->removed));
  report.federation_keys_kept = keys->kept;
  return report;
}

}  // namespace

// Fractions of a millisecond are cut off: 1,999,999 ns gives 1, and anything under a millisecond
// gives 0, as does a negative span. The top value, 4294967295 ms, is a little under 50 days.
std::uint32_t saturating_millis(std::chrono::nanoseconds elapsed) noexcept {
  if (elapsed.count() <= 0) return 0;
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  // Compared in 64 bits before narrowing; a longer span would otherwise wrap to a small number.
  return millis >= static_cast<std::int64_t>(kMax) ? kMax : static_cast<std::uint32_t>(millis);
}

common::Task<MaintenanceResult<ArchiveReport>> archive_expired_sqlite(SqliteBackend& backend, ArchiveWindow window) {
  // The body holds its own copy of the window, so it does not rely on this coroutine's frame.
  auto body = [window](SqliteConnection& c) { return archive_on_sqlite(c, window); };
  co_return co_await backend.run(std::move(body));
}

common::Task<MaintenanceResult<ArchiveReport>> archive_expired_pg(PostgresBackend& backend, ArchiveWindow window) {
  // The lease lives in the coroutine frame until the task ends, so the steps run on one
  // connection.
  auto lease = co_await backend.pool().get();
  if (!lease)
    co_return common::make_unexpected(
        MaintenanceError::Backend{fmt::format("archive pool: {}", lease.error().message())});
  auto body = [window](PgConnection& c) { return archive_on_pg(c, window); };
  co_return co_await lease->run(std::move(body));
}

common::Task<MaintenanceResult<VacuumReport>> vacuum_sqlite(SqliteBackend& backend) {
  // Started before run is called, so the reported time includes any wait for the body to begin.
  const auto started = std::chrono::steady_clock::now();
  // SQLite refuses VACUUM while a transaction is open, so run must hand over the connection
  // outside one. ANALYZE comes second and gathers its statistics from the rebuilt file.
  auto body = [](SqliteConnection& c) { return c.execute_batch("VACUUM; ANALYZE;"); };
  auto done = co_await backend.run(std::move(body));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  if (!done) co_return common::make_unexpected(backend_failure("VACUUM", done.error().message()));
  co_return VacuumReport{"sqlite", saturating_millis(elapsed)};
}

common::Task<MaintenanceResult<VacuumReport>> vacuum_pg(PostgresBackend& backend) {
  auto lease = co_await backend.pool().get();
  if (!lease)
    co_return common::make_unexpected(
        MaintenanceError::Backend{fmt::format("vacuum pool: {}", lease.error().message())});
  // Started once the lease is held, so time spent waiting for the pool is left out.
  const auto started = std::chrono::steady_clock::now();
  // VACUUM refuses to run inside a transaction block: a simple-protocol
  // batch of its own on an idle connection.
  auto body = [](PgConnection& c) { return c.execute_batch("VACUUM ANALYZE"); };
  auto done = co_await lease->run(std::move(body));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  if (!done) co_return common::make_unexpected(pg_failure("VACUUM ANALYZE", done.error()));
  co_return VacuumReport{"postgres", saturating_millis(elapsed)};
}

common::Task<PruneReport> prune_audit_chain_sqlite(SqliteBackend&, std::string, common::UtcTime) {
  co_return PruneReport{};
}

common::Task<PruneReport> prune_audit_chain_pg(PostgresBackend&, std::string, common::UtcTime) {
  co_return PruneReport{};
}

}  // namespace daskor::store
