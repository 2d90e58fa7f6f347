// One PostgreSQL connection through libpq, and the frame every PostgreSQL
// statement of the store runs in: parameters, rows, errors, transactions.
//
//   auto conn = PgConnection::connect(dsn);                   // blocks
//   auto n = conn->execute("UPDATE vistrel.goals SET state = $1 WHERE goal_id = $2::uuid",
//                          {PgParam("done"), PgParam(goal_id)});
//   auto rows = conn->query("SELECT key_id, valid_from FROM vistrel.federation_keys", {});
//   for (const PgRow& row : rows->rows()) { auto id = row.text("key_id"); ... }
//
//   auto tx = conn->begin();                                   // BEGIN
//   ... statements ...
//   tx->commit();                                              // COMMIT; dropped uncommitted: ROLLBACK
//
// Every call blocks its thread on the network: the store makes these calls on
// its PostgreSQL lane (postgres_pool.hpp), never on the runtime's workers.
//
// Parameters travel as text with an explicit type where the statement needs
// one (integers, booleans, floats, timestamps, JSONB), as untyped text where
// the server can infer the type from the statement, and as binary for bytea.
// A statement with a text parameter holding a NUL byte is refused (NulInText)
// without being sent: PostgreSQL text cannot hold one, and libpq would cut
// the value there.
// Results arrive as text and are read by column name or position.
//
// The DSN reaches libpq whole: every connection parameter it names (host
// lists, sslmode, sslrootcert, connect_timeout, application_name ...) applies,
// and what it leaves out takes libpq's own default (sslmode "prefer", the
// PG* environment variables, the Unix socket directory, the effective user's
// name). Only client_encoding defaults to UTF8, since the store's text is
// UTF-8; a DSN that names another encoding still wins.
//
// Ownership: a PgConnection owns its PGconn and closes it when it goes away;
// movable, not copyable. A PgResult owns its PGresult; a PgRow refers into
// its result and lives no longer than it. A PgTransaction refers to its
// connection and must not outlive it.
// Thread-safety: none. One thread at a time per connection (the pool hands a
// connection to one user at a time).
#pragma once

#include <chrono>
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
#include <vector>

#include "common/error_cases.hpp"
#include "common/result.hpp"
#include "common/time.hpp"
#include "daskor/db/database.hpp"
#include "daskor/db/migration.hpp"

struct pg_conn;
struct pg_result;

namespace daskor::db {

struct PgErrorCases {
  // The server refused: a statement, or the transaction at COMMIT.
  struct Server {
    static constexpr std::string_view kind = "postgres_server";
    std::string sqlstate;  // five characters, "42P01"
    std::string severity;  // "ERROR", "FATAL" ...
    std::string primary;   // the server's one-line message
    std::optional<std::string> detail;
    std::optional<std::string> hint;
    // "ERROR: relation \"x\" does not exist", then "\nDETAIL: ..." and
    // "\nHINT: ..." when the server sent them.
    std::string message() const;
  };
  // The client failed: no connection, a lost connection, a refused login
  // (libpq reports those without a SQLSTATE), a protocol failure.
  struct Client {
    static constexpr std::string_view kind = "postgres_client";
    std::string text;  // libpq's own text, without its trailing line feed
    std::string message() const { return text; }
  };
  // The connection string does not parse, or names a value libpq refuses.
  struct Dsn {
    static constexpr std::string_view kind = "postgres_dsn";
    std::string text;  // never holds the DSN's password
    std::string message() const { return text; }
  };
  // A statement that must return rows returned a number other than expected.
  struct RowCount {
    static constexpr std::string_view kind = "postgres_row_count";
    std::size_t expected = 0;
    std::size_t got = 0;
    std::string message() const;  // "query returned {} rows, expected {}"
  };
  struct UnknownColumn {
    static constexpr std::string_view kind = "postgres_unknown_column";
    std::string column;
    std::string message() const;  // "invalid column `{}`"
  };
  // A value that does not read as the type asked for (NULL in a required
  // read included).
  struct Conversion {
    static constexpr std::string_view kind = "postgres_conversion";
    std::string column;
    std::string detail;
    std::string message() const;  // "error deserializing column {}: {}"
  };
  // A column that read as the JSON it must hold, whose value its member
  // cannot take (a key-id list holding a number).
  struct Value {
    static constexpr std::string_view kind = "postgres_value";
    std::string column;
    std::string detail;
    std::string message() const;  // "{column} decode: {detail}"
  };
  // A text parameter holds a NUL byte. libpq sends text up to its first NUL,
  // so the statement would act on a shorter value (another id, another
  // agent); it is refused before anything reaches the server.
  struct NulInText {
    static constexpr std::string_view kind = "postgres_nul_in_text";
    std::size_t parameter = 0;    // from 1, as the statement numbers it
    std::string message() const;  // "text parameter ${} holds a NUL byte, which PostgreSQL text cannot hold"
  };
};

class PgError
    : public PgErrorCases,
      public common::ErrorCases<PgErrorCases::Server, PgErrorCases::Client, PgErrorCases::Dsn, PgErrorCases::RowCount,
                                PgErrorCases::UnknownColumn, PgErrorCases::Conversion, PgErrorCases::Value,
                                PgErrorCases::NulInText> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
  // The server's SQLSTATE, when the server reported the failure.
  std::optional<std::string> sqlstate() const;
  // As the migration runner takes a failure.
  DatabaseFailure as_database_failure() const { return DatabaseFailure{message(), sqlstate()}; }
};

