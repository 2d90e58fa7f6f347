/*
 * Runs SQL on one SQLite handle and turns results and failures into typed values. A query goes
 * through prepare, which takes a compiled statement from a small cache or compiles it, binds the
 * parameters and returns a Lease; the statement is then stepped, and a row's columns are read
 * through SqliteRow. When the Lease ends, give_back resets the statement for its next use. Column
 * readers check the storage class before reading, so a mismatch becomes an error instead of
 * SQLite's silent conversion. The Lease points back at its connection and the bound values are
 * borrowed, so both must stay in place until the Lease is gone.
 */
#include "sqlite/sqlite_connection.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "common/overloaded.hpp"
#include "common/owner_file.hpp"
#include "common/utf8.hpp"

namespace daskor::db {

// ---------------------------------------------------------------------------
// Texts.

std::string SqliteErrorCases::NoRows::message() const { return "Query returned no rows"; }
std::string SqliteErrorCases::WrongParameterCount::message() const {
  return fmt::format("Wrong number of parameters passed to query. Got {}, needed {}", got, needed);
}
std::string SqliteErrorCases::InvalidColumnName::message() const {
  return fmt::format("Invalid column name: {}", name);
}
std::string SqliteErrorCases::InvalidColumnIndex::message() const {
  return fmt::format("Invalid column index: {}", index);
}
std::string SqliteErrorCases::InvalidColumnType::message() const {
  return fmt::format("Invalid column type {} at index: {}, name: {}", type, index, name);
}
std::string SqliteErrorCases::Conversion::message() const {
  return fmt::format("Conversion error from type {} at index: {}, {}", type, index, detail);
}
std::string SqliteErrorCases::IntegerOutOfRange::message() const {
  return fmt::format("Integer {} out of range at index {}", value, index);
}

std::string SqliteError::message() const { return common::case_message(*this); }
// Nonzero only for failures kept as Database. Those built by last_error carry the extended code,
// so a broken unique constraint gives 2067 and not 19; the primary code is the low byte (2067 &
// 0xFF = 19).
int SqliteError::code() const noexcept {
  if (const auto* c = get_if<Database>()) return c->code;
  return 0;
}

// ---------------------------------------------------------------------------
// Timestamps.

std::string sqlite_timestamp_text(const common::UtcTime& t) { return common::format_rfc3339_millis(t); }

// Adds microseconds to the millisecond form by cutting the nanoseconds, without rounding:
// 123456789 ns gives 123456 whole microseconds, whose last three digits are 456, so a text ending
// ".123Z" becomes ".123456Z". The three digits are written one by one to keep leading zeros: 7 is
// written "007".
std::string sqlite_instant_text(const common::UtcTime& t) {
  std::string text = common::format_rfc3339_millis(t);
  // The millisecond form ends ".sssZ": the microseconds' three digits go
  // before its zone.
  const std::uint32_t micros = t.subsec_nanos() / 1'000u % 1'000u;
  text.pop_back();
  text += static_cast<char>('0' + micros / 100);
  text += static_cast<char>('0' + micros / 10 % 10);
  text += static_cast<char>('0' + micros % 10);
  text += 'Z';
  return text;
}

// Tries the strict reading first and falls back only for two known shapes. When a fallback fails
// too, the first error is returned, since it speaks of the text as stored and not of the altered
// copy.
tl::expected<common::UtcTime, common::TimeParseError> parse_sqlite_timestamp(std::string_view text) {
  auto parsed = common::parse_stored_rfc3339_utc(text);
  if (parsed) return parsed;
  // A year outside 0..9999 is written with its sign, which only the relaxed
  // reading takes.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    auto wide = common::parse_stored_rfc3339_relaxed_utc(text);
    return wide ? wide : parsed;
  }
  // SQLite's CURRENT_TIMESTAMP and datetime() write "YYYY-MM-DD HH:MM:SS[.fff]"
  // without a zone, in UTC. Only that shape gets the zone added: anything else
  // keeps the strict parser's verdict.
  const bool sqlite_form = text.size() >= 19 && text[10] == ' ' && text.back() >= '0' && text.back() <= '9';
  // "2024-05-01 12:30:00" has 19 characters, a space at position 10 and a digit at the end, so it
  // is read again with "Z" added. "2024-05-01 12:30" is too short and keeps its first error.
  if (!sqlite_form) return parsed;
  std::string with_zone(text);
  with_zone += 'Z';
  auto utc = common::parse_stored_rfc3339_utc(with_zone);
  return utc ? utc : parsed;
}

