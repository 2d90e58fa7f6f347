/*
 * Sorts a DSN into PostgreSQL or SQLite and opens the database it names. The parse step settles
 * the backend and the in-memory flag once, and the later steps read those instead of looking at
 * the scheme again. Failures travel as error cases that keep their data and build their text only
 * when asked.
 */
#include "daskor/store/open_store.hpp"

#include <utility>

#include <fmt/format.h>

#include "common/display_text.hpp"
#include "daskor/db/database.hpp"

namespace daskor::store {

// Redacted before it is clipped, since a DSN with a mistyped scheme may still carry a password.
std::string StoreOpenErrorCases::UnrecognizedDsn::message() const {
  return fmt::format(
      "unrecognized dsn scheme: {} (expected `postgresql://…`, `postgres://…`, `sqlite:///…`, or `sqlite::memory:`)",
      common::clipped_echo(db::redacted_postgres_dsn(dsn)));
}

std::string StoreOpenErrorCases::DsnQuery::message() const {
  return fmt::format(
      "sqlite dsn {} has a query part: its options are not supported; name the database file alone "
      "(`sqlite:///path/to/file.db`)",
      common::debug_quoted(dsn));
}

std::string StoreOpenError::message() const { return common::case_message(*this); }

common::Result<StoreDsn, StoreOpenError> StoreDsn::parse(std::string dsn) {
  if (dsn.starts_with("postgresql://") || dsn.starts_with("postgres://"))
    return StoreDsn(std::move(dsn), BackendKind::Postgres, false);
  if (dsn.starts_with("sqlite://") || dsn == "sqlite::memory:") {
    const bool in_memory = db::is_sqlite_memory_dsn(dsn);
    if (!in_memory && db::sqlite_path_from_dsn(dsn).find('?') != std::string_view::npos)
      return common::make_unexpected(StoreOpenError(StoreOpenError::DsnQuery{std::move(dsn)}));
    return StoreDsn(std::move(dsn), BackendKind::Sqlite, in_memory);
  }
  return common::make_unexpected(StoreOpenError(StoreOpenError::UnrecognizedDsn{std::move(dsn)}));
}

std::optional<std::string> StoreDsn::file_path() const {
  if (backend_ != BackendKind::Sqlite || in_memory_) return std::nullopt;
  const std::string_view path = db::sqlite_path_from_dsn(text_);
  // parse() lets both cases through. A C string ends at its first NUL, so such a path could name
  // another file.
  if (path.empty() || path.find('\0') != std::string_view::npos) return std::nullopt;
  return std::string(path);
}

// Taking `dsn` by value keeps its text alive in the coroutine frame while the open is suspended.
common::Task<common::Result<Store, StoreOpenError>> open_store(std::shared_ptr<common::Runtime> runtime, StoreDsn dsn,
                                                               db::GivenUp given_up) {
  const auto dialect = dsn.dialect();
  auto opened = co_await db::open_database(std::move(runtime), dsn.text(), dialect, dsn.in_memory(), std::move(given_up));
  if (!opened)
    co_return common::make_unexpected(
        StoreOpenError(StoreOpenError::Backend{db::open_failure_text(dialect, opened.error())}));
  co_return Store(std::move(*opened));
}

}  // namespace daskor::store
