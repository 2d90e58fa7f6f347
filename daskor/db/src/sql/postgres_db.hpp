// PostgreSQL's Db and DbLane: a lane takes a connection from the pool
// (pool_get_with_retry) for each body and runs the body on the pool's lane,
// and a Db can be borrowed over a connection the caller already holds.
//
// Ownership: the lane shares the backend with the caller; a borrowed Db
// refers to the connection, which must outlive it.
// Thread-safety: a lane may be used from any thread; a borrowed Db only by
// the one caller that holds the connection.
#pragma once

#include <memory>

#include "daskor/db/db.hpp"

namespace daskor::db {

class PostgresBackend;
class PgConnection;

std::shared_ptr<DbLane> make_postgres_lane(std::shared_ptr<PostgresBackend> backend);

// A Db over a connection the caller already holds (for code that runs inside
// an existing PostgreSQL body).
std::unique_ptr<Db> borrow_db(PgConnection& connection);

}  // namespace daskor::db
