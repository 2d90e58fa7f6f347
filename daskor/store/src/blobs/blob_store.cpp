// The blob store's handle; the operations are in blob_writes.cpp, blob_reads.cpp and blob_holders.cpp.

#include "daskor/store/blobs/blob_store.hpp"

#include <utility>

namespace daskor::store {

BlobStore::BlobStore(Store store, Clock clock) : store_(std::move(store)), clock_(std::move(clock)) {}

common::UtcTime BlobStore::clock_now() const { return clock_ ? clock_() : common::utc_now(); }

db::SqlDialect BlobStore::dialect() const noexcept { return store_.dialect(); }

std::string_view BlobStore::size_column_type() const noexcept {
  return dialect() == db::SqlDialect::sqlite ? "INTEGER" : "BIGINT";
}

}  // namespace daskor::store
