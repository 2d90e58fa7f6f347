// How a chunk stream's rows are read on both backends: the stream's leaf
// hashes (the chunk hashes in seq order, over which its signed tree heads and
// proofs are built) and the raw rows of its subscribers' delivery receipts.
//
//   auto leaves = load_stream_chunk_hashes(db, "stream-1");
//   auto rows = list_delivery_receipt_rows(db, "stream-1", 100);
//
// Every stream hash column (a leaf, a tree head's root, a receipt's
// chunk_root) holds exactly 32 bytes; stream_hash_from_column is the one check
// of that length. Failures are BlobStorageError::Backend:
//   "load stream chunk hashes: {}"                     the query or a column read
//   "stream-sth root_hash column expected 32 bytes, got {}"
//   "list_delivery_receipts_for query: {}"             the query or a row read
// A list is returned whole or not at all. A stream with no rows gives the
// empty list.
//
// Thread-safety: as the Db the caller holds; the reads change nothing, and
// the lists they return are values the caller owns.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/record.hpp"
#include "common/record_codecs.hpp"
#include "common/result.hpp"
#include "daskor/content/blob_body.hpp"
#include "daskor/db/db.hpp"
#include "daskor/errors.hpp"

namespace daskor::store {

template <class T>
using StreamResult = common::Result<T, BlobStorageError>;

// The 32 bytes of a stream hash column.
StreamResult<content::Sha256> stream_hash_from_column(std::span<const std::uint8_t> column);

// The stream's chunk hashes in ascending seq order.
StreamResult<std::vector<content::Sha256>> load_stream_chunk_hashes(db::Db& db, std::string_view stream_id);

// One stored delivery receipt as its row holds it, unconverted: epoch and k
// as stored (a negative value included), chunk_root and signature_blob of any
// length.
struct DeliveryReceiptRow {
  std::string subscriber_key_id;
  std::int64_t epoch = 0;
  std::int64_t k = 0;
  std::vector<std::uint8_t> chunk_root;
  std::vector<std::uint8_t> signature_blob;
  friend bool operator==(const DeliveryReceiptRow&, const DeliveryReceiptRow&) = default;

  static const auto& json_record() {
    using namespace common::json;
    using R = DeliveryReceiptRow;
    static const auto r =
        record<R>("DeliveryReceiptRow", field("subscriber_key_id", &R::subscriber_key_id), field("epoch", &R::epoch),
                  field("k", &R::k), field<Base64BytesCodec>("chunk_root", &R::chunk_root),
                  field<Base64BytesCodec>("signature_blob", &R::signature_blob));
    return r;
  }
};

// The stream's receipts ascending by k, then by subscriber_key_id, at most
// `limit` of them. The limit reaches the database unchanged: SQLite takes a
// negative one as no bound, PostgreSQL refuses it.
StreamResult<std::vector<DeliveryReceiptRow>> list_delivery_receipt_rows(db::Db& db, std::string_view stream_id,
                                                                         std::int64_t limit);

}  // namespace daskor::store