template <class T>
using PgResultOr = common::Result<T, PgError>;

// libpq's type identifiers for the parameters that need one.
namespace pg_type {
inline constexpr unsigned kUnknown = 0;  // the server infers it from the statement
inline constexpr unsigned kBool = 16;
inline constexpr unsigned kBytea = 17;
inline constexpr unsigned kInt8 = 20;
inline constexpr unsigned kInt4 = 23;
inline constexpr unsigned kText = 25;
inline constexpr unsigned kFloat8 = 701;
inline constexpr unsigned kTimestamptz = 1184;
inline constexpr unsigned kJsonb = 3802;
}  // namespace pg_type

// One bound value; it owns its bytes.
class PgParam {
 public:
  PgParam() = default;  // NULL, untyped
  PgParam(std::nullptr_t) {}
  // int4 for integers that fit it by type, int8 for the others. A 64-bit
  // unsigned value has no PostgreSQL type: convert it where it is known to fit.
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) PgParam(I value)
      : PgParam(static_cast<std::int64_t>(value),
                sizeof(I) < 4 || (sizeof(I) == 4 && std::is_signed_v<I>) ? pg_type::kInt4 : pg_type::kInt8) {
    static_assert(!(std::is_unsigned_v<I> && sizeof(I) == 8), "no PostgreSQL type holds every uint64");
  }
  PgParam(bool value);
  PgParam(double value);  // float8; infinities and NaN in PostgreSQL's spelling
  // Untyped text: the statement decides the type (add a cast such as $1::uuid
  // where it cannot).
  PgParam(std::string_view text) : value_(std::string(text)), type_(pg_type::kUnknown) {}
  PgParam(const char* text) : PgParam(std::string_view(text)) {}
  PgParam(const std::string& text) : PgParam(std::string_view(text)) {}
  // bytea, sent as binary.
  PgParam(std::span<const std::uint8_t> bytes);
  PgParam(const std::vector<std::uint8_t>& bytes) : PgParam(std::span<const std::uint8_t>(bytes)) {}
  // An absent optional binds NULL of the type the value would have had.
  template <class T>
  PgParam(const std::optional<T>& value) {
    if (value) {
      *this = PgParam(*value);
    } else {
      type_ = PgParam(T{}).type_;
    }
  }

  // Text with an explicit type (pg_type::...).
  static PgParam typed(std::string_view text, unsigned type);
  static PgParam text(std::string_view text) { return typed(text, pg_type::kText); }
  static PgParam jsonb(std::string_view json) { return typed(json, pg_type::kJsonb); }
  // timestamptz, written as RFC 3339 in UTC with microseconds.
  static PgParam timestamptz(const common::UtcTime& t);

  bool is_null() const noexcept { return !value_.has_value(); }
  const std::optional<std::string>& value() const noexcept { return value_; }
  unsigned type() const noexcept { return type_; }
  bool binary() const noexcept { return binary_; }

 private:
  PgParam(std::int64_t value, unsigned type);

  std::optional<std::string> value_;
  unsigned type_ = pg_type::kUnknown;
  bool binary_ = false;
};

// A column by name (the first result column of that name) or position (from 0).
class PgColumn {
 public:
  PgColumn(std::string_view name) : name_(name) {}
  PgColumn(const char* name) : name_(name) {}
  PgColumn(int index) : index_(index) {}

  const std::optional<std::string_view>& name() const noexcept { return name_; }
  int index() const noexcept { return index_; }

 private:
  std::optional<std::string_view> name_;
  int index_ = -1;
};

class PgResult;

// One row of a result. Required reads fail on NULL with Conversion; the
// optional_* reads give nullopt.
class PgRow {
 public:
  PgRow(const PgResult& result, int row) : result_(&result), row_(row) {}

