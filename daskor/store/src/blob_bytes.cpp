/*
 * Sums the stored sizes of the federation blobs, with one overload for SQLite and one for
 * PostgreSQL. Both run the sum on a connection of their backend and pass it through checked_total,
 * so they refuse a negative total in the same way.
 */
#include "daskor/store/blob_bytes.hpp"

#include <fmt/format.h>

namespace daskor::store {

namespace {

using Total = common::Result<std::uint64_t, StoreError>;

StoreError blob_bytes_error(std::string_view cause) {
  return StoreError::Backend{fmt::format("federation_blob_bytes: {}", cause)};
}

// The table refuses negative sizes; a negative sum means the table is not
// what the store made, and is reported rather than wrapped around.
Total checked_total(std::int64_t total) {
  // The test must come before the cast: -1 would otherwise turn into 18446744073709551615.
  if (total < 0) return common::make_unexpected(blob_bytes_error(fmt::format("negative total {}", total)));
  return static_cast<std::uint64_t>(total);
}

}  // namespace

common::Task<Total> federation_blob_bytes(SqliteBackend& backend) {
  auto sum = [](SqliteConnection& c) -> Total {
    // SUM over no rows is NULL, so COALESCE makes an empty table count as 0 bytes.
    auto total = c.query_one("SELECT COALESCE(SUM(size_bytes), 0) FROM federation_blobs", {},
                             [](const SqliteRow& row) { return row.int64(0); });
    if (!total) return common::make_unexpected(blob_bytes_error(total.error().message()));
    return checked_total(*total);
  };
  co_return co_await backend.run(std::move(sum));
}

common::Task<Total> federation_blob_bytes(PostgresBackend& backend) {
  auto lease = co_await backend.pool().get();
  if (!lease)
    co_return common::make_unexpected(
        StoreError(StoreError::Backend{fmt::format("pool get: {}", lease.error().message())}));
  auto sum = [](PgConnection& c) -> Total {
    // PostgreSQL widens the sum of a bigint column to numeric; the cast brings it back to the
    // 64-bit integer that int64() reads.
    auto result = c.query_one("SELECT COALESCE(SUM(size_bytes), 0)::BIGINT AS total FROM vistrel.federation_blobs");
    if (!result) return common::make_unexpected(blob_bytes_error(result.error().message()));
    auto total = result->row(0).int64("total");
    if (!total) return common::make_unexpected(blob_bytes_error(total.error().message()));
    return checked_total(*total);
  };
  // The lease lives in the coroutine frame, so it is held until the awaited query has finished.
  co_return co_await lease->run(std::move(sum));
}

}  // namespace daskor::store
