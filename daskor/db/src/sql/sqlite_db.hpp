// SQLite's Db and DbLane: a lane runs each body on the backend's one lane
// with its one connection, and a Db can be borrowed over that connection by
// code already running on the lane.
//
// Ownership: the lane shares the backend with the caller; a borrowed Db
// refers to the connection, which must outlive it.
// Thread-safety: a lane may be used from any thread; a borrowed Db only on
// the lane's thread, by the body that holds the connection.
#pragma once

#include <memory>

#include "daskor/db/db.hpp"

namespace daskor::db {

class SqliteBackend;
class SqliteConnection;

std::shared_ptr<DbLane> make_sqlite_lane(std::shared_ptr<SqliteBackend> backend);

// A Db over a connection the caller already holds on its lane (for code that
// runs inside an existing SQLite body).
std::unique_ptr<Db> borrow_db(SqliteConnection& connection);

}  // namespace daskor::db