// The formatted text is a temporary, so the parameter has to own it: binding hands SQLite a
// pointer, and a view would point at freed memory by then.
SqlParam SqlParam::timestamp(const common::UtcTime& t) {
  SqlParam p;
  p.value_ = sqlite_timestamp_text(t);
  return p;
}

// For text that the caller cannot keep alive until the statement is given back. The string moves
// into the parameter, which must itself outlive the lease.
SqlParam SqlParam::owned_text(std::string text) {
  SqlParam p;
  p.value_ = std::move(text);
  return p;
}

// ---------------------------------------------------------------------------
// Rows.

namespace {

// The words used in error texts. SQLITE_NULL has no case of its own and falls to the default.
std::string_view type_word_of(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

// Folds A to Z only; other bytes must match exactly, so the result does not depend on the locale.
// The sizes are compared first because this form of std::equal is given no end for `b` and would
// read past a shorter one.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace

int SqliteRow::column_count() const noexcept { return sqlite3_column_count(statement_); }

std::string_view SqliteRow::type_word(int index) const { return type_word_of(sqlite3_column_type(statement_, index)); }

// SQLite returns null for a position outside the row or when memory runs out; both give an empty
// name here. The result is a copy and may outlive the statement.
std::string SqliteRow::column_name(int index) const {
  const char* name = sqlite3_column_name(statement_, index);
  return name ? name : "";
}

// The views point into memory SQLite holds for the statement, so they must not be kept past it.
// Their order is the column order, and a name SQLite cannot give is an empty view, which keeps
// positions aligned.
std::vector<std::string_view> SqliteRow::column_names() const {
  std::vector<std::string_view> names;
  const int count = column_count();
  names.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const char* name = sqlite3_column_name(statement_, i);
    names.emplace_back(name != nullptr ? std::string_view(name) : std::string_view());
  }
  return names;
}

bool SqliteRow::same_column_name(std::string_view a, std::string_view b) noexcept {
  return equal_ignoring_ascii_case(a, b);
}

// Gives a position from 0 to count - 1, or an error, so callers can pass the result to SQLite
// unchecked. With duplicate names the first wins: for "SELECT a.id, b.id", where both columns are
// called id, the name "id" gives 0, and the second is reached by its index.
SqliteResult<int> SqliteRow::resolve(SqliteColumn column) const {
  const int count = column_count();
  return std::visit(common::Overloaded{
                        [&](std::string_view name) -> SqliteResult<int> {
                          // Mappers look up every column by name on every row: compare
                          // SQLite's own name text rather than a copy of it.
                          for (int i = 0; i < count; ++i) {
                            const char* candidate = sqlite3_column_name(statement_, i);
                            if (candidate != nullptr && equal_ignoring_ascii_case(candidate, name)) return i;
                          }
                          return common::make_unexpected(SqliteError::InvalidColumnName{std::string(name)});
                        },
                        [&](int index) -> SqliteResult<int> {
                          if (index < 0 || index >= count)
                            return common::make_unexpected(SqliteError::InvalidColumnIndex{index});
                          return index;
                        },
                    },
                    column.key());
}

namespace {

// The position of a column whose storage class is `wanted` (or NULL when
// `allow_null`), else the invalid-type failure. -1 stands for NULL.
SqliteResult<int> typed_column(const SqliteRow& row, sqlite3_stmt* s, SqliteColumn column,
                               std::initializer_list<int> wanted, bool allow_null) {
  auto index = row.resolve(column);
  if (!index) return index;
  // The type is asked before any value is read, because SQLite may convert a column in place on
  // reading, after which its type is no longer defined.
  const int type = sqlite3_column_type(s, *index);
  if (type == SQLITE_NULL && allow_null) return -1;
  if (std::find(wanted.begin(), wanted.end(), type) == wanted.end())
    return common::make_unexpected(
        SqliteError::InvalidColumnType{std::string(type_word_of(type)), *index, row.column_name(*index)});
  return index;
}

// Turns only NULL into an empty optional; a missing column or a wrong type is still an error. The
// reader receives the resolved position, so a lookup by name is not repeated for it.
template <class T, class Read>
SqliteResult<std::optional<T>> optional_of(Read&& read_required, const SqliteRow& row, sqlite3_stmt* s,
                                           SqliteColumn column) {
  auto index = row.resolve(column);
  if (!index) return common::make_unexpected(std::move(index).error());
  if (sqlite3_column_type(s, *index) == SQLITE_NULL) return std::optional<T>();
  auto value = read_required(*index);
  if (!value) return common::make_unexpected(std::move(value).error());
  return std::optional<T>(std::move(*value));
}

}  // namespace

namespace {

// A TEXT column's bytes as stored (valid until the row moves on), with its
// position: text and stored_text copy them once, after any check.
struct StoredBytes {
  int index;
  std::string_view bytes;
};

SqliteResult<StoredBytes> stored_bytes(const SqliteRow& row, sqlite3_stmt* s, SqliteColumn column) {
  auto index = typed_column(row, s, column, {SQLITE_TEXT}, false);
  if (!index) return common::make_unexpected(std::move(index).error());
  // Text first, then its size: sqlite3_column_text may convert the value to UTF-8, and
  // sqlite3_column_bytes then counts the converted bytes. The size is passed on explicitly, so a
  // NUL inside the text does not cut it short.
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(s, *index));
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(s, *index));
  return StoredBytes{*index, data ? std::string_view(data, size) : std::string_view()};
}

}  // namespace

