// The Db of the SQLite backend: portable statements translated once per text,
// values bound through the SQLite row binder, rows read through its reader.
#include <sqlite3.h>

#include <unordered_map>

#include <fmt/format.h>

#include "columns/column_positions.hpp"
#include "common/overloaded.hpp"
#include "sql/sqlite_db.hpp"
#include "sqlite/sqlite_backend.hpp"
#include "sqlite/sqlite_row_adapter.hpp"

namespace daskor::db {

namespace {

Constraint sqlite_constraint_of(int extended_code) {
  switch (extended_code) {
    case SQLITE_CONSTRAINT_UNIQUE:
    case SQLITE_CONSTRAINT_PRIMARYKEY: return Constraint::unique;
    case SQLITE_CONSTRAINT_FOREIGNKEY: return Constraint::foreign_key;
    case SQLITE_CONSTRAINT_CHECK: return Constraint::check;
    case SQLITE_CONSTRAINT_NOTNULL: return Constraint::not_null;
    default: return Constraint::none;
  }
}

DbError sqlite_statement_error(const SqliteError& error) {
  if (error.is<SqliteError::NoRows>()) return DbError::NoRows{};
  return DbError::Statement{error.message(), std::nullopt, sqlite_constraint_of(error.code())};
}

// The values as SQLite parameters. Text and bytes are referred to, not
// copied (the values outlive the statement); instants and lists take the
// forms the row binder gives them.
std::vector<SqlParam> sqlite_params_of(const SqlValues& values) {
  std::vector<SqlParam> params;
  params.reserve(values.size());
  auto as_binder_would = [&](auto&& bind) {
    SqliteRowBinder binder;
    (void)bind(binder);
    const auto& formed = binder.params().front().value();
    params.push_back(SqlParam::owned_text(std::string(std::get<std::string_view>(formed))));
  };
  for (const SqlValues::Value& value : values.values()) {
    std::visit(common::Overloaded{
                   [&](std::monostate) { params.emplace_back(); },
                   [&](std::int64_t v) { params.emplace_back(v); },
                   [&](double v) { params.emplace_back(v); },
                   [&](bool v) { params.emplace_back(v); },
                   [&](const std::string& v) { params.emplace_back(std::string_view(v)); },
                   [&](const std::vector<std::uint8_t>& v) { params.emplace_back(std::span<const std::uint8_t>(v)); },
                   [&](const common::UtcTime& v) { params.push_back(SqlParam::timestamp(v)); },
                   [&](const SqlValues::TextList& v) {
                     as_binder_would([&](SqliteRowBinder& b) { return b.bind_text_list({}, v.items); });
                   },
                   [&](const SqlValues::Json& v) { params.emplace_back(std::string_view(v.text)); },
                   [&](const SqlValues::Instant& v) { params.push_back(SqlParam::owned_text(sqlite_instant_text(v.at))); },
               },
               value);
  }
  return params;
}

// Text with a NUL is refused before SQLite sees it, as PostgreSQL refuses
// it: SQLite would keep it, though its text functions end the text there,
// and a record stored on one backend would be refused by the other. The
// reason given is SQLite's own, so the operator of a SQLite store is not
// sent to PostgreSQL.
std::optional<DbError> nul_in_text(const SqlValues& values) {
  std::size_t index = 0;
  for (const SqlValues::Value& value : values.values()) {
    ++index;
    const std::string* text = std::get_if<std::string>(&value);
    if (const auto* json = std::get_if<SqlValues::Json>(&value)) text = &json->text;
    if (text != nullptr && text->find('\0') != std::string::npos)
      return DbError(DbError::Statement{
          fmt::format("text parameter ${} holds a NUL byte, at which SQLite's text functions end the text", index),
          std::nullopt, Constraint::none});
  }
  return std::nullopt;
}

class SqliteDbRow final : public DbRow {
 public:
  SqliteDbRow(const SqliteRow& row, ColumnPositions& positions) : reader_(row, positions) {}
  SqlDialect dialect() const noexcept override { return SqlDialect::sqlite; }
  common::sql::RowReader& reader() noexcept override { return reader_; }
  DbError decode_error(const common::sql::RowError& error) override {
    return DbError::Decode{error.column, reader_.take_error(error).message()};
  }

 private:
  SqliteRowReader reader_;
};

// Portable texts and their SQLite form; used on one lane's thread only.
using TranslatedTexts = std::unordered_map<std::string, std::string>;

class SqliteDb final : public Db {
 public:
  // `writes`: where the statements that may have written the key rows, or
  // the replicated rows, are counted (none for a borrowed connection's).
  SqliteDb(SqliteConnection& connection, TranslatedTexts& translated, RowWriteCounts writes = {})
      : connection_(connection), translated_(translated), writes_(writes) {}

  SqlDialect dialect() const noexcept override { return SqlDialect::sqlite; }

  DbResult<std::int64_t> execute(std::string_view sql, const SqlValues& values) override {
    if (auto refused = nul_in_text(values)) return common::make_unexpected(std::move(*refused));
    const std::vector<SqlParam> params = sqlite_params_of(values);
    const CountsRowWrites counted(writes_, sql);
    auto changed = connection_.run(native(sql), params);
    if (!changed) return common::make_unexpected(sqlite_statement_error(changed.error()));
    return *changed;
  }

