// Which identity a key writes for, and into which families and communities:
// the one rule behind the directory service's attestation writes
// (check_write_scope) and the trace ingest's admission of a batch's rows.
// It reads the directory's plain rows (the earliest occurrence binding, the
// group rosters and their removals) and decides here, so that the store
// keeps only the statements.
//
//   auto identity = co_await writer_identity(dir, "occ-1");      // "person-1", or "occ-1" when unbound
//   auto groups = co_await writer_groups(dir, *identity);          // rules::WriterScope
//   auto admitter = write_scope_admitter(dir_ptr);                 // the ingest's, one per backend
//
// A key speaks for the identity of its earliest asserted occurrence binding
// (lookup_identity_for_occurrence), so that a later binding, to whatever
// identity, cannot take the key over; a key bound to none speaks for itself.
// It writes "family" and "community" rows into the groups whose rosters list
// that identity, less those whose removal of it has taken effect (at or
// before now, by the wall clock).
//
// Engine-private: it names the store's directory interface.
// Ownership: the functions borrow the directory until their task completes;
// an admitter and its admissions share it. Thread-safety: the functions as
// the directory; an admitter may begin batches from any thread, and each
// admission serves one batch on one task.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daskor/directory/directory_result.hpp"
#include "daskor/groups/family.hpp"
#include "daskor/ingest/ingest_backend.hpp"
#include "daskor/rules/vocabularies.hpp"

namespace daskor::store::federation {
class FederationDirectory;
}  // namespace daskor::store::federation

namespace daskor::engine {

// The log target and message of a refused write scope, and the name its
// `metric` field carries for log-derived counters (no counter is kept).
inline constexpr std::string_view kWriteScopeLogTarget = "daskor::federation";
inline constexpr std::string_view kWriteScopeRefusedMessage = "daskor: write-path cohort_scope refused (AV-45)";
inline constexpr std::string_view kWriteScopeRefusedMetric = "daskor_refused_write_scope_total";

// The identity `writer_key_id` speaks for: that of its earliest binding, or
// the key itself.
directory::DirectoryTask<std::string> writer_identity(store::federation::FederationDirectory& directory,
                                                      std::string writer_key_id);

// The families and communities whose rosters list `member_identity_key_id`
// and have not removed it with effect by now, in the order the directory
// lists them.
directory::DirectoryTask<std::vector<groups::Family>> families_in_force(
    store::federation::FederationDirectory& directory, std::string member_identity_key_id);
directory::DirectoryTask<std::vector<groups::Community>> communities_in_force(
    store::federation::FederationDirectory& directory, std::string member_identity_key_id);

// The families and communities `identity_key_id` writes into now.
directory::DirectoryTask<rules::WriterScope> writer_groups(store::federation::FederationDirectory& directory,
                                                           std::string identity_key_id);

// Admits or refuses (WriteScopeRefused, after one warning event) a write
// into `cohort_scope` by `writer_key_id`. Only "family" and "community" read
// the directory: the writer's identity and that identity's groups in force
// decide. `write_path` names the calling write in the event.
directory::DirectoryTask<void> check_write_scope(store::federation::FederationDirectory& directory,
                                                 std::string writer_key_id, std::string write_path,
                                                 std::string cohort_scope, std::optional<std::string> cohort_target_id);

// Whether check_write_scope admits a write into `cohort_scope` without
// reading a roster: for such a write the key look-up and the insert may
// share one trip to the database.
bool write_scope_admits_at_once(std::string_view cohort_scope);

// The ingest's admission over `directory`. Every row of a batch has one
// writer, so its identity is looked up once, at the first "self", "family"
// or "community" row, and its groups once, at the first group row. A "self"
// row gets the identity as its cohort_target_id. A failed lookup is
// StoreError::Backend "resolve_writer_scope: {the directory's error}".
std::shared_ptr<const ingest::WriteScopeAdmitter> write_scope_admitter(
    std::shared_ptr<store::federation::FederationDirectory> directory);

}  // namespace daskor::engine