// Does no UTF-8 check, unlike text(): SQLite stores TEXT bytes without validating them, and this
// reads such a value as it is.
SqliteResult<std::string> SqliteRow::stored_text(SqliteColumn column) const {
  auto stored = stored_bytes(*this, statement_, column);
  if (!stored) return common::make_unexpected(std::move(stored).error());
  return std::string(stored->bytes);
}

// Validates on the borrowed bytes and copies afterwards, so a value that is refused costs no copy.
SqliteResult<std::string> SqliteRow::text(SqliteColumn column) const {
  auto stored = stored_bytes(*this, statement_, column);
  if (!stored) return common::make_unexpected(std::move(stored).error());
  if (!common::utf8::is_valid(stored->bytes))
    return common::make_unexpected(SqliteError::Conversion{"Text", stored->index, "invalid UTF-8 in text column"});
  return std::string(stored->bytes);
}

SqliteResult<std::optional<std::string>> SqliteRow::optional_text(SqliteColumn column) const {
  return optional_of<std::string>([&](int i) { return text(i); }, *this, statement_, column);
}

SqliteResult<std::int64_t> SqliteRow::int64(SqliteColumn column) const {
  auto index = typed_column(*this, statement_, column, {SQLITE_INTEGER}, false);
  if (!index) return common::make_unexpected(std::move(index).error());
  return static_cast<std::int64_t>(sqlite3_column_int64(statement_, *index));
}

SqliteResult<std::optional<std::int64_t>> SqliteRow::optional_int64(SqliteColumn column) const {
  return optional_of<std::int64_t>([&](int i) { return int64(i); }, *this, statement_, column);
}

