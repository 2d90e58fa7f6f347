// One SQLite connection and the ways every SQLite operation of the store uses
// it: batches, statements with positional parameters (?1, ?2 ...), row reads
// by column name or position, explicit transactions, and the text forms of
// timestamps.
//
//   auto conn = SqliteConnection::open("data/engine.db");
//   conn->run("INSERT INTO t(id, at) VALUES (?1, ?2)",
//             {SqlParam("a"), SqlParam::timestamp(now)});
//   auto ids = conn->query_list("SELECT id FROM t", {},
//                               [](const SqliteRow& r) { return r.text("id"); });
//
// Failures are values (SqliteError) whose texts are fixed here: each caller
// puts its own context and ": " in front.
//
// Ownership: a SqliteConnection owns its sqlite3 handle and its cached
// statements; it is movable, not copyable, and closes the database when it
// goes away. A SqliteRow lives only inside the mapper call that receives it.
// Thread-safety: none. The connection is opened without SQLite's own mutex;
// whoever owns it runs one call at a time on it (SqliteBackend does so on its
// SQLite lane).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/error_cases.hpp"
#include "common/result.hpp"
#include "common/time.hpp"
#include "daskor/db/sql_dialect.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace daskor::db {

struct SqliteErrorCases {
  // SQLite refused: its own message for the connection, or "Error code {}:
  // {}" (extended result code and its description) when it gave none.
  struct Database {
    static constexpr std::string_view kind = "sqlite_database";
    int code = 0;  // extended result code
    std::string text;
    std::string message() const { return text; }
  };
  struct NoRows {
    static constexpr std::string_view kind = "sqlite_no_rows";
    std::string message() const;  // "Query returned no rows"
  };
  struct WrongParameterCount {
    static constexpr std::string_view kind = "sqlite_wrong_parameter_count";
    std::size_t got = 0;
    std::size_t needed = 0;
    std::string message() const;
  };
  struct InvalidColumnName {
    static constexpr std::string_view kind = "sqlite_invalid_column_name";
    std::string name;
    std::string message() const;
  };
  struct InvalidColumnIndex {
    static constexpr std::string_view kind = "sqlite_invalid_column_index";
    int index = 0;
    std::string message() const;
  };
  // The column holds a storage class the read does not accept.
  struct InvalidColumnType {
    static constexpr std::string_view kind = "sqlite_invalid_column_type";
    std::string type;  // "Null", "Integer", "Real", "Text" or "Blob"
    int index = 0;
    std::string name;
    std::string message() const;
  };
  // The value was read but could not be converted (bad UTF-8, a timestamp
  // that does not parse, a mapper's own conversion).
  struct Conversion {
    static constexpr std::string_view kind = "sqlite_conversion";
    std::string type;
    int index = 0;
    std::string detail;
    std::string message() const;
  };
  struct IntegerOutOfRange {
    static constexpr std::string_view kind = "sqlite_integer_out_of_range";
    std::int64_t value = 0;
    int index = 0;
    std::string message() const;
  };
};

class SqliteError
    : public SqliteErrorCases,
      public common::ErrorCases<SqliteErrorCases::Database, SqliteErrorCases::NoRows,
                                SqliteErrorCases::WrongParameterCount, SqliteErrorCases::InvalidColumnName,
                                SqliteErrorCases::InvalidColumnIndex, SqliteErrorCases::InvalidColumnType,
                                SqliteErrorCases::Conversion, SqliteErrorCases::IntegerOutOfRange> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
  // SQLite's extended result code; 0 for the frame's own failures.
  int code() const noexcept;
};

template <class T>
using SqliteResult = common::Result<T, SqliteError>;

// The text form of the instants the directory and the outbound queue keep to
// the microsecond: "YYYY-MM-DDTHH:MM:SS.ssssssZ" (always six fraction digits,
// finer ones cut), fixed width for the years 0..9999, so that text order is
// time order there too.
std::string sqlite_instant_text(const common::UtcTime& t);