  DbResult<void> execute_batch(std::string_view native_sql) override {
    const CountsRowWrites counted(writes_, native_sql);
    auto done = connection_.execute_batch(native_sql);
    if (!done) return common::make_unexpected(sqlite_statement_error(done.error()));
    return {};
  }

  DbResult<void> query(std::string_view sql, const SqlValues& values, const RowVisitor& visit) override {
    if (auto refused = nul_in_text(values)) return common::make_unexpected(std::move(*refused));
    const std::vector<SqlParam> params = sqlite_params_of(values);
    const CountsRowWrites counted(writes_, sql);
    std::optional<DbError> stopped_by;
    // query_list stops at the first mapping failure; a visitor that asks to
    // stop early is reported as such a failure and told apart here.
    struct Stop {};
    ColumnPositions positions;
    auto ran = connection_.query_list(native(sql), std::span<const SqlParam>(params),
                                      [&](const SqliteRow& row) -> SqliteResult<Stop> {
                                        positions.next_row();
                                        SqliteDbRow db_row(row, positions);
                                        auto more = visit(db_row);
                                        if (!more) {
                                          stopped_by = std::move(more).error();
                                          return common::make_unexpected(SqliteError(SqliteError::NoRows{}));
                                        }
                                        if (!*more) return common::make_unexpected(SqliteError(SqliteError::NoRows{}));
                                        return Stop{};
                                      });
    if (stopped_by) return common::make_unexpected(std::move(*stopped_by));
    if (!ran && !ran.error().is<SqliteError::NoRows>())
      return common::make_unexpected(sqlite_statement_error(ran.error()));
    return {};
  }

  DbResult<void> begin() override {
    auto begun = connection_.begin();
    if (!begun) return common::make_unexpected(sqlite_statement_error(begun.error()));
    return {};
  }
  DbResult<void> commit() override {
    auto committed = connection_.commit_or_rollback();
    if (!committed) return common::make_unexpected(sqlite_statement_error(committed.error()));
    return {};
  }
  void rollback_quietly() noexcept override { connection_.rollback_quietly(); }

 private:
  // Each portable text is translated once per lane.
  const std::string& native(std::string_view sql) {
    auto found = translated_.find(std::string(sql));
    if (found != translated_.end()) return found->second;
    if (translated_.size() >= kTranslatedCapacity) translated_.clear();
    return translated_.emplace(std::string(sql), sqlite_statement_text(sql)).first->second;
  }

  static constexpr std::size_t kTranslatedCapacity = 512;
  SqliteConnection& connection_;
  TranslatedTexts& translated_;
  const RowWriteCounts writes_;
};

// A Db with texts of its own, for a body that already holds the connection.
class BorrowedSqliteDb final : public Db {
 public:
  explicit BorrowedSqliteDb(SqliteConnection& connection) : db_(connection, translated_) {}
  SqlDialect dialect() const noexcept override { return db_.dialect(); }
  DbResult<std::int64_t> execute(std::string_view sql, const SqlValues& values) override {
    return db_.execute(sql, values);
  }
  DbResult<void> execute_batch(std::string_view native_sql) override { return db_.execute_batch(native_sql); }
  DbResult<void> query(std::string_view sql, const SqlValues& values, const RowVisitor& visit) override {
    return db_.query(sql, values, visit);
  }
  DbResult<void> begin() override { return db_.begin(); }
  DbResult<void> commit() override { return db_.commit(); }
  void rollback_quietly() noexcept override { db_.rollback_quietly(); }

 private:
  TranslatedTexts translated_;
  SqliteDb db_;
};

class SqliteLane final : public DbLane {
 public:
  explicit SqliteLane(std::shared_ptr<SqliteBackend> backend) : backend_(std::move(backend)) {}
  SqlDialect dialect() const noexcept override { return SqlDialect::sqlite; }
  const KeyRowChanges* key_row_changes() const noexcept override { return &backend_->key_row_changes(); }

 protected:
  common::Task<DbResult<void>> run_job(std::function<void(Db&)> job) override {
    // Made in a statement of its own: g++ 12 destroys twice a capturing
    // lambda made inside a co_await expression.
    auto body = [this, job = std::move(job)](SqliteConnection& connection) {
      SqliteDb db(connection, translated_,
                  {&backend_->key_row_writes(), &backend_->replicated_row_writes(), &backend_->deny_list_writes()});
      job(db);
      return true;
    };
    co_await backend_->run(std::move(body));
    co_return DbResult<void>{};
  }

 private:
  std::shared_ptr<SqliteBackend> backend_;
  TranslatedTexts translated_;  // used on the backend's lane only
};

}  // namespace

std::shared_ptr<DbLane> make_sqlite_lane(std::shared_ptr<SqliteBackend> backend) {
  return std::make_shared<SqliteLane>(std::move(backend));
}

std::unique_ptr<Db> borrow_db(SqliteConnection& connection) { return std::make_unique<BorrowedSqliteDb>(connection); }

}  // namespace daskor::db