// Resolves the column itself, though int64 could, because the range error reports the position.
// 2147483647 is returned; 2147483648 is an IntegerOutOfRange error and is not wrapped to a
// negative number.
SqliteResult<std::int32_t> SqliteRow::int32(SqliteColumn column) const {
  auto index = resolve(column);
  if (!index) return common::make_unexpected(std::move(index).error());
  auto value = int64(*index);
  if (!value) return common::make_unexpected(std::move(value).error());
  if (*value < std::numeric_limits<std::int32_t>::min() || *value > std::numeric_limits<std::int32_t>::max())
    return common::make_unexpected(SqliteError::IntegerOutOfRange{*value, *index});
  return static_cast<std::int32_t>(*value);
}

SqliteResult<std::optional<std::int32_t>> SqliteRow::optional_int32(SqliteColumn column) const {
  return optional_of<std::int32_t>([&](int i) { return int32(i); }, *this, statement_, column);
}

// SQLite has no boolean storage class, so an integer is read: 0 is false and anything else, such
// as 2 or -1, is true. NULL and text are type errors, not false.
SqliteResult<bool> SqliteRow::boolean(SqliteColumn column) const {
  auto value = int64(column);
  if (!value) return common::make_unexpected(std::move(value).error());
  return *value != 0;
}

// Integers are accepted too, because a column of NUMERIC affinity stores 3.0 as the integer 3.
// Beyond 2^53 in magnitude the conversion to double may round.
SqliteResult<double> SqliteRow::real(SqliteColumn column) const {
  auto index = typed_column(*this, statement_, column, {SQLITE_FLOAT, SQLITE_INTEGER}, false);
  if (!index) return common::make_unexpected(std::move(index).error());
  if (sqlite3_column_type(statement_, *index) == SQLITE_INTEGER)
    return static_cast<double>(sqlite3_column_int64(statement_, *index));
  return sqlite3_column_double(statement_, *index);
}

SqliteResult<std::optional<double>> SqliteRow::optional_real(SqliteColumn column) const {
  return optional_of<double>([&](int i) { return real(i); }, *this, statement_, column);
}

SqliteResult<std::vector<std::uint8_t>> SqliteRow::blob(SqliteColumn column) const {
  auto index = typed_column(*this, statement_, column, {SQLITE_BLOB}, false);
  if (!index) return common::make_unexpected(std::move(index).error());
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_, *index));
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement_, *index));
  // SQLite returns a null pointer for a zero-length blob, so null gives an empty vector here and
  // not an error. A NULL column does not get this far: typed_column has refused it.
  return data ? std::vector<std::uint8_t>(data, data + size) : std::vector<std::uint8_t>();
}

SqliteResult<std::optional<std::vector<std::uint8_t>>> SqliteRow::optional_blob(SqliteColumn column) const {
  return optional_of<std::vector<std::uint8_t>>([&](int i) { return blob(i); }, *this, statement_, column);
}

// Reads through text(), so NULL and non-text storage fail as a wrong type and bad UTF-8 as a
// conversion. A text that does not parse is reported with the column's name, resolved to a
// position once for both uses.
SqliteResult<common::UtcTime> SqliteRow::timestamp(SqliteColumn column) const {
  auto index = resolve(column);
  if (!index) return common::make_unexpected(std::move(index).error());
  auto value = text(*index);
  if (!value) return common::make_unexpected(std::move(value).error());
  auto parsed = parse_sqlite_timestamp(*value);
  if (!parsed)
    return common::make_unexpected(SqliteError::Conversion{
        "Text", *index, fmt::format("{} parse: {}", column_name(*index), common::to_string(parsed.error()))});
  return *parsed;
}

SqliteResult<std::optional<common::UtcTime>> SqliteRow::optional_timestamp(SqliteColumn column) const {
  return optional_of<common::UtcTime>([&](int i) { return timestamp(i); }, *this, statement_, column);
}

// ---------------------------------------------------------------------------
// Connection.

struct SqliteConnection::CachedStatement {
  // The cache key, compared byte for byte: the same query with other spacing is another entry.
  std::string sql;
  sqlite3_stmt* statement = nullptr;
  // True while a Lease holds the statement. prepare then neither hands it out again nor evicts it,
  // since either would disturb a query still being stepped.
  bool leased = false;
  std::uint64_t last_use = 0;
};

