// PostgreSQL's Db and DbLane: a lane takes a connection from the pool for
// each body, in one of the pool's two modes (PoolGet), and runs the body on
// the pool's lane; a Db can be borrowed over a connection the caller already
// holds.
//
// Ownership: the lane shares the backend with the caller; a borrowed Db
// refers to the connection, which must outlive it.
// Thread-safety: a lane may be used from any thread; a borrowed Db only by
// the one caller that holds the connection.
#pragma once

#include <cstdint>
#include <memory>

#include "daskor/db/db.hpp"

namespace daskor::db {

class PostgresBackend;
class PgConnection;

// How a lane asks the pool for a connection. `retrying` is
// pool_get_with_retry, whose Unavailable text is its error's text form
// ("backend: pool get (after 4 attempts): {}"); `single_attempt` asks once,
// and its Unavailable text is the pool's own ("Pool has been closed").
enum class PoolGet : std::uint8_t { retrying, single_attempt };

std::shared_ptr<DbLane> make_postgres_lane(std::shared_ptr<PostgresBackend> backend, PoolGet mode = PoolGet::retrying);

// A Db over a connection the caller already holds (for code that runs inside
// an existing PostgreSQL body).
std::unique_ptr<Db> borrow_db(PgConnection& connection);

}  // namespace daskor::db
