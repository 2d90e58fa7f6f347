// What the upkeep of a store answers: the retention archive's window and
// report, the vacuum's report, the two in one run, and the audit-chain
// prune's report. The member lists drive their JSON (compact, every key
// written):
//
//   to_text(archive_report);  // {"per_module":{...},"total_removed":7,"federation_keys_kept":0}
//
// Plain values; safe from any thread like any value.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "common/record.hpp"
#include "common/record_codecs.hpp"
#include "common/time.hpp"

namespace daskor::maintenance {

// How old a row must be to go: each module's own cut-off, or one age for all.
struct ArchiveWindow {
  std::optional<std::uint64_t> custom_seconds;  // none: the substrate defaults

  static ArchiveWindow substrate_default() { return {}; }
  static ArchiveWindow custom(std::uint64_t seconds) { return {seconds}; }
};

struct ArchiveReport {
  std::map<std::string, std::uint64_t> per_module;  // rows removed; every module key present
  std::uint64_t total_removed = 0;
  // Expired federation keys left in place because other rows refer to them.
  std::uint64_t federation_keys_kept = 0;

  static const auto& json_record() {
    using namespace common::json;
    static const auto r = record<ArchiveReport>("ArchiveReport", field("per_module", &ArchiveReport::per_module),
                                                field("total_removed", &ArchiveReport::total_removed),
                                                field("federation_keys_kept", &ArchiveReport::federation_keys_kept));
    return r;
  }
};

struct VacuumReport {
  std::string dialect;  // "sqlite" or "postgres"
  std::uint32_t elapsed_ms = 0;

  static const auto& json_record() {
    using namespace common::json;
    static const auto r = record<VacuumReport>("VacuumReport", field("dialect", &VacuumReport::dialect),
                                               field("elapsed_ms", &VacuumReport::elapsed_ms));
    return r;
  }
};

// A vacuum, then the archive with the substrate defaults.
struct MaintenanceReport {
  VacuumReport vacuum;
  ArchiveReport archive;
  common::UtcTime started_at;
  std::uint32_t elapsed_ms = 0;

  static const auto& json_record() {
    using namespace common::json;
    static const auto r = record<MaintenanceReport>(
        "MaintenanceReport", field("vacuum", &MaintenanceReport::vacuum), field("archive", &MaintenanceReport::archive),
        field("started_at", &MaintenanceReport::started_at), field("elapsed_ms", &MaintenanceReport::elapsed_ms));
    return r;
  }
};

struct PruneReport {
  std::uint64_t entries_removed = 0;
  std::optional<std::string> new_anchor_id;

  static const auto& json_record() {
    using namespace common::json;
    static const auto r = record<PruneReport>("PruneReport", field("entries_removed", &PruneReport::entries_removed),
                                              field("new_anchor_id", &PruneReport::new_anchor_id).write_null());
    return r;
  }
};

}  // namespace daskor::maintenance