namespace {
// Orders cache entries by last use across all connections; only the order matters.
std::uint64_t next_use_tick() {
  static thread_local std::uint64_t tick = 0;
  return ++tick;
}
}  // namespace

// Takes ownership of the handle, which may be null after a failed open.
SqliteConnection::SqliteConnection(sqlite3* db) : db_(db), cache_(std::make_unique<std::vector<CachedStatement>>()) {}

SqliteConnection::SqliteConnection(SqliteConnection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

SqliteConnection& SqliteConnection::operator=(SqliteConnection&& other) noexcept {
  if (this != &other) {
    // The old handle and statements move into a local, which finalizes and closes them at the end
    // of this block, once the new ones are in place.
    SqliteConnection old(std::move(*this));
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

// Statements are finalized before the handle is closed, as they belong to it; sqlite3_close_v2
// would otherwise put off the real close until the last one is gone. A moved-from connection has
// neither cache nor handle, and nothing happens.
SqliteConnection::~SqliteConnection() {
  if (cache_) {
    for (auto& entry : *cache_) sqlite3_finalize(entry.statement);
  }
  if (db_) sqlite3_close_v2(db_);
}

// Reads the state SQLite keeps for the handle, which a later call on it overwrites, so it has to
// be called right after the failure. `code` counts only when there is no handle.
SqliteError SqliteConnection::last_error(int code) const {
  const int extended = db_ ? sqlite3_extended_errcode(db_) : code;
  const char* text = db_ ? sqlite3_errmsg(db_) : nullptr;
  if (text && *text) return SqliteError::Database{extended, text};
  return SqliteError::Database{extended, fmt::format("Error code {}: {}", extended, sqlite3_errstr(extended))};
}

namespace {

// SQLite counts every allocation under a global mutex unless told not to;
// nothing here reads those counts, and a migration run allocates a lot. Only
// possible before SQLite is first used in the process: later it is a no-op.
void configure_sqlite_once() {
  // A static local's initializer runs once even when several threads open connections at the same
  // time.
  static const bool configured = [] {
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)configured;
}

}  // namespace

SqliteResult<SqliteConnection> SqliteConnection::open(std::string_view path) {
  configure_sqlite_once();
  // c_str() would end at the NUL and a different file would be opened.
  if (path.find('\0') != std::string_view::npos)
    return common::make_unexpected(SqliteError::Database{SQLITE_CANTOPEN, "path contains a NUL byte"});
  const std::string name(path);
  // SQLite makes a new database file 0644 and gives its -wal and -shm files
  // the database's mode; a file made owner-only first keeps all three private.
  // Where it cannot be made (a missing folder), SQLite's open fails and says so.
  if (!name.empty() && name != ":memory:" && !name.starts_with("file:"))
    (void)common::create_private_file_if_missing(name);
  sqlite3* db = nullptr;
  // NOMUTEX leaves out SQLite's lock around the handle, so one connection must not be used by two
  // threads at once. URI is why names starting with "file:" are not taken for plain paths above.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  SqliteConnection connection(db);  // closes `db` on every path out
  if (rc != SQLITE_OK) {
    if (!db) return common::make_unexpected(SqliteError::Database{rc, sqlite3_errstr(rc)});
    return common::make_unexpected(connection.last_error(rc));
  }
  sqlite3_extended_result_codes(db, 1);
  return connection;
}

// Runs the statements in order, discards any rows and stops at the first failure. Outside a
// transaction the statements before it stay committed. The text is copied because sqlite3_exec
// needs a terminating NUL, which a view does not promise.
SqliteResult<void> SqliteConnection::execute_batch(std::string_view sql) {
  // SQLite stops reading at a NUL: refuse instead of running part of the text.
  if (sql.find('\0') != std::string_view::npos)
    return common::make_unexpected(SqliteError::Database{SQLITE_MISUSE, "statement text contains a NUL byte"});
  const std::string text(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  // The message is allocated by SQLite, so it is copied and then released with sqlite3_free.
  std::string owned = message ? message : "";
  sqlite3_free(message);
  const int extended = sqlite3_extended_errcode(db_);
  if (owned.empty()) return common::make_unexpected(last_error(rc));
  return common::make_unexpected(SqliteError::Database{extended, std::move(owned)});
}

SqliteConnection::Lease::~Lease() {
  if (owner_) owner_->give_back(statement_, slot_);
}

void SqliteConnection::give_back(sqlite3_stmt* statement, std::size_t slot) noexcept {
  // The reset ends the statement's read, which would otherwise hold its snapshot open. Its result
  // is ignored: it only repeats the failure step has already reported. Clearing the bindings drops
  // the pointers to the caller's values before those go away.
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  if (slot == kNoSlot) {
    sqlite3_finalize(statement);
    return;
  }
  (*cache_)[slot].leased = false;
}

// The slot is an index and not a pointer because the cache vector may reallocate as it grows.
// Entries are replaced in place and not erased, so the index of a live lease stays right.
SqliteResult<SqliteConnection::Lease> SqliteConnection::prepare(std::string_view sql,
                                                                std::span<const SqlParam> params) {
  auto& cache = *cache_;
  sqlite3_stmt* statement = nullptr;
  std::size_t slot = kNoSlot;
  // A leased entry with the same text is passed over, so a query run inside its own row loop gets
  // a second compiled copy, which may take a slot too.
  const auto found =
      std::find_if(cache.begin(), cache.end(), [&](const CachedStatement& c) { return !c.leased && c.sql == sql; });
  if (found != cache.end()) {
    statement = found->statement;
    slot = static_cast<std::size_t>(found - cache.begin());
  } else {
    const char* tail = nullptr;
    const int rc =
        sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &statement, &tail);
    if (rc != SQLITE_OK) return common::make_unexpected(last_error(rc));
    if (!statement)  // text without a statement (blank or a comment)
      return common::make_unexpected(SqliteError::Database{SQLITE_MISUSE, "no statement in query text"});
    // SQLite compiles the first statement only and would ignore the rest.
    const std::size_t used = static_cast<std::size_t>(tail - sql.data());
    // Compiles what follows the first statement to see whether there is another. After "SELECT 1;
    // -- note" nothing is compiled and the text passes; "SELECT 1; SELECT 2" is refused.
    sqlite3_stmt* second = nullptr;
    const bool more =
        sql.find('\0') != std::string_view::npos ||
        (sqlite3_prepare_v2(db_, tail, static_cast<int>(sql.size() - used), &second, nullptr) == SQLITE_OK &&
         second != nullptr);
    sqlite3_finalize(second);
    if (more) {
      sqlite3_finalize(statement);
      return common::make_unexpected(SqliteError::Database{SQLITE_MISUSE, "query text holds more than one statement"});
    }
    // Keep it unless every slot is in use by a statement being stepped;
    // the least recently used one makes room.
    if (cache.size() < kStatementCacheSize) {
      cache.push_back({std::string(sql), statement, false, 0});
      slot = cache.size() - 1;
    } else {
      // With last uses 5, 2 and 3, and 2 leased, the entry with 3 goes. When all are leased there
      // is no victim: the slot stays kNoSlot and give_back finalizes the statement instead of
      // keeping it.
      auto victim = cache.end();
      for (auto it = cache.begin(); it != cache.end(); ++it) {
        if (!it->leased && (victim == cache.end() || it->last_use < victim->last_use)) victim = it;
      }
      if (victim != cache.end()) {
        sqlite3_finalize(victim->statement);
        *victim = {std::string(sql), statement, false, 0};
        slot = static_cast<std::size_t>(victim - cache.begin());
      }
    }
  }
  if (slot != kNoSlot) {
    cache[slot].leased = true;
    cache[slot].last_use = next_use_tick();
  }
  // From here on the Lease gives the statement back on every return, including the binding errors
  // below.
  Lease lease(this, statement, slot);

  // This is the highest parameter number, not the count of marks: "?1 = ?1" needs one value, and a
  // lone "?3" needs three.
  const int needed = sqlite3_bind_parameter_count(statement);
  if (static_cast<std::size_t>(needed) != params.size())
    return common::make_unexpected(SqliteError::WrongParameterCount{params.size(), static_cast<std::size_t>(needed)});
  for (std::size_t i = 0; i < params.size(); ++i) {
    // SQLite numbers parameters from 1, so params[0] binds to position 1.
    const int position = static_cast<int>(i) + 1;
    const int rc = std::visit(
        common::Overloaded{
            [&](std::monostate) { return sqlite3_bind_null(statement, position); },
            [&](std::int64_t v) { return sqlite3_bind_int64(statement, position, v); },
            [&](double v) { return sqlite3_bind_double(statement, position, v); },
            [&](std::string_view v) {
              // SQLITE_STATIC means SQLite keeps the pointer and makes no copy: the bytes must
              // stay unchanged until the lease ends.
              return sqlite3_bind_text64(statement, position, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
            },
            [&](const std::string& v) {
              return sqlite3_bind_text64(statement, position, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
            },
            [&](std::span<const std::uint8_t> v) {
              // A zero-length blob still binds a BLOB, not NULL.
              static const std::uint8_t kEmpty = 0;
              return sqlite3_bind_blob64(statement, position, v.empty() ? &kEmpty : v.data(), v.size(), SQLITE_STATIC);
            },
        },
        params[i].value());
    // The error is built before the Lease is destroyed, so the reset in give_back cannot replace
    // the message.
    if (rc != SQLITE_OK) return common::make_unexpected(last_error(rc));
  }
  return lease;
}

SqliteResult<bool> SqliteConnection::step(sqlite3_stmt* statement) {
  const int rc = sqlite3_step(statement);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return common::make_unexpected(last_error(rc));
}

SqliteResult<std::int64_t> SqliteConnection::run(std::string_view sql, std::initializer_list<SqlParam> params) {
  return run(sql, std::span<const SqlParam>(params.begin(), params.size()));
}

// Steps to the end even when rows come back, as with RETURNING, so the whole statement takes
// effect.
SqliteResult<std::int64_t> SqliteConnection::run(std::string_view sql, std::span<const SqlParam> params) {
  auto lease = prepare(sql, params);
  if (!lease) return common::make_unexpected(std::move(lease).error());
  for (;;) {
    auto has_row = step(lease->get());
    if (!has_row) return common::make_unexpected(std::move(has_row).error());
    if (!*has_row) break;
  }
  // Counts the rows of the latest INSERT, UPDATE or DELETE on the connection; after another kind
  // of statement, such as CREATE TABLE, it is still the earlier count.
  return static_cast<std::int64_t>(sqlite3_changes64(db_));
}

bool SqliteConnection::in_transaction() const noexcept { return sqlite3_get_autocommit(db_) == 0; }

// DEFERRED takes no lock yet: the first read or write does, so a busy database shows up there and
// not here.
SqliteResult<void> SqliteConnection::begin() { return execute_batch("BEGIN DEFERRED"); }

SqliteResult<void> SqliteConnection::commit_or_rollback() {
  auto committed = execute_batch("COMMIT");
  // A COMMIT refused as busy leaves the transaction open, and the next begin would fail inside it.
  // The caller still gets the commit's own error, saved before the rollback.
  if (in_transaction()) rollback_quietly();
  return committed;
}

void SqliteConnection::rollback_quietly() noexcept {
  // Some failures, such as a full disk, can make SQLite roll back by itself; ROLLBACK would then
  // be an error, hence the check.
  if (in_transaction()) (void)sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

// Leased entries are included, but not statements that found no slot. A moved-from connection
// gives 0.
std::size_t SqliteConnection::cached_statement_count() const noexcept { return cache_ ? cache_->size() : 0; }

}  // namespace daskor::db
