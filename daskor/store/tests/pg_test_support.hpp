// PostgreSQL for tests: the server that VISTREL_TEST_PG_DSN names (a
// superuser DSN), a database of its own for every test, and a migrated
// template so that a migrated database costs one CREATE DATABASE.
//
//   TEST(Engine, Opens) {
//     VISTREL_SKIP_WITHOUT_PG();
//     auto db = pg_test::Database::migrated();      // a clone of the template
//     open(db.dsn());                                // dropped when `db` goes away
//   }
//
// The template holds the embedded PostgreSQL series as the store's own runner
// applies it (history in daskor_schema_history). Its name carries a digest of
// the series, so a changed migration text gets a template of its own; it is
// built once, by whichever test process first needs it (under an advisory
// lock on the server's maintenance database), and kept on the server for later
// runs. It accepts no connections, so cloning never waits for its users.
//
// Everything here blocks and throws std::runtime_error on a server failure,
// which fails the test that asked. Usable from any test of any library that
// links the store (add daskor/store/tests to its include path).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "daskor/db/migration.hpp"
#include "migration_series_digest.hpp"
#include "postgres/postgres_backend.hpp"
#include "postgres/postgres_connection.hpp"

// Skips the current test when no PostgreSQL server is configured.
#define VISTREL_SKIP_WITHOUT_PG()                                                   \
  do {                                                                              \
    if (!::pg_test::server_dsn()) GTEST_SKIP() << "VISTREL_TEST_PG_DSN is not set"; \
  } while (0)