// Reads a timestamp column's text: RFC 3339 ("T", "t" or a blank between date
// and time; "Z", "z" or an offset), or SQLite's own zone-less form
// "YYYY-MM-DD HH:MM:SS[.fff]", which is UTC.
tl::expected<common::UtcTime, common::TimeParseError> parse_sqlite_timestamp(std::string_view text);

// One bound value. Text and bytes are referred to, not copied: they must
// outlive the call that binds them (a temporary of the same statement does).
class SqlParam {
 public:
  SqlParam() = default;  // NULL
  SqlParam(std::nullptr_t) {}
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) SqlParam(I value)
      : value_(static_cast<std::int64_t>(value)) {}
  SqlParam(bool value) : value_(std::int64_t{value ? 1 : 0}) {}
  SqlParam(double value) : value_(value) {}
  SqlParam(std::string_view text) : value_(text) {}
  SqlParam(const char* text) : value_(std::string_view(text)) {}
  SqlParam(const std::string& text) : value_(std::string_view(text)) {}
  SqlParam(std::span<const std::uint8_t> bytes) : value_(bytes) {}
  SqlParam(const std::vector<std::uint8_t>& bytes) : value_(std::span<const std::uint8_t>(bytes)) {}
  // An absent optional binds NULL.
  template <class T>
  SqlParam(const std::optional<T>& value) {
    if (value) *this = SqlParam(*value);
  }
  // A timestamp in the one writer form (owns its text).
  static SqlParam timestamp(const common::UtcTime& t);
  // A text the parameter owns (one made for this statement alone).
  static SqlParam owned_text(std::string text);
  SqlParam(const common::UtcTime& t) = delete;  // say SqlParam::timestamp

  using Value =
      std::variant<std::monostate, std::int64_t, double, std::string_view, std::span<const std::uint8_t>, std::string>;
  const Value& value() const noexcept { return value_; }

 private:
  Value value_;
};

// A column by name (the first result column equal to it, ASCII case ignored)
// or by position (from 0).
class SqliteColumn {
 public:
  SqliteColumn(std::string_view name) : key_(name) {}
  SqliteColumn(const char* name) : key_(std::string_view(name)) {}
  SqliteColumn(int index) : key_(index) {}
  const std::variant<std::string_view, int>& key() const noexcept { return key_; }

 private:
  std::variant<std::string_view, int> key_;
};

// The current row of a stepping statement. Reads fail with the column texts
// of SqliteError; a NULL fails every required read and reads as nullopt in
// the optional_* ones.
class SqliteRow {
 public:
  explicit SqliteRow(sqlite3_stmt* statement) : statement_(statement) {}

  int column_count() const noexcept;

  // TEXT only, valid UTF-8.
  SqliteResult<std::string> text(SqliteColumn column) const;
  // TEXT only, as stored: UTF-8 or not.
  SqliteResult<std::string> stored_text(SqliteColumn column) const;
  SqliteResult<std::optional<std::string>> optional_text(SqliteColumn column) const;
  // INTEGER only.
  SqliteResult<std::int64_t> int64(SqliteColumn column) const;
  SqliteResult<std::optional<std::int64_t>> optional_int64(SqliteColumn column) const;
  SqliteResult<std::int32_t> int32(SqliteColumn column) const;
  SqliteResult<std::optional<std::int32_t>> optional_int32(SqliteColumn column) const;
  // INTEGER; any value but 0 is true.
  SqliteResult<bool> boolean(SqliteColumn column) const;
  // REAL, or INTEGER converted.
  SqliteResult<double> real(SqliteColumn column) const;
  SqliteResult<std::optional<double>> optional_real(SqliteColumn column) const;
  // BLOB only.
  SqliteResult<std::vector<std::uint8_t>> blob(SqliteColumn column) const;
  SqliteResult<std::optional<std::vector<std::uint8_t>>> optional_blob(SqliteColumn column) const;
  // TEXT read with parse_sqlite_timestamp; text that does not parse fails with
  // Conversion naming the column, never reads as another time.
  SqliteResult<common::UtcTime> timestamp(SqliteColumn column) const;
  SqliteResult<std::optional<common::UtcTime>> optional_timestamp(SqliteColumn column) const;

