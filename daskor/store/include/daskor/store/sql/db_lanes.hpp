// The DbLane of each backend: where a Store runs its operation bodies.
//
// SQLite's runs a body on the backend's lane with its one connection;
// PostgreSQL's takes a connection from the pool (pool_get_with_retry) and
// runs the body on the pool's lane. Both share the backend with the caller.
//
// Thread-safety: a lane may be used from any thread.
#pragma once

#include <memory>

#include "daskor/store/sql/db.hpp"

namespace daskor::store {

class SqliteBackend;
class PostgresBackend;
class SqliteConnection;
class PgConnection;

std::shared_ptr<DbLane> make_sqlite_lane(std::shared_ptr<SqliteBackend> backend);
std::shared_ptr<DbLane> make_postgres_lane(std::shared_ptr<PostgresBackend> backend);

// A Db over a connection the caller already holds on its lane (for code that
// runs inside an existing SQLite or PostgreSQL body).
std::unique_ptr<Db> borrow_db(SqliteConnection& connection);
std::unique_ptr<Db> borrow_db(PgConnection& connection);

}  // namespace daskor::store