  PgResultOr<std::string> text(PgColumn column) const;
  PgResultOr<std::optional<std::string>> optional_text(PgColumn column) const;
  PgResultOr<std::int64_t> int64(PgColumn column) const;
  PgResultOr<std::optional<std::int64_t>> optional_int64(PgColumn column) const;
  PgResultOr<std::int32_t> int32(PgColumn column) const;
  PgResultOr<bool> boolean(PgColumn column) const;
  PgResultOr<double> float64(PgColumn column) const;
  PgResultOr<std::vector<std::uint8_t>> bytea(PgColumn column) const;
  PgResultOr<std::optional<std::vector<std::uint8_t>>> optional_bytea(PgColumn column) const;
  bool is_null(PgColumn column) const;

  // The position of a column, or UnknownColumn.
  PgResultOr<int> resolve(PgColumn column) const;
  // What the row's result says of the column at a position below
  // column_count(): its name and its type's OID.
  int column_count() const noexcept;
  std::string_view column_name(int index) const noexcept;
  unsigned column_type(int index) const noexcept;

 private:
  // The raw text of a column, nullopt for NULL.
  PgResultOr<std::optional<std::string_view>> raw(PgColumn column, int& index) const;
  std::string column_label(int index) const;

  const PgResult* result_;
  int row_;
};

// The rows of one statement.
class PgResult {
 public:
  explicit PgResult(pg_result* result) noexcept : result_(result) {}
  PgResult(PgResult&&) noexcept = default;
  PgResult& operator=(PgResult&&) noexcept = default;

  int row_count() const noexcept;
  int column_count() const noexcept;
  PgRow row(int index) const { return PgRow(*this, index); }
  // Rows in order, for range-for.
  class Rows;
  Rows rows() const;
  // The number of rows the statement changed (UPDATE, DELETE, INSERT); 0 when
  // it reports none.
  std::int64_t affected_rows() const noexcept;

  const pg_result* handle() const noexcept { return result_.get(); }

 private:
  struct Clear {
    void operator()(pg_result* r) const noexcept;
  };
  std::unique_ptr<pg_result, Clear> result_;
};

class PgResult::Rows {
 public:
  class iterator {
   public:
    iterator(const PgResult* r, int i) : result_(r), index_(i) {}
    PgRow operator*() const { return PgRow(*result_, index_); }
    iterator& operator++() {
      ++index_;
      return *this;
    }
    bool operator==(const iterator& other) const { return index_ == other.index_; }

   private:
    const PgResult* result_;
    int index_;
  };
  explicit Rows(const PgResult* r) : result_(r) {}
  iterator begin() const { return {result_, 0}; }
  iterator end() const { return {result_, result_->row_count()}; }

 private:
  const PgResult* result_;
};

inline PgResult::Rows PgResult::rows() const { return Rows(this); }

class PgTransaction;

// How long a connect waits for a server when the DSN and the environment set
// no limit (libpq's own default is to wait without end).
inline constexpr std::chrono::seconds kDefaultConnectTimeout{10};

class PgConnection {
 public:
  // Checks a DSN without connecting: it must parse as a libpq connection
  // string, and a given sslmode must be one libpq knows. Errors: Dsn, with
  // libpq's text ("invalid sslmode value: \"x\"", "missing \"=\" after ...")
  // for the DSN with its password shown as "[redacted]"; a password that
  // alone does not parse is reported without its text.
  static PgResultOr<void> check_dsn(std::string_view dsn);

  // Opens a connection (blocks), giving up after the DSN's connect_timeout,
  // else PGCONNECT_TIMEOUT, else `default_timeout` (whole seconds, at least
  // 1; libpq waits at least 2), or as soon as `given_up` answers true (asked
  // every 50 ms; the connect goes on in a thread of its own until libpq's
  // connect ends, then closes what it made; the process's exit waits for
  // such a thread, at most the connect's timeout). Errors: Dsn when the
  // DSN does not parse; Client with libpq's text when no connection could
  // be made (refused, unreachable, timed out, login refused, TLS demanded
  // but not offered ...), or "given up by the caller before the server
  // answered".
  static PgResultOr<PgConnection> connect(std::string_view dsn,
                                          std::chrono::seconds default_timeout = kDefaultConnectTimeout,
                                          const GivenUp& given_up = {});

  PgConnection(PgConnection&&) noexcept = default;
  PgConnection& operator=(PgConnection&&) noexcept = default;
  ~PgConnection() = default;

