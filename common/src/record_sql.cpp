#include "common/record_sql.hpp"

namespace common::sql {

RowResult<void> HexBlobColumn::bind(RowBinder& b, std::string_view column, const std::string& v) {
  auto bytes = hex_decode(v);
  if (!bytes) return tl::unexpected(bind_error(column, bytes.error()));
  // Upper-case digits would read back as other text.
  if (!is_lower_hex(v)) return tl::unexpected(bind_error(column, "expected lower-case hexadecimal"));
  return b.bind_blob(column, *bytes);
}

RowResult<void> HexBlobColumn::read(RowReader& r, std::string_view column, std::string& out) {
  auto v = r.read_blob(column);
  if (!v) return tl::unexpected(std::move(v.error()));
  out = hex_encode(*v);
  return {};
}

}  // namespace common::sql
