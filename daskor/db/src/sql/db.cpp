/*
 * Holds the parts of the database layer that are the same for each backend: values on their way
 * into a statement, columns on their way out of a row, errors, and the text checks that tell which
 * statements may write certain tables. Values gather in a SqlValues, one by one or through the row
 * binder interface, and bind_values later replays them in the same order into a backend's own
 * binder. Reads go through the reader that a DbRow supplies, and that same row turns a failed read
 * into a DbError. The write checks look at the statement's text alone and keep no state.
 */
#include "daskor/db/db.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

#include "common/overloaded.hpp"
#include "daskor/db/stored_instants.hpp"

namespace daskor::db {

using common::sql::RowError;
using common::sql::RowResult;

std::string DbError::message() const { return common::case_message(*this); }

// Asking about Constraint::none gives false: without that test, a statement that failed for some
// other reason would match it. Errors that are no Statement, such as Unavailable or Decode, give
// false for every rule.
bool DbError::violates(Constraint rule) const noexcept {
  const auto* statement = std::get_if<Statement>(&value());
  return statement != nullptr && rule != Constraint::none && statement->constraint == rule;
}

namespace {

// Whether `sql` names one of `tables` and does not begin with SELECT; every
// table named holds `common_part`, so a statement that names none (a
// trace's) costs one search.
template <std::size_t N>
bool may_write_one_of(const std::array<std::string_view, N>& tables, std::string_view common_part,
                      std::string_view sql) noexcept {
  if (sql.find(common_part) == std::string_view::npos) return false;
  // A plain, case-sensitive substring search: a table name inside a longer identifier, a literal
  // or an SQL comment counts as well.
  const bool names_one = std::any_of(tables.begin(), tables.end(),
                                     [&](std::string_view table) { return sql.find(table) != std::string_view::npos; });
  if (!names_one) return false;
  // Opening parentheses are skipped with the blanks, so that `(SELECT ...) UNION ...` is judged by
  // its SELECT. A statement that opens with WITH counts as a possible write even if it only reads.
  const auto start = sql.find_first_not_of(" \t\r\n(");
  if (start == std::string_view::npos) return false;
  constexpr std::string_view kSelect = "select";
  const std::string_view head = sql.substr(start, kSelect.size());
  // substr gives less than six characters near the end of the text, and std::equal alone would
  // accept `sel` as a prefix of `select`; the size test rules that out.
  const bool select = head.size() == kSelect.size() &&
                      std::equal(head.begin(), head.end(), kSelect.begin(), [](char a, char b) {
                        // tolower is undefined for negative values other than EOF, which a byte
                        // above 127 becomes where char is signed; hence the cast.
                        return std::tolower(static_cast<unsigned char>(a)) == b;
                      });
  return !select;
}

}  // namespace

// A table added to kKeyRowTables without `federation_` in its name would be missed in a statement
// that holds that text nowhere else.
bool may_write_key_rows(std::string_view sql) noexcept { return may_write_one_of(kKeyRowTables, "federation_", sql); }

bool may_write_replicated_rows(std::string_view sql) noexcept {
  return may_write_one_of(kReplicatedTables, "federation_", sql);
}

// The first table's name doubles as the common part, so any further name in kDenyListTables has to
// contain it.
bool may_write_deny_list_rows(std::string_view sql) noexcept {
  return may_write_one_of(kDenyListTables, kDenyListTables[0], sql);
}

// Cuts a server's message down to its cause: `ERROR: duplicate key` with a DETAIL line below
// becomes `duplicate key`. An error without a SQLSTATE keeps its whole text, as nothing says that
// it has this form.
std::string statement_cause(const DbError& error) {
  std::string text = error.message();
  if (!error.sqlstate()) return text;
  // The later lines go first, so that a `: ` in one of them is not taken for the end of the
  // severity.
  if (auto line_end = text.find('\n'); line_end != std::string::npos) text.resize(line_end);
  if (auto severity_end = text.find(": "); severity_end != std::string::npos) text.erase(0, severity_end + 2);
  return text;
}

std::optional<std::string> DbError::sqlstate() const {
  const auto* statement = std::get_if<Statement>(&value());
  return statement != nullptr ? statement->sqlstate : std::nullopt;
}

// ---------------------------------------------------------------------------
// Values.

std::string SqlValues::added() { return fmt::format("${}", values_.size()); }
// Names the number without adding a value: with two values held it gives `$3`, where added() gives
// `$2`. It holds until the next add, which returns this same text.
std::string SqlValues::next_placeholder() const { return fmt::format("${}", values_.size() + 1); }

// The value is appended before added() runs, because the number is the new size: on an empty list
// this returns `$1`. The other adders work the same way, and equal values are not shared, so each
// add takes a number of its own.
std::string SqlValues::null() {
  values_.emplace_back();
  return added();
}
std::string SqlValues::int64(std::int64_t value) {
  values_.emplace_back(value);
  return added();
}
std::string SqlValues::real(double value) {
  values_.emplace_back(value);
  return added();
}
std::string SqlValues::boolean(bool value) {
  values_.emplace_back(value);
  return added();
}
std::string SqlValues::text(std::string value) {
  values_.emplace_back(std::move(value));
  return added();
}
// The bytes are copied, so the caller's buffer need not outlive the call.
std::string SqlValues::blob(std::span<const std::uint8_t> value) {
  values_.emplace_back(std::vector<std::uint8_t>(value.begin(), value.end()));
  return added();
}
// With Times::microseconds the value is converted and kept as an Instant; otherwise it is kept
// unchanged. bind_time comes through here too, so a record's times follow the same setting.
std::string SqlValues::time(const common::UtcTime& value) {
  if (times_ == Times::microseconds) return instant(value);
  values_.emplace_back(value);
  return added();
}
// Converts whatever times_ says, for columns that need the stored form in either setting.
std::string SqlValues::instant(const common::UtcTime& value) {
  values_.emplace_back(Instant{to_stored_instant(value)});
  return added();
}
std::string SqlValues::text_list(std::vector<std::string> items) {
  values_.emplace_back(TextList{std::move(items)});
  return added();
}
// The wrapper tells a document from plain text, which is a string too, so that bind_values can
// pick bind_json over bind_text.
std::string SqlValues::json(std::string json_text) {
  values_.emplace_back(Json{std::move(json_text)});
  return added();
}
// An absent value still adds a NULL and takes a number, so the placeholders after it do not shift
// with what is present. The optional adders below do the same.
std::string SqlValues::optional_text(const std::optional<std::string>& value) { return value ? text(*value) : null(); }
std::string SqlValues::optional_int64(const std::optional<std::int64_t>& value) {
  return value ? int64(*value) : null();
}
std::string SqlValues::optional_time(const std::optional<common::UtcTime>& value) {
  return value ? time(*value) : null();
}
std::string SqlValues::optional_instant(const std::optional<common::UtcTime>& value) {
  return value ? instant(*value) : null();
}

// Column names are dropped in these overrides: a value is known by its position alone, so the
// statement must list its columns in the order they are bound.
RowResult<void> SqlValues::bind_null(std::string_view) {
  null();
  return {};
}
RowResult<void> SqlValues::bind_int64(std::string_view, std::int64_t value) {
  int64(value);
  return {};
}
RowResult<void> SqlValues::bind_double(std::string_view, double value) {
  real(value);
  return {};
}
RowResult<void> SqlValues::bind_text(std::string_view, std::string_view value) {
  text(std::string(value));
  return {};
}
RowResult<void> SqlValues::bind_blob(std::string_view, std::span<const std::uint8_t> value) {
  blob(value);
  return {};
}
RowResult<void> SqlValues::bind_bool(std::string_view, bool value) {
  boolean(value);
  return {};
}
RowResult<void> SqlValues::bind_time(std::string_view, const common::UtcTime& value) {
  time(value);
  return {};
}
RowResult<void> SqlValues::bind_json(std::string_view, std::string_view json_text) {
  json(std::string(json_text));
  return {};
}
RowResult<void> SqlValues::bind_text_list(std::string_view, std::span<const std::string> items) {
  text_list(std::vector<std::string>(items.begin(), items.end()));
  return {};
}

// ---------------------------------------------------------------------------
// Rows.

namespace {

// The row must be asked right after the failed read, since its reader may remember only its latest
// failure, as PgRowReader does.
template <class T>
DbResult<T> read_or_decode_error(DbRow& row, RowResult<T> value) {
  if (!value) return common::make_unexpected(row.decode_error(value.error()));
  return std::move(*value);
}

// A nullable column: none for NULL, else read().
template <class T, class Read>
DbResult<std::optional<T>> read_optional(DbRow& row, std::string_view column, Read read) {
  // The check can fail by itself, for example on an unknown column; that is returned as an error
  // and not taken for NULL.
  auto null = row.is_null(column);
  if (!null) return common::make_unexpected(std::move(null).error());
  if (*null) return std::optional<T>();
  // The read is passed as a callable so that it runs only here, after the NULL check; a PostgreSQL
  // reader would report a NULL as a conversion error.
  auto value = read_or_decode_error(row, read());
  if (!value) return common::make_unexpected(std::move(value).error());
  return std::optional<T>(std::move(*value));
}

}  // namespace

DbResult<bool> DbRow::is_null(std::string_view column) { return read_or_decode_error(*this, reader().is_null(column)); }
DbResult<std::string> DbRow::text(std::string_view column) {
  return read_or_decode_error(*this, reader().read_text(column));
}
DbResult<std::optional<std::string>> DbRow::optional_text(std::string_view column) {
  return read_optional<std::string>(*this, column, [&] { return reader().read_text(column); });
}
DbResult<std::int64_t> DbRow::int64(std::string_view column) {
  return read_or_decode_error(*this, reader().read_integer(column, common::sql::IntegerWidth::i64));
}
DbResult<std::optional<std::int64_t>> DbRow::optional_int64(std::string_view column) {
  return read_optional<std::int64_t>(*this, column,
                                     [&] { return reader().read_integer(column, common::sql::IntegerWidth::i64); });
}
DbResult<double> DbRow::real(std::string_view column) {
  return read_or_decode_error(*this, reader().read_double(column));
}
DbResult<std::optional<double>> DbRow::optional_real(std::string_view column) {
  return read_optional<double>(*this, column, [&] { return reader().read_double(column); });
}
DbResult<bool> DbRow::boolean(std::string_view column) {
  return read_or_decode_error(*this, reader().read_bool(column));
}
DbResult<std::optional<bool>> DbRow::optional_boolean(std::string_view column) {
  return read_optional<bool>(*this, column, [&] { return reader().read_bool(column); });
}
DbResult<std::vector<std::uint8_t>> DbRow::blob(std::string_view column) {
  return read_or_decode_error(*this, reader().read_blob(column));
}
DbResult<std::optional<std::vector<std::uint8_t>>> DbRow::optional_blob(std::string_view column) {
  return read_optional<std::vector<std::uint8_t>>(*this, column, [&] { return reader().read_blob(column); });
}
DbResult<common::UtcTime> DbRow::time(std::string_view column) {
  return read_or_decode_error(*this, reader().read_time(column));
}
DbResult<std::optional<common::UtcTime>> DbRow::optional_time(std::string_view column) {
  return read_optional<common::UtcTime>(*this, column, [&] { return reader().read_time(column); });
}
DbResult<std::vector<std::string>> DbRow::text_list(std::string_view column) {
  return read_or_decode_error(*this, reader().read_text_list(column));
}
DbResult<std::string> DbRow::json(std::string_view column) {
  return read_or_decode_error(*this, reader().read_json(column));
}

// Keeps the order of the adds, so that the value whose placeholder was `$2` becomes the binder's
// second parameter. The column name is empty because SqlValues stores none. A new alternative of
// Value needs its own lambda here.
void bind_values(const SqlValues& values, common::sql::RowBinder& binder) {
  for (const SqlValues::Value& value : values.values()) {
    std::visit(common::Overloaded{
                   [&](std::monostate) { (void)binder.bind_null({}); },
                   [&](std::int64_t v) { (void)binder.bind_int64({}, v); },
                   [&](double v) { (void)binder.bind_double({}, v); },
                   [&](bool v) { (void)binder.bind_bool({}, v); },
                   [&](const std::string& v) { (void)binder.bind_text({}, v); },
                   [&](const std::vector<std::uint8_t>& v) { (void)binder.bind_blob({}, v); },
                   [&](const common::UtcTime& v) { (void)binder.bind_time({}, v); },
                   [&](const SqlValues::TextList& v) { (void)binder.bind_text_list({}, v.items); },
                   [&](const SqlValues::Json& v) { (void)binder.bind_json({}, v.text); },
                   [&](const SqlValues::Instant& v) { (void)binder.bind_time({}, v.at); },
               },
               value);
  }
}

}  // namespace daskor::db
