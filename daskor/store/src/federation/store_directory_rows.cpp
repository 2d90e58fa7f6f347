#include "store_directory_rows.hpp"

#include <algorithm>

#include <sodium.h>

#include "common/encoding.hpp"
#include "common/utf8.hpp"
#include "common/uuid.hpp"
#include "crypto/primitives.hpp"
#include "daskor/rules/text_bounds.hpp"

namespace daskor::store::federation::dirrows {

namespace {

// Whether JSON text holds the escape of a NUL inside a string (the writer
// escapes every control character, so a NUL is never there raw).
bool holds_escaped_nul(std::string_view json_text) {
  for (std::size_t i = 0; i + 1 < json_text.size(); ++i) {
    if (json_text[i] != '\\') continue;
    if (json_text.compare(i + 1, 5, "u0000") == 0) return true;
    ++i;  // the escaped character, which may itself be a backslash
  }
  return false;
}

}  // namespace

common::sql::RowResult<void> TextAdmission::bind_text(std::string_view column, std::string_view value) {
  if (!refusal_) refusal_ = rules::text_refusal(column, value);
  return {};
}

common::sql::RowResult<void> TextAdmission::bind_json(std::string_view column, std::string_view json_text) {
  if (refusal_) return {};
  if (json_text.find('\0') != std::string_view::npos || holds_escaped_nul(json_text))
    refusal_ = fmt::format("{} holds a NUL byte", column);
  else if (!common::utf8::is_valid(json_text))
    refusal_ = fmt::format("{} is not valid UTF-8", column);
  return {};
}

common::sql::RowResult<void> TextAdmission::bind_text_list(std::string_view column,
                                                           std::span<const std::string> items) {
  for (const auto& item : items) (void)bind_text(column, item);
  return {};
}

void TextAdmission::json(std::string_view column, const common::json::Value& value) {
  (void)bind_json(column, common::json::to_text(value));
}

std::optional<FederationError> TextAdmission::refusal() const {
  if (!refusal_) return std::nullopt;
  return FederationError(FederationError::TextRefused{*refusal_});
}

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

db::DbResult<bool> holds_same_row(db::Db& db, std::string_view table, std::string_view id_column,
                                  std::string_view id_cast, const std::string& id, const std::string& row_hash) {
  if (!id_cast.empty() && db.dialect() == db::SqlDialect::postgres && !is_uuid_text(id)) return false;
  db::SqlValues values;
  values.text(id);
  auto stored = db.query_optional<std::string>(
      fmt::format("SELECT daskor_row_hash FROM vistrel.{} WHERE {} = $1{}", table, id_column, id_cast), values,
      [](db::DbRow& r) { return r.text("daskor_row_hash"); });
  if (!stored) return common::make_unexpected(std::move(stored).error());
  return *stored && **stored == row_hash;
}

std::string envelope_text_field(db::SqlDialect dialect, std::string_view column, std::string_view field) {
  if (dialect == db::SqlDialect::postgres)
    return fmt::format("(CASE WHEN jsonb_typeof(({0})::jsonb->'{1}') = 'string' THEN ({0})::jsonb->>'{1}' END)", column,
                       field);
  return fmt::format("(CASE WHEN json_type({0}, '$.{1}') = 'text' THEN json_extract({0}, '$.{1}') END)", column, field);
}

}  // namespace daskor::store::federation::dirrows
