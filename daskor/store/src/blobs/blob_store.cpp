// The blob store's handle and the holder claim it is given; the operations
// are in blob_writes.cpp, blob_reads.cpp and blob_holders.cpp.

#include "daskor/store/blobs/blob_store.hpp"

#include <utility>

namespace daskor::store {

HolderClaim HolderClaim::from_wire(const content::PutBlobAttestationWire& wire) {
  return HolderClaim{
      wire.attesting_key_id,    wire.attestation_id, wire.original_content_hash_hex, wire.scrub_signature_classical,
      wire.scrub_signature_pqc, wire.scrub_key_id,   wire.scrub_timestamp,           std::nullopt};
}

BlobStore::BlobStore(Store store, std::uint64_t inline_cap, Clock clock)
    : store_(std::move(store)), inline_cap_(inline_cap), clock_(std::move(clock)) {}

common::UtcTime BlobStore::clock_now() const { return clock_ ? clock_() : common::utc_now(); }

db::SqlDialect BlobStore::dialect() const noexcept { return store_.dialect(); }

std::string_view BlobStore::size_column_type() const noexcept {
  return dialect() == db::SqlDialect::sqlite ? "INTEGER" : "BIGINT";
}

}  // namespace daskor::store
