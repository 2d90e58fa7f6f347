/*
 * Carries a record's members to and from a database row by walking field slots and column
 * operations in step, and includes a column type that holds hexadecimal text as a blob.
 */
#include "common/record_sql.hpp"

namespace common::sql {

RowResult<void> HexBlobColumn::bind(RowBinder& b, std::string_view column, const std::string& v) {
  auto bytes = hex_decode(v);
  if (!bytes) return tl::unexpected(bind_error(column, bytes.error().message()));
  // Upper-case digits would read back as other text.
  if (!is_lower_hex(v)) return tl::unexpected(bind_error(column, "expected lower-case hexadecimal"));
  return b.bind_blob(column, *bytes);
}

RowResult<void> HexBlobColumn::read(RowReader& r, std::string_view column, std::string& out) {
  auto v = r.read_blob(column);
  if (!v) return tl::unexpected(std::move(v.error()));
  // Assigned only after a successful read, so on an error out keeps its earlier text.
  out = hex_encode(*v);
  return {};
}

namespace detail {

RowResult<void> bind_columns(const RowLayout& row, const void* record, RowBinder& binder) {
  // The loop is bounded by columns, yet i also indexes row.record.fields, which must be at least
  // as long.
  for (std::size_t i = 0; i < row.columns.size(); ++i) {
    const ColumnOps* column = row.columns[i];
    if (!column) continue;
    const json::detail::FieldSlot& f = row.record.fields[i];
    if (auto res = column->bind(binder, f.column, json::detail::member_at(record, f)); !res) return res;
  }
  return {};
}

RowResult<void> read_columns(const RowLayout& row, void* out, RowReader& reader) {
  for (std::size_t i = 0; i < row.columns.size(); ++i) {
    const json::detail::FieldSlot& f = row.record.fields[i];
    const ColumnOps* column = row.columns[i];
    if (!column) {
      // bind_columns skips a field with no column; here its member is still handled.
      json::detail::set_absent(f, out);
      continue;
    }
    // The first error ends the read, with the members before it already written to out.
    if (auto res = column->read(reader, f.column, json::detail::member_at(out, f)); !res) return res;
  }
  return {};
}

}  // namespace detail

}  // namespace common::sql
