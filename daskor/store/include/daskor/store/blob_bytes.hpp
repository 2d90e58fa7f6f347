// How many bytes the stored blobs occupy: the sum of size_bytes over every
// row of the blob table, which the eviction sweep compares with its budget.
//
//   auto total = co_await federation_blob_bytes(*backend);   // either backend
//
// Failures are Backend errors: "federation_blob_bytes: {}" with the
// database's text, and on PostgreSQL "pool get: {}" when the pool gives no
// connection. The PostgreSQL form asks the pool once: the sweep runs again
// later, so a retry here would only delay it.
//
// Thread-safety: as the backend's operations (any thread).
#pragma once

#include <cstdint>

#include "common/result.hpp"
#include "common/runtime.hpp"
#include "daskor/errors.hpp"
#include "daskor/store/postgres/postgres_backend.hpp"
#include "daskor/store/sqlite/sqlite_backend.hpp"

namespace daskor::store {

common::Task<common::Result<std::uint64_t, StoreError>> federation_blob_bytes(SqliteBackend& backend);
common::Task<common::Result<std::uint64_t, StoreError>> federation_blob_bytes(PostgresBackend& backend);

}  // namespace daskor::store
