// Upkeep of the engine's store from the host: vacuum, the retention archive,
// both in one call, and the audit-chain prune of a tenant. Each runs on the
// engine's runtime with the interpreter lock released and answers with its
// report as JSON text; a store failure is raised through the maintenance
// mapping (Transient for the backend's, Permanent for the others).

#include <cstdint>
#include <optional>
#include <string>

#include "common/record.hpp"
#include "common/time.hpp"
#include "daskor/engine/ops/maintenance.hpp"
#include "frame.hpp"
#include "method_tables.hpp"

namespace daskor::ffi::python {

namespace maintenance_methods_unit {
namespace {

namespace ops = engine::ops;

// Shared ending of the vacuum, archive and combined calls. The reference binds to the temporary
// that call.wait returns, which lives until the whole expression ends, so the report can be read
// here without a copy.
template <class Report>
pyffi::PyResult<pyffi::Ref> report_or_raise(const ops::MaintenanceResult<Report>& result) {
  // The error's kind picks the exception class, so this test has to come before the dereference on
  // the next line.
  if (!result) return raise_maintenance(result.error().kind(), result.error().message());
  return pyffi::to_python(common::json::to_text(*result));
}

constexpr pyffi::Signature kMaintain{"Engine", "maintain", {}};
pyffi::PyResult<pyffi::Ref> maintain(EngineHandle& engine, const pyffi::Args&) {
  return in_frame(engine, [&](EngineCall& call) { return report_or_raise(call.wait(ops::maintain(call.cell()))); });
}

constexpr pyffi::Signature kVacuum{"Engine", "maintenance_vacuum", {}};
pyffi::PyResult<pyffi::Ref> maintenance_vacuum(EngineHandle& engine, const pyffi::Args&) {
  return in_frame(engine, [&](EngineCall& call) { return report_or_raise(call.wait(ops::vacuum(call.cell()))); });
}

constexpr pyffi::Param kArchiveParams[] = {{"window_seconds", "None"}};
constexpr pyffi::Signature kArchive{"Engine", "maintenance_archive_expired", kArchiveParams};
pyffi::PyResult<pyffi::Ref> maintenance_archive_expired(EngineHandle& engine, const pyffi::Args& args) {
  // Optional, so that None and 0 stay apart: None selects each module's default cut-off, while 0
  // is a window of its own.
  std::optional<std::uint64_t> window_seconds;
  if (!args.into(window_seconds)) return pyffi::error_set();
  // The test asks whether a value is present, not whether it is nonzero. With 86400 the window is
  // custom(86400), with 0 it is custom(0), and with None it is substrate_default().
  const ops::ArchiveWindow window =
      window_seconds ? ops::ArchiveWindow::custom(*window_seconds) : ops::ArchiveWindow::substrate_default();
  return in_frame(
      engine, [&](EngineCall& call) { return report_or_raise(call.wait(ops::archive_expired(call.cell(), window))); });
}

constexpr pyffi::Param kPruneParams[] = {{"tenant"}, {"before"}};
constexpr pyffi::Signature kPrune{"Engine", "maintenance_prune_audit_chain", kPruneParams};
pyffi::PyResult<pyffi::Ref> maintenance_prune_audit_chain(EngineHandle& engine, const pyffi::Args& args) {
  std::string tenant;
  std::string before;
  if (!args.into(tenant, before)) return pyffi::error_set();
  // A closed engine or a forked child is refused before `before` is looked at.
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    // The text is parsed before the operation is built, so a malformed cut-off raises ValueError
    // and no prune starts.
    auto cutoff = ops::parse_prune_cutoff(before);
    if (!cutoff)
      return pyffi::raise(PyExc_ValueError,
                          fmt::format("maintenance_prune_audit_chain: `before` must be RFC 3339: {}", cutoff.error()));
    // The awaited value goes to to_text directly, without report_or_raise, so this path has no
    // step that turns a store error into a maintenance exception.
    return pyffi::to_python(
        common::json::to_text(call.wait(ops::prune_audit_chain(call.cell(), std::move(tenant), *cutoff))));
  });
}

}  // namespace
}  // namespace maintenance_methods_unit

// The table is a function-local static, so it is built on the first call and the returned span
// stays valid afterwards. The handlers share one function type, so the compiler cannot notice a
// signature paired with the wrong handler; check each pair when adding an entry.
std::span<const PyMethodDef> maintenance_methods() {
  using namespace maintenance_methods_unit;
  static const PyMethodDef methods[] = {
      engine_method<kMaintain, maintain>(
          "Vacuums the store, then removes rows past their retention with each module's default\n"
          "cut-off. Returns the JSON report {vacuum, archive, started_at, elapsed_ms}. The audit\n"
          "chain is not pruned here."),
      engine_method<kVacuum, maintenance_vacuum>(
          "Reclaims space and refreshes the planner statistics of the whole database.\n"
          "Returns the JSON report {dialect, elapsed_ms}."),
      engine_method<kArchive, maintenance_archive_expired>(
          "Removes telemetry, secrets access-log rows, closed incidents and expired federation keys\n"
          "past their retention: each module's default cut-off when window_seconds is None, else\n"
          "that many seconds for all four. Expired keys other rows still refer to are kept and\n"
          "counted. Returns the JSON report {per_module, total_removed, federation_keys_kept}."),
      engine_method<kPrune, maintenance_prune_audit_chain>(
          "Prunes the audit chain of tenant before the RFC 3339 time `before`. The chain keeps\n"
          "every entry for now: returns {\"entries_removed\":0,\"new_anchor_id\":null}."),
  };
  return methods;
}

}  // namespace daskor::ffi::python
