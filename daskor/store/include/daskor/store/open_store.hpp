// Opening the store a DSN names: the one place that reads a DSN's form and
// chooses the database behind it.
//
//   auto dsn = store::StoreDsn::parse("sqlite:///data/x.db");
//   if (!dsn) return dsn.error();                 // UnrecognizedDsn, DsnQuery
//   // a file database's opens take turns beside dsn->file_path()
//   auto opened = co_await store::open_store(runtime, *dsn);   // migrated, ready
//
// "postgresql://…" and "postgres://…" name a PostgreSQL database;
// "sqlite://…" (the whole DSN goes to the SQLite open) and exactly
// "sqlite::memory:" a SQLite one, in memory for "sqlite::memory:",
// "sqlite://:memory:" and "sqlite:///:memory:". Prefixes are compared byte
// for byte; anything else names no database. A SQLite file DSN with a query
// part ("sqlite:////d/x.db?mode=ro") is refused: its options are not read,
// and the path is not taken to be "x.db?mode=ro" either.
//
// Thread-safety: StoreDsn is a value; open_store may run on any worker.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error_cases.hpp"
#include "common/result.hpp"
#include "common/runtime.hpp"
#include "common/task.hpp"
#include "daskor/store/store.hpp"

namespace daskor::store {

struct StoreOpenErrorCases {
  // A DSN of no known form; the text names it, its password hidden.
  struct UnrecognizedDsn {
    static constexpr std::string_view kind = "store_unrecognized_dsn";
    std::string dsn;
    std::string message() const;
  };
  // A SQLite file DSN with a query part.
  struct DsnQuery {
    static constexpr std::string_view kind = "store_dsn_query";
    std::string dsn;
    std::string message() const;
  };
  // The database could not be opened or migrated; the backend's own text
  // ("sqlite open: ...", "connect: backend: dsn parse: ...").
  struct Backend {
    static constexpr std::string_view kind = "store_open_backend";
    std::string text;
    std::string message() const { return text; }
  };
};

class StoreOpenError : public StoreOpenErrorCases,
                       public common::ErrorCases<StoreOpenErrorCases::UnrecognizedDsn, StoreOpenErrorCases::DsnQuery,
                                                 StoreOpenErrorCases::Backend> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

// A DSN whose form names a database.
class StoreDsn {
 public:
  static common::Result<StoreDsn, StoreOpenError> parse(std::string dsn);

  BackendKind backend() const noexcept { return backend_; }
  db::SqlDialect dialect() const noexcept {
    return backend_ == BackendKind::Sqlite ? db::SqlDialect::sqlite : db::SqlDialect::postgres;
  }
  bool in_memory() const noexcept { return in_memory_; }
  const std::string& text() const noexcept { return text_; }
  // The database file, for a database that is one; none for a server's or
  // one in memory.
  std::optional<std::string> file_path() const;

 private:
  StoreDsn(std::string text, BackendKind backend, bool in_memory)
      : text_(std::move(text)), backend_(backend), in_memory_(in_memory) {}
  std::string text_;
  BackendKind backend_;
  bool in_memory_;
};

// Opens and migrates the database, and makes its Store; Backend with the
// backend's text when it cannot. `given_up` ends a wait for the server
// (db::GivenUp, daskor/db/database.hpp).
common::Task<common::Result<Store, StoreOpenError>> open_store(std::shared_ptr<common::Runtime> runtime, StoreDsn dsn,
                                                               db::GivenUp given_up = {});

}  // namespace daskor::store