  // The position of a column, or the invalid-name / invalid-index failure.
  SqliteResult<int> resolve(SqliteColumn column) const;
  // The storage class word of a column at a valid position: "Null", "Integer"...
  std::string_view type_word(int index) const;
  std::string column_name(int index) const;
  // Every column's name in order, as SQLite keeps them: valid until the
  // statement is stepped again from its start or finalized.
  std::vector<std::string_view> column_names() const;
  // Whether two column names are one to SQLite (ASCII case ignored).
  static bool same_column_name(std::string_view a, std::string_view b) noexcept;

 private:
  sqlite3_stmt* statement_;
};

class SqliteConnection {
 public:
  // Opens read-write, creating the file if missing, with URI file names and
  // without SQLite's per-connection mutex. ":memory:" is a private in-memory
  // database; "" a private temporary one. A path with a NUL byte fails.
  static SqliteResult<SqliteConnection> open(std::string_view path);

  SqliteConnection(SqliteConnection&&) noexcept;
  SqliteConnection& operator=(SqliteConnection&&) noexcept;
  ~SqliteConnection();

  // Statements without parameters, separated by ";" (BEGIN, pragmas, schema).
  SqliteResult<void> execute_batch(std::string_view sql);

  // One statement for its effect; the number of rows it changed.
  SqliteResult<std::int64_t> run(std::string_view sql, std::initializer_list<SqlParam> params = {});
  SqliteResult<std::int64_t> run(std::string_view sql, std::span<const SqlParam> params);

  // One statement whose rows `map` reads: map(const SqliteRow&) returns
  // SqliteResult<T>. query_one fails with NoRows when there is no row (and
  // reads only the first); query_optional gives nullopt then; query_list
  // returns every row or the first failure, never a partial list.
  template <class Map>
  auto query_one(std::string_view sql, std::span<const SqlParam> params, Map&& map);
  template <class Map>
  auto query_optional(std::string_view sql, std::span<const SqlParam> params, Map&& map);
  template <class Map>
  auto query_list(std::string_view sql, std::span<const SqlParam> params, Map&& map);
  template <class Map>
  auto query_one(std::string_view sql, std::initializer_list<SqlParam> params, Map&& map) {
    return query_one(sql, std::span<const SqlParam>(params.begin(), params.size()), std::forward<Map>(map));
  }
  template <class Map>
  auto query_optional(std::string_view sql, std::initializer_list<SqlParam> params, Map&& map) {
    return query_optional(sql, std::span<const SqlParam>(params.begin(), params.size()), std::forward<Map>(map));
  }
  template <class Map>
  auto query_list(std::string_view sql, std::initializer_list<SqlParam> params, Map&& map) {
    return query_list(sql, std::span<const SqlParam>(params.begin(), params.size()), std::forward<Map>(map));
  }

  // True while an explicit transaction is open (SQLite's autocommit is off).
  bool in_transaction() const noexcept;

  // BEGIN DEFERRED.
  SqliteResult<void> begin();
  // COMMIT; when the connection is then still inside the transaction (the
  // commit failed), ROLLBACK. Returns the commit's outcome: never leaves a
  // transaction open, never reports a failed commit as success.
  SqliteResult<void> commit_or_rollback();
  // ROLLBACK if a transaction is open; the outcome is ignored.
  void rollback_quietly() noexcept;

  // BEGIN DEFERRED, body(*this) returning SqliteResult<T>, then
  // commit_or_rollback; a failing body rolls back and its failure is returned.
  template <class Body>
  auto transaction(Body&& body) -> std::invoke_result_t<Body&, SqliteConnection&>;

  // Statements kept compiled for reuse (at most kStatementCacheSize).
  static constexpr std::size_t kStatementCacheSize = 64;
  std::size_t cached_statement_count() const noexcept;

  sqlite3* handle() const noexcept { return db_; }

