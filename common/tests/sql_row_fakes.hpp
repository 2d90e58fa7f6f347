// Row binders and readers for tests of record row mappings: one over a real
// SQLite statement (positional or named parameters, the column texts the
// SQLite backend reports), and a stand-in for PostgreSQL's text-format
// parameters and result columns.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "common/json.hpp"
#include "common/sql_row.hpp"

namespace sql_fakes {

using common::sql::IntegerWidth;
using common::sql::RowError;
using common::sql::RowResult;

// ---------------------------------------------------------------------------
// SQLite.

class SqliteDb {
 public:
  // An in-memory database belongs to its one connection, so every SqliteDb starts empty and its
  // tables vanish with it.
  SqliteDb() { sqlite3_open(":memory:", &db_); }
  // sqlite3_close refuses with SQLITE_BUSY while a prepared statement of this connection is alive.
  // Declare a SqliteStatement after its SqliteDb, so that reverse destruction order finalizes it
  // first.
  ~SqliteDb() { sqlite3_close(db_); }
  SqliteDb(const SqliteDb&) = delete;
  SqliteDb& operator=(const SqliteDb&) = delete;

  sqlite3* get() const { return db_; }
  // Runs statements without parameters; "" or SQLite's message.
  std::string exec(const std::string& sql) {
    char* error = nullptr;
    // The text may hold several statements; SQLite stops at the first that fails, and rows a query
    // yields are discarded because no callback is given.
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) == SQLITE_OK) return "";
    // Copied before sqlite3_free releases SQLite's buffer. The fallback word keeps a failure
    // without a message distinct from the empty string that means success.
    std::string message = error ? error : "error";
    sqlite3_free(error);
    return message;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Owns one prepared statement. Bad SQL does not throw: check error() before giving get() to a
// binder or reader.
class SqliteStatement {
 public:
  SqliteStatement(sqlite3* db, const std::string& sql) {
    // With -1 the SQL is read up to its terminating NUL, and the null tail argument means that
    // text after the first statement is ignored. On failure stmt_ stays null, and the message is
    // copied at once because a later call on the connection may replace it.
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK) error_ = sqlite3_errmsg(db);
  }
  // Finalizing a null statement does nothing, so a failed prepare needs no case of its own.
  ~SqliteStatement() { sqlite3_finalize(stmt_); }
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;

  sqlite3_stmt* get() const { return stmt_; }
  // Covers the prepare alone; a failed step shows in the code step() returns.
  const std::string& error() const { return error_; }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return sqlite3_step(stmt_); }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  std::string error_;
};

// Binds positionally (?1, ?2 ... in the order the values come) or, with
// by_name, each value to the parameter ":column".
class SqliteBinder final : public common::sql::RowBinder {
 public:
  // The statement is borrowed and has to outlive the binder.
  explicit SqliteBinder(sqlite3_stmt* stmt, bool by_name = false) : stmt_(stmt), by_name_(by_name) {}

  RowResult<void> bind_null(std::string_view column) override {
    // The lambda supplies the sqlite3_bind call while done() picks the index and turns a failure
    // into a RowError, so positional and named binding share one path.
    return done(column, [&](int i) { return sqlite3_bind_null(stmt_, i); });
  }
  RowResult<void> bind_int64(std::string_view column, std::int64_t v) override {
    return done(column, [&](int i) { return sqlite3_bind_int64(stmt_, i, v); });
  }
  RowResult<void> bind_double(std::string_view column, double v) override {
    return done(column, [&](int i) { return sqlite3_bind_double(stmt_, i, v); });
  }
  RowResult<void> bind_text(std::string_view column, std::string_view v) override {
    return done(column, [&](int i) {
      // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's view may end
      // before the statement is stepped.
      return sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    });
  }
  RowResult<void> bind_blob(std::string_view column, std::span<const std::uint8_t> v) override {
    return done(column, [&](int i) {
      return sqlite3_bind_blob(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    });
  }
  // SQLite has no boolean storage class; the 1 or 0 stored here is what SqliteReader::read_bool
  // tests against zero.
  RowResult<void> bind_bool(std::string_view column, bool v) override { return bind_int64(column, v ? 1 : 0); }

  // Counts bind calls in both modes, failed ones included: next_ starts at 1, so after three calls
  // it is 4 and the result is 3.
  int bound() const { return next_ - 1; }

 private:
  template <class Bind>
  RowResult<void> done(std::string_view column, Bind bind) {
    int index = next_++;
    // Column "id" looks up ":id". A name the SQL does not use gives index 0, which the bind call
    // refuses, so a misspelt column ends as a RowError instead of being skipped.
    if (by_name_) index = sqlite3_bind_parameter_index(stmt_, (":" + std::string(column)).c_str());
    if (bind(index) != SQLITE_OK)
      return tl::unexpected(RowError{std::string(column), sqlite3_errmsg(sqlite3_db_handle(stmt_))});
    return {};
  }
  sqlite3_stmt* stmt_;
  bool by_name_;
  int next_ = 1;
};

// The current row of a stepped statement; columns found by name ignoring
// ASCII case, the first that matches.
class SqliteReader final : public common::sql::RowReader {
 public:
  // The statement is borrowed and must stand on a row, that is, its last step returned SQLITE_ROW.
  explicit SqliteReader(sqlite3_stmt* stmt) : stmt_(stmt) {}

