#include "store_directory_rows.hpp"

#include <algorithm>

#include <sodium.h>

#include "common/encoding.hpp"
#include "common/uuid.hpp"
#include "crypto/primitives.hpp"

namespace daskor::store::federation::dirrows {

bool is_uuid_text(const std::string& text) { return common::parse_uuid(text).has_value(); }

std::string new_uuid_text() {
  common::Uuid id;
  randombytes_buf(id.bytes.data(), id.bytes.size());
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
  return common::to_string(id);
}

std::string_view row_lock_clause(db::SqlDialect dialect) noexcept {
  return dialect == db::SqlDialect::postgres ? " FOR UPDATE" : "";
}

db::DbResult<std::optional<std::string>> stored_row_hash(db::Db& db, std::string_view table,
                                                         std::string_view id_column, std::string_view id_cast,
                                                         const std::string& id) {
  if (!id_cast.empty() && db.dialect() == db::SqlDialect::postgres && !is_uuid_text(id))
    return std::optional<std::string>();
  db::SqlValues values;
  values.text(id);
  return db.query_optional<std::string>(
      fmt::format("SELECT daskor_row_hash FROM vistrel.{} WHERE {} = $1{}", table, id_column, id_cast), values,
      [](db::DbRow& r) { return r.text("daskor_row_hash"); });
}

db::DbResult<bool> holds_same_row(db::Db& db, std::string_view table, std::string_view id_column,
                                  std::string_view id_cast, const std::string& id, const std::string& row_hash) {
  auto stored = stored_row_hash(db, table, id_column, id_cast, id);
  if (!stored) return common::make_unexpected(std::move(stored).error());
  return *stored && **stored == row_hash;
}

std::string envelope_text_field(db::SqlDialect dialect, std::string_view column, std::string_view field) {
  if (dialect == db::SqlDialect::sqlite)
    return fmt::format("(CASE WHEN json_type({0}, '$.{1}') = 'text' THEN json_extract({0}, '$.{1}') END)", column,
                       field);
  // jsonb cannot hold a NUL, which a signed envelope may escape: such a text
  // is read with its escapes of a NUL as U+FFFD (every escaped backslash
  // first spelled as its own escape, so that only a true NUL's escape is
  // met). The member read, an identifier, never holds one.
  const std::string readable = fmt::format(
      R"((CASE WHEN strpos({0}, '\u0000') = 0 THEN {0} ELSE replace(replace({0}, '\\', '\u005c'), '\u0000', )"
      R"('\ufffd') END)::jsonb)",
      column);
  return fmt::format("(CASE WHEN jsonb_typeof({0}->'{1}') = 'string' THEN {0}->>'{1}' END)", readable, field);
}

}  // namespace daskor::store::federation::dirrows
