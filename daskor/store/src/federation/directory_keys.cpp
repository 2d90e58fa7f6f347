// The directory's keys: registration, the lookups and listings. Their
// post-quantum completion is in directory_completion.cpp.
#include <utility>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "daskor/store/federation/store_directory.hpp"
#include "store_directory_rows.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace daskor::store::federation {

using directory::KeyRecord;
using namespace dirrows;

namespace {

enum class KeyWrite { inserted, same, different };

DirectoryTask<std::vector<KeyRecord>> keys_where(std::shared_ptr<DbLane> lane, std::string_view operation,
                                                 std::string_view column, std::string value) {
  auto body = [sql = fmt::format("SELECT {} FROM vistrel.federation_keys WHERE {} = $1 ORDER BY key_id",
                                 select_list<KeyRecord>(), column),
               value = std::move(value)](Db& db) {
    SqlValues values;
    values.text(value);
    return db.query_list<KeyRecord>(sql, values);
  };
  co_return reported(co_await lane->run(std::move(body)), operation);
}

}  // namespace

DirectoryTask<void> StoreDirectory::put_public_key(KeyRecord record) {
  if (auto parsed = parse_ed25519_public_key(record.pubkey_ed25519_base64); !parsed)
    co_return failure<void>(invalid_argument(std::move(parsed).error()));
  if (record.algorithm != "hybrid")
    co_return failure<void>(invalid_argument(fmt::format("algorithm must be 'hybrid' (got '{}')", record.algorithm)));
  auto hash = common::hex_decode(record.original_content_hash);
  if (!hash)
    co_return failure<void>(invalid_argument(fmt::format("original_content_hash hex decode: {}", hash.error())));
  record.original_content_hash = common::hex_encode(*hash);
  record.daskor_row_hash = directory::row_hash_key(record);
  const std::string key_id = record.key_id;
  // The conflict clause makes two engines storing one key agree; the stored
  // row hash then tells a repeat from other content under the same key_id.
  auto body = [record = std::move(record)](Db& db) -> DbResult<KeyWrite> {
    auto values = bound_row(record);
    if (!values) return common::make_unexpected(DbError(DbError::Statement{values.error().message()}));
    auto inserted = db.execute(insert_statement<KeyRecord>(kKeysTable) + " ON CONFLICT (key_id) DO NOTHING", *values);
    if (!inserted) return common::make_unexpected(std::move(inserted).error());
    if (*inserted == 1) return KeyWrite::inserted;
    SqlValues key;
    key.text(record.key_id);
    auto stored =
        db.query_optional<std::string>("SELECT daskor_row_hash FROM vistrel.federation_keys WHERE key_id = $1", key,
                                       [](DbRow& r) { return r.text("daskor_row_hash"); });
    if (!stored) return common::make_unexpected(std::move(stored).error());
    if (!*stored || **stored == record.daskor_row_hash) return KeyWrite::same;
    return KeyWrite::different;
  };
  auto outcome = reported(co_await lane_->run(std::move(body)), "insert federation_keys");
  if (!outcome) co_return failure<void>(std::move(outcome).error());
  if (*outcome == KeyWrite::different)
    co_return failure<void>(conflict(fmt::format("key_id {} already exists with different content", key_id)));
  co_return DirectoryResult<void>{};
}

DirectoryTask<std::optional<KeyRecord>> StoreDirectory::lookup_public_key(std::string key_id) {
  auto body = [key_id = std::move(key_id)](Db& db) {
    SqlValues values;
    values.text(key_id);
    return db.query_optional<KeyRecord>(
        fmt::format("SELECT {} FROM vistrel.federation_keys WHERE key_id = $1", select_list<KeyRecord>()), values);
  };
  co_return reported(co_await lane_->run(std::move(body)), "lookup federation_keys");
}

DirectoryTask<std::vector<KeyRecord>> StoreDirectory::lookup_keys_for_identity(std::string identity_ref) {
  return keys_where(lane_, "lookup_keys_for_identity", "identity_ref", std::move(identity_ref));
}

DirectoryTask<std::vector<KeyRecord>> StoreDirectory::list_keys_by_identity_type(std::string identity_type) {
  return keys_where(lane_, "list_keys_by_identity_type", "identity_type", std::move(identity_type));
}

}  // namespace daskor::store::federation

VISTREL_FRAME_DELETE_WARNING_ON