  RowResult<bool> is_null(std::string_view column) override {
    auto i = find(column);
    if (!i) return tl::unexpected(std::move(i.error()));
    return sqlite3_column_type(stmt_, *i) == SQLITE_NULL;
  }
  RowResult<std::int64_t> read_integer(std::string_view column, IntegerWidth width) override {
    // Checked first because sqlite3_column_int64 would quietly convert: a stored text '5' is an
    // error here, not 5.
    auto i = typed(column, {SQLITE_INTEGER});
    if (!i) return tl::unexpected(std::move(i.error()));
    const std::int64_t v = sqlite3_column_int64(stmt_, *i);
    if (width != IntegerWidth::i64) {
      // The lower bound is -limit - 1, as two's complement has one more negative value: for the
      // 16-bit width 32767 and -32768 pass, 32768 and -32769 are refused.
      const std::int64_t limit = width == IntegerWidth::i32 ? INT32_MAX : INT16_MAX;
      if (v > limit || v < -limit - 1)
        return tl::unexpected(RowError{std::string(column), fmt::format("Integer {} out of range at index {}", v, *i)});
    }
    return v;
  }
  RowResult<double> read_double(std::string_view column) override {
    // Integers are accepted too, so a value stored as 3 reads as 3.0.
    auto i = typed(column, {SQLITE_FLOAT, SQLITE_INTEGER});
    if (!i) return tl::unexpected(std::move(i.error()));
    return sqlite3_column_double(stmt_, *i);
  }
  RowResult<std::string> read_text(std::string_view column) override {
    auto i = typed(column, {SQLITE_TEXT});
    if (!i) return tl::unexpected(std::move(i.error()));
    // The pointer is SQLite's and lasts only until the statement moves on, hence the copy. The
    // byte count is asked for after the text, so it measures that same UTF-8 form, and embedded
    // NULs survive.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, *i));
    return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, *i)));
  }
  RowResult<std::vector<std::uint8_t>> read_blob(std::string_view column) override {
    auto i = typed(column, {SQLITE_BLOB});
    if (!i) return tl::unexpected(std::move(i.error()));
    // For a zero-length blob SQLite returns a null pointer; with a count of 0 the range is empty
    // and so is the vector.
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, *i));
    return std::vector<std::uint8_t>(p, p + sqlite3_column_bytes(stmt_, *i));
  }
  RowResult<bool> read_bool(std::string_view column) override {
    auto i = typed(column, {SQLITE_INTEGER});
    if (!i) return tl::unexpected(std::move(i.error()));
    return sqlite3_column_int64(stmt_, *i) != 0;
  }
  RowError conversion_error(std::string_view column, std::string_view message) override {
    // An unknown column yields find's error, since there is no type or index to report.
    auto i = find(column);
    if (!i) return i.error();
    return RowError{std::string(column), fmt::format("Conversion error from type {} at index: {}, {}",
                                                     class_word(sqlite3_column_type(stmt_, *i)), *i, message)};
  }

 private:
  static std::string_view class_word(int type) {
    switch (type) {
      case SQLITE_INTEGER: return "Integer";
      case SQLITE_FLOAT: return "Real";
      case SQLITE_TEXT: return "Text";
      case SQLITE_BLOB: return "Blob";
      // SQLITE_NULL is the one storage class left for this case.
      default: return "Null";
    }
  }
  static bool same_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      // Only A to Z are folded, 'A' (65) to 'a' (97); bytes of non-ASCII letters must match
      // exactly.
      auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
      if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
  }
  RowResult<int> find(std::string_view column) const {
    // Result columns count from 0, whereas the binder's parameters count from 1.
    const int n = sqlite3_column_count(stmt_);
    for (int i = 0; i < n; ++i)
      if (same_ignoring_case(sqlite3_column_name(stmt_, i), column)) return i;
    return tl::unexpected(RowError{std::string(column), fmt::format("Invalid column name: {}", column)});
  }
  RowResult<int> typed(std::string_view column, std::initializer_list<int> accepted) const {
    auto i = find(column);
    if (!i) return i;
    // Read before the value is fetched, because SQLite leaves the type undefined once a fetch has
    // converted the value.
    const int type = sqlite3_column_type(stmt_, *i);
    // No caller lists SQLITE_NULL, so reading a NULL as a value fails with "Invalid column type
    // Null"; ask is_null first where NULL is allowed.
    for (int a : accepted)
      if (a == type) return i;
    return tl::unexpected(RowError{std::string(column), fmt::format("Invalid column type {} at index: {}, name: {}",
                                                                    class_word(type), *i, column)});
  }
  sqlite3_stmt* stmt_;
};

