/*
 * Reads a stream's chunk hashes and delivery receipts straight from a SQLite or PostgreSQL
 * connection. Each query exists once per backend with the same columns and ordering, so both give
 * rows in the same sequence. Query and decode failures become a BlobStorageError::Backend whose
 * text says which read failed, and hash columns pass through stream_hash_from_column before they
 * leave as Sha256 values.
 */
#include "daskor/store/stream_rows.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "daskor/store/postgres_row_adapter.hpp"
#include "daskor/store/sqlite_backend.hpp"
#include "daskor/store/sqlite_row_adapter.hpp"
#include "row_frames.hpp"

namespace daskor::store {

namespace {

// The order by seq is part of the result: callers get a bare list of hashes with no sequence
// numbers, so position is all that tells the chunks apart.
constexpr std::string_view kSqliteChunkHashes =
    "SELECT chunk_sha FROM federation_stream_chunks WHERE stream_id = ?1 ORDER BY seq ASC";
constexpr std::string_view kPgChunkHashes =
    "SELECT chunk_sha FROM vistrel.federation_stream_chunks WHERE stream_id = $1 ORDER BY seq ASC";
// Several subscribers can have a receipt for the same k, so subscriber_key_id breaks the tie and
// makes the rows kept by LIMIT predictable.
constexpr std::string_view kSqliteReceipts =
    "SELECT subscriber_key_id, epoch, k, chunk_root, signature_blob FROM federation_stream_delivery_receipts "
    "WHERE stream_id = ?1 ORDER BY k ASC, subscriber_key_id ASC LIMIT ?2";
constexpr std::string_view kPgReceipts =
    "SELECT subscriber_key_id, epoch, k, chunk_root, signature_blob FROM vistrel.federation_stream_delivery_receipts "
    "WHERE stream_id = $1 ORDER BY k ASC, subscriber_key_id ASC LIMIT $2";

// T appears only in the return type and cannot be deduced, so each caller names the result type it
// returns.
template <class T>
StreamResult<T> failed(std::string text) {
  return common::make_unexpected(BlobStorageError(BlobStorageError::Backend{std::move(text)}));
}

// Each column's bytes checked in order; the first of another length fails.
StreamResult<std::vector<content::Sha256>> checked_hashes(const std::vector<std::vector<std::uint8_t>>& columns) {
  std::vector<content::Sha256> hashes;
  hashes.reserve(columns.size());
  for (const auto& column : columns) {
    auto hash = stream_hash_from_column(column);
    if (!hash) return common::make_unexpected(std::move(hash).error());
    hashes.push_back(*hash);
  }
  return hashes;
}

}  // namespace

StreamResult<content::Sha256> stream_hash_from_column(std::span<const std::uint8_t> column) {
  content::Sha256 hash{};
  // The length is tested before the copy because std::copy would write past the fixed-size array
  // for a longer column, and a shorter one would leave zero bytes at the end.
  if (column.size() != hash.size())
    return failed<content::Sha256>(fmt::format("stream-sth root_hash column expected 32 bytes, got {}", column.size()));
  std::copy(column.begin(), column.end(), hash.begin());
  return hash;
}

// stream_id is taken by value so that it lives in the coroutine frame; the lambda refers to it
// while the task is suspended in run(). The backend is only referenced, so it must outlive the
// task.
common::Task<StreamResult<std::vector<content::Sha256>>> load_stream_chunk_hashes(SqliteBackend& backend,
                                                                                  std::string stream_id) {
  auto read = [&stream_id](SqliteConnection& c) {
    return c.query_list(kSqliteChunkHashes, {SqlParam(stream_id)}, [](const SqliteRow& row) { return row.blob(0); });
  };
  auto columns = co_await backend.run(std::move(read));
  if (!columns)
    co_return failed<std::vector<content::Sha256>>(
        fmt::format("load stream chunk hashes: {}", columns.error().message()));
  // A stream without chunks gives an empty list, not an error.
  co_return checked_hashes(*columns);
}

StreamResult<std::vector<content::Sha256>> load_stream_chunk_hashes(PgConnection& c, std::string_view stream_id) {
  auto result = c.query(kPgChunkHashes, {PgParam::text(stream_id)});
  if (!result)
    return failed<std::vector<content::Sha256>>(fmt::format("load stream chunk hashes: {}", result.error().message()));
  // All rows are decoded before any length is checked, so a decode error in a late row is reported
  // ahead of a wrong length in an early one.
  std::vector<std::vector<std::uint8_t>> columns;
  columns.reserve(static_cast<std::size_t>(result->row_count()));
  for (const PgRow& row : result->rows()) {
    auto bytes = row.bytea("chunk_sha");
    if (!bytes)
      return failed<std::vector<content::Sha256>>(
          fmt::format("load stream chunk hashes: decode column chunk_sha: {}", bytes.error().message()));
    columns.push_back(std::move(*bytes));
  }
  return checked_hashes(columns);
}

// The limit is bound as given. SQLite treats a negative LIMIT as no limit, whereas PostgreSQL
// answers it with an error.
StreamResult<std::vector<DeliveryReceiptRow>> list_delivery_receipt_rows(SqliteConnection& c,
                                                                         std::string_view stream_id,
                                                                         std::int64_t limit) {
  auto rows =
      c.query_list(kSqliteReceipts, {SqlParam(stream_id), SqlParam(limit)}, read_sqlite_row<DeliveryReceiptRow>);
  if (!rows)
    return failed<std::vector<DeliveryReceiptRow>>(
        fmt::format("list_delivery_receipts_for query: {}", rows.error().message()));
  return std::move(*rows);
}

StreamResult<std::vector<DeliveryReceiptRow>> list_delivery_receipt_rows(PgConnection& c, std::string_view stream_id,
                                                                         std::int64_t limit) {
  auto result = c.query(kPgReceipts, {PgParam::text(stream_id), PgParam(limit)});
  if (!result)
    return failed<std::vector<DeliveryReceiptRow>>(
        fmt::format("list_delivery_receipts_for query: {}", result.error().message()));
  std::vector<DeliveryReceiptRow> rows;
  rows.reserve(static_cast<std::size_t>(result->row_count()));
  for (const PgRow& row : result->rows()) {
    auto receipt = decode_pg_record<DeliveryReceiptRow>(row);
    // One row that cannot be decoded fails the whole call; the receipts gathered before it are
    // dropped.
    if (!receipt) return failed<std::vector<DeliveryReceiptRow>>(std::move(receipt).error());
    rows.push_back(std::move(*receipt));
  }
  return rows;
}

}  // namespace daskor::store
