/*
 * Reads one stream's chunk hashes and delivery receipts from the database, turning query failures
 * and hash columns of the wrong width into Backend errors.
 */
#include "daskor/store/streams/stream_rows.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace daskor::store {

namespace {

// The order by seq is what gives each hash its position. Gaps in seq do not count: chunks 0, 5 and
// 9 come back at positions 0, 1 and 2.
constexpr std::string_view kChunkHashes =
    "SELECT chunk_sha FROM vistrel.federation_stream_chunks WHERE stream_id = $1 ORDER BY seq ASC";
// Ordering by k and then by subscriber makes the cut at LIMIT repeatable, since a receipt is
// unique per stream, subscriber and k.
constexpr std::string_view kReceipts =
    "SELECT subscriber_key_id, epoch, k, chunk_root, signature_blob FROM vistrel.federation_stream_delivery_receipts "
    "WHERE stream_id = $1 ORDER BY k ASC, subscriber_key_id ASC LIMIT $2";

template <class T>
StreamResult<T> stream_failure(std::string text) {
  return common::make_unexpected(BlobStorageError(BlobStorageError::Backend{std::move(text)}));
}

}  // namespace

// The width is checked before the copy because std::copy into the fixed 32-byte array would write
// past its end for a longer column.
StreamResult<content::Sha256> stream_hash_from_column(std::span<const std::uint8_t> column) {
  content::Sha256 hash{};
  if (column.size() != hash.size())
    return stream_failure<content::Sha256>(
        fmt::format("stream-sth root_hash column expected 32 bytes, got {}", column.size()));
  std::copy(column.begin(), column.end(), hash.begin());
  return hash;
}

StreamResult<std::vector<content::Sha256>> load_stream_chunk_hashes(db::Db& db, std::string_view stream_id) {
  db::SqlValues values;
  values.text(std::string(stream_id));
  auto columns = db.query_list<std::vector<std::uint8_t>>(kChunkHashes, values,
                                                          [](db::DbRow& row) { return row.blob("chunk_sha"); });
  if (!columns)
    return stream_failure<std::vector<content::Sha256>>(
        fmt::format("load stream chunk hashes: {}", columns.error().message()));
  std::vector<content::Sha256> hashes;
  hashes.reserve(columns->size());
  for (const auto& column : *columns) {
    auto hash = stream_hash_from_column(column);
    // One malformed hash fails the whole load, because leaving it out would shift the position of
    // every later one.
    if (!hash) return common::make_unexpected(std::move(hash).error());
    hashes.push_back(*hash);
  }
  return hashes;
}

StreamResult<std::vector<DeliveryReceiptRow>> list_delivery_receipt_rows(db::Db& db, std::string_view stream_id,
                                                                         std::int64_t limit) {
  db::SqlValues values;
  values.text(std::string(stream_id));
  values.int64(limit);
  // The rows come back raw. Hash width, signature text and the signs of epoch and k are checked
  // later, in list_delivery_receipts.
  auto rows = db.query_list<DeliveryReceiptRow>(kReceipts, values);
  if (!rows)
    return stream_failure<std::vector<DeliveryReceiptRow>>(
        fmt::format("list_delivery_receipts_for query: {}", rows.error().message()));
  return std::move(*rows);
}

}  // namespace daskor::store
