// Which identity a key writes for, and into which families and communities:
// the one rule behind the directory's own write check (check_write_scope)
// and the trace ingest's admission of a batch's rows.
//
//   auto identity = co_await writer_identity(dir, "occ-1");      // "person-1", or "occ-1" when unbound
//   auto groups = co_await writer_groups(dir, *identity);          // rules::WriterScope
//   auto admission = begin_write_admission(dir_ptr, "engine-key");  // one ingest batch
//
// A key speaks for the identity of its earliest asserted occurrence binding
// (lookup_identity_for_occurrence), so that a later binding, to whatever
// identity, cannot take the key over; a key bound to none speaks for itself.
// It writes "family" and "community" rows into the groups whose rosters list
// that identity, less those whose removal of it has taken effect (at or
// before now, by the wall clock).
//
// Ownership: the functions borrow the directory until their task completes;
// an admission shares its directory. Thread-safety: the functions as the
// directory; an admission serves one batch on one task.
#pragma once

#include <memory>
#include <string>

#include "daskor/ingest/ingest_backend.hpp"
#include "daskor/rules/vocabularies.hpp"
#include "daskor/store/federation/federation_directory.hpp"

namespace daskor::store::federation {

// The identity `writer_key_id` speaks for: that of its earliest binding, or
// the key itself.
DirectoryTask<std::string> writer_identity(FederationDirectory& directory, std::string writer_key_id);

// The families and communities `identity_key_id` writes into now.
DirectoryTask<rules::WriterScope> writer_groups(FederationDirectory& directory, std::string identity_key_id);

// The admission of one ingest batch written under `writer_key_id`. Every row
// of a batch has that one writer, so its identity is looked up once, at the
// first "self", "family" or "community" row, and its groups once, at the
// first group row; each lookup is a trip to the database's thread. A "self"
// row gets the identity as its cohort_target_id. A failed lookup is
// StoreError::Backend "resolve_writer_scope: {the directory's error}".
std::unique_ptr<ingest::WriteScopeAdmission> begin_write_admission(std::shared_ptr<FederationDirectory> directory,
                                                                   std::string writer_key_id);

}  // namespace daskor::store::federation