// ---------------------------------------------------------------------------
// PostgreSQL text format: every parameter and every result column a text or
// NULL.

using TextParams = std::vector<std::optional<std::string>>;

// PostgreSQL's array literal of text elements, every element quoted.
inline std::string pg_text_array(std::span<const std::string> items) {
  // The items a"b and c,d become {"a\"b","c,d"}, and no items become {}. Quoting keeps commas and
  // braces inside an item from ending it, and keeps an empty item visible as "".
  std::string out = "{";
  for (const std::string& item : items) {
    // Only the opening brace is there before the first item, so the first gets no comma.
    if (out.size() > 1) out += ',';
    out += '"';
    for (char c : item) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "}";
}

// Records what would be sent instead of sending it: params[i] is the text bound for columns[i], in
// call order, and no bind fails.
class PgTextBinder final : public common::sql::RowBinder {
 public:
  RowResult<void> bind_null(std::string_view column) override { return put(column, std::nullopt); }
  RowResult<void> bind_int64(std::string_view column, std::int64_t v) override {
    return put(column, std::to_string(v));
  }
  RowResult<void> bind_double(std::string_view column, double v) override {
    return put(column, std::string(common::json::Value(v).number_text()));
  }
  RowResult<void> bind_text(std::string_view column, std::string_view v) override {
    return put(column, std::string(v));
  }
  RowResult<void> bind_blob(std::string_view column, std::span<const std::uint8_t> v) override {
    // PostgreSQL's hex form of bytea: the bytes 01 ff become \x01ff.
    return put(column, "\\x" + common::hex_encode(v));
  }
  RowResult<void> bind_bool(std::string_view column, bool v) override { return put(column, v ? "true" : "false"); }
  RowResult<void> bind_text_list(std::string_view column, std::span<const std::string> items) override {
    return put(column, pg_text_array(items));
  }

  TextParams params;
  std::vector<std::string> columns;

 private:
  RowResult<void> put(std::string_view column, std::optional<std::string> v) {
    columns.emplace_back(column);
    params.push_back(std::move(v));
    return {};
  }
};

// A result row in text format, read back as PostgreSQL's client decodes it:
// failures "decode column {label}: ..." with the column's position.
class PgTextReader final : public common::sql::RowReader {
 public:
  // The two lists run in parallel and need equal lengths, as an index found in names_ is used on
  // values_ unchecked.
  PgTextReader(std::vector<std::string> names, TextParams values)
      : names_(std::move(names)), values_(std::move(values)) {}

  RowResult<bool> is_null(std::string_view column) override {
    auto i = find(column);
    if (!i) return tl::unexpected(std::move(i.error()));
    return !values_[*i].has_value();
  }
  // The width is ignored: 70000 asked for as a 16-bit integer is returned here, while SqliteReader
  // refuses it.
  RowResult<std::int64_t> read_integer(std::string_view column, IntegerWidth) override {
    auto t = raw(column);
    if (!t) return tl::unexpected(std::move(t.error()));
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(t->data(), t->data() + t->size(), v);
    // The whole text must be the number: "12a" parses as 12 but stops early, and "" parses
    // nothing, so both are errors.
    if (ec != std::errc() || end != t->data() + t->size()) return tl::unexpected(deserialize(column));
    return v;
  }
  RowResult<double> read_double(std::string_view column) override {
    auto t = raw(column);
    if (!t) return tl::unexpected(std::move(t.error()));
    auto v = common::json::Value::number_checked(*t);
    if (!v || !v->to_double()) return tl::unexpected(deserialize(column));
    return *v->to_double();
  }
  RowResult<std::string> read_text(std::string_view column) override { return raw(column); }
  RowResult<std::vector<std::uint8_t>> read_blob(std::string_view column) override {
    auto t = raw(column);
    if (!t) return tl::unexpected(std::move(t.error()));
    // rfind with position 0 tests the start of the text alone.
    if (t->rfind("\\x", 0) != 0) return tl::unexpected(deserialize(column));
    auto bytes = common::hex_decode(std::string_view(*t).substr(2));
    if (!bytes) return tl::unexpected(deserialize(column));
    return *bytes;
  }
  RowResult<bool> read_bool(std::string_view column) override {
    auto t = raw(column);
    if (!t) return tl::unexpected(std::move(t.error()));
    if (*t == "true" || *t == "t") return true;
    if (*t == "false" || *t == "f") return false;
    return tl::unexpected(deserialize(column));
  }
  RowResult<std::vector<std::string>> read_text_list(std::string_view column) override {
    auto t = raw(column);
    if (!t) return tl::unexpected(std::move(t.error()));
    // Only the quoted form pg_text_array writes.
    std::vector<std::string> out;
    std::string_view s = *t;
    // Both braces are needed; "{}" leaves an empty view, so the loop is skipped and the list is
    // empty.
    if (s.size() < 2 || s.front() != '{' || s.back() != '}') return tl::unexpected(deserialize(column));
    s = s.substr(1, s.size() - 2);
    while (!s.empty()) {
      if (s.front() != '"') return tl::unexpected(deserialize(column));
      std::string item;
      // Starts after the opening quote. For "a\"b" the backslash is skipped and the quote after it
      // taken literally, giving a"b; the loop then stops at the closing quote.
      std::size_t i = 1;
      for (; i < s.size() && s[i] != '"'; ++i) {
        if (s[i] == '\\') ++i;
        item += s[i];
      }
      out.push_back(std::move(item));
      // Drops the item with its closing quote. The minimum keeps remove_prefix within the view
      // when the loop ran to the end without finding one.
      s.remove_prefix(std::min(s.size(), i + 1));
      if (!s.empty() && s.front() == ',') s.remove_prefix(1);
    }
    return out;
  }
  RowError conversion_error(std::string_view column, std::string_view) override { return deserialize(column); }

 private:
  RowResult<std::size_t> find(std::string_view column) const {
    // Names are compared exactly, unlike in SqliteReader: "ID" does not find "id".
    for (std::size_t i = 0; i < names_.size(); ++i)
      if (names_[i] == column) return i;
    return tl::unexpected(
        RowError{std::string(column), fmt::format("decode column {}: invalid column `{}`", column, column)});
  }
  RowError deserialize(std::string_view column) const {
    auto i = find(column);
    // Position 0 stands in for a column that is not found, which can happen by way of
    // conversion_error; the readers get here after raw has found it.
    return RowError{std::string(column),
                    fmt::format("decode column {}: error deserializing column {}", column, i ? *i : 0)};
  }
  RowResult<std::string> raw(std::string_view column) const {
    auto i = find(column);
    if (!i) return tl::unexpected(std::move(i.error()));
    // A NULL read as a value is a decode error, so optional columns go through is_null first.
    if (!values_[*i]) return tl::unexpected(deserialize(column));
    return *values_[*i];
  }
  std::vector<std::string> names_;
  TextParams values_;
};

}  // namespace sql_fakes