namespace pg_test {

inline std::optional<std::string> server_dsn() {
  const char* dsn = std::getenv("VISTREL_TEST_PG_DSN");
  if (dsn == nullptr || *dsn == '\0') return std::nullopt;
  return std::string(dsn);
}

inline const std::string& require_server_dsn() {
  static const std::string dsn = [] {
    auto d = server_dsn();
    if (!d) throw std::runtime_error("VISTREL_TEST_PG_DSN is not set");
    return *d;
  }();
  return dsn;
}

namespace detail {

struct UriParts {
  std::string scheme;    // "postgresql://"
  std::string userinfo;  // "user:password" (without "@"), may be empty
  std::string hosts;     // "host:port,host2"
  std::string path;      // "/dbname", may be empty
  std::string query;     // "?a=b", may be empty
};

inline std::optional<UriParts> split_uri(std::string_view dsn) {
  const std::size_t scheme_end = dsn.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  UriParts parts;
  parts.scheme = std::string(dsn.substr(0, scheme_end + 3));
  std::string_view rest = dsn.substr(scheme_end + 3);
  const std::size_t authority_end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    parts.userinfo = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  parts.hosts = std::string(authority);
  const std::size_t query = rest.find('?');
  parts.path = std::string(rest.substr(0, query));
  if (query != std::string_view::npos) parts.query = std::string(rest.substr(query));
  return parts;
}

inline std::string join_uri(const UriParts& p) {
  return p.scheme + (p.userinfo.empty() ? "" : p.userinfo + "@") + p.hosts + p.path + p.query;
}

inline std::string unique_suffix() {
  static std::atomic<unsigned> counter{0};
  static const unsigned salt = std::random_device{}();
  const unsigned n = counter++;
  return fmt::format("{}_{}_{:06x}", ::getpid(), n, (salt ^ (n * 2654435761u)) & 0xffffffu);
}

inline daskor::db::PgConnection connect_or_throw(const std::string& dsn) {
  auto c = daskor::db::PgConnection::connect(dsn);
  if (!c) throw std::runtime_error("test server: " + c.error().message());
  return std::move(*c);
}

inline void exec_or_throw(daskor::db::PgConnection& c, const std::string& sql) {
  if (auto done = c.execute_batch(sql); !done) throw std::runtime_error(sql + ": " + done.error().message());
}

}  // namespace detail

// `dsn` aimed at another database of the same server.
inline std::string with_database(const std::string& dsn, const std::string& database) {
  if (auto parts = detail::split_uri(dsn)) {
    parts->path = "/" + database;
    return detail::join_uri(*parts);
  }
  return dsn + " dbname='" + database + "'";  // a later keyword wins
}

// `dsn` logging in as another role (names and passwords made here need no escaping).
inline std::string with_user(const std::string& dsn, const std::string& user, const std::string& password) {
  if (auto parts = detail::split_uri(dsn)) {
    parts->userinfo = user + ":" + password;
    return detail::join_uri(*parts);
  }
  return dsn + " user='" + user + "' password='" + password + "'";
}

// `dsn` with one more query parameter ("sslmode=require").
inline std::string with_parameter(const std::string& dsn, const std::string& parameter) {
  if (auto parts = detail::split_uri(dsn)) {
    parts->query += (parts->query.empty() ? "?" : "&") + parameter;
    return detail::join_uri(*parts);
  }
  return dsn + " " + parameter;
}

// Runs statements on the server's own database as the superuser.
inline void admin(const std::string& sql) {
  auto c = detail::connect_or_throw(require_server_dsn());
  detail::exec_or_throw(c, sql);
}

// A connection as the superuser to `database` (the server DSN's own by default).
inline daskor::db::PgConnection admin_connection(const std::string& database = "") {
  return detail::connect_or_throw(database.empty() ? require_server_dsn()
                                                   : with_database(require_server_dsn(), database));
}

// The name of the migrated template, built on first use.
inline const std::string& migrated_template() {
  static std::once_flag once;
  static std::string name;
  std::call_once(once, [] {
    auto runner = daskor::db::migrations_postgres();
    const std::string wanted = fmt::format("vistrel_tmpl_{:016x}", migration_test::series_digest(runner));
    const std::string building = wanted + "_building";

    auto c = detail::connect_or_throw(require_server_dsn());
    // Other test processes build or wait for the same template.
    detail::exec_or_throw(c, "SELECT pg_advisory_lock(7311981562163040366)");
    auto exists = c.query("SELECT 1 FROM pg_database WHERE datname = $1", {daskor::db::PgParam(wanted)});
    if (!exists) throw std::runtime_error("test server: " + exists.error().message());
    if (exists->row_count() == 0) {
      detail::exec_or_throw(c, fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", building));
      detail::exec_or_throw(c, fmt::format("CREATE DATABASE {}", building));
      {
        auto target = detail::connect_or_throw(with_database(require_server_dsn(), building));
        (void)runner.set_history_table(daskor::db::kPostgresHistoryTable);
        daskor::db::PgMigrationConnection migration_connection(target);
        auto report = runner.run(migration_connection);
        if (!report) throw std::runtime_error("migrating the test template: " + report.error().message());
      }
      // Renamed only when complete, so that a half-built template is never used.
      detail::exec_or_throw(c, fmt::format("ALTER DATABASE {} RENAME TO {}", building, wanted));
      detail::exec_or_throw(c, fmt::format("ALTER DATABASE {} WITH ALLOW_CONNECTIONS false IS_TEMPLATE true", wanted));
    }
    detail::exec_or_throw(c, "SELECT pg_advisory_unlock(7311981562163040366)");
    name = wanted;
  });
  return name;
}

// A login role of its own (no superuser, no CREATEROLE, no CREATEDB), dropped
// when it goes away. Declare it before the databases it owns.
class Role {
 public:
  // `attributes` are added to CREATE ROLE ("CONNECTION LIMIT 1").
  explicit Role(const std::string& attributes = "")
      : name_("vistrel_role_" + detail::unique_suffix()), password_(fmt::format("pw{:08x}", std::random_device{}())) {
    admin(fmt::format("CREATE ROLE {} LOGIN NOSUPERUSER NOCREATEROLE NOCREATEDB PASSWORD '{}' {}", name_, password_,
                      attributes));
  }
  ~Role() {
    try {
      admin(fmt::format("DROP ROLE IF EXISTS {}", name_));
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
  Role(const Role&) = delete;
  Role& operator=(const Role&) = delete;

  const std::string& name() const { return name_; }
  const std::string& password() const { return password_; }

 private:
  std::string name_;
  std::string password_;
};

// A database of its own, dropped (with its sessions) when it goes away.
class Database {
 public:
  // Empty, owned by `owner` (the superuser when empty).
  static Database empty(const std::string& owner = "") {
    Database db;
    admin(fmt::format("CREATE DATABASE {}{}", db.name_, owner.empty() ? "" : " OWNER " + owner));
    return db;
  }
  // Holding the whole embedded series, as the superuser migrated it.
  static Database migrated() {
    const std::string& template_name = migrated_template();
    Database db;
    // FILE_COPY copies the template's few megabytes as files. The default
    // (WAL_LOG) reads every page of it into shared buffers and writes each
    // to the log, and the checkpoint that a later DROP DATABASE forces writes
    // them out again: about twice the server's CPU per clone and drop, paid
    // on hundreds of them a run.
    admin(fmt::format("CREATE DATABASE {} TEMPLATE {} STRATEGY FILE_COPY", db.name_, template_name));
    return db;
  }

  Database(Database&& other) noexcept : name_(std::exchange(other.name_, "")) {}
  Database& operator=(Database&&) = delete;
  ~Database() {
    if (name_.empty()) return;
    try {
      admin(fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", name_));
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }

  const std::string& name() const { return name_; }
  // As the superuser.
  std::string dsn() const { return with_database(require_server_dsn(), name_); }
  std::string dsn_as(const Role& role) const { return with_user(dsn(), role.name(), role.password()); }
  // A superuser connection to this database.
  daskor::db::PgConnection connect() const { return detail::connect_or_throw(dsn()); }

 private:
  Database() : name_("vistrel_test_" + detail::unique_suffix()) {}
  std::string name_;
};

}  // namespace pg_test
