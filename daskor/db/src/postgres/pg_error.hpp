// The text of a failed PostgreSQL maintenance statement: the server's own
// message when the server refused it, else the client's description.
//
//   PGresult* res = PQexec(conn, sql);
//   if (PQresultStatus(res) != PGRES_COMMAND_OK)
//     return backend_error(describe_pg_error(PgClientError::from_libpq(conn, res), "DELETE incidents"));
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <libpq-fe.h>

namespace daskor::db {

struct PgClientError {
  // The primary message of the server's error report (no severity, code or
  // detail); none when the failure arose in the client.
  std::optional<std::string> server_message;
  // The client's own description of the failure.
  std::string display;

  // From a failed statement: `result` may be null (the client could not even
  // send it); the connection supplies the client's text then.
  static PgClientError from_libpq(const PGconn* connection, const PGresult* result);
};

// "{context}: {server message or client description}". Cannot fail.
std::string describe_pg_error(PgClientError error, std::string_view context);

}  // namespace daskor::db