 private:
  explicit SqliteConnection(sqlite3* db);

  // A compiled statement borrowed from the cache (or compiled for this call);
  // it goes back reset and unbound.
  class Lease {
   public:
    Lease(SqliteConnection* owner, sqlite3_stmt* statement, std::size_t slot) noexcept
        : owner_(owner), statement_(statement), slot_(slot) {}
    Lease(Lease&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), statement_(other.statement_), slot_(other.slot_) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    sqlite3_stmt* get() const noexcept { return statement_; }

   private:
    SqliteConnection* owner_;
    sqlite3_stmt* statement_;
    std::size_t slot_;  // kNoSlot when not cached
  };
  static constexpr std::size_t kNoSlot = static_cast<std::size_t>(-1);

  // Compiles (or takes from the cache) and binds.
  SqliteResult<Lease> prepare(std::string_view sql, std::span<const SqlParam> params);
  // One step: true with a row, false when done.
  SqliteResult<bool> step(sqlite3_stmt* statement);
  void give_back(sqlite3_stmt* statement, std::size_t slot) noexcept;
  SqliteError last_error(int code) const;

  struct CachedStatement;
  sqlite3* db_ = nullptr;
  std::unique_ptr<std::vector<CachedStatement>> cache_;
};

// ---------------------------------------------------------------------------
// Template bodies.

namespace detail {
template <class Map>
using MappedValue = typename std::invoke_result_t<Map&, const SqliteRow&>::value_type;
}  // namespace detail

template <class Map>
auto SqliteConnection::query_one(std::string_view sql, std::span<const SqlParam> params, Map&& map) {
  using T = detail::MappedValue<Map>;
  auto found = query_optional(sql, params, std::forward<Map>(map));
  if (!found) return SqliteResult<T>(common::make_unexpected(std::move(found).error()));
  if (!*found) return SqliteResult<T>(common::make_unexpected(SqliteError(SqliteError::NoRows{})));
  return SqliteResult<T>(std::move(**found));
}

template <class Map>
auto SqliteConnection::query_optional(std::string_view sql, std::span<const SqlParam> params, Map&& map) {
  using T = detail::MappedValue<Map>;
  using R = SqliteResult<std::optional<T>>;
  auto lease = prepare(sql, params);
  if (!lease) return R(common::make_unexpected(std::move(lease).error()));
  auto has_row = step(lease->get());
  if (!has_row) return R(common::make_unexpected(std::move(has_row).error()));
  if (!*has_row) return R(std::optional<T>());
  auto value = map(SqliteRow(lease->get()));
  if (!value) return R(common::make_unexpected(std::move(value).error()));
  return R(std::optional<T>(std::move(*value)));
}

template <class Map>
auto SqliteConnection::query_list(std::string_view sql, std::span<const SqlParam> params, Map&& map) {
  using T = detail::MappedValue<Map>;
  using R = SqliteResult<std::vector<T>>;
  auto lease = prepare(sql, params);
  if (!lease) return R(common::make_unexpected(std::move(lease).error()));
  std::vector<T> rows;
  for (;;) {
    auto has_row = step(lease->get());
    if (!has_row) return R(common::make_unexpected(std::move(has_row).error()));
    if (!*has_row) break;
    auto value = map(SqliteRow(lease->get()));
    if (!value) return R(common::make_unexpected(std::move(value).error()));
    rows.push_back(std::move(*value));
  }
  return R(std::move(rows));
}

template <class Body>
auto SqliteConnection::transaction(Body&& body) -> std::invoke_result_t<Body&, SqliteConnection&> {
  using R = std::invoke_result_t<Body&, SqliteConnection&>;
  if (auto begun = begin(); !begun) return R(common::make_unexpected(std::move(begun).error()));
  R outcome = body(*this);
  if (!outcome) {
    rollback_quietly();
    return outcome;
  }
  if (auto committed = commit_or_rollback(); !committed)
    return R(common::make_unexpected(std::move(committed).error()));
  return outcome;
}

}  // namespace daskor::db
