/*
 * Checks how a PostgreSQL failure is turned into text: the context, a colon, then the server's own
 * message if there is one, otherwise the client's display text. One test feeds hand-made errors to
 * the formatter; the others take real ones from libpq, first with no server listening and then
 * with a server refusing a statement. The error is built from the connection and result before
 * either is released.
 */
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include "postgres/pg_error.hpp"

namespace pg_error_test {

using daskor::db::describe_pg_error;
using daskor::db::PgClientError;

TEST(PgErrorDescription, ServerMessageFirst) {
  struct PgCase {
    PgClientError error;
    std::string context;
    std::string text;
  };
  // In the first case both texts are present and the server's wins, without the "db error: ERROR:"
  // lead. An empty context still leaves its colon.
  const std::vector<PgCase> cases = {
      {{"permission denied for table incidents", "db error: ERROR: permission denied for table incidents"},
       "DELETE incidents",
       "DELETE incidents: permission denied for table incidents"},
      {{std::nullopt, "connection closed"}, "DELETE telemetry", "DELETE telemetry: connection closed"},
      {{std::nullopt, "server closed the connection unexpectedly"}, "", ": server closed the connection unexpectedly"},
  };
  for (const PgCase& c : cases) EXPECT_EQ(describe_pg_error(c.error, c.context), c.text);
}

TEST(PgErrorDescription, ClientErrorsFromLibpq) {
  // Nothing listens on port 1 of the loopback address: the client fails on its own.
  PGconn* conn = PQconnectdb("host=127.0.0.1 port=1 connect_timeout=2 dbname=none user=none");
  ASSERT_NE(conn, nullptr);
  ASSERT_NE(PQstatus(conn), CONNECTION_OK);
  // On a failed connection PQexec can return null, which PQclear accepts.
  PGresult* res = PQexec(conn, "DELETE FROM incidents");
  const PgClientError error = PgClientError::from_libpq(conn, res);
  EXPECT_FALSE(error.server_message.has_value());
  EXPECT_FALSE(error.display.empty());
  // libpq ends its messages with a newline, which must be gone before the text is joined to a
  // context.
  EXPECT_NE(error.display.back(), '\n');
  const std::string text = describe_pg_error(error, "DELETE secrets access_log");
  EXPECT_EQ(text, "DELETE secrets access_log: " + error.display);
  PQclear(res);
  PQfinish(conn);

  // With neither connection nor result to read, a fixed text stands in.
  const PgClientError without_anything = PgClientError::from_libpq(nullptr, nullptr);
  EXPECT_EQ(describe_pg_error(without_anything, "VACUUM ANALYZE"), "VACUUM ANALYZE: connection closed");
}

// Needs a reachable server: VISTREL_TEST_PG_DSN, e.g. "host=/tmp/pg port=5432 user=postgres".
TEST(PgErrorDescription, ServerRefusalFromLibpq) {
  const char* dsn = std::getenv("VISTREL_TEST_PG_DSN");
  if (!dsn) GTEST_SKIP() << "VISTREL_TEST_PG_DSN not set";
  PGconn* conn = PQconnectdb(dsn);
  ASSERT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
  PGresult* res = PQexec(conn, "DELETE FROM vistrel_no_such_table_for_tests");
  const PgClientError error = PgClientError::from_libpq(conn, res);
  ASSERT_TRUE(error.server_message.has_value());
  // The server's primary message alone: no severity, no SQLSTATE.
  EXPECT_EQ(describe_pg_error(error, "DELETE incidents"),
            "DELETE incidents: relation \"vistrel_no_such_table_for_tests\" does not exist");
  PQclear(res);
  PQfinish(conn);
}

}  // namespace pg_error_test