  // Statements without parameters, separated by ";", sent as one text.
  PgResultOr<void> execute_batch(std::string_view sql);
  // One statement for its effect; the number of rows it changed.
  PgResultOr<std::int64_t> execute(std::string_view sql, std::span<const PgParam> params);
  PgResultOr<std::int64_t> execute(std::string_view sql, std::initializer_list<PgParam> params = {}) {
    return execute(sql, std::span<const PgParam>(params.begin(), params.size()));
  }
  // One statement whose rows come back.
  PgResultOr<PgResult> query(std::string_view sql, std::span<const PgParam> params);
  PgResultOr<PgResult> query(std::string_view sql, std::initializer_list<PgParam> params = {}) {
    return query(sql, std::span<const PgParam>(params.begin(), params.size()));
  }
  // As query, through a statement the server parses and plans once per
  // connection: prepared under `name` the first time this connection runs
  // it, executed by name after that. A name stands for one statement text
  // and one list of parameter types (those of its first run) for the life of
  // the connection. For statements run often, whose planning is not worth
  // repeating.
  PgResultOr<PgResult> query_prepared(std::string_view name, std::string_view sql, std::span<const PgParam> params);

  // As query, for a statement that returns exactly one row (RowCount otherwise).
  PgResultOr<PgResult> query_one(std::string_view sql, std::span<const PgParam> params);
  PgResultOr<PgResult> query_one(std::string_view sql, std::initializer_list<PgParam> params = {}) {
    return query_one(sql, std::span<const PgParam>(params.begin(), params.size()));
  }

  // BEGIN; the guard commits or, dropped without commit, rolls back.
  PgResultOr<PgTransaction> begin();

  // COMMIT, checked: a transaction that had already failed comes back from
  // the server as rolled back, which is reported as a Client failure here
  // rather than as success. Leaves no transaction open either way.
  PgResultOr<void> commit();
  // ROLLBACK when a transaction is open; the outcome is ignored.
  void rollback_quietly() noexcept;

  // The connection is open and no transaction is open on it.
  bool is_idle() const noexcept;
  // libpq has seen the connection break.
  bool is_broken() const noexcept;
  // Without blocking and without a statement: whether the server has closed
  // the connection (or sent something unasked) since it was last used. Reads
  // what is waiting on the socket; a connection found closed turns broken.
  bool server_closed() noexcept;

  // libpq's description of the connection's last failure ("" when none).
  std::string failure_text() const;

  // The server process serving this connection.
  int backend_pid() const noexcept;
  pg_conn* handle() const noexcept { return connection_.get(); }

  // What libpq's notice callback records; at a stable address.
  struct Notices {
    // The server said, while the connection sat idle, that it ends the
    // session (FATAL): the connection is as good as closed.
    bool fatal_seen = false;
  };

 private:
  struct Finish {
    void operator()(pg_conn* c) const noexcept;
  };
  explicit PgConnection(pg_conn* connection) : notices_(std::make_unique<Notices>()), connection_(connection) {}
  // The error of a failed statement; `result` may be null.
  PgError error_of(const pg_result* result) const;
  PgResultOr<PgResult> run(std::string_view sql, std::span<const PgParam> params);
  // The outcome of a statement run: its rows, or its error.
  PgResultOr<PgResult> checked(PgResult result) const;

  // Declared first so that it outlives the connection that reports to it.
  std::unique_ptr<Notices> notices_;
  std::unique_ptr<pg_conn, Finish> connection_;
  // The names query_prepared has prepared on this connection.
  std::vector<std::string> prepared_;
};

// The transaction of one connection. commit() ends it; going out of scope
// without commit rolls it back (ROLLBACK on the connection, which blocks).
class PgTransaction {
 public:
  explicit PgTransaction(PgConnection& connection) noexcept : connection_(&connection) {}
  PgTransaction(PgTransaction&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}
  PgTransaction& operator=(PgTransaction&&) = delete;
  PgTransaction(const PgTransaction&) = delete;
  ~PgTransaction();

  PgResultOr<void> commit();
  PgConnection& connection() noexcept { return *connection_; }

 private:
  PgConnection* connection_;
};

// The migration runner's view of a PostgreSQL connection. Borrows it.
class PgMigrationConnection final : public MigrationConnection {
 public:
  explicit PgMigrationConnection(PgConnection& connection) : connection_(connection) {}

  common::Result<void, DatabaseFailure> execute_batch(std::string_view sql) override;
  common::Result<std::vector<HistoryRow>, DatabaseFailure> read_history(std::string_view table) override;
  common::Result<void, DatabaseFailure> begin() override;
  common::Result<void, DatabaseFailure> commit() override;
  common::Result<void, DatabaseFailure> rollback() override;
  common::Result<void, DatabaseFailure> insert_history(std::string_view table, const HistoryRow& row) override;

 private:
  PgConnection& connection_;
};

}  // namespace daskor::db
